'use strict';
// The header's 计划模式 box follows the session's plan mode whichever way it was set: "/plan" sent
// from the composer (its reply and the stream's end say the mode), and a switch made elsewhere
// (another client's set_plan_mode publishes its note with the mode). An older page of the log drawn
// later does not turn it back. Answers recorded from the application (the plan_box app of
// page_requests.json).
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

test('the plan box follows /plan, another client and not an older page', async () => {
  const log = replies.data('get_events#plan_box').events;
  const p = await loadWorkbench({
    server: {
      list_sessions: replies.answer('list_sessions#plan_box'),
      get_events: ({before}) => {
        // The newest page is empty at first; the older one holds the recorded notes.
        const events = before === undefined ? [] : log;
        return {events, total: log.length, start: 0, title: null};
      }
    }
  });
  p.doc.querySelector('[data-session="p1"] .sv-session-name').click();
  await p.settle();
  const box = p.doc.querySelector('[data-role="plan"]');
  assert.equal(box.checked, false);

  const text = p.doc.querySelector('[data-role="text"]');
  text.value = '/plan';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  const [stream] = p.server.streams;
  const sent = replies.data('send#plan');
  assert.equal(sent.plan_mode, true);
  stream.feed.event({kind: 'command_reply', text: sent.final_text, plan_mode: sent.plan_mode});
  stream.feed.event({kind: 'stream_done', plan_mode: sent.plan_mode});
  stream.feed.end();
  await p.settle();
  assert.equal(box.checked, true, '/plan ticks the box without a reload');

  // Another client switched it off: its note, as the application published and stored it.
  const off = log.find((e) => e.plan_mode === false);
  assert.ok(off);
  p.server.publish({session_id: 'p1', parent: null, event: off});
  await p.settle();
  assert.equal(box.checked, false, 'a switch made elsewhere unticks it');

  // A page of older notes drawn later (one says on) leaves the box as the newest note set it.
  const older = log.filter((e) => e.seq < off.seq);
  assert.ok(older.some((e) => e.plan_mode === true));
  p.server.publish({session_id: 'p1', parent: null, event: Object.assign({}, older[0])});
  await p.settle();
  assert.equal(box.checked, false);
});
