'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {installMessaging} = require('./support/messaging');

async function signedIn(options) {
  const page = await loadPage(options);
  const im = installMessaging(page);
  page.run(`window.Identity = { current: () => 'me', label: () => '小明' };
    window.Profile = { get: () => window.__profile || {} };
    window.CONTACTS = [{ id: 'bob', kind: 'person', name: 'Bob' }, { id: 'carol', kind: 'person', name: 'Carol' }];`);
  page.win.dispatchEvent(new page.win.Event('blur'));
  return {page, im};
}

const models = (page) => plain(page.bridge.commands('tray_sync').map((c) => c.args.model));
const notices = (page) => plain(page.bridge.commands('tray_notify').map((c) => [c.args.title, c.args.body]));

test('tray model', async (t) => {
  await t.test('twelve unread conversations: all summed, the 8 newest listed', async () => {
    const {page, im} = await signedIn();
    const lines = [];
    for (let i = 0; i < 12; i++) {
      lines.push(`UNREAD['c${i}'] = ${i + 1}; __store['c${i}'] = [{ id: 'm${i}', from: 'c${i}', ts: ${
          1000 + i} }];`);
    }
    im.set(lines.join('\n') + '\nUNREAD.zero = 0; GROUPS.c11 = { name: \'\' };');
    page.win.Tray.sync();
    page.win.Tray.sync();
    await page.clock.tick(119);
    assert.equal(models(page).length, 0, 'calls within 120 ms fold into one push');
    await page.clock.tick(1);
    const m = models(page).at(-1);
    assert.equal(m.unread, 78);
    assert.deepEqual(m.convos.map((c) => c.id), ['c11', 'c10', 'c9', 'c8', 'c7', 'c6', 'c5', 'c4']);
    assert.deepEqual(m.convos[0], {id: 'c11', name: '群聊', count: 12});
    assert.deepEqual([m.loggedIn, m.connected, m.user, m.status], [true, true, '小明', 'online']);
    assert.equal(m.tzOffsetMin, -new Date().getTimezoneOffset() || 0);
    page.win.Tray.sync();
    await page.clock.tick(200);
    assert.equal(models(page).length, 1, 'an identical model is not sent again');
  });

  await t.test('signing out sends an empty model', async () => {
    const {page, im} = await signedIn();
    im.set('UNREAD.bob = 3; MY_ID = \'\';');
    page.win.Tray.sync();
    await page.clock.tick(120);
    const m = models(page).at(-1);
    assert.deepEqual([m.loggedIn, m.user, m.status, m.unread, m.convos.length], [false, '', '', 0, 0]);
  });

  await t.test('off when the platform is unknown', async () => {
    const page = await loadPage({backend: {platform: () => 'android'}});
    page.win.Tray.sync();
    page.win.Tray.onMessage('bob', {from: 'bob', body: 'x'});
    await page.clock.tick(5000);
    assert.equal(page.bridge.commands('tray_prefs_get').length, 0);
    assert.equal(page.bridge.commands('tray_sync').length, 0);
    assert.equal(page.win.Tray.available, false);
  });
});

// Names as the messaging page knows them, through its own lookup: a friend of the directory by
// name, an id it knows no name for by the id's first 8 digits.
test('names come from the page\'s directory', async (t) => {
  const LIN = '51'.repeat(32);
  const STRANGER = '641e13aa' + '0'.repeat(56);
  const cases = [
    {what: 'a friend', id: LIN, name: 'Lin'},
    {what: 'an id without a name', id: STRANGER, name: '641e13aa'},
  ];
  for (const c of cases) {
    await t.test(c.what, async () => {
      const {page, im} = await signedIn();
      page.run(`window.CONTACTS = window.CONTACTS.concat([{ id: '${LIN}', kind: 'person', name: 'Lin' }]);`);
      im.set(`UNREAD['${c.id}'] = 3; __store['${c.id}'] = [{ id: 'm1', from: '${c.id}', ts: 1000 }];`);
      page.win.Tray.sync();
      await page.clock.tick(120);
      assert.deepEqual(models(page).at(-1).convos, [{id: c.id, name: c.name, count: 3}], 'the tray menu');
      page.win.Tray.onMessage(c.id, {from: c.id, body: 'hi'});
      await page.settle();
      assert.deepEqual(notices(page), [[c.name, 'hi']], 'the notification');
    });
  }
});

test('notifications', async (t) => {
  await t.test('a burst of three messages gives one notice now and one summary after 4 s', async () => {
    const {page} = await signedIn();
    const tray = page.win.Tray;
    tray.onMessage('bob', {from: 'bob', body: '  first\n\nline '});
    await page.clock.tick(1000);
    tray.onMessage('bob', {from: 'bob', body: 'second'});
    tray.onMessage('bob', {from: 'bob', body: 'x'.repeat(90)});
    assert.deepEqual(notices(page), [['Bob', 'first line']]);
    await page.clock.tick(3000);
    assert.deepEqual(notices(page)[1], [
      'Bob',
      '又收到 2 条新消息 · ' +
          'x'.repeat(80) + '…'
    ]);
  });

  await t.test('group messages carry the group name and the sender', async () => {
    const {page, im} = await signedIn();
    im.set('GROUPS.g = { name: \'项目组\' };');
    page.win.Tray.onMessage('g', {from: 'carol', group: true, body: ''});
    await page.settle();
    assert.deepEqual(notices(page), [['项目组', 'Carol：[新消息]']]);
  });

  await t.test('nothing while the window has the focus', async () => {
    const {page} = await signedIn();
    page.win.dispatchEvent(new page.win.Event('focus'));
    page.win.Tray.onMessage('bob', {from: 'bob', body: 'x'});
    await page.clock.tick(5000);
    assert.equal(notices(page).length, 0);
  });

  await t.test(
      'regaining focus opens the notified chat within 120 s, else marks the shown chat read', async () => {
        const cases = [[60000, true], [121000, false]];
        for (const [after, jumps] of cases) {
          const {page, im} = await signedIn();
          im.set('UNREAD.bob = 1; UNREAD.cur = 2; ACTIVE = \'cur\';');
          page.win.Tray.onMessage('bob', {from: 'bob', body: 'x'});
          await page.clock.tick(after);
          page.win.dispatchEvent(new page.win.Event('focus'));
          if (jumps) {
            assert.deepEqual(plain(im.log().opened), [['contact', 'bob']]);
          } else {
            assert.deepEqual(plain(im.log().opened), []);
            assert.equal(im.state('UNREAD').cur, 0);
            assert.deepEqual(plain(im.log().synced), ['cur']);
          }
        }
      });
});

test('tray actions', async (t) => {
  await t.test('quit still quits when disconnect fails', async () => {
    const {page} = await signedIn({
      backend: {
        disconnect: () => {
          throw 'no';
        },
        app_quit: () => null
      }
    });
    page.run('window.__flushed = 0; function flushUnread() { window.__flushed++; }');
    page.bridge.emit('tray://action', {action: 'quit', arg: ''});
    await page.settle();
    const order = page.bridge.calls.map((c) => c.cmd).filter((c) => c === 'disconnect' || c === 'app_quit');
    assert.deepEqual(plain(order), ['disconnect', 'app_quit']);
    assert.equal(page.win.__flushed, 1);
  });

  await t.test('open_latest, readall and unknown actions', async () => {
    const {page, im} = await signedIn();
    im.set(`UNREAD.a = 1; UNREAD.b = 2; UNREAD.c = 0; GROUPS.b = { name: 'B' };
      __store.a = [{ id: 1, ts: 5 }]; __store.b = [{ id: 2, ts: 9 }]; __store.c = [{ id: 3, ts: 99 }];`);
    page.bridge.emit('tray://action', {action: 'open_latest', arg: ''});
    page.bridge.emit('tray://action', {action: 'nonsense', arg: 'x'});
    page.bridge.emit('tray://action', {action: 'open', arg: ''});
    assert.deepEqual(plain(im.log().opened), [['group', 'b']]);
    page.bridge.emit('tray://action', {action: 'readall', arg: ''});
    assert.deepEqual(plain(im.state('UNREAD')), {a: 0, b: 0, c: 0});
  });
});

test('settings dialog', async (t) => {
  async function dialog(options) {
    const ctx = await signedIn(options);
    await ctx.page.win.Tray.openSettings('hotkey');
    return ctx.page;
  }
  const key = (page, init) => {
    const ev = new page.win.KeyboardEvent('keydown', Object.assign({bubbles: true, cancelable: true}, init));
    page.win.dispatchEvent(ev);
    return ev;
  };

  await t.test('recording a shortcut', async () => {
    const page = await dialog(
        {backend: {tray_prefs_set: (a) => Object.assign({hotkeyOn: true, muteUntil: 0}, a.patch)}});
    const rec = page.doc.getElementById('tp-hk-rec');
    assert.ok(page.doc.getElementById('tray-modal').classList.contains('on'));
    assert.equal(rec.textContent, 'Ctrl+Alt+Z');
    assert.equal(page.doc.getElementById('tp-ver').textContent, '版本 0.1.0');
    rec.click();
    assert.equal(rec.textContent, '请按下组合键…');
    key(page, {key: 'Control', code: 'ControlLeft', ctrlKey: true});
    assert.equal(rec.textContent, 'Control+…');
    const refused = key(page, {key: 'A', code: 'KeyA', shiftKey: true});
    assert.ok(refused.defaultPrevented);
    assert.equal(page.doc.getElementById('tp-msg').textContent, '需要包含 Ctrl、Alt 或 Win 之一');
    assert.equal(page.bridge.commands('tray_prefs_set').length, 0);
    key(page, {key: 'k', code: 'KeyK', ctrlKey: true, altKey: true});
    await page.settle();
    assert.deepEqual(
        plain(page.bridge.commands('tray_prefs_set')[0].args.patch),
        {hotkey: 'Control+Alt+K', hotkeyOn: true});
    assert.equal(page.doc.getElementById('tp-msg').textContent, '快捷键已更新');
    assert.equal(rec.textContent, 'Ctrl+Alt+K');
  });

  await t.test('do-not-disturb until tomorrow 08:00', async () => {
    const cases = [[9, 'tomorrow'], [7, 'today']];
    for (const [hour, day] of cases) {
      const start = new Date(2026, 0, 10, hour, 0, 0).getTime();
      const page =
          await dialog({start, backend: {tray_prefs_set: (a) => Object.assign({hotkeyOn: true}, a.patch)}});
      page.doc.querySelector('[data-mute="tomorrow"]').click();
      await page.settle();
      const until = page.bridge.commands('tray_prefs_set')[0].args.patch.muteUntil;
      assert.equal(until, new Date(2026, 0, day === 'today' ? 10 : 11, 8, 0, 0, 0).getTime());
      assert.equal(
          page.doc.getElementById('tp-mute-now').textContent,
          '免打扰中，' + (day === 'today' ? '今天' : '明天') + ' 08:00 自动恢复');
      assert.equal(page.doc.getElementById('tp-msg').textContent, '已开启免打扰');
      assert.equal(page.doc.querySelector('[data-mute="off"]').disabled, false);
    }
  });

  await t.test('a refused change shows the error and keeps the old preferences', async () => {
    const page = await dialog({
      backend: {
        tray_prefs_set: () => {
          throw '保存托盘设置失败：磁盘已满';
        }
      }
    });
    const sw = page.doc.querySelector('[data-pref="sound"]');
    sw.checked = false;
    sw.dispatchEvent(new page.win.Event('change'));
    await page.settle();
    assert.equal(page.doc.getElementById('tp-msg').textContent, '保存托盘设置失败：磁盘已满');
    assert.equal(sw.checked, true);
  });

  await t.test('mute texts', async () => {
    const page = await dialog();
    const muteText = page.win.Tray.muteText;
    assert.equal(muteText(-1), '免打扰已开启，直到你手动关闭');
    assert.equal(muteText(0), '当前未开启免打扰，新消息会正常提醒');
    assert.equal(muteText(page.clock.now - 1), '当前未开启免打扰，新消息会正常提醒');
  });
});
