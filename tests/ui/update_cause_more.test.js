'use strict';
// A manual update check whose update server answered for itself or whose TLS failed, answered as
// the application answers it: the toast names the server's status or the TLS failure in Chinese,
// and a text of the server's own is shown as text, bounded.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {updateCheckMoreReplies} = require('./support/update_check_replies');

const SHOWN = [
  ['check_update#server_404', '检查更新失败：回环 check 失败：服务器返回 HTTP 404（未找到）'],
  ['check_update#server_500', '检查更新失败：回环 check 失败：服务器返回 HTTP 500（服务器内部错误）'],
  ['check_update#tls_plain',
   '检查更新失败：回环 check 失败：连不上更新服务器：TLS 握手失败：对方可能不是 HTTPS 服务，或加密协议不兼容，请检查网络连接后重试'],
  ['check_update#tls_untrusted',
   '检查更新失败：回环 check 失败：连不上更新服务器：对方的证书无法验证（不受信任、自签名或已过期），请检查网络连接后重试'],
  ['check_update#forged_russian', '检查更新失败：回环 check 失败：连不上更新服务器：Не удалось разрешить имя узла']
];

test('update check: a server answering for itself and a TLS failure are named in the toast', async (t) => {
  const replies = updateCheckMoreReplies();
  const shown = async (key) => {
    const page = await loadPage({backend: {check_update: () => Promise.reject(replies[key])}});
    await page.win.checkUpdate(false);
    await page.settle();
    return page;
  };
  for (const [key, text] of SHOWN) {
    await t.test(key, async () => {
      const page = await shown(key);
      assert.equal(page.doc.getElementById('vx-toast').textContent, text);
    });
  }
  await t.test('a long reason with markup and control characters', async () => {
    const page = await shown('check_update#forged_long');
    const toast = page.doc.getElementById('vx-toast');
    assert.ok(toast.textContent.startsWith('检查更新失败：回环 check 失败：连不上更新服务器：<img'), toast.textContent);
    assert.ok(toast.textContent.length < 1100, String(toast.textContent.length));
    assert.equal(toast.querySelector('img'), null);
  });
});
