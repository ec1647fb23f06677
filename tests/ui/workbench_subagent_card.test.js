'use strict';
// A sub-agent's tool approval in the session that started it, from the agent application's
// recorded replies: a foreground `task` whose sub-agent asks for a `shell` call. Its card is drawn
// live from the sub-agent's published event (which names the parent) and after a reload from the
// parent's pending list, names the sub-agent, and is answered under the sub-task's own session id,
// never the parent's, though the sub-agent's call has the same call id as the parent's `task`.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

const parentWaiting = () => replies.data('get_events#subagent_parent_waiting');
const listed = () => replies.data('list_pending_approvals#subagent').pending[0];
const asked = () =>
    replies.data('get_events#subagent_child_waiting').events.find((e) => e.kind === 'approval_requested');
const resolvedEvent = () =>
    replies.data('get_events#subagent_child_done').events.find((e) => e.kind === 'approval_resolved');

// The parent session "sa1" opened while its turn waits on the sub-agent; `pending` is the
// parent's pending list the page is answered.
async function openParent(pending) {
  const p = await loadWorkbench({
    server: {
      list_sessions: replies.answer('list_sessions#subagent'),
      get_events: (r) => {
        assert.equal(r.session_id, 'sa1', 'the page opens only the parent');
        return parentWaiting();
      },
      turn_active: () => ({active: true}),
      list_pending_approvals: () => pending,
      list_active_subtasks: replies.answer('list_active_subtasks#subagent'),
      approve: replies.answer('approve#subagent')
    }
  });
  p.doc.querySelector('[data-session="sa1"] .sv-session-name').click();
  await p.settle();
  return p;
}

const cardsOf = (p) => Array.from(p.doc.querySelectorAll('.sv-log .sv-approval'));

// Allows the one card drawn and answers what the page sent.
async function allow(p) {
  const cards = cardsOf(p);
  assert.equal(cards.length, 1);
  cards[0].querySelector('[data-decide="allow"]').click();
  await p.settle();
  return p.server.commands('approve').map((c) => plain(c.params));
}

test('a sub-agent\'s approval is drawn live in its parent session, named, and answered under its sub-task', async () => {
  const wait = listed();
  assert.match(wait.session_id, /^subtask-/);
  assert.equal(wait.subagent.subagent_type, 'general-purpose');
  const p = await openParent(replies.data('list_pending_approvals#subagent_done'));
  assert.equal(cardsOf(p).length, 0);
  // Another session's sub-agent asks: nothing is drawn here.
  p.server.publish({session_id: 'subtask-other', parent: 'elsewhere', event: asked()});
  await p.settle();
  assert.equal(cardsOf(p).length, 0);
  p.server.publish({session_id: wait.session_id, parent: 'sa1', event: asked()});
  await p.settle();
  const card = cardsOf(p)[0];
  assert.ok(card, 'the card is drawn');
  assert.equal(card.querySelector('.sv-card-agent').textContent,
               '子智能体「general-purpose」请求批准以下调用（子任务：' + wait.subagent.description + '）');
  assert.match(card.textContent, /echo 子任务已运行/);
  assert.deepEqual(p.server.commands('list_active_subtasks').map((c) => c.params.session_id), ['sa1']);
  // The parent's `task` box has the same call id and is left as it is.
  const task = p.doc.querySelector('.sv-tool[data-call="' + asked().call_id + '"]');
  assert.ok(task, 'the parent\'s task call is drawn');
  assert.deepEqual(await allow(p), [{
    cmd: 'approve', call_id: wait.call_id, approved: true, all: false, session_id: wait.session_id, note: '',
    scope: ''
  }]);
  assert.equal(card.querySelector('.sv-card-state').textContent, '已允许');
  assert.equal(task.querySelector('.sv-tool-state').textContent, '运行中');
  // The sub-agent's resolved event closes nothing else and keeps the card as answered.
  p.server.publish({session_id: wait.session_id, parent: 'sa1', event: resolvedEvent()});
  await p.settle();
  assert.equal(card.querySelector('.sv-card-state').textContent, '已允许');
  assert.equal(cardsOf(p).length, 1);
});

test('after a reload the parent\'s pending list draws the sub-agent\'s card, answered under its sub-task', async () => {
  const wait = listed();
  const p = await openParent(replies.data('list_pending_approvals#subagent'));
  const card = cardsOf(p)[0];
  assert.ok(card, 'the card is drawn');
  assert.match(card.querySelector('.sv-card-agent').textContent, /^子智能体「general-purpose」请求批准/);
  // The same wait published again is the card already drawn.
  p.server.publish({session_id: wait.session_id, parent: 'sa1', event: asked()});
  await p.settle();
  assert.deepEqual(await allow(p), [{
    cmd: 'approve', call_id: wait.call_id, approved: true, all: false, session_id: wait.session_id, note: '',
    scope: ''
  }]);
  assert.equal(card.querySelector('.sv-card-state').textContent, '已允许');
});

// A sub-agent's own sub-agent asks: its events name the sub-agent as the parent, whose events name
// the session shown; the card is drawn here, named by the row the sub-agent's listing gives.
test('the approval of a sub-agent\'s own sub-agent is drawn in the session that started the first', async () => {
  const wait = listed();
  const first = 'subtask-1-100';
  const row = Object.assign({}, replies.data('list_active_subtasks#subagent').active[0],
                            {task_id: wait.session_id, subagent_type: 'checker', description: '复核'});
  const p = await openParent(replies.data('list_pending_approvals#subagent_done'));
  p.server.handlers.list_active_subtasks = (r) => ({active: r.session_id === first ? [row] : []});
  const started = replies.data('get_events#subagent_child_waiting').events[0];
  p.server.publish({session_id: first, parent: 'sa1', event: started});
  p.server.publish({session_id: wait.session_id, parent: first, event: asked()});
  await p.settle();
  assert.deepEqual(p.server.commands('list_active_subtasks').map((c) => c.params.session_id), [first]);
  const card = cardsOf(p)[0];
  assert.ok(card, 'the card is drawn');
  assert.equal(card.querySelector('.sv-card-agent').textContent, '子智能体「checker」请求批准以下调用（子任务：复核）');
  assert.equal((await allow(p))[0].session_id, wait.session_id);
});
