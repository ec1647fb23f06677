'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const OFFER = JSON.stringify({
  ok: true,
  data: {update_available: true, version: '1.1.0', notes: '修复 <b>若干</b> 问题', force: false}
});
const NONE = JSON.stringify({ok: true, data: {update_available: false}});

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return {promise, resolve, reject};
}

// A page whose update commands answer as given; toasts are collected.
async function page(backend = {}, options = {}) {
  const p =
      await loadPage(Object.assign({backend: Object.assign({check_update: () => NONE}, backend)}, options));
  p.run('window.__toasts = []; window.toast = (m) => window.__toasts.push(m);');
  p.toasts = () => plain(p.run('window.__toasts'));
  p.dialog = () => p.doc.querySelector('.upd-overlay');
  p.buttons = () =>
      Array.from(p.doc.querySelectorAll('.upd-overlay .sec-actions button')).map((b) => b.textContent);
  p.press = (text) => Array.from(p.doc.querySelectorAll('.upd-overlay .sec-actions button'))
                          .find((b) => b.textContent === text)
                          .click();
  p.label = () => p.doc.getElementById('tb-update-label').textContent;
  p.btnHidden = () => p.doc.getElementById('tb-update-btn').hidden;
  p.setHidden = (hidden) => {
    Object.defineProperty(p.doc, 'hidden', {value: hidden, configurable: true});
    p.doc.dispatchEvent(new p.win.Event('visibilitychange'));
  };
  p.agreed = () => p.win.localStorage.getItem('quorvel-update-agreed');
  return p;
}

test('update view: checks and the dialog', async (t) => {
  await t.test('the silent check runs 5 s after load, once, and offers the new version', async () => {
    const p = await page({check_update: () => OFFER});
    await p.clock.tick(4999);
    assert.equal(p.bridge.commands('check_update').length, 0);
    await p.clock.tick(1);
    assert.equal(p.bridge.commands('check_update').length, 1);
    assert.equal(p.btnHidden(), false);
    assert.equal(p.label(), '更新 1.1.0');
    assert.equal(p.doc.getElementById('tp-update-status').textContent, '新版本 1.1.0 可用，可立即安装。');
    assert.equal(p.doc.querySelector('.upd-overlay .sec-head span').textContent, '发现新版本 1.1.0');
    const notes = p.doc.querySelector('.upd-notes');
    assert.equal(notes.textContent, '修复 <b>若干</b> 问题');
    assert.equal(notes.querySelector('b'), null, 'the notes\' markup is drawn as text');
    assert.deepEqual(p.buttons(), ['稍后', '立即更新']);
    const snooze = JSON.parse(p.win.localStorage.getItem('quorvel-update-snooze'));
    assert.deepEqual([snooze.version, snooze.ts], ['1.1.0', p.clock.now]);
    p.setHidden(true);
    p.setHidden(false);
    await p.settle();
    assert.equal(p.bridge.commands('check_update').length, 1, 'at most once per page load');
    // Escape closes an unlocked dialog without action.
    p.doc.body.dispatchEvent(
        new p.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
    assert.equal(p.dialog(), null);
    assert.equal(p.bridge.commands('download_and_install').length, 0);
  });

  await t.test(
      'a version shown 10 minutes ago opens no dialog when silent; a manual check does', async () => {
        const start = new Date(2026, 0, 10, 12, 0, 0).getTime();
        const p = await page({check_update: () => OFFER}, {
          start,
          storage: {'quorvel-update-snooze': JSON.stringify({version: '1.1.0', ts: start - 600000})}
        });
        p.doc.getElementById('user-menu').classList.add('on');
        await p.clock.tick(5000);
        assert.equal(p.btnHidden(), false);
        assert.equal(p.dialog(), null);
        await p.win.checkForUpdates();
        assert.notEqual(p.dialog(), null);
        assert.equal(p.doc.getElementById('user-menu').classList.contains('on'), false);
      });

  await t.test('a forced offer opens locked: no 稍后, no close button, Escape does nothing', async () => {
    const forced = JSON.stringify(
        {ok: true, data: {update_available: true, version: '2.0.0', notes: null, force: true}});
    const p = await page(
        {check_update: () => forced},
        {storage: {'quorvel-update-snooze': JSON.stringify({version: '2.0.0', ts: Date.now()})}});
    await p.clock.tick(5000);
    assert.deepEqual(p.buttons(), ['立即更新']);
    assert.equal(p.doc.querySelector('.upd-x'), null);
    assert.equal(p.doc.querySelector('.upd-notes').textContent, '暂无更新说明');
    p.doc.body.dispatchEvent(
        new p.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
    p.dialog().click();
    assert.notEqual(p.dialog(), null);
  });

  await t.test('manual checks: up to date, errors, and no shell', async () => {
    const p = await page();
    await p.run('checkUpdate(false)');
    assert.deepEqual(p.toasts(), ['当前已是最新版本 v0.1.0']);
    assert.equal(p.doc.getElementById('tp-update-status').textContent, '当前已是最新版本 v0.1.0。');
    p.bridge.handlers.check_update = () => {
      throw 'None of the fallback platforms `["linux-x86_64"]` were found';
    };
    await p.run('checkUpdate(false)');
    p.bridge.handlers.check_update = () => {
      throw '回环 check 失败：timeout';
    };
    await p.run('checkUpdate(false)');
    await p.run('checkUpdate(true)');
    assert.deepEqual(
        p.toasts().slice(1), ['更新服务暂未配置当前平台的安装包', '检查更新失败：回环 check 失败：timeout']);
    assert.equal(p.btnHidden(), true);

    const bare = await page({}, {backend: null});
    bare.run('window.__toasts = []; window.toast = (m) => window.__toasts.push(m);');
    await bare.run('checkUpdate(false)');
    await bare.clock.tick(6000);
    assert.deepEqual(plain(bare.run('window.__toasts')), ['当前环境不支持应用内更新']);
  });
});

test('update view: the run, its progress and retries', async (t) => {
  await t.test('progress labels, one run at a time, and the retry dialog after a failure', async () => {
    let run = deferred();
    const p = await page({check_update: () => OFFER, download_and_install: () => run.promise});
    await p.clock.tick(5000);
    p.press('立即更新');
    await p.settle();
    assert.equal(JSON.parse(p.agreed()).version, '1.1.0');
    assert.equal(p.label(), '下载中…');
    p.bridge.emit('update_progress', {received: 524288, total: 0, attempt: 1});
    assert.equal(p.label(), '下载 512KB');
    p.bridge.emit('update_progress', {received: 500, total: 1000, attempt: 2});
    assert.equal(p.label(), '重试2 50%');
    p.bridge.emit('update_progress', {received: 250, total: 1000});
    assert.equal(p.label(), '下载 25%');
    // While updating nothing starts a second run.
    p.doc.getElementById('tb-update-btn').click();
    p.press('立即更新');
    p.doc.getElementById('tp-update-btn').click();
    await p.run('UpdateView.tryAutoRetry()');
    assert.equal(p.bridge.commands('download_and_install').length, 1);
    run.reject('下载失败：连接失败：refused');
    await p.settle();
    assert.equal(p.doc.querySelector('.upd-overlay .sec-head span').textContent, '更新下载失败');
    assert.equal(
        p.doc.querySelector('.upd-notes').textContent,
        '已自动重试 4 次仍未成功：\n下载失败：连接失败：refused');
    assert.equal(p.label(), '更新 1.1.0');
    assert.notEqual(p.agreed(), null, 'the marker stays after a failure');
    run = deferred();
    p.press('重试');
    await p.settle();
    assert.equal(p.bridge.commands('download_and_install').length, 2);
    run.resolve(null);
    await p.settle();
    assert.equal(p.agreed(), null);
    assert.equal(p.btnHidden(), true);
    const label = p.label();
    p.bridge.emit('update_progress', {received: 1, total: 2});
    assert.equal(p.label(), label, 'no longer listening');
  });

  await t.test(
      'an agreed update retries on becoming visible after 5 minutes and every 30 minutes', async () => {
        const start = new Date(2026, 0, 10, 12, 0, 0).getTime();
        const p = await page(
            {download_and_install: () => Promise.reject('安装失败：x')},
            {start, storage: {'quorvel-update-agreed': JSON.stringify({version: '1.1.0', ts: start})}});
        await p.clock.tick(1800000);
        assert.equal(p.bridge.commands('download_and_install').length, 1, 'the 30-minute loop');
        assert.deepEqual(p.toasts(), ['自动更新重试失败：安装失败：x']);
        assert.equal(p.dialog(), null, 'an automatic failure shows only a toast');
        await p.clock.tick(240000);
        p.setHidden(true);
        p.setHidden(false);
        await p.settle();
        assert.equal(p.bridge.commands('download_and_install').length, 1, 'four minutes later: no retry');
        await p.clock.tick(120000);
        p.setHidden(true);
        p.setHidden(false);
        await p.settle();
        assert.equal(p.bridge.commands('download_and_install').length, 2, 'six minutes later: a retry');
        await p.clock.tick(1800000 - 360000);
        assert.equal(p.bridge.commands('download_and_install').length, 3);
      });

  await t.test('a withdrawn update clears the offer and the marker', async () => {
    const p = await page(
        {check_update: () => OFFER},
        {storage: {'quorvel-update-agreed': JSON.stringify({version: '1.1.0', ts: 1})}});
    await p.clock.tick(5000);
    assert.equal(p.btnHidden(), false);
    p.bridge.emit('update_withdrawn', {});
    await p.settle();
    assert.equal(p.agreed(), null);
    assert.equal(p.btnHidden(), true);
    assert.deepEqual(p.toasts(), ['更新已撤回']);
    // A marker that cannot be read counts as absent.
    p.win.localStorage.setItem('quorvel-update-agreed', '{not json');
    await p.clock.tick(1800000);
    assert.equal(p.bridge.commands('download_and_install').length, 0);
  });
});

test('update view: with no update server set, a check says so (as a newcomer sees it)', async () => {
  // The reply of check_update when TILVARON_UPDATE_URL is empty (UpdaterServerSetting test).
  const p = await page({check_update: () => '{"ok":true,"data":{"update_available":false,"no_server":true}}'});
  await p.run('checkUpdate(false)');
  assert.deepEqual(p.toasts(), ['未设置更新服务器，无法检查更新']);
  const status = p.doc.getElementById('tp-update-status').textContent;
  assert.equal(status, '未设置更新服务器，无法检查更新。');
  assert.doesNotMatch(status, /最新/);
  // A server set again later, answering nothing new: the plain "latest" once more.
  p.bridge.handlers.check_update = () => NONE;
  await p.run('checkUpdate(false)');
  assert.equal(p.doc.getElementById('tp-update-status').textContent, '当前已是最新版本 v0.1.0。');
});

// The user menu's 检查更新 promises automatic updates only while a server is set.
test('newcomer 6: 检查更新 promises no automatic update where no update server is set', async () => {
  const p = await page({check_update: () => '{"ok":true,"data":{"update_available":false,"no_server":true}}'});
  p.run(`window.Identity = {current: () => 'p1', list: () => Promise.resolve(['p1']), nameOf: () => '',
    label: (pk) => pk};`);
  const hint = async () => {
    await p.win.UserMenu.open();
    p.doc.querySelector('[data-sub="app"]').click();
    const text = p.doc.querySelector('.um-fly .um-update .um-h').textContent;
    p.win.UserMenu.close();
    return text;
  };
  await p.run('checkUpdate(true)');
  assert.equal(await hint(), '未设置更新服务器');
  p.bridge.handlers.check_update = () => NONE;
  await p.run('checkUpdate(true)');
  assert.equal(await hint(), '自动更新到最新版本');
});

test('update view: a failed run shows its causes in Chinese', async (t) => {
  // The run's last error as run_update_flow words it: its Chinese step, then the signature
  // check's English cause (the back end keeps its marker words).
  const cases = [
    ['安装失败：minisign signature check failed: the package signature cannot be read',
     '安装失败：安装包签名校验失败：无法读取安装包的签名'],
    ['安装失败：minisign signature check failed: the package signature does not match its content',
     '安装失败：安装包签名校验失败：签名与安装包内容不符，安装包可能已损坏或被篡改'],
    ['安装失败：minisign signature check failed: the package signature was made with another key ' +
         '(key id 0011223344556677, expected 8899aabbccddeeff)',
     '安装失败：安装包签名校验失败：安装包不是用受信任的密钥签名的'],
    ['安装失败：minisign signature check failed: the signature of the trusted comment does not match',
     '安装失败：安装包签名校验失败'],
  ];
  for (const [sent, shown] of cases) {
    await t.test(sent, async () => {
      const p = await page({check_update: () => OFFER, download_and_install: () => Promise.reject(sent)});
      await p.clock.tick(5000);
      p.press('立即更新');
      await p.settle();
      assert.equal(p.doc.querySelector('.upd-notes').textContent, '已自动重试 4 次仍未成功：\n' + shown);
    });
  }
});

test('the 检查更新 answer stays long enough to be read (newcomer, fifth round)', async (t) => {
  // The real toast of the page: on until its time is up, a longer text longer, never unbounded.
  const visibleFor = async (p, show) => {
    await show();
    const el = p.doc.getElementById('vx-toast');
    let ms = 0;
    while (el.classList.contains('on') && ms < 20000) {
      await p.clock.tick(100);
      ms += 100;
    }
    return ms;
  };
  await t.test('no update server: the answer of check_update stays about three seconds', async () => {
    const p = await loadPage(
        {backend: {check_update: () => '{"ok":true,"data":{"update_available":false,"no_server":true}}'}});
    const ms = await visibleFor(p, () => p.run('checkUpdate(false)'));
    assert.equal(p.doc.getElementById('vx-toast').textContent, '未设置更新服务器，无法检查更新');
    assert.ok(ms >= 2800 && ms <= 3300, String(ms));
  });
  const cases = [['已保存', 1800], ['状态：勿扰', 1800], ['很长的'.repeat(40), 8000]];
  for (const [text, want] of cases) {
    await t.test(text.slice(0, 8), async () => {
      const p = await loadPage();
      assert.equal(await visibleFor(p, () => p.win.toast(text)), want);
    });
  }
  await t.test('a second toast restarts the time of its own text', async () => {
    const p = await loadPage();
    p.win.toast('很长的'.repeat(40));
    await p.clock.tick(1000);
    assert.equal(await visibleFor(p, () => p.win.toast('已保存')), 1800);
  });
});
