'use strict';
// The workbench page over a log whose calls share an id, as an earlier version of the application
// kept a server's ids (two calls of one answer under `call_1`, and `call_1` again in a later
// answer), answered with what the application itself answers for that log
// (tests/agent/app/protocol/dispatch_call_ids_test.cpp; ctest passes the file in
// TV_CALL_IDS_REPLIES and records it first): each result fills the first box of its id still
// without one, so every call shows its own result, in its own box, and no box waits for ever.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {loadWorkbench} = require('./support/workbench');

const FILE = process.env.TV_CALL_IDS_REPLIES ||
    path.resolve(__dirname, '..', '..', 'build', 'tests', 'call_ids_replies.json');

function recorded(key) {
  if (!fs.existsSync(FILE))
    throw new Error('the recorded replies are missing (' + FILE + '): run the page tests through ctest');
  const reply = JSON.parse(fs.readFileSync(FILE, 'utf8'))[key];
  assert.ok(reply && reply.ok, key + ' was not recorded');
  return reply.data;
}

async function sessionPage(data) {
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => ({events: data.events, total: data.events.length, start: 0, title: '会话一'})
    }
  });
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  return p;
}

const boxes = (p) => [...p.doc.querySelectorAll('.sv-items .sv-tool')].map((b) => ({
  name: b.querySelector('.sv-tool-name').textContent,
  state: b.querySelector('.sv-tool-state').textContent,
  output: b.querySelector('.sv-tool-output').textContent
}));

test('two calls of one id and a later answer\'s call of that id each show their own result', async () => {
  const data = recorded('get_events#earlier');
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
