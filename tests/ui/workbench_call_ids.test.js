'use strict';
// The workbench page over logs whose calls' ids a model's server or an earlier version of the
// application chose badly, answered with what the application itself answers for them
// (tests/agent/app/protocol/dispatch_call_ids_test.cpp and dispatch_call_ids_hostile_test.cpp;
// ctest passes the files in TV_CALL_IDS_REPLIES and TV_CALL_IDS_HOSTILE_REPLIES and records them
// first). An earlier version kept a server's ids (two calls of one answer under `call_1`, and
// `call_1` again in a later answer) and made its own up afresh in every process: each result fills
// the first box of its id still without one among those of the answer that asked for it, so every
// call shows its own result, in its own box, and no box waits for ever. Ids of markup are drawn as
// text and answered as they are.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {loadWorkbench} = require('./support/workbench');

const BUILT = path.resolve(__dirname, '..', '..', 'build', 'tests');
const FILES = {
  earlier: process.env.TV_CALL_IDS_REPLIES || path.join(BUILT, 'call_ids_replies.json'),
  hostile: process.env.TV_CALL_IDS_HOSTILE_REPLIES || path.join(BUILT, 'call_ids_hostile_replies.json')
};

function recorded(file, key) {
  if (!fs.existsSync(FILES[file]))
    throw new Error('the recorded replies are missing (' + FILES[file] + '): run the page tests through ctest');
  const reply = JSON.parse(fs.readFileSync(FILES[file], 'utf8'))[key];
  assert.ok(reply && reply.ok, key + ' was not recorded');
  return reply.data;
}

async function sessionPage(data, id = 's1', more = {}) {
  const p = await loadWorkbench({
    server: Object.assign({
      list_sessions: () => ({sessions: [{id: id, title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => ({events: data.events, total: data.events.length, start: 0, title: '会话一'})
    }, more)
  });
  p.doc.querySelector('[data-session="' + id + '"] .sv-session-name').click();
  await p.settle();
  return p;
}

const boxes = (p) => [...p.doc.querySelectorAll('.sv-items .sv-tool')].map((b) => ({
  name: b.querySelector('.sv-tool-name').textContent,
  state: b.querySelector('.sv-tool-state').textContent,
  output: b.querySelector('.sv-tool-output').textContent
}));

test('two calls of one id and a later answer\'s call of that id each show their own result', async () => {
  const data = recorded('earlier', 'get_events#earlier');
  const ids = data.events.filter((e) => e.kind === 'model_message')
                  .flatMap((e) => e.tool_calls.map((c) => c.id));
  assert.deepEqual(ids, ['call_1', 'call_1', 'call_1']);
  const p = await sessionPage(data);
  const drawn = boxes(p);
  assert.deepEqual(drawn.map((b) => [b.name, b.state]),
                   [['ask_user', '完成'], ['shell', '完成'], ['shell', '完成']]);
  assert.match(drawn[0].output, /q1/);
  assert.match(drawn[0].output, /是/);
  assert.doesNotMatch(drawn[0].output, /你好/);
  assert.match(drawn[1].output, /你好/);
  assert.doesNotMatch(drawn[1].output, /q1/);
  assert.match(drawn[2].output, /第二次/);
  // Each under its answer's message.
  const answers = [...p.doc.querySelectorAll('.sv-items .sv-assistant')].filter((a) => a.querySelector('.sv-tool'));
  assert.deepEqual(answers.map((a) => a.querySelectorAll('.sv-tool').length), [2, 1]);
});

// A call cut by a restart while it waited, and a later call under the same made-up id.
test('a call cut by a restart keeps its box empty; the later call of its id shows its own result', async () => {
  const data = recorded('hostile', 'get_events#cut-then-made-up-again');
  const ids = data.events.filter((e) => e.kind === 'model_message' && e.tool_calls.length)
                  .flatMap((e) => e.tool_calls.map((c) => c.id));
  assert.deepEqual(ids, ['call_0', 'call_0']);
  const p = await sessionPage(data);
  const drawn = boxes(p);
  assert.equal(drawn.length, 2, JSON.stringify(drawn));
  assert.equal(drawn[0].name, 'shell');
  assert.notEqual(drawn[0].state, '完成');
  assert.doesNotMatch(drawn[0].output, /读到的内容/);
  assert.deepEqual([drawn[1].name, drawn[1].state], ['fs_read', '完成']);
  assert.match(drawn[1].output, /读到的内容/);
});

// A call waiting for approval under an id of line feeds, quotes and markup, as the application
// lists it: the page draws the id as text only, one box and one card for it, and answers the
// card under that very id, in the session it waits in.
test('a call under an id of markup is drawn as text and answered under its own id', async () => {
  const data = recorded('hostile', 'get_events#hostile-pending');
  const pending = recorded('hostile', 'list_pending_approvals#hostile-pending').pending;
  const id = data.events.find((e) => e.kind === 'approval_requested').call_id;
  assert.match(id, /<img src=x onerror=alert\(1\)>/);
  assert.deepEqual(pending.map((w) => w.call_id), [id]);
  const p = await sessionPage(data, 's2', {
    list_pending_approvals: () => ({pending: pending}),
    approve: () => recorded('hostile', 'approve#hostile-pending')
  });
  assert.equal(p.doc.querySelectorAll('img').length, 0, 'markup in the id was drawn as markup');
  const drawn = [...p.doc.querySelectorAll('.sv-items .sv-tool')];
  assert.equal(drawn.length, 1);
  assert.equal(drawn[0].getAttribute('data-call'), id);
  const cards = [...p.doc.querySelectorAll('.sv-approval')];
  assert.equal(cards.length, 1);
  assert.equal(cards[0].getAttribute('data-card'), 'approval:' + id);
  cards[0].querySelector('[data-decide="deny"]').click();
  await p.settle();
  const sent = p.server.commands('approve').map((c) => c.params);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].call_id, id);
  assert.equal(sent[0].session_id, 's2');
  assert.equal(cards[0].querySelector('.sv-card-state').textContent, '已拒绝');
});
