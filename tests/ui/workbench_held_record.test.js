'use strict';
// The workbench page on a full disk, answered with what the agent application itself answered
// and published on that road (tests/agent/app/protocol/dispatch_held_events_test.cpp; ctest
// passes the file in TV_HELD_EVENTS_REPLIES and records it first): the session's held events read
// whole, the notice that its record waits for disk space drawn once in the chat (or shown where
// the user is when another session is open), and the notice of a turn stopped past the bound. A turn
// whose record is held on a disk full to the last byte answers so (recorded by
// tests/agent/app/protocol/dispatch_held_turns_test.cpp into TV_HELD_TURNS_REPLIES): the page draws
// that answer once, as the store's notice, never as a failed send.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {loadWorkbench} = require('./support/workbench');

const FILE = process.env.TV_HELD_EVENTS_REPLIES ||
    path.resolve(__dirname, '..', '..', 'build', 'tests', 'held_events_replies.json');
// Recorded only where the test may mount a small disk (as root).
const recorded = fs.existsSync(FILE) ? JSON.parse(fs.readFileSync(FILE, 'utf8')) : null;
const skip = recorded ? false : 'no recorded replies (recording the full disk needs root)';

async function openOn(sessionId) {
  const events = recorded['get_events#held'];
  const p = await loadWorkbench({
    server: {
      list_sessions: () => recorded['list_sessions#held'],
      get_events: ({session_id, limit, before}) => {
        const all = session_id === 's1' ? events.events : [];
        const end = before === undefined || before > all.length ? all.length : before;
        const start = limit === undefined || limit > end ? 0 : end - limit;
        return {events: all.slice(start, end), total: all.length, start, title: events.title};
      }
    }
  });
  const row = p.doc.querySelector('[data-session="' + sessionId + '"] .sv-session-name');
  if (row) row.click();
  await p.settle();
  return p;
}

const notices = (p) => [...p.doc.querySelectorAll('.sv-items .sv-store-notice')].map((n) => n.textContent);

test('the held turn reads whole and its notice is drawn once in the chat', {skip}, async () => {
  const p = await openOn('s1');
  const texts = [...p.doc.querySelectorAll('.sv-items .sv-user')].map((n) => n.textContent);
  // The question the disk did not take is there, before its answer.
  const question =
      recorded['get_events#held'].events.find((e) => e.kind === 'user_message' && e.text.length > 10000);
  assert.ok(question);
  assert.ok(texts.includes(question.text));
  const notice = recorded['notice#held'];
  assert.equal(notice.topic, 'store');
  assert.equal(notice.session_id, 's1');
  p.server.publish(notice);
  await p.settle();
  assert.deepEqual(notices(p), [notice.event.text]);
  assert.match(notices(p)[0], /^会话记录暂未写入磁盘（磁盘空间已满/);
  assert.ok(p.doc.querySelector('.sv-store-notice').classList.contains('sv-note-warn'));
  // Not an event of the log: it leaves the drawn events as they were.
  assert.equal(p.doc.querySelector('.sv-toast').hidden, true);
});

test('a notice of another session shows in the toast', {skip}, async () => {
  const p = await openOn('none');
  p.server.publish(recorded['notice#held']);
  await p.settle();
  const toast = p.doc.querySelector('.sv-toast');
  assert.equal(toast.hidden, false);
  assert.equal(toast.textContent, recorded['notice#held'].event.text);
  assert.deepEqual(notices(p), []);
});

test('a turn stopped past the bound says why, in Chinese', {skip}, async () => {
  const p = await openOn('s1');
  const stopped = recorded['notice#stopped'];
  p.server.publish(stopped);
  await p.settle();
  assert.deepEqual(notices(p), [stopped.event.text]);
  assert.match(stopped.event.text, /内存中暂存的记录已达上限（64 KiB）；本轮已停止/);
  // The send that stopped answered the same cause.
  assert.equal(recorded['send#stopped'].error.message, stopped.event.text);
});

const TURNS_FILE = process.env.TV_HELD_TURNS_REPLIES ||
    path.resolve(__dirname, '..', '..', 'build', 'tests', 'held_turns_replies.json');
const turns = fs.existsSync(TURNS_FILE) ? JSON.parse(fs.readFileSync(TURNS_FILE, 'utf8')) : null;
const skipTurns = turns ? false : 'no recorded held turn (recording the full disk needs root)';

// The held turn sent from the page: its stream ends with the application's answer, with or without
// the notice on the bus before it.
async function sendHeld(withNotice) {
  const events = turns['get_events#held_full'];
  const p = await loadWorkbench({
    server: {
      list_sessions: () => turns['list_sessions#held_full'],
      get_events: () => ({events: events.events, total: events.total, start: events.start, title: events.title})
    }
  });
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  p.doc.querySelector('[data-role="text"]').value = '磁盘已满时写下的问题';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  if (withNotice) p.server.publish(turns['notice#held_full']);
  const stream = p.server.streams[0];
  stream.feed.event({kind: 'stream_error', message: turns['send#held'].error.message});
  stream.feed.end();
  await p.settle();
  return p;
}

for (const withNotice of [true, false]) {
  test('a held turn\'s answer is drawn once as the store\'s notice, not as a failed send' +
           (withNotice ? '' : ' (its notice missed)'),
       {skip: skipTurns}, async () => {
         const p = await sendHeld(withNotice);
         const answer = turns['send#held'].error.message;
         // The application said one thing: the answer is the notice.
         assert.equal(turns['notice#held_full'].event.text, answer);
         assert.match(answer, /无需重新发送/);
         assert.deepEqual(notices(p), [answer]);
         const texts = [...p.doc.querySelectorAll('.sv-items .sv-note')].map((n) => n.textContent);
         assert.ok(!texts.some((t) => t.includes('发送失败')), texts.join(' | '));
         assert.ok(!p.doc.querySelector('.sv-items').textContent.includes('（未完成）'));
         assert.equal(p.doc.querySelector('.sv-live').hidden, true);
       });
}
