'use strict';
// The conversation view's work per message: the real page in jsdom (tests/ui's loader, so run
// `npm ci` in tests/ui once) with a conversation of 500 stored messages open, then 400 answers
// arriving one after another, then 100 sends whose tick changes, the view's window growing to its
// ceiling and then dropping its oldest row with each new one. For each it counts the nodes that came
// into or left the log; for the answers it also times the view's drawing (where the page calls it),
// against a whole redraw of the same window measured in the same run (what every message cost when
// the view rebuilt its HTML).
// Goal: an append touches one row's nodes (at most 2) and costs at most a tenth of a whole redraw.
//   node bench/conversation_append_bench.js
const path = require('node:path');

const UI_TESTS = path.resolve(__dirname, '..', 'tests', 'ui');
const {loadPage} = require(path.join(UI_TESTS, 'support', 'page'));
const {fakeStore} = require(path.join(UI_TESTS, 'support', 'chat_store'));

const ME = 'aa'.repeat(32);
const PEER = 'bb'.repeat(32);
// TV_BENCH_SIZE=small: a few of each (the tests' check that it runs).
const SMALL = process.env.TV_BENCH_SIZE === 'small';
const STORED = SMALL ? 40 : 500;
const ANSWERS = SMALL ? 20 : 400;
const SENDS = SMALL ? 5 : 100;
const REDRAWS = SMALL ? 2 : 30;

function history(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({id: 'm' + i, from: i % 2 ? ME : PEER, to: i % 2 ? PEER : ME, body: 'text ' + i + ' '.repeat(i % 40),
              ts: 1767000000000 + i * 1000});
  }
  return out;
}

const mean = (list) => list.reduce((a, b) => a + b, 0) / Math.max(1, list.length);

async function main() {
  const store = fakeStore();
  store.convs[PEER] = history(STORED);
  let gram = 100;
  const page = await loadPage({backend: Object.assign(store.handlers, {send_to: () => String(++gram)})});
  const win = page.win;
  win.MY_ID = ME;
  await win.ChatLog.open(ME);
  await win.ImConversation.open(PEER);

  // The drawing time is the view's own: every paint is timed where the page calls it.
  const paint = win.paintVirtual;
  let painting = 0;
  win.paintVirtual = function(stick) {
    const start = process.hrtime.bigint();
    try {
      return paint(stick);
    } finally {
      painting += Number(process.hrtime.bigint() - start) / 1e6;
    }
  };
  const log = () => page.doc.getElementById('conv-log');
  let touched = 0;
  const watch = new win.MutationObserver((list) => {
    for (const m of list) touched += m.addedNodes.length + m.removedNodes.length;
  });
  const observe = () => watch.observe(log().querySelector('.log-flow'), {childList: true});
  observe();
  const take = () => {
    for (const m of watch.takeRecords()) touched += m.addedNodes.length + m.removedNodes.length;
    const out = {nodes: touched, ms: painting};
    touched = 0;
    painting = 0;
    return out;
  };

  const answers = [];
  for (let i = 0; i < ANSWERS; i++) {
    win.onCoreEvent({type: 'message', msg: {id: 'in-' + i, from: PEER, to: ME, group: false, channel: false,
      seq: String(i + 1), typeUrl: '', body: 'answer ' + i, ts: 1767000600000 + i}});
    await page.settle();
    answers.push(take());
  }
  const sends = [];
  for (let i = 0; i < SENDS; i++) {
    await win.ImConversation.sendMsg('send ' + i);
    await page.settle();
    sends.push(take());
  }
  const rows = win.VIEW.rows.length;

  // The same window drawn whole, as after opening the conversation.
  const whole = [];
  for (let i = 0; i < REDRAWS; i++) {
    log().innerHTML = '';
    take();
    win.paintVirtual(true);
    whole.push(take().ms);
  }
  watch.disconnect();

  const wholeMs = mean(whole);
  const answerNodes = mean(answers.map((a) => a.nodes));
  const answerMs = mean(answers.map((a) => a.ms));
  const sendNodes = mean(sends.map((a) => a.nodes));
  console.log('window of %d rows drawn whole: %s ms', rows, wholeMs.toFixed(3));
  console.log('answer appended: %s nodes touched, %s ms drawing (%s of a whole redraw)', answerNodes.toFixed(2),
              answerMs.toFixed(3), (answerMs / wholeMs).toFixed(3));
  console.log('send (its row, then its tick): %s nodes touched', sendNodes.toFixed(2));
  const met = answerNodes <= 2 && answerMs <= wholeMs / 10;
  console.log('goal (an append touches at most 2 nodes and costs at most 0.1 of a whole redraw): %s',
              met ? 'met' : 'not met');
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
