'use strict';
// The start route and the security dialog "安全设置" against a fake vault back end.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

// A vault as the back end sees it; ensure_device opens it the way the device password does.
function fakeVault(init = {}) {
  const v = Object.assign({masterSet: false, unlocked: false, hasRecovery: false, keychain: 'ok'}, init);
  v.ids = init.ids || [];
  v.backend = {
    ensure_device: () => {
      if (v.keychain === 'denied') throw '无法读取系统钥匙串，请允许本应用访问后重试：access denied';
      v.masterSet = true;
      v.unlocked = true;
      return null;
    },
    auth_status: () => ({masterSet: v.masterSet, unlocked: v.unlocked, hasRecovery: v.hasRecovery}),
    list_identities: () => {
      if (!v.unlocked) throw '未解锁，请先输入主口令';
      return v.ids.slice();
    },
    read_audit: () => []
  };
  return v;
}

async function openDialog(backend, options = {}) {
  const page = await loadPage(Object.assign({backend}, options));
  await page.win.openSecModal();
  await page.settle();
  return page;
}

const $ = (page, id) => page.doc.getElementById(id);
const msg = (page) => {
  const el = $(page, 'sec-msg');
  return [el.textContent, el.classList.contains('ok') ? 'ok' : el.classList.contains('err') ? 'err' : ''];
};
const visiblePanes = (page) => plain(Array.from(page.doc.querySelectorAll('#sec-modal section[data-pane]'))
                                         .filter((s) => !s.hidden)
                                         .map((s) => s.getAttribute('data-pane')));

async function click(page, id) {
  $(page, id).click();
  await page.settle();
}

test('start route', async (t) => {
  const cases = [
    {name: 'vault set up', vault: {masterSet: true}},
    {name: 'no vault yet', vault: {}},
    {name: 'keychain refused, vault stays locked', vault: {masterSet: true, keychain: 'denied'}},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const v = fakeVault(c.vault);
      const page = await loadPage({
        backend: v.backend,
        before: (win) => {
          const lock = win.document.createElement('div');
          lock.id = 'lock-view';
          win.document.body.appendChild(lock);
        }
      });
      await page.win.__vxStarted;
      const order = page.bridge.calls.map((x) => x.cmd);
      assert.deepEqual(plain(page.bridge.commands('ensure_device').map((x) => x.args)), [{}]);
      assert.ok(order.indexOf('server_load') < order.indexOf('ensure_device'));
      assert.equal($(page, 'lock-view'), null);
      assert.equal($(page, 'login-view').style.display, 'block');
      assert.equal(v.unlocked, c.vault.keychain !== 'denied');
      assert.equal(typeof page.win.routeStart, 'function');
      assert.equal(page.win.lockApp(), undefined);
    });
  }
});

test('a page started again over a live connection comes back in the main view', async () => {
  const me = 'c'.repeat(64);
  const v = fakeVault({masterSet: true});
  const page = await loadPage({
    backend: Object.assign({}, v.backend, {my_id: () => me}),
    before: (win) => win.history.replaceState(null, '', '#resume')
  });
  await page.win.__vxStarted;
  await page.settle();
  assert.equal($(page, 'main-view').style.display, 'flex');
  assert.equal($(page, 'login-view').style.display, 'none');
  assert.equal(page.win.MY_ID, me, 'the messaging views started for the connected identity');
  assert.equal(page.win.Identity.current(), me);

  // A first start asks nothing of the connection.
  const fresh = await loadPage({backend: Object.assign({}, v.backend, {my_id: () => me})});
  await fresh.win.__vxStarted;
  await fresh.settle();
  assert.equal($(fresh, 'login-view').style.display, 'block');
  assert.equal(fresh.bridge.commands('my_id').length, 0);
});

test('security dialog', async (t) => {
  await t.test('opens on the backup pane with the recovery status, from the user menu too', async () => {
    for (const [status, text] of [
             [{hasRecovery: true}, '本机已设置恢复码。'],
             [{hasRecovery: false}, '本机尚未设置恢复码。'],
             [null, ''],
    ]) {
      const v = fakeVault({masterSet: true, unlocked: true});
      const backend = Object.assign({}, v.backend, {
        auth_status: () => {
          if (!status) throw 'boom';
          return Object.assign({masterSet: true, unlocked: true}, status);
        }
      });
      const page = await loadPage({backend});
      assert.equal(page.win.openSecurityDialog, page.win.openSecModal);
      await page.win.openSecurityDialog();
      assert.ok($(page, 'sec-modal').classList.contains('on'));
      assert.equal(page.doc.getElementById('sec-title').textContent, '安全设置');
      assert.equal($(page, 'sec-rc-status').textContent, text);
      assert.deepEqual(visiblePanes(page), ['backup']);
      assert.equal(page.doc.querySelector('#sec-modal nav .on').getAttribute('data-pane'), 'backup');
    }
  });

  await t.test('offers no master-password or auto-lock pane, whatever the vault reports', async () => {
    for (const status of [{masterSet: true, unlocked: true}, {masterSet: false, unlocked: false}]) {
      const page = await openDialog(Object.assign(fakeVault().backend, {auth_status: () => status}));
      const panes = plain(Array.from(page.doc.querySelectorAll('#sec-modal nav [data-pane]'))
                              .map((b) => b.getAttribute('data-pane')));
      assert.deepEqual(panes, ['backup', 'recovery', 'audit']);
      const text = $(page, 'sec-modal').textContent;
      for (const word of ['主口令', '自动锁定', '旧口令']) assert.ok(!text.includes(word), word);
      // the only password fields are the backup's own
      assert.deepEqual(
          plain(Array.from(page.doc.querySelectorAll('#sec-modal input[type=password]')).map((i) => i.id)),
          ['sec-bk-pw', 'sec-im-pw']);
      assert.equal(page.bridge.commands('change_master').length, 0);
    }
  });

  const actions = [
    {
      name: 'export with a short password calls nothing',
      fill: {'sec-bk-pw': '12345'},
      click: 'sec-bk-export',
      calls: [],
      msg: ['请设置 ≥6 位的备份口令', 'err']
    },
    {
      name: 'export',
      fill: {'sec-bk-pw': '123456'},
      click: 'sec-bk-export',
      backend: {export_backup: () => 'AQID+/=='},
      calls: [['export_backup', {password: '123456'}]],
      msg: ['已导出，请复制并妥善保存这段备份串', 'ok'],
      out: {'sec-bk-out': 'AQID+/=='}
    },
    {
      name: 'export failure',
      fill: {'sec-bk-pw': '123456'},
      click: 'sec-bk-export',
      backend: {
        export_backup: () => {
          throw '没有可导出的身份';
        }
      },
      calls: [['export_backup', {password: '123456'}]],
      msg: ['导出失败：没有可导出的身份', 'err'],
      out: {'sec-bk-out': ''}
    },
    {
      name: 'import without a password calls nothing',
      fill: {'sec-im-blob': 'AAAA'},
      click: 'sec-im-go',
      calls: [],
      msg: ['请粘贴备份串并输入其口令', 'err']
    },
    {
      name: 'import of blanks only calls nothing',
      fill: {'sec-im-blob': ' \n ', 'sec-im-pw': 'pw'},
      click: 'sec-im-go',
      calls: [],
      msg: ['请粘贴备份串并输入其口令', 'err']
    },
    {
      name: 'import trims the text and keeps the password as typed',
      fill: {'sec-im-blob': '  AAAA\n', 'sec-im-pw': ' pw '},
      click: 'sec-im-go',
      backend: {import_backup: () => 2},
      calls: [['import_backup', {blob: 'AAAA', password: ' pw '}]],
      msg: ['已导入 2 个身份', 'ok']
    },
    {
      name: 'import failure shows the back end text as text',
      fill: {'sec-im-blob': 'AAAA', 'sec-im-pw': 'pw'},
      click: 'sec-im-go',
      backend: {
        import_backup: () => {
          throw '<img src=x>备份口令错误或数据损坏';
        }
      },
      calls: [['import_backup', {blob: 'AAAA', password: 'pw'}]],
      msg: ['导入失败：<img src=x>备份口令错误或数据损坏', 'err']
    },
    {
      name: 'recovery code',
      click: 'sec-rc-gen',
      backend: {generate_recovery: () => 'abandon ability able'},
      calls: [['generate_recovery', {}]],
      msg: ['恢复码已生成，务必抄写保存', 'ok'],
      out: {'sec-rc-out': 'abandon ability able'},
      status: '已生成，请立即离线抄写；离开后不再显示。'
    },
    {
      name: 'recovery code failure',
      click: 'sec-rc-gen',
      backend: {
        generate_recovery: () => {
          throw new Error('未解锁，请先输入主口令');
        }
      },
      calls: [['generate_recovery', {}]],
      msg: ['生成失败：未解锁，请先输入主口令', 'err'],
      out: {'sec-rc-out': ''},
      status: '本机尚未设置恢复码。'
    },
  ];
  for (const a of actions) {
    await t.test('pane action: ' + a.name, async () => {
      const v = fakeVault({masterSet: true, unlocked: true});
      const page = await openDialog(Object.assign(v.backend, a.backend || {}));
      for (const [id, value] of Object.entries(a.fill || {})) $(page, id).value = value;
      const before = page.bridge.calls.length;
      await click(page, a.click);
      const calls = page.bridge.calls.slice(before)
                        .filter((c) => c.cmd !== 'list_identities')
                        .map((c) => [c.cmd, c.args]);
      assert.deepEqual(plain(calls), a.calls);
      assert.deepEqual(msg(page), a.msg);
      assert.equal(page.doc.querySelector('#sec-msg *'), null);
      for (const [id, value] of Object.entries(a.out || {})) assert.equal($(page, id).value, value);
      if (a.status) assert.equal($(page, 'sec-rc-status').textContent, a.status);
      assert.equal($(page, a.click).disabled, false);
    });
  }

  await t.test('an import redraws the identity selector', async () => {
    const v = fakeVault({masterSet: true, unlocked: true, ids: ['a'.repeat(64)]});
    const page = await openDialog(Object.assign(v.backend, {
      import_backup: () => {
        v.ids.push('b'.repeat(64), 'c'.repeat(64));
        return 2;
      }
    }));
    assert.equal($(page, 'c-user').options.length, 1);
    $(page, 'sec-im-blob').value = 'AAAA';
    $(page, 'sec-im-pw').value = 'pw';
    await click(page, 'sec-im-go');
    assert.deepEqual(msg(page), ['已导入 2 个身份', 'ok']);
    assert.deepEqual(plain(Array.from($(page, 'c-user').options).map((o) => o.value)), v.ids);
  });

  // 复制 with nothing exported says what to do first.
  await t.test('copying the backup text', async () => {
    const copied = [];
    let refuse = false;
    const page = await openDialog(fakeVault({unlocked: true}).backend, {
      before: (win) => Object.defineProperty(win.navigator, 'clipboard', {
        configurable: true,
        value: {
          writeText: (s) => {
            if (refuse) return Promise.reject(new Error('denied'));
            copied.push(s);
            return Promise.resolve();
          }
        }
      })
    });
    await click(page, 'sec-bk-copy');
    assert.deepEqual(msg(page), ['还没有可复制的备份串：请先设置备份口令并点「导出」', 'err']);
    assert.deepEqual(copied, []);
    $(page, 'sec-bk-out').value = 'QUJD';
    await click(page, 'sec-bk-copy');
    assert.deepEqual(copied, ['QUJD']);
    assert.deepEqual(msg(page), ['备份串已复制到剪贴板', 'ok']);
    refuse = true;
    await click(page, 'sec-bk-copy');
    assert.deepEqual(msg(page), ['复制失败，请手动选中复制', 'err']);
  });

  await t.test('reopening empties the secrets and the message line', async () => {
    const page = await openDialog(Object.assign(
        fakeVault({masterSet: true, unlocked: true}).backend,
        {generate_recovery: () => 'w1 w2', export_backup: () => 'QUJD'}));
    $(page, 'sec-bk-pw').value = '123456';
    await click(page, 'sec-bk-export');
    await click(page, 'sec-rc-gen');
    $(page, 'sec-im-blob').value = 'x';
    $(page, 'sec-im-pw').value = 'y';
    page.doc.querySelector('#sec-modal nav [data-pane="recovery"]').click();
    assert.deepEqual(visiblePanes(page), ['recovery']);
    page.doc.querySelector('#sec-modal [data-close="sec-modal"]').click();
    assert.ok(!$(page, 'sec-modal').classList.contains('on'));
    await page.win.openSecModal();
    for (const id of ['sec-bk-pw', 'sec-bk-out', 'sec-im-blob', 'sec-im-pw', 'sec-rc-out']) {
      assert.equal($(page, id).value, '', id);
    }
    assert.deepEqual(msg(page), ['', '']);
    assert.deepEqual(visiblePanes(page), ['backup']);
  });
});

test('security log pane', async (t) => {
  const stamp = 1767225600;  // shown in the page's local time zone, as here
  const d = new Date(stamp * 1000);
  const two = (n) => String(n).padStart(2, '0');
  const local = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${
      two(d.getMinutes())}:${two(d.getSeconds())}`;
  const rows = (page) => plain(Array.from(page.doc.querySelectorAll('#sec-audit-list .sec-audit-row'))
                                   .map(
                                       (r) =>
                                           [r.querySelector('.sec-audit-code').textContent,
                                            r.querySelector('.sec-audit-time').textContent]));

  await t.test('lines become rows in the order given, times local, texts escaped', async () => {
    let lines = [
      `${stamp} backup:import:2`, 'x1 <img src=x onerror="window.__hit=1">', `${stamp} a b`, '12ab unlock:ok'
    ];
    const page = await openDialog(Object.assign(fakeVault().backend, {read_audit: () => lines}));
    assert.equal(page.bridge.commands('read_audit').length, 0);
    page.doc.querySelector('#sec-modal nav [data-pane="audit"]').click();
    await page.settle();
    assert.deepEqual(visiblePanes(page), ['audit']);
    assert.deepEqual(rows(page), [
      ['backup:import:2', local],
      ['<img src=x onerror="window.__hit=1">', ''],
      ['a b', local],
      ['unlock:ok', ''],
    ]);
    assert.equal(page.doc.querySelector('#sec-audit-list img'), null);
    assert.equal(page.win.__hit, undefined);

    lines = [];
    await click(page, 'sec-audit-refresh');
    assert.deepEqual(rows(page), []);
    assert.equal($(page, 'sec-audit-list').textContent, '暂无记录');
  });

  await t.test('a failing read shows the back end text', async () => {
    const page = await openDialog(Object.assign(fakeVault().backend, {
      read_audit: () => {
        throw '拒绝访问';
      }
    }));
    await click(page, 'sec-audit-refresh');
    assert.deepEqual(msg(page), ['读取失败：拒绝访问', 'err']);
  });
});

test('dialog handling shared by the overlays', async (t) => {
  const escape = (page) =>
      page.doc.dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));

  await t.test(
      'Escape closes the topmost dialog: removes one made on the fly, hides a fixed one', async () => {
        const page = await openDialog(fakeVault().backend);
        const fly = page.doc.createElement('div');
        fly.className = 'sec-overlay on';
        fly.id = 'fly-modal';
        page.doc.body.appendChild(fly);
        escape(page);
        assert.equal($(page, 'fly-modal'), null);
        assert.ok($(page, 'sec-modal').classList.contains('on'));
        escape(page);
        assert.ok($(page, 'sec-modal'));
        assert.ok(!$(page, 'sec-modal').classList.contains('on'));
      });

  await t.test('a click on the backdrop closes the dialog, one inside does not', async () => {
    const page = await openDialog(fakeVault().backend);
    page.doc.querySelector('#sec-modal .tp-body').click();
    assert.ok($(page, 'sec-modal').classList.contains('on'));
    $(page, 'sec-modal').click();
    assert.ok(!$(page, 'sec-modal').classList.contains('on'));
  });

  await t.test('dlgShowPane switches the panes of any dialog of this layout', async () => {
    const page = await loadPage();
    page.win.dlgShowPane('tray-modal', 'mute');
    const shown = Array.from(page.doc.querySelectorAll('#tray-modal .tp-pane')).filter((p) => !p.hidden);
    assert.deepEqual(plain(shown.map((p) => p.getAttribute('data-pane'))), ['mute']);
    assert.equal(page.doc.querySelector('#tray-modal nav .on').getAttribute('data-pane'), 'mute');
  });

  await t.test('my devices opens the devices dialog when that module is there', async () => {
    const page = await loadPage({backend: fakeVault().backend});
    const devices = page.win.Devices;
    page.win.Devices = undefined;
    await page.win.openSecModal();
    await page.settle();
    assert.ok($(page, 'sec-devices').hidden);
    let opened = 0;
    page.win.Devices = {open: () => opened++};
    assert.ok(devices, 'the page has its devices module');
    await page.win.openSecModal();
    assert.ok(!$(page, 'sec-devices').hidden);
    await click(page, 'sec-devices');
    assert.equal(opened, 1);
  });
});
