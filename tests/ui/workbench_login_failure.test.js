'use strict';
// A connector's log-in that ended without a token, answered as the application answers it: once
// its status event arrives, the connector's row says why and offers 登录 again.
const test = require('node:test');
const assert = require('node:assert/strict');
const {connectorLoginReplies, rowAfterLoginEvent} = require('./support/connector_login_replies');

const CASES = [
  ['refused', '需要登录：token 端点拒绝（HTTP 400）'],
  ['denied', '需要登录：授权被拒绝或失败：access_denied'],
  ['timed_out', '浏览器授权超时——5 分钟未回传，已取消']
];

test('a connector log-in that failed is shown on its row', async (t) => {
  const replies = connectorLoginReplies();
  for (const [key, cause] of CASES) {
    await t.test(key, async () => {
      const {row} = await rowAfterLoginEvent(replies, key);
      assert.ok(row().textContent.includes(cause), row().textContent);
      assert.ok(row().textContent.includes('需要登录授权'), row().textContent);
      assert.ok(row().querySelector('[data-role="mcp-login"]'), 'no 登录 on the row');
    });
  }
});
