'use strict';
// The workbench page over an answer with two ask_user calls, answered with what the application
// itself answers for it (tests/agent/app/protocol/dispatch_two_asks_test.cpp; ctest passes the file
// in TV_TWO_ASKS_REPLIES and records it first): the first call asks, the second is refused while
// the question waits. The card belongs to the call that asked, not to the answer's last box.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {loadWorkbench} = require('./support/workbench');

const FILE = process.env.TV_TWO_ASKS_REPLIES ||
    path.join(path.resolve(__dirname, '..', '..', 'build', 'tests'), 'two_asks_replies.json');

function recorded(key) {
  if (!fs.existsSync(FILE))
    throw new Error('the recorded replies are missing (' + FILE + '): run the page tests through ctest');
  const reply = JSON.parse(fs.readFileSync(FILE, 'utf8'))[key];
  assert.ok(reply && reply.ok, key + ' was not recorded');
  return reply.data;
}

test('the question card of the first of two ask_user calls is tied to that call\'s box', async () => {
  const data = recorded('get_events#two_asks');
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => ({events: data.events, total: data.events.length, start: 0, title: '会话一'})
    }
  });
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  const boxes = [...p.doc.querySelectorAll('.sv-items .sv-tool')];
  assert.deepEqual(boxes.map((b) => [b.getAttribute('data-call'), b.querySelector('.sv-tool-state').textContent]),
                   [['ask-1', '完成'], ['ask-2', '失败']]);
  const cards = [...p.doc.querySelectorAll('.sv-items .sv-question')];
  assert.equal(cards.length, 1);
  assert.equal(cards[0].getAttribute('data-call'), 'ask-1');
  assert.match(cards[0].textContent, /先问这个？/);
});
