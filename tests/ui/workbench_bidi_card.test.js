'use strict';
// Right-to-left letters in a text the user decides on, from the application's recorded replies:
// `rm -rf ./א /* א`, `cat א > ב` and `echo א 10 20 ב` are drawn in their own order on the approval
// card, behind 显示全部, on the tool row, the hook trust prompt, a connector's trust row and
// 全部信任's card and the sub-agent card, and the form card's value; a code the model typed reads as
// typed beside one the application drew, a host mixing scripts is flagged, and alternating
// invisible characters are one counted run.
//
// The page's test document lays nothing out, so the order is read from what decides it: every
// element holding such a text is drawn left to right character after character (the override),
// isolated, and its text nodes run in the text's own order.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openSessionWith, loadWorkbench} = require('./support/workbench');
const {openView, click} = require('./support/workbench_manage');

const A = '\u05d0';
const B = '\u05d1';
const RM = 'rm -rf ./' + A + ' /* ' + A;
const CAT = 'cat ' + A + ' > ' + B;
const ECHO = 'echo ' + A + ' 10 20 ' + B;
const RTL_NOTE = '含从右向左书写的字符，已按实际顺序逐字显示';

// The element that draws `text` by the rule: found, isolated and drawn left to right character
// after character, with nothing between it and its root that could turn it (an rtl direction or
// an override of its own).
function ownOrder(root, text) {
  const all = [root.matches('.sv-visible') ? root : null, ...root.querySelectorAll('.sv-visible')]
      .filter((n) => n && n.textContent.includes(text));
  assert.ok(all.length, text + ' is drawn by the rule in ' + root.textContent.slice(0, 200));
  for (const node of all) {
    assert.ok(node.classList.contains('sv-visible-ltr'), 'the override class');
    assert.equal(node.getAttribute('dir'), 'ltr');
    assert.equal(node.style.direction, 'ltr');
    assert.match(node.style.unicodeBidi, /^(isolate-override|bidi-override)$/);
    // The text nodes, in document order, spell the text as it runs.
    const walker = node.ownerDocument.createTreeWalker(node, 4);
    let spelt = '';
    for (let t = walker.nextNode(); t; t = walker.nextNode()) spelt += t.data;
    assert.ok(spelt.includes(text), spelt);
    for (let up = node.parentElement; up && up !== root; up = up.parentElement) {
      assert.notEqual(up.getAttribute('dir'), 'rtl');
      assert.doesNotMatch(up.style.unicodeBidi || '', /override/);
    }
  }
  return all[0];
}

async function cardFor(key) {
  const waiting = Object.assign({}, replies.data('list_pending_approvals#' + key).pending[0], {session_id: 's1'});
  const p = await openSessionWith([], {list_pending_approvals: () => ({pending: [waiting]})});
  return {p, waiting, card: p.doc.querySelector('.sv-approval')};
}

test('the card, 显示全部 and the tool row draw right-to-left commands in their own order', async () => {
  const {card} = await cardFor('bidi');
  const summary = card.querySelector('.sv-card-summary');
  for (const text of [RM, CAT, ECHO]) ownOrder(summary, text);
  assert.equal(card.querySelector('.sv-visible-warn').textContent, RTL_NOTE, 'the card says so');
  const whole = card.querySelector('details.sv-card-full');
  assert.equal(whole.querySelector('.sv-card-full-text'), null, 'drawn when opened');
  // Drawn when opened: the page draws it on the element's toggle, whose listener comes first.
  await new Promise((opened) => {
    whole.addEventListener('toggle', opened, {once: true});
    whole.open = true;
  });
  const text = whole.querySelector('.sv-card-full-text');
  assert.equal(text.textContent, RM + '\n' + CAT + '\n' + ECHO);
  ownOrder(text, ECHO);

  const events = replies.data('get_events#bidi').events;
  const q = await openSessionWith(events);
  const row = q.doc.querySelector('.sv-tool-input');
  for (const t of [RM, CAT, ECHO]) ownOrder(row.parentElement, t);
});

test('the hook trust prompt, a connector\'s trust row and 全部信任\'s card draw it in its own order', async () => {
  const hooks = await openView('hooks', {hooks_get: replies.answer('hooks_get#bidi')});
  const prompt = hooks.panel.querySelector('[data-trust]');
  assert.ok(prompt, 'the trust prompt');
  ownOrder(prompt, RM);

  const p = await openView('connectors', {list_mcp_servers: replies.answer('list_mcp_servers#bidi'), ws_mcp_trust: () => ({})});
  const ws = replies.data('list_mcp_servers#bidi').workspaces[0].path;
  const row = p.panel.querySelector(`[data-key="${ws}#rtl"]`);
  assert.ok(row, 'the row');
  const command = row.querySelector('[data-fact="command"]');
  assert.equal(command.querySelector('.sv-visible').textContent, 'sh -c "' + RM + '"');
  ownOrder(command, '"' + RM + '"');
  assert.equal(command.querySelector('.sv-visible-warn').textContent, RTL_NOTE);
  await click(`[data-key="${ws}"] [data-role="mcp-ws-trust-all"]`)(p);
  const ask = p.panel.querySelector('[data-role="mcp-ws-trust-all-ask"]');
  ownOrder(ask.querySelector('[data-fact="command"]'), '"' + RM + '"');
  assert.equal(p.server.commands('ws_mcp_trust').length, 0);
});

test('the sub-agent card draws its task words and its command in their own order', async () => {
  const pending = replies.data('list_pending_approvals#subagent_bidi');
  const p = await loadWorkbench({
    server: {
      list_sessions: replies.answer('list_sessions#subagent_bidi'),
      get_events: () => replies.data('get_events#subagent_bidi_parent_waiting'),
      turn_active: () => ({active: true}),
      list_pending_approvals: () => pending,
      list_active_subtasks: replies.answer('list_active_subtasks#subagent_bidi')
    }
  });
  p.doc.querySelector('[data-session="sbd1"] .sv-session-name').click();
  await p.settle();
  const card = p.doc.querySelector('.sv-log .sv-approval');
  assert.ok(card, 'the card is drawn');
  const words = card.querySelector('.sv-card-agent');
  assert.equal(words.textContent, '子智能体「general-purpose」请求批准以下调用（子任务：清理 ./' + A + ' /* ' + A + '）');
  ownOrder(words, './' + A + ' /* ' + A);
  ownOrder(card.querySelector('.sv-card-summary'), RM);
});

test('a form value with right-to-left letters is shown in its own order, its label by the rule', async () => {
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 'fb1', title: '付款复核', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => replies.data('get_events#form_bidi_waiting'),
      list_pending_forms: replies.answer('list_pending_forms#bidi'),
      submit_form: replies.answer('submit_form#bidi')
    }
  });
  p.doc.querySelector('[data-session="fb1"] .sv-session-name').click();
  await p.settle();
  const c = p.doc.querySelector('.sv-form[data-card^="form:"]');
  const input = c.querySelector('[data-field="account"]');
  const value = '6222 ' + A + ' 1234 5678 ' + A;
  assert.equal(input.value, value);
  assert.ok(input.classList.contains('sv-visible-ltr'));
  assert.equal(input.getAttribute('dir'), 'ltr');
  assert.match(input.style.unicodeBidi, /^(isolate-override|bidi-override)$/);
  const label = input.closest('.sv-form-row').querySelector('.sv-form-label');
  assert.equal(label.textContent, '收款账号<U+202E>（已核验）');
  ownOrder(label, '收款账号');
  c.querySelector('[data-decide="submit"]').click();
  await p.settle();
  assert.deepEqual(p.server.commands('submit_form')[0].params.payload, replies.request('submit_form#bidi').payload);
});

test('a code the model typed reads as typed, the drawn one and the notices in their own style', async () => {
  const {card, waiting} = await cardFor('typed');
  // Made once per approval: the event and the pending entry carry one text and one set of marks.
  const asked = replies.data('get_events#typed').events.find((e) => e.kind === 'approval_requested');
  for (const k of ['summary', 'summary_marks', 'full', 'full_marks', 'reason', 'reason_marks']) assert.deepEqual(asked[k], waiting[k], k);
  const summary = card.querySelector('.sv-card-summary');
  const codes = [...summary.querySelectorAll('.sv-visible-code')].map((n) => n.textContent);
  const notes = [...summary.querySelectorAll('.sv-visible-note')].map((n) => n.textContent);
  // `#<U+202E>` as typed, then the override the call holds, drawn; the alternating zero-width
  // characters and the blanks around them one counted run; the typed cut notice as typed.
  assert.ok(summary.textContent.includes('#<U+202E><U+202E><不可见字符×122，含空白>; rm -rf ~ …（已截断：全文共 9 字符…）'), summary.textContent);
  assert.deepEqual(codes, ['<U+202E><不可见字符×122，含空白>']);
  assert.deepEqual(notes, ['（混用多种文字，可能是仿冒）'], 'the host is flagged, the typed notice is not the application\'s');
  assert.ok(card.querySelector('.sv-visible-warn').textContent.includes('混用多种文字，可能是仿冒'));
  // The tool row draws the raw call: the typed code as text, the character as its code.
  const q = await openSessionWith(replies.data('get_events#typed').events);
  const row = q.doc.querySelector('.sv-tool-input');
  const first = row.querySelector('.sv-visible-code');
  assert.equal(first.textContent, '<U+202E>');
  assert.ok(first.previousSibling.data.endsWith('#<U+202E>'), 'the typed one is text before it');
  assert.ok(row.title.includes('混用多种文字，可能是仿冒'));
});

test('the page\'s rule folds what shows nothing as the back end\'s head does', async () => {
  const p = await openSessionWith([]);
  const V = p.win.SvVisible;
  for (const [log, pending] of [['get_events#typed', 'list_pending_approvals#typed'], ['get_events#visible', 'list_pending_approvals#visible']]) {
    const raw = replies.data(log).events.find((e) => e.kind === 'tool_invoked').call.input.cmd;
    const entry = replies.data(pending).pending[0];
    // The head: the summary before the back end's first notice, at most the first 240 characters.
    const notice = (entry.summary_marks || []).find((m) => m[2] === 1);
    const head = Array.from(entry.summary.slice(0, notice ? notice[0] : undefined)).slice(0, 240).join('');
    const folded = Array.from(V.visibleText(raw, {fold: true})).slice(0, Array.from(head).length).join('');
    assert.equal(folded, head, log);
  }
  assert.match(V.visibleText(replies.data('get_events#typed').events.find((e) => e.kind === 'tool_invoked').call.input.cmd, {fold: true}), /<不可见字符×122，含空白>/);
});

test('a tool row\'s long input is drawn when the row is opened, in its own order', async () => {
  const events = replies.data('get_events#bidi').events.map((e) => JSON.parse(JSON.stringify(e)));
  const long = RM + ' ' + 'y'.repeat(20000);
  for (const e of events) {
    if (e.kind === 'tool_invoked') e.call.input.cmd = long;
    for (const call of e.tool_calls || []) call.input.cmd = long;
  }
  const p = await openSessionWith(events);
  const box = p.doc.querySelector('.sv-tool[data-call="call-bidi"]');
  assert.equal(box.querySelector('.sv-tool-input'), null, 'nothing drawn while closed');
  await new Promise((opened) => {
    box.addEventListener('toggle', opened, {once: true});
    box.open = true;
  });
  ownOrder(box.querySelector('.sv-tool-input'), RM);
  // The output drawn when the result came stays after the input.
  assert.ok(box.querySelector('.sv-tool-input').compareDocumentPosition(box.querySelector('.sv-tool-output')) & 4);
});
