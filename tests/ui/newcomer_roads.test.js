'use strict';
// What a newcomer reads and sees happen: failures said in Chinese with their cause, the
// page's own dialogs instead of the toolkit's, and feedback after sends, group use, presence
// and the microphone.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {installMessaging} = require('./support/messaging');

// The back end's own failure texts, as a command rejects with them, and what the page shows.
const FAILURES = [
  ['peer offline', '对方不在线'],
  ['call timed out', '请求超时：节点没有及时应答'],
  ['p2p transport error: timed out: nothing arrived from the peer within the idle time-out',
   '连接超时：对方一直没有回应'],
  ['the update manifest request answered HTTP 404 Not Found', '获取更新清单失败：服务器返回 HTTP 404（未找到）'],
  ['检查更新失败：the update manifest request answered HTTP 503 Service Unavailable',
   '检查更新失败：获取更新清单失败：服务器返回 HTTP 503（服务暂不可用）'],
  ['the package download answered HTTP 418 I\'m a teapot', '下载安装包失败：服务器返回 HTTP 418'],
  ['the update manifest request failed: error sending request for url (https://u.example/m.json): ' +
       'Failed to connect to u.example port 443 after 0 ms: Connection refused',
   '获取更新清单失败：连接被拒绝：对方地址上没有服务在运行'],
  ['error sending request for url (https://u.example/): Failed to connect to u.example port 443 after 3 ms: ' +
       'Couldn\'t connect to server',
   '无法连接服务器'],
  ['error sending request for url (https://r.example/api/domains): Could not resolve host: r.example',
   '无法解析主机名「r.example」'],
  ['连接注册中心失败: Name or service not known', '连接注册中心失败：无法解析主机名'],
  ['websocket resolve: Host not found (authoritative)', '无法解析主机名'],
  ['no path to the node: no direct address is known for it, and no relay is configured',
   '无法连到节点：不知道它的地址，也没有可用的中继'],
  ['no path to the node: discovery found no address for it', '无法连到节点：发现服务没有找到它的地址'],
  ['error sending request for url (https://x/): Operation timed out after 30000 milliseconds', '连接超时'],
  // A model's gateway, as its state file words why it cannot serve.
  ['directory.register failed: node refused: quota', '节点没有接受模型的登记'],
  ['connection to the home node lost: idle time-out', '与节点的连接已断开，正在重连'],
  // Texts without a known English cause, and texts that already explain themselves, stay whole.
  ['邀请校验失败: bad signature', '邀请校验失败: bad signature'],
  ['认证失败，请检查 API Key（原文：HTTP 401 Unauthorized）', '认证失败，请检查 API Key（原文：HTTP 401 Unauthorized）'],
  ['hello refused: device_revoked', 'hello refused: device_revoked'],
  ['尚未连接', '尚未连接']
];

test('newcomer: a command failure reaches the page with its cause in Chinese', async (t) => {
  for (const [raw, shown] of FAILURES) {
    await t.test(raw, async () => {
      const page = await loadPage({backend: {fails: () => Promise.reject(raw)}});
      const got = await page.win.VX.inv('fails').then(() => 'resolved', (e) => e);
      assert.equal(got, shown);
    });
  }
  await t.test('an error object stays an error, with the translated message', async () => {
    const page = await loadPage({backend: {fails: () => { throw new Error('peer offline'); }}});
    const got = await page.win.VX.inv('fails').then(() => null, (e) => e);
    assert.ok(got instanceof page.win.Error);
    assert.equal(got.message, '对方不在线');
  });
  await t.test('an English desktop reads the cause in Chinese too: the page speaks one language', async () => {
    const page = await loadPage({backend: {fails: () => Promise.reject('peer offline')}, language: 'en-US'});
    assert.equal(await page.win.VX.inv('fails').catch((e) => e), '对方不在线');
  });
});

test('newcomer: views show the translated cause', async (t) => {
  await t.test('a message to an offline peer', async () => {
    const page = await loadPage({backend: {send_to: () => Promise.reject('peer offline')}});
    const im = installMessaging(page);
    im.open('51'.repeat(32));
    page.doc.getElementById('conv').innerHTML = '<div id="conv-log"></div>';
    assert.equal(await page.win.ImConversation.sendMsg('你好'), false);
    await page.settle();
    assert.equal(page.doc.getElementById('vx-toast').textContent, '发送失败：对方不在线');
  });
  await t.test('the update check answered 404', async () => {
    const page = await loadPage(
        {backend: {check_update: () => Promise.reject('the update manifest request answered HTTP 404 Not Found')}});
    await page.win.checkUpdate(false);
    await page.settle();
    assert.equal(page.doc.getElementById('vx-toast').textContent,
                 '检查更新失败：获取更新清单失败：服务器返回 HTTP 404（未找到）');
  });
  await t.test('a reconnect that timed out, on the status line', async () => {
    const page = await loadPage();
    installMessaging(page);
    await page.win.VX.onCoreEvent(page.win.onCoreEvent);
    page.bridge.emit('core://event', {
      type: 'reconnect_failed',
      error: 'p2p transport error: timed out: nothing arrived from the peer within the idle time-out'
    });
    await page.settle();
    assert.equal(page.doc.getElementById('sb-node-text').textContent, '重连失败：连接 Home Node 超时：节点没有回应。请确认节点在线，并检查网络和联邦设置（中继、发现服务）。');
  });
});

test('newcomer: the invite link is asked for in the page\'s own dialog', async (t) => {
  const parsed = {seedNode: 'ab'.repeat(32), relays: [], pkarrUrl: '', federation: '', expiresMs: 0};
  const open = async () => {
    const page = await loadPage({backend: {invite_parse: () => parsed}});
    page.win.prompt = () => { throw new Error('the toolkit\'s prompt was used'); };
    const asked = page.win.Invite.openFromPaste();
    const dialog = page.doc.querySelector('.chn-overlay [role="dialog"]');
    return {page, asked, dialog};
  };
  await t.test('its title and field', async () => {
    const {asked, dialog} = await open();
    assert.ok(dialog, 'the page shows its own dialog');
    assert.equal(dialog.querySelector('h3').textContent, '粘贴邀请链接（quorvel://invite/…）');
    assert.equal(dialog.querySelector('.chn-ask').placeholder, 'quorvel://invite/…');
    assert.deepEqual(Array.from(dialog.querySelectorAll('button')).map((b) => b.textContent), ['取消', '确定']);
    dialog.querySelector('[data-ask="no"]').click();
    assert.equal(await asked, null);
  });
  await t.test('确定 applies the link; the dialog closes', async () => {
    const {page, asked, dialog} = await open();
    dialog.querySelector('.chn-ask').value = ' quorvel://invite/x ';
    dialog.querySelector('[data-ask="ok"]').click();
    assert.equal((await asked).seedNode, parsed.seedNode);
    assert.equal(plain(page.bridge.commands('invite_parse')[0].args).link, 'quorvel://invite/x');
    assert.equal(page.doc.querySelector('.chn-overlay'), null);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '邀请已应用：relay/种子已填好，请照常登录');
  });
  await t.test('Escape cancels without a call', async () => {
    const {page, asked, dialog} = await open();
    dialog.querySelector('.chn-ask').dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Escape'}));
    assert.equal(await asked, null);
    assert.equal(page.bridge.commands('invite_parse').length, 0);
  });
});
