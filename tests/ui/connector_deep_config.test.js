'use strict';
// A connector configuration that reads as JSON in the editor but nests deeper than the
// application's request reader goes: the request is sent, and its refusal is said in Chinese,
// without the position in the request's own text, which the user never typed. The answer is the
// application's recorded one.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openView, click, fill, field} = require('./support/workbench_manage');

const msg = (p) => p.panel.querySelector('[data-role="manage-msg"]').textContent;

test('a configuration nested too deep for the application is refused in Chinese', async () => {
  let env = {k: 1};
  for (let i = 0; i < 129; i++) env = {k: env};
  const config = {type: 'stdio', command: 'x', env};
  const answer = replies.reply('add_mcp_server#deep').error.message;
  assert.match(answer, /recursion limit exceeded/);
  const p = await openView('connectors', {add_mcp_server: replies.answer('add_mcp_server#deep')});
  await click('[data-role="mcp-new"]')(p);
  await fill(field('name'), 'deep')(p);
  await fill(field('config'), JSON.stringify(config, null, 2))(p);
  await click('[data-role="mcp-save"]')(p);
  await click('[data-role="mcp-save-confirm"]')(p);
  assert.equal(p.server.commands('add_mcp_server').length, 1);
  assert.deepEqual(p.server.commands('add_mcp_server')[0].params.config, config);
  assert.equal(msg(p), '括号嵌套过深');
  // The same words wherever the reader's refusal is shown.
  assert.equal(p.win.SvDom.errorText(answer), '括号嵌套过深');
});
