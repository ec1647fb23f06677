'use strict';
// The dialog "我的设备" against a fake device back end.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain, answerDialogs} = require('./support/page');

const ME = 'a'.repeat(64);
const PHONE = 'b'.repeat(64);
const OLD = 'c'.repeat(64);
const TAB = 'd'.repeat(64);

function record(device, fields) {
  return Object.assign(
      {
        device,
        label: '',
        role: 'member',
        issuedAt: 0,
        lastSeen: 0,
        online: false,
        revoked: null,
        current: false
      },
      fields);
}

const DEVICES = [
  record(OLD, {label: '旧笔记本', issuedAt: 3000, revoked: {at: 5000, reason: 'stolen', byNode: true}}),
  record(PHONE, {label: '手机', issuedAt: 2000, online: true}),
  record(ME, {label: '本机电脑', role: 'admin', issuedAt: 1000, lastSeen: 0, current: true}),
  record(TAB, {label: '', issuedAt: 4000, lastSeen: 0}),
];

// The device commands as the back end answers them; failures are set per command.
function fakeDevices(init = {}) {
  const s = Object.assign({admin: true, multiDevice: true, list: DEVICES, fail: {}}, init);
  const failOr = (cmd, value) => {
    if (s.fail[cmd] !== undefined) throw s.fail[cmd];
    return value;
  };
  s.backend = {
    device_self: () => failOr(
        'device_self', {account: 'f'.repeat(64), device: ME, multiDevice: s.multiDevice, admin: s.admin}),
    device_list: () => failOr('device_list', s.list),
    device_rename: () => failOr('device_rename', null),
    device_revoke: () => failOr('device_revoke', null),
    device_freeze: () => failOr('device_freeze', 2),
    disconnect: () => null,
  };
  return s;
}

async function openDevices(init, options = {}) {
  const s = fakeDevices(init);
  const page = await loadPage(Object.assign({backend: s.backend}, options));
  const shown = answerDialogs(page, () => page.consent);
  page.confirms = shown.confirms;
  page.alerts = shown.notices;
  page.dialogs = shown.all;
  page.consent = true;
  if (options.svc !== undefined) page.win.CURRENT_SVC = options.svc;
  await page.win.Devices.open();
  await page.settle();
  return {page, s};
}

const $ = (page, id) => page.doc.getElementById(id);
const rows = (page) => Array.from(page.doc.querySelectorAll('#sec-dev-list .dev-row'));
const rowOf = (page, key) => rows(page).find((r) => r.getAttribute('data-device') === key);
const ops = (row) => plain(Array.from(row.querySelectorAll('[data-op]')).map((b) => b.textContent));
const msg = (page) => {
  const el = $(page, 'dev-msg');
  return [el.textContent, el.classList.contains('ok') ? 'ok' : el.classList.contains('err') ? 'err' : ''];
};
const args = (page, cmd) => plain(page.bridge.commands(cmd).map((c) => c.args));

async function clickOp(page, key, op) {
  rowOf(page, key).querySelector(`[data-op="${op}"]`).click();
  await page.settle();
}

test('device list', async (t) => {
  await t.test('order, names, tags, second lines and operations on an admin device', async () => {
    const {page} = await openDevices();
    assert.ok($(page, 'dev-modal').classList.contains('on'));
    assert.equal(rows(page).map((r) => r.getAttribute('data-device')).join(), [ME, TAB, PHONE, OLD].join());
    const view =
        rows(page).map((r) => ({
                         name: r.querySelector('.dev-name').textContent,
                         tags: Array.from(r.querySelectorAll('.dev-tag')).map((x) => x.textContent).join(','),
                         key: r.querySelector('.dev-key').textContent,
                         ops: ops(r).join(','),
                       }));
    assert.deepEqual(plain(view), [
      {name: '本机电脑', tags: '本机,管理', key: 'a'.repeat(16) + '…', ops: '改名'},
      {name: '未命名设备', tags: '普通', key: 'd'.repeat(16) + '…', ops: '改名,吊销'},
      {name: '手机', tags: '普通,在线', key: 'b'.repeat(16) + '…', ops: '改名,吊销'},
      {name: '旧笔记本', tags: '普通,已吊销', key: 'c'.repeat(16) + '…', ops: ''},
    ]);
    const sub = (key) => rowOf(page, key).querySelector('.dev-sub').textContent;
    const when = (ms) => page.win.vxDateTime(ms);
    assert.match(sub(PHONE), /^授权于 \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} · /);
    assert.equal(sub(OLD), '吊销于 ' + when(5000) + '（Home Node 冻结） · 设备被盗');
    assert.equal(sub(PHONE), '授权于 ' + when(2000) + ' · 最近在线 现在');
    assert.equal(sub(TAB), '授权于 ' + when(4000) + ' · 最近在线 —');
    assert.match($(page, 'sec-dev-hint').textContent, /^本机是管理设备/);
  });

  await t.test('a member device offers freezing instead of revocation', async () => {
    const {page} = await openDevices({admin: false});
    assert.deepEqual(ops(rowOf(page, PHONE)), ['改名', '冻结']);
    assert.deepEqual(ops(rowOf(page, ME)), ['改名']);
    assert.match($(page, 'sec-dev-hint').textContent, /^本机是普通设备/);
  });

  await t.test('list box states', async (t2) => {
    const cases = [
      {
        name: 'no multi-device support',
        init: {multiDevice: false},
        text: 'Home Node 不支持多设备，当前直接使用账号私钥连接。'
      },
      {name: 'empty list', init: {list: []}, text: '暂无登记的设备'},
      {name: 'device_self fails', init: {fail: {device_self: '尚未连接'}}, text: '尚未连接'},
      {name: 'device_list fails', init: {fail: {device_list: 'call timed out'}}, text: '请求超时：节点没有及时应答'},
    ];
    for (const c of cases) {
      await t2.test(c.name, async () => {
        const {page} = await openDevices(c.init);
        const box = $(page, 'sec-dev-list');
        assert.ok(box.textContent.startsWith(c.text), box.textContent);
        if (c.init.multiDevice === false) assert.equal(page.bridge.commands('device_list').length, 0);
      });
    }
  });

  await t.test('an unknown reason is shown unchanged, a missing time as a dash', async () => {
    const {page} =
        await openDevices({list: [record(OLD, {revoked: {at: 0, reason: 'gone', byNode: false}})]});
    assert.equal(page.doc.querySelector('.dev-sub').textContent, '吊销于 — · gone');
  });

  await t.test('outside texts are set as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const {page} = await openDevices({
      list: [record(PHONE, {label: evil, issuedAt: 1, revoked: {at: 1, reason: evil, byNode: false}})],
    });
    assert.equal(page.doc.querySelector('#sec-dev-list img'), null);
    assert.equal(page.doc.querySelector('.dev-name').textContent, evil);
    assert.ok(page.doc.querySelector('.dev-sub').textContent.endsWith(evil));
    const err = await openDevices({fail: {device_list: evil}});
    assert.equal(err.page.doc.querySelector('#sec-dev-list img'), null);
    assert.equal($(err.page, 'sec-dev-list').textContent, evil);
  });
});

test('rename', async (t) => {
  const editAndFinish = async (page, key, value, finish) => {
    await clickOp(page, key, 'rename');
    const input = rowOf(page, key).querySelector('input.dev-rename');
    assert.equal(input.maxLength, 64);
    input.value = value;
    await finish(page, input);
    await page.settle();
  };
  const enterThenBlur = async (page, input) => {
    input.dispatchEvent(
        new page.win.KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
    input.dispatchEvent(new page.win.FocusEvent('blur'));
  };
  const escape = async (page, input) => input.dispatchEvent(
      new page.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));

  const cases = [
    {
      name: 'Enter and the blur after it save once, trimmed',
      value: '  工作手机 ',
      finish: enterThenBlur,
      sent: [{device: PHONE, label: '工作手机'}],
      msg: ['已改名', 'ok']
    },
    {name: 'same label sends nothing', value: '手机', finish: enterThenBlur, sent: [], msg: ['', '']},
    {name: 'blanks send nothing', value: '   ', finish: enterThenBlur, sent: [], msg: ['', '']},
    {name: 'Escape cancels', value: '新名字', finish: escape, sent: [], msg: ['', '']},
    {
      name: 'error shown unchanged',
      value: '新名字',
      finish: enterThenBlur,
      fail: {device_rename: 'Home Node：标签过长'},
      sent: [{device: PHONE, label: '新名字'}],
      msg: ['Home Node：标签过长', 'err']
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const {page} = await openDevices({fail: c.fail || {}});
      const listsBefore = page.bridge.commands('device_list').length;
      await editAndFinish(page, PHONE, c.value, c.finish);
      assert.deepEqual(args(page, 'device_rename'), c.sent);
      assert.deepEqual(plain(msg(page)), c.msg);
      assert.equal(page.bridge.commands('device_list').length, listsBefore + 1, 'refreshes in every case');
      assert.ok($(page, 'dev-modal').classList.contains('on'), 'Escape does not close the dialog');
    });
  }
});

test('revoke', async (t) => {
  const cases = [
    {
      name: 'consent revokes with reason lost',
      sent: [{device: PHONE, reason: 'lost'}],
      msg: ['已吊销「手机」', 'ok']
    },
    {name: 'refusal sends nothing', consent: false, sent: [], msg: ['', '']},
    {
      name: 'not an admin device',
      fail: 'not_admin_device',
      sent: [{device: PHONE, reason: 'lost'}],
      msg: ['本机不是管理设备，不能吊销', 'err']
    },
    {
      name: 'other errors unchanged',
      fail: '不能吊销当前正在使用的设备',
      sent: [{device: PHONE, reason: 'lost'}],
      msg: ['不能吊销当前正在使用的设备', 'err']
    },
    {name: 'an error without text', fail: '', sent: [{device: PHONE, reason: 'lost'}], msg: ['失败', 'err']},
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const {page} = await openDevices({fail: c.fail === undefined ? {} : {device_revoke: c.fail}});
      page.consent = c.consent !== false;
      await clickOp(page, PHONE, 'revoke');
      assert.deepEqual(
          plain(page.confirms), ['吊销「手机」？吊销后它会立即掉线且不能再登录，此操作不可撤销。']);
      assert.deepEqual(args(page, 'device_revoke'), c.sent);
      assert.deepEqual(plain(msg(page)), c.msg);
    });
  }
});

test('freeze (freezing takes the log-in\'s routes to the node)', async (t) => {
  // The service as the account log-in page leaves it: the name and the federation's routes.
  const SVC = {
    id: 'account',
    name: 'alice@example.org',
    relayUrls: ['https://relay.test:8443'],
    pkarrUrl: 'https://relay.test:8444/pkarr',
    dnsOrigin: ''
  };
  const ROUTES = {relayUrls: ['https://relay.test:8443'], pkarrUrl: 'https://relay.test:8444/pkarr', dnsOrigin: null};
  const cases = [
    {
      name: 'one device',
      op: PHONE,
      pw: 'secret-pw',
      confirm: '冻结「手机」？冻结后不能恢复，只能用持有账号私钥的设备或备份重新登录。',
      sent: [{local: 'alice', domain: 'example.org', password: 'secret-pw', device: PHONE, registry: '', ...ROUTES}],
      msg: ['已冻结 2 台设备', 'ok'],
      pwAfter: ''
    },
    {
      name: 'all devices',
      op: null,
      pw: 'secret-pw',
      confirm: '冻结本账号全部设备（包括本机）？冻结后不能恢复，只能用持有账号私钥的设备或备份重新登录。',
      sent: [{local: 'alice', domain: 'example.org', password: 'secret-pw', device: '', registry: '', ...ROUTES}],
      msg: ['已冻结 2 台设备', 'ok'],
      pwAfter: ''
    },
    {
      name: 'wrong password',
      op: PHONE,
      pw: 'x',
      fail: 'bad_password',
      confirm: true,
      sent: [{local: 'alice', domain: 'example.org', password: 'x', device: PHONE, registry: '', ...ROUTES}],
      msg: ['密码不正确', 'err'],
      pwAfter: 'x'
    },
    {
      name: 'other errors unchanged',
      op: null,
      pw: 'x',
      fail: '注册中心没有返回该域名的节点公钥',
      confirm: true,
      sent: [{local: 'alice', domain: 'example.org', password: 'x', device: '', registry: '', ...ROUTES}],
      msg: ['注册中心没有返回该域名的节点公钥', 'err'],
      pwAfter: 'x'
    },
    {
      name: 'user name with an at sign splits at the last one',
      op: null,
      pw: 'x',
      svc: {name: 'a@b@example.org'},
      confirm: true,
      sent: [{local: 'a@b', domain: 'example.org', password: 'x', device: '', registry: '', relayUrls: [],
              pkarrUrl: null, dnsOrigin: null}],
      msg: ['已冻结 2 台设备', 'ok'],
      pwAfter: ''
    },
    {
      name: 'no password switches to the freeze pane',
      op: null,
      pw: '',
      confirm: null,
      sent: [],
      msg: ['请先输入登录密码，再回到设备列表点「冻结」', 'err'],
      pane: 'freeze',
      pwAfter: ''
    },
    {
      name: 'account not from the log-in page',
      op: null,
      pw: 'x',
      svc: {name: 'alice'},
      confirm: null,
      sent: [],
      msg: ['当前账号不是从登录页进入的，无法冻结', 'err'],
      pwAfter: 'x'
    },
    {
      name: 'no current service',
      op: PHONE,
      pw: 'x',
      svc: null,
      confirm: null,
      sent: [],
      msg: ['当前账号不是从登录页进入的，无法冻结', 'err'],
      pwAfter: 'x'
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const {page} = await openDevices(
          {admin: false, fail: c.fail ? {device_freeze: c.fail} : {}},
          {svc: c.svc !== undefined ? c.svc : SVC});
      $(page, 'sec-frz-pw').value = c.pw;
      if (c.op)
        await clickOp(page, c.op, 'freeze');
      else
        $(page, 'sec-frz-all').click();
      await page.settle();
      if (typeof c.confirm === 'string') assert.deepEqual(plain(page.confirms), [c.confirm]);
      if (c.confirm === null) assert.equal(page.confirms.length, 0);
      assert.deepEqual(args(page, 'device_freeze'), c.sent);
      assert.deepEqual(plain(msg(page)), c.msg);
      assert.equal($(page, 'sec-frz-pw').value, c.pwAfter);
      const shown =
          page.doc.querySelector('#dev-modal section[data-pane]:not([hidden])').getAttribute('data-pane');
      assert.equal(shown, c.pane || 'list');
    });
  }
});

// The red line asking for the password, or saying it was wrong, goes once the user types it.
test('a password failure of the freeze pane goes as the password is typed', async (t) => {
  for (const [name, fail] of [['none typed', null], ['a wrong one', 'bad_password']]) {
    await t.test(name, async () => {
      const {page} = await openDevices(
          {admin: false, fail: fail ? {device_freeze: fail} : {}}, {svc: {id: 'account', name: 'alice@example.org'}});
      $(page, 'sec-frz-pw').value = fail ? 'wrong' : '';
      $(page, 'sec-frz-all').click();
      await page.settle();
      assert.equal(msg(page)[1], 'err');
      const field = $(page, 'sec-frz-pw');
      field.value = 'p';
      field.dispatchEvent(new page.win.Event('input', {bubbles: true}));
      assert.deepEqual(plain(msg(page)), ['', '']);
    });
  }
});

test('device events', async (t) => {
  const emit = async (page, payload) => {
    page.bridge.emit('device://event', payload);
    await page.settle();
  };
  const toastText = (page) => (page.doc.getElementById('vx-toast') || {}).textContent;

  await t.test('self_revoked logs out once with the alert, dialog open or not', async () => {
    for (const openFirst of [true, false]) {
      const s = fakeDevices();
      const page = await loadPage({backend: s.backend});
      const alerts = answerDialogs(page).notices;
      let release = null;
      page.win.imDisconnect = () => {
        page.disconnects = (page.disconnects || 0) + 1;
        return new Promise((r) => (release = r));
      };
      if (openFirst) await page.win.Devices.open();
      await emit(page, {event: 'self_revoked'});
      await emit(page, {event: 'self_revoked'});
      assert.equal(page.disconnects, 1, 'a second event during the handling does nothing');
      release();
      await page.settle();
      assert.deepEqual(
          plain(alerts),
          ['本设备已被吊销，已退出登录。\n若这是你自己的设备，请在登录页用「换了设备？」重新授权本机。']);
      assert.equal($(page, 'dev-modal').classList.contains('on'), false);
      await emit(page, {event: 'self_revoked'});
      assert.equal(page.disconnects, 2, 'handled again after the alert');
    }
  });

  await t.test('revoked names this device only once it is known', async () => {
    const s = fakeDevices();
    const page = await loadPage({backend: s.backend});
    const alerts = answerDialogs(page).notices;
    await emit(page, {event: 'revoked', device: ME});
    assert.equal(alerts.length, 0);
    assert.equal(toastText(page), '一台设备已被吊销');
    await page.win.Devices.refresh();
    await emit(page, {event: 'revoked', device: ME.toUpperCase()});
    assert.equal(alerts.length, 1);
    assert.deepEqual(args(page, 'disconnect'), [{}]);
  });

  await t.test('another device: toast, and a refresh while open', async () => {
    const {page} = await openDevices();
    const before = page.bridge.commands('device_list').length;
    await emit(page, {event: 'revoked', device: PHONE, by_node: true});
    assert.equal(toastText(page), 'Home Node 已冻结一台设备');
    assert.equal(page.bridge.commands('device_list').length, before + 1);
    page.win.Devices.close();
    await emit(page, {event: 'revoked', device: PHONE});
    assert.equal(toastText(page), '一台设备已被吊销');
    assert.equal(page.bridge.commands('device_list').length, before + 1);
    await emit(page, {event: 'added', device: PHONE});
    assert.equal(page.alerts.length, 0);
  });
});

test('opening', async (t) => {
  await t.test('from the security dialog and the user menu, with fields emptied', async () => {
    const {page} = await openDevices();
    $(page, 'sec-frz-pw').value = 'pw';
    $(page, 'sec-pair-in').value = 'vxpair1:x';
    page.win.Devices.say('旧消息', false);
    page.win.dlgShowPane('dev-modal', 'grant');
    page.win.Devices.close();
    await page.win.openSecModal();
    page.doc.getElementById('sec-devices').click();
    await page.settle();
    assert.equal($(page, 'sec-modal').classList.contains('on'), false);
    assert.ok($(page, 'dev-modal').classList.contains('on'));
    assert.equal($(page, 'sec-frz-pw').value, '');
    assert.equal($(page, 'sec-pair-in').value, '');
    assert.deepEqual(plain(msg(page)), ['', '']);
    assert.equal(
        page.doc.querySelector('#dev-modal section[data-pane]:not([hidden])').getAttribute('data-pane'),
        'list');
    assert.equal(typeof page.win.openDevicesDialog, 'function');
  });

  await t.test('the close button and a click beside the dialog close it', async () => {
    const {page} = await openDevices();
    $(page, 'dev-close').click();
    assert.equal($(page, 'dev-modal').classList.contains('on'), false);
    await page.win.Devices.open();
    $(page, 'dev-modal').click();
    assert.equal($(page, 'dev-modal').classList.contains('on'), false);
    await page.win.Devices.open();
    page.doc.querySelector('#dev-modal .tp-dialog').click();
    assert.ok($(page, 'dev-modal').classList.contains('on'));
  });
});

// Revoking and being revoked ask and tell in the page's own dialogs: a titled box with Chinese
// buttons over the drawn view, never the toolkit's box (which the window would show in English,
// titled with the page's address, and paint black behind).
test('newcomer 6: the page asks and tells in its own dialogs', async (t) => {
  await t.test('吊销 asks in a dialog of its own, above the device dialog; 取消 revokes nothing', async () => {
    const {page} = await openDevices();
    page.win.confirm = page.win.alert = () => { throw new Error('the toolkit\'s box was used'); };
    page.consent = false;
    await clickOp(page, PHONE, 'revoke');
    assert.deepEqual(plain(page.dialogs), [{
      title: '吊销设备',
      text: '吊销「手机」？吊销后它会立即掉线且不能再登录，此操作不可撤销。',
      buttons: ['取消', '吊销']
    }]);
    assert.equal(page.bridge.commands('device_revoke').length, 0);
    assert.ok($(page, 'dev-modal').classList.contains('on'), 'the device dialog stays open beneath');
  });
  await t.test('Escape closes the question only; it starts on 取消', async () => {
    const page = await loadPage({backend: fakeDevices().backend});
    await page.win.Devices.open();
    await page.settle();
    await clickOp(page, PHONE, 'revoke');
    const focused = page.doc.activeElement;
    assert.equal(focused.textContent, '取消', 'Enter alone does not revoke');
    focused.dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
    await page.settle();
    assert.equal(page.doc.querySelector('.chn-overlay'), null);
    assert.ok($(page, 'dev-modal').classList.contains('on'), 'the device dialog stays open');
    assert.equal(page.bridge.commands('device_revoke').length, 0);
  });
  await t.test('the revoked device is told so in a notice over the log-in view', async () => {
    const s = fakeDevices();
    const page = await loadPage({backend: s.backend});
    page.win.alert = () => { throw new Error('the toolkit\'s box was used'); };
    const shown = answerDialogs(page);
    page.bridge.emit('device://event', {event: 'self_revoked'});
    await page.settle();
    assert.deepEqual(plain(shown.all), [{
      title: '已退出登录',
      text: '本设备已被吊销，已退出登录。\n若这是你自己的设备，请在登录页用「换了设备？」重新授权本机。',
      buttons: ['知道了']
    }]);
  });
});

// Two machines that share a host name pair under one label: the list names each with the start
// of its key too, and so does the question about it.
test('newcomer 6: devices that share a label are told apart by their keys', async () => {
  const list = [record(ME, {label: 'vm', role: 'admin', issuedAt: 1000, current: true}),
                record(PHONE, {label: 'vm', issuedAt: 2000}), record(TAB, {label: '平板', issuedAt: 3000})];
  const {page} = await openDevices({list});
  const names = rows(page).map((r) => r.querySelector('.dev-name').textContent);
  assert.deepEqual(plain(names), ['vm（' + 'a'.repeat(8) + '）', '平板', 'vm（' + 'b'.repeat(8) + '）']);
  await clickOp(page, PHONE, 'revoke');
  assert.equal(page.confirms[0], '吊销「vm（bbbbbbbb）」？吊销后它会立即掉线且不能再登录，此操作不可撤销。');
});
