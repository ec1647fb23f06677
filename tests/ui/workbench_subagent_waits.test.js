'use strict';
// Three sub-agents of one session waiting at once, from the agent application's recorded replies
// (three `task` calls in one answer, each sub-agent asking for a `shell` call, the third task
// described with markup and a direction override): each card is drawn in the session that
// started them, names its own sub-task as it was written, says that "allow all" reaches that
// sub-task only, and is answered under its own sub-task. Cards whose waits ended without a word
// (a deeper sub-agent dropped with its parent's turn) are marked once the session's turn ends; the
// page's idea of who started whom, learned from events, does not loop on an odd chain.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

const waits = () => replies.data('list_pending_approvals#three_subagents').pending;
// The i-th wait's approval_requested event, as its sub-task's log holds it.
const asked = (i) => replies.data('get_events#three_subagents_child_' + i)
                         .events.find((e) => e.kind === 'approval_requested');
const hostile = () => waits().findIndex((w) => /第三个/.test(w.subagent.description));

async function openParent(pending, more) {
  const p = await loadWorkbench({
    server: Object.assign(
        {
          list_sessions: replies.answer('list_sessions#three_subagents'),
          get_events: replies.answer('get_events#three_subagents_parent_waiting'),
          turn_active: () => ({active: true}),
          list_pending_approvals: () => pending,
          list_active_subtasks: replies.answer('list_active_subtasks#three_subagents'),
          approve: (r) => replies.data('approve#three_subagents_' + (r.all ? 2 : 0))
        },
        more || {})
  });
  p.doc.querySelector('[data-session="sb1"] .sv-session-name').click();
  await p.settle();
  return p;
}

const cardsOf = (p) => Array.from(p.doc.querySelectorAll('.sv-log .sv-approval'));
const cardOf = (p, w) => cardsOf(p).find((c) => c.getAttribute('data-subtask') === w.session_id);
const state = (card) => card.querySelector('.sv-card-state').textContent;

// Each card is answered in its place, under its own sub-task; the hostile description is drawn as
// text with its override as a code, isolated.
async function answerEach(p) {
  const listed = waits();
  assert.equal(cardsOf(p).length, 3);
  const line = cardOf(p, listed[hostile()]).querySelector('.sv-card-agent');
  assert.equal(line.textContent, '子智能体「general-purpose」请求批准以下调用（子任务：<b>第三个</b><U+202E>gpj.exe）');
  assert.equal(line.querySelector('b'), null);
  assert.ok(line.querySelector('bdi[dir="ltr"]'), 'the sub-task\'s words are isolated');
  for (const [i, w] of listed.entries()) {
    cardOf(p, w).querySelector('[data-decide="allow"]').click();
    await p.settle();
    assert.deepEqual(plain(p.server.commands('approve')[i].params), {
      cmd: 'approve', call_id: 'call_1', approved: true, all: false, session_id: w.session_id, note: '', scope: ''
    });
    listed.forEach((other, j) => assert.equal(state(cardOf(p, other)), j <= i ? '已允许' : ''));
  }
}

test('three sub-agents waiting at once: three cards after a reload, each answered under its own sub-task', async () => {
  assert.equal(new Set(waits().map((w) => w.session_id)).size, 3);
  await answerEach(await openParent(replies.data('list_pending_approvals#three_subagents')));
});

test('three sub-agents waiting at once: three cards drawn live, each answered under its own sub-task', async () => {
  const p = await openParent(replies.data('list_pending_approvals#three_subagents_done'));
  assert.equal(cardsOf(p).length, 0);
  waits().forEach((w, i) => p.server.publish({session_id: w.session_id, parent: 'sb1', event: asked(i)}));
  await p.settle();
  await answerEach(p);
});

// Its "allow all" and "allow the kind" reach the sub-task's session only: the words say so.
test('a sub-agent card\'s allow-all names the sub-task, and is sent for the sub-task', async () => {
  const p = await openParent(replies.data('list_pending_approvals#three_subagents'));
  const w = waits()[2];
  const card = cardOf(p, w);
  const all = card.querySelector('[data-decide="all"]');
  assert.equal(all.textContent, '此子任务全部允许');
  assert.doesNotMatch(all.title, /本会话/);
  assert.equal(card.querySelector('[data-decide="group"]').textContent, '此子任务允许同类');
  all.click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('approve')[0].params), {
    cmd: 'approve', call_id: 'call_1', approved: true, all: true, session_id: w.session_id, note: '', scope: ''
  });
  assert.equal(state(card), '已允许（此子任务其余调用不再询问；高风险操作和连接器要求每次确认的工具仍会询问）');
});

// The session's turn ends while sub-agent cards are open and no event closed them: the pending list
// judges them. A wait it still holds (a background sub-agent's) keeps its card.
test('when the session\'s turn ends, sub-agent cards whose waits are gone are marked 已失效', async () => {
  const listed = replies.data('list_pending_approvals#three_subagents');
  let now = listed;
  const p = await openParent(null, {list_pending_approvals: () => now});
  assert.equal(cardsOf(p).length, 3);
  const still = waits()[1];
  now = Object.assign({}, listed, {pending: [listed.pending[1]]});
  const ended = replies.data('get_events#three_subagents_parent_done').events.find((e) => e.kind === 'turn_ended');
  p.server.publish({session_id: 'sb1', parent: null, event: ended});
  await p.settle();
  waits().forEach((w) => {
    assert.equal(state(cardOf(p, w)), w.session_id === still.session_id ? '' : '已失效', w.subagent.description);
  });
  assert.equal(cardOf(p, still).querySelector('[data-decide="allow"]').disabled, false);
});

// Parents the page learns from events may form a cycle, name the sub-agent itself, be no text, or
// lead far away: no card is drawn for them, nothing loops, and a real sub-agent's card still is.
test('an odd chain of parents in events draws nothing and does not loop', async () => {
  const p = await openParent(replies.data('list_pending_approvals#three_subagents_done'));
  const ev = asked(0);
  const chains = [
    [['subtask-a', 'subtask-b'], ['subtask-b', 'subtask-a']],
    [['subtask-self', 'subtask-self']],
    [['subtask-odd', {session: 'sb1'}]],
    [['subtask-num', 7]],
    Array.from({length: 40}, (_, i) => ['subtask-deep-' + i, 'subtask-deep-' + (i + 1)])
  ];
  for (const chain of chains) {
    chain.forEach(([id, parent]) => p.server.publish({session_id: id, parent, event: ev}));
  }
  await p.settle();
  assert.equal(cardsOf(p).length, 0);
  const w = waits()[0];
  p.server.publish({session_id: w.session_id, parent: 'sb1', event: ev});
  await p.settle();
  assert.equal(cardsOf(p).length, 1);
});

// The session is switched while a sub-agent's card waits for its sub-task's row: it is not drawn
// in the session opened since.
test('a sub-agent card on its way when the session is switched is drawn nowhere', async () => {
  let release;
  const row = new Promise((resolve) => { release = resolve; });
  const sessions = replies.data('list_sessions#three_subagents');
  const other = replies.data('list_sessions#subagent').sessions.find((s) => s.id === 'sa1');
  const p = await openParent(replies.data('list_pending_approvals#three_subagents_done'), {
    list_sessions: () => Object.assign({}, sessions, {sessions: sessions.sessions.concat([other])}),
    list_active_subtasks: () => row.then(() => replies.data('list_active_subtasks#three_subagents')),
    get_events: (r) => replies.data(r.session_id === 'sb1' ? 'get_events#three_subagents_parent_waiting' :
                                                             'get_events#subagent_parent_done')
  });
  const w = waits()[0];
  p.server.publish({session_id: w.session_id, parent: 'sb1', event: asked(0)});
  await p.settle();
  p.doc.querySelector('[data-session="sa1"] .sv-session-name').click();
  await p.settle();
  release();
  await p.settle();
  assert.equal(cardsOf(p).length, 0);
});
