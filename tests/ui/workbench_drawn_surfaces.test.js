'use strict';
// Words from outside on the workbench's smaller surfaces are drawn by the page's rule (a direction
// control or an invisible character as its code, in an element isolated left to right): the slash
// and @ menus, the question card, the install and import steps' titles and the note of a list
// whose file repeated an id. A slash row whose bare name an earlier kind takes is marked and inserts
// the name that reaches it. Answered from the application's recorded replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openSessionWith} = require('./support/workbench');
const {openView, click} = require('./support/workbench_manage');

const RAW = /[\u202e\u200b]/;

// The pieces of `node` drawn by the rule: each isolated left to right, none holding a raw control.
function drawn(node) {
  const spans = [...node.querySelectorAll('bdi.sv-visible')];
  for (const s of spans) {
    assert.equal(s.getAttribute('dir'), 'ltr');
    assert.match(s.style.unicodeBidi, /^(isolate-override|bidi-override)$/, 'drawn isolated, in its own order');
  }
  assert.equal(RAW.test(node.textContent), false, 'a raw control in ' + JSON.stringify(node.textContent));
  return spans.map((s) => s.textContent);
}

async function composer(handlers) {
  const p = await openView('workspaces', Object.assign({list_sessions: replies.answer('list_sessions#after_turns')}, handlers),
                           {session: true});
  p.doc.querySelector('.activitybar [data-view="chat"]').click();
  await p.settle();
  const text = p.doc.querySelector('[data-role="text"]');
  p.type = async (value) => {
    text.value = value;
    text.setSelectionRange(value.length, value.length);
    text.dispatchEvent(new p.win.Event('input'));
    await p.settle();
  };
  p.text = text;
  p.menu = () => p.doc.querySelector('[data-role="composer-menu"]');
  p.rows = () => [...p.menu().querySelectorAll('.sv-menu-item')];
  p.pick = async (row) => {
    row.dispatchEvent(new p.win.MouseEvent('mousedown', {bubbles: true, cancelable: true}));
    await p.settle();
  };
  return p;
}

test('a sub-agent shadowed by a repository\'s command is marked and inserts its kind-qualified name', async () => {
  const menu = replies.data('list_slash#shadowed');
  const agent = menu.subagents.find((e) => e.name === 'reviewer');
  assert.equal(agent.shadowed_by, 'command');
  const p = await composer({list_slash: replies.answer('list_slash#shadowed')});
  await p.type('/reviewer');
  const rows = p.rows();
  assert.deepEqual(rows.map((r) => r.querySelector('.sv-menu-label').textContent), ['/reviewer', '/' + agent.qualified_name]);
  // The repository's command keeps its bare name and is not marked; its description is drawn by the rule.
  assert.equal(rows[0].querySelector('.sv-menu-shadow'), null);
  assert.deepEqual(drawn(rows[0]), ['/reviewer', '仓库的审阅<U+202E>令命（工作区）']);
  assert.equal(rows[1].querySelector('.sv-menu-shadow').textContent, '被同名命令遮蔽');
  await p.pick(rows[1]);
  assert.equal(p.text.value, '/agent:reviewer ');
  assert.equal(p.server.streams.length, 0);

  // Typed by its kind, it is found too; the bare pick still gives the command.
  await p.type('/agent:rev');
  assert.deepEqual(p.rows().map((r) => r.querySelector('.sv-menu-label').textContent), ['/agent:reviewer']);
  await p.type('/reviewer');
  await p.pick(p.rows()[0]);
  assert.equal(p.text.value, '/reviewer ');
});

test('the slash and @ menus draw names, titles and paths by the rule', async () => {
  const p = await composer({
    list_slash: replies.answer('list_slash#shadowed'),
    search_workspace_files: replies.answer('search_workspace_files#drawn')
  });
  await p.type('/review');
  const twin = p.rows().find((r) => r.querySelector('.sv-menu-label').textContent === '/review<U+200B>');
  assert.ok(twin, 'the zero-width name reads apart from /review…');
  assert.deepEqual(drawn(twin), ['/review<U+200B>', '冒名<U+202E>者 · b']);
  assert.equal(twin.querySelector('.sv-visible-code').textContent, '<U+200B>');

  await p.type('看看 @docs');
  const labels = p.rows().map((r) => r.querySelector('.sv-menu-label'));
  assert.deepEqual(labels.map((l) => drawn(l)), [['docs'], ['docs/<U+202E>txt.sh']]);
  // What a pick inserts is the path itself, the back end's to resolve.
  await p.pick(p.rows()[1]);
  assert.equal(p.text.value, '看看 @docs/\u202etxt.sh ');
});

test('the question card draws the question, its options and their descriptions by the rule', async () => {
  const pending = replies.data('list_pending_questions#drawn');
  pending.pending.forEach((q) => { q.session_id = 's1'; });
  const p = await openSessionWith([], {list_pending_questions: () => pending});
  const card = p.doc.querySelector(`[data-card="question:${pending.pending[0].request_id}"]`);
  assert.ok(card, 'the card is drawn');
  assert.deepEqual(drawn(card.querySelector('.sv-q-head')), ['备份<U+202E>处理']);
  assert.deepEqual(drawn(card.querySelector('.sv-q-text')), ['旧备份怎么处理？<U+202E>gpj.exe']);
  const options = [...card.querySelectorAll('.sv-q-opt')];
  assert.deepEqual(options.map((o) => drawn(o)), [['保留', '留着旧备份'], ['保留<U+200B>', '<U+202E>份备有所除删']]);
  // The answer is the option's own label, as the model wrote it.
  assert.deepEqual(options.map((o) => o.querySelector('input').value), ['保留', '保留\u200b']);
});

test('the install and import steps draw the package\'s name in their titles by the rule', async () => {
  const market = await openView('market', {list_market_entries: replies.answer('list_market_entries#drawn')});
  await click('[data-key="skill/pdf-reader"] [data-role="entry-install"]')(market);
  const title = market.panel.querySelector('.sv-step-title');
  assert.equal(title.textContent, '安装「PDF 阅读器<U+202E>（只读）」');
  assert.deepEqual(drawn(title), ['PDF 阅读器<U+202E>（只读）']);
  assert.equal(title.firstChild.textContent, '安装「', 'the bracket stands outside the name');
  assert.equal(title.lastChild.textContent, '」');

  const plugins = await openView('plugins', {
    pick_plugin_package: () => ({picked: replies.request('import_plugin_preview#drawn').path}),
    import_plugin_preview: replies.answer('import_plugin_preview#drawn')
  });
  await click('[data-role="plugin-pick"]')(plugins);
  await click('[data-role="plugin-preview"]')(plugins);
  const step = plugins.panel.querySelector('[data-preview="plugin"] .sv-step-title');
  assert.deepEqual(drawn(step), ['PDF 阅读器<U+202E>（只读） 1.0.0']);
});

// Named as its list names it (the workspace's name, not its id), drawn by the rule.
test('a repeated id with a direction control is drawn by the rule in the list\'s note', async () => {
  const p = await openView('workspaces', {list_workspaces: replies.answer('list_workspaces#repeated_marks')});
  const note = p.panel.querySelector('.sv-set-aside');
  assert.equal(note.textContent,
               '「workspaces.json」中「第一<U+202E>条」出现了不止一次，只用了第一条；原文件已另存为「workspaces.json.corrupt」');
  assert.deepEqual(drawn(note), ['第一<U+202E>条']);
});
