'use strict';
// A connector's log-in refused by the authorisation server with texts of its own, answered as the
// application answers it: the row says the cause as plain text (the server's markup is shown, never
// run) and no secret of a token answer reaches it.
const test = require('node:test');
const assert = require('node:assert/strict');
const {connectorLoginOutsideReplies, rowAfterLoginEvent} = require('./support/connector_login_replies');

const CASES = [
  ['token_500', '需要登录：token 端点拒绝（HTTP 500）'],
  ['token_400_secret', '需要登录：token 端点拒绝（HTTP 400）'],
  ['token_html_secret', '登录未完成：授权服务的应答无法读取（不是有效的 JSON），请稍后重试'],
  ['token_no_access', '需要登录：授权服务响应缺少访问令牌'],
  ['token_unreached', '登录未完成：连不上授权服务，请检查网络后重试'],
  ['denied_markup', '需要登录：授权被拒绝或失败：access_denied: <img src=x onerror="window.pwned=1"><b>拒绝</b>']
];

test('a connector log-in refused with the server\'s own texts is shown safely on its row', async (t) => {
  const replies = connectorLoginOutsideReplies();
  for (const [key, cause] of CASES) {
    await t.test(key, async () => {
      const {p, row} = await rowAfterLoginEvent(replies, key);
      const text = row().textContent;
      assert.ok(text.includes(cause), text);
      assert.ok(!text.includes('SECRET'), text);
      // The HTTP client's English stands only behind 详细日志.
      const outside = row().cloneNode(true);
      outside.querySelectorAll('details').forEach((d) => d.remove());
      const shown = outside.textContent;
      assert.ok(!/error (?:decoding|sending)/.test(shown), shown);
      assert.equal(row().querySelector('img, b'), null, row().innerHTML);
      assert.equal(p.win.pwned, undefined);
      assert.ok(row().querySelector('[data-role="mcp-login"]'), 'no 登录 on the row');
    });
  }
});
