'use strict';
// What the workbench page keeps: the bundle in jsdom (tests/ui's loader and fake server, so run
// `npm ci` in tests/ui and record the replies, build/tests/page_replies.json, once), 500 sessions
// listed, then one shown session that grows by 5 000 published events while 100 turns of other
// sessions start and end. The script heap (after a full collection) is read at each step: bytes per
// listed session, and the heap of the shown session after 5 000 events against the same session
// after its first 200 (the drawn window), measured in the same run.
// Goals: the shown session's heap after 5 000 events at most 1.5 times the one after 200; events of
// sessions not shown leave the heap where it was (within 5 %).
//   node bench/workbench_page_memory_bench.js
const path = require('node:path');
const {spawnSync} = require('node:child_process');

if (typeof global.gc !== 'function') {
  const again = spawnSync(process.execPath, ['--expose-gc', __filename], {stdio: 'inherit'});
  process.exit(again.status === null ? 1 : again.status);
}

const UI_TESTS = path.resolve(__dirname, '..', 'tests', 'ui');
const {loadWorkbench} = require(path.join(UI_TESTS, 'support', 'workbench'));

// TV_BENCH_SIZE=small: a few of each (the tests' check that it runs).
const SMALL = process.env.TV_BENCH_SIZE === 'small';
const SESSIONS = SMALL ? 20 : 500;
const EVENTS = SMALL ? 300 : 5000;
const WINDOW = 200;
const OTHER_TURNS = SMALL ? 10 : 100;
const TS = '2026-01-10T12:00:00.000000000Z';

const sessions = [];
for (let i = 0; i < SESSIONS; i++)
  sessions.push({id: 's-' + i, title: '会话 ' + i, updated_at: '2026-01-01T00:00:' + String(i % 60).padStart(2, '0') + 'Z',
                 plan_mode: false});
const log = [];
const event = (seq) => {
  const kind = seq % 3 === 0 ? 'model_message' : 'user_message';
  const text = (seq % 3 === 0 ? '**回答** ' : '问题 ') + seq + ' ' + 'x'.repeat(200);
  return kind === 'model_message' ? {seq, ts: TS, kind, text, tool_calls: []} : {seq, ts: TS, kind, text};
};

async function heap(p) {
  await p.settle();
  for (let i = 0; i < 3; i++) global.gc();
  return process.memoryUsage().heapUsed;
}

async function main() {
  let listed = [];
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: listed}),
      get_events: ({limit, before}) => {
        const end = before === undefined || before > log.length ? log.length : before;
        const start = limit === undefined || limit > end ? 0 : end - limit;
        return {events: log.slice(start, end), total: log.length, start, title: null};
      }
    }
  });
  const empty = await heap(p);
  listed = sessions;
  p.server.publish({session_id: 's-new-one', parent: null, event: {seq: 1, ts: TS, kind: 'note', text: 'x'}});
  await p.clock.tick(400);
  const withList = await heap(p);
  const rows = p.doc.querySelectorAll('.sv-session').length;

  p.doc.querySelector('[data-session="s-0"] .sv-session-name').click();
  await p.settle();
  const publish = (n) => {
    const ev = event(log.length + 1);
    log.push(ev);
    p.server.publish({session_id: 's-0', parent: null, event: ev});
    if (n % 50 === 0) return p.settle();
    return null;
  };
  for (let n = 1; n <= WINDOW; n++) await publish(n);
  const atWindow = await heap(p);
  for (let n = WINDOW + 1; n <= EVENTS; n++) await publish(n);
  const atAll = await heap(p);
  const drawn = p.doc.querySelector('.sv-items').children.length;

  for (let t = 0; t < OTHER_TURNS; t++) {
    const id = 's-' + (1 + (t % (SESSIONS - 1)));
    p.server.publish({session_id: id, parent: null, event: {seq: 1, ts: TS, kind: 'turn_started', turn: 1, user_input: 'x'}});
    p.server.publish({session_id: id, parent: null, event: {seq: 2, ts: TS, kind: 'note', text: 'y'.repeat(500)}});
    p.server.publish({session_id: id, parent: null, event: {seq: 3, ts: TS, kind: 'turn_ended', reason: 'done'}});
    if (t % 10 === 0) await p.settle();
  }
  const afterOthers = await heap(p);

  const kb = (b) => (b / 1024).toFixed(0) + ' KiB';
  console.log('sessions listed: %d rows, %s bytes per listed session', rows, ((withList - empty) / SESSIONS).toFixed(0));
  console.log('shown session: %s after %d events, %s after %d (%d drawn): ratio %s', kb(atWindow - withList), WINDOW,
              kb(atAll - withList), EVENTS, drawn, ((atAll - withList) / Math.max(1, atWindow - withList)).toFixed(2));
  console.log('%d turns of sessions not shown: heap %s → %s', OTHER_TURNS, kb(atAll), kb(afterOthers));
  const ratio = (atAll - withList) / Math.max(1, atWindow - withList);
  const met = ratio <= 1.5 && afterOthers <= atAll * 1.05;
  console.log('goal (shown session at most 1.5 times its drawn window; other sessions within 5 %%): %s',
              met ? 'met' : 'not met');
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
