'use strict';
// Statuses of the workbench page that say what is true, answered with the agent application's
// recorded replies: a call a PreToolUse hook refused reads as refused; a form card a restart cut
// reads as expired and so does its call's box; a connector whose package npm's registry does not
// have names that, with npm's own line; an address whose token the server does not take says so
// instead of drawing an empty workbench.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {loadWorkbench, openSessionWith} = require('./support/workbench');
const {openView} = require('./support/workbench_manage');

const toolState = (p, id) => p.doc.querySelector(`.sv-tool[data-call="${id}"] .sv-tool-state`).textContent;

test('a tool box says how its call ended', async (t) => {
  const cases = [
    // The hook's refusal is the call's error; no guard or approval event comes with it.
    {name: 'refused by a PreToolUse hook', log: 'get_events#hooked', call: 'call-hooked', state: '已拒绝'},
    // The user's refusal (approval_resolved) keeps its word.
    {name: 'refused by the user', log: 'get_events#refused', call: 'call-refused', state: '已拒绝'},
    {name: 'a call that ran', log: 'get_events#shell', call: 'call-shell', state: '完成'}
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openSessionWith(replies.data(c.log).events);
      assert.equal(toolState(p, c.call), c.state);
      const box = p.doc.querySelector(`.sv-tool[data-call="${c.call}"]`);
      assert.equal(box.classList.contains('sv-tool-failed'), false);
    });
  }
});

test('a form card a restart cut reads as expired, and so does its call\'s box', async (t) => {
  const cases = [
    // Before the restart the card waits (no state yet) and its call runs.
    {name: 'while it waits', log: 'get_events#cut_waiting', pending: 'list_pending_forms#cut', card: '', call: '运行中'},
    // After it the application waits on nothing: the card and the box agree.
    {name: 'after the restart', log: 'get_events#cut_restarted', pending: 'list_pending_forms#cut_restarted',
     card: '已失效', call: '已失效'}
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openSessionWith(replies.data(c.log).events, {list_pending_forms: replies.answer(c.pending)});
      const card = p.doc.querySelector('.sv-form[data-card^="form:"]');
      assert.equal(card.querySelector('.sv-card-state').textContent, c.card);
      assert.equal(toolState(p, 'call-cut'), c.call);
    });
  }
});

test('a connector whose package the npm registry does not have says so, with npm\'s line', async () => {
  const listed = replies.data('list_mcp_servers#npm_missing');
  const p = await openView('connectors', {list_mcp_servers: () => listed});
  const cause = p.panel.querySelector('[data-key="open-websearch"] [data-role="mcp-cause"]');
  const text = cause.querySelector('.sv-bad').textContent;
  assert.match(text, /^npm 仓库里没有这个连接器程序的包/);
  assert.match(text, /npm 的说明：404 Not Found - GET http:\/\/market\.test\/open-websearch/);
  assert.doesNotMatch(text, /Node\.js/);
  assert.equal(cause.querySelector('details pre').textContent, listed.servers[0].error);
});

// The workbench server answers every API request without its token with an empty 403.
function refusing() {
  return (url, init) => {
    const u = new URL(String(url), 'http://127.0.0.1:5555/');
    if (u.pathname.startsWith('/api')) return Promise.resolve({ok: false, status: 403, text: () => Promise.resolve('')});
    return null;
  };
}

test('a token the workbench server does not take is said, not an empty workbench', async () => {
  const p = await loadWorkbench({url: 'http://127.0.0.1:5555/?t=wrong', before: (win) => {
    const gate = refusing();
    const fetch = win.fetch;
    win.fetch = (url, init) => gate(url, init) || fetch(url, init);
  }});
  const loading = p.doc.querySelector('.sv-loading');
  assert.equal(loading.hidden, false);
  assert.equal(loading.getAttribute('role'), 'alert');
  assert.match(loading.textContent, /^工作台没有接受这个地址里的访问令牌/);
  assert.equal(p.doc.querySelector('[data-route="main"]').hidden, true);
  assert.equal(p.doc.querySelector('[data-route="login"]').hidden, true);
});
