'use strict';
// A manual update check whose update server cannot be reached, answered as the application
// answers it: the toast names why the server was not reached, once, and what to do.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {updateCheckReplies} = require('./support/update_check_replies');

const SHOWN = [
  ['check_update#refused', '检查更新失败：回环 check 失败：连不上更新服务器，请检查网络连接后重试'],
  ['check_update#unresolved',
   '检查更新失败：回环 check 失败：连不上更新服务器：无法解析主机名「updates.tilvaron.invalid」，请检查网络连接后重试']
];

test('update check: an unreachable update server is named in the toast', async (t) => {
  const replies = updateCheckReplies();
  for (const [key, shown] of SHOWN) {
    await t.test(key, async () => {
      const page = await loadPage({backend: {check_update: () => Promise.reject(replies[key])}});
      await page.win.checkUpdate(false);
      await page.settle();
      assert.equal(page.doc.getElementById('vx-toast').textContent, shown);
    });
  }
});
