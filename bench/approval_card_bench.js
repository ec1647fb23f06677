'use strict';
// The approval card and the tool row of a call with a 1 MB argument, drawn by the workbench page
// (tests/ui's loader and fake server, so run `npm ci` in tests/ui and record the replies,
// build/tests/page_replies.json, once): the card as it first shows (its summary, its notes, the
// whole text folded away), the whole text when 显示全部 is opened, and the opened tool row drawing the raw
// argument by the rule, each beside a baseline of the same run: the same text cut at its codes by
// hand into as many text nodes and spans (the least a drawing that sets codes apart makes).
// Goals: the opened whole text and the tool row (one pass of the rule) within 3 times the
// baseline; the card as it first shows (the whole text not drawn) within a tenth of it.
//   node bench/approval_card_bench.js
const path = require('node:path');

const UI_TESTS = path.resolve(__dirname, '..', 'tests', 'ui');
const {loadWorkbench} = require(path.join(UI_TESTS, 'support', 'workbench'));

// TV_BENCH_SIZE=small: a 64 KB argument a few rounds (the tests' check that it runs).
const SMALL = process.env.TV_BENCH_SIZE === 'small';
const SIZE = SMALL ? 1 << 16 : 1 << 20;
const ROUNDS = SMALL ? 3 : 20;

function command() {
  let cmd = 'rm -rf ./\u05d0 /* \u05d0 ; echo \u202e ';
  while (cmd.length < SIZE) cmd += 'abcdefgh \u200b\u2060 ijklmnop qrstuvwx yz012345 67890 ';
  return cmd;
}

// The whole text as the back end draws it, with the places of its codes.
function drawn(raw) {
  let text = '';
  const marks = [];
  for (const ch of raw) {
    const c = ch.codePointAt(0);
    if (c === 0x200b || c === 0x2060 || c === 0x202e) {
      const code = '<U+' + c.toString(16).toUpperCase().padStart(4, '0') + '>';
      const last = marks[marks.length - 1];
      if (last && last[1] === text.length) last[1] += code.length;
      else marks.push([text.length, text.length + code.length, 0]);
      text += code;
    } else {
      text += ch;
    }
  }
  return {text, marks};
}

function time(fn) {
  fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < ROUNDS; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / ROUNDS;
}

async function main() {
  const p = await loadWorkbench({});
  const w = p.win;
  const doc = w.document;
  const raw = command();
  const whole = drawn(raw);
  const head = whole.text.slice(0, 240) + '…（已截断：全文共 ' + raw.length + ' 字符，请展开“显示全部”查看）';
  let n = 0;
  const cards = w.SvCards.create({request: () => Promise.resolve({}), sessionId: () => 's1', onError: () => {}});
  const host = doc.createElement('div');
  doc.body.appendChild(host);
  const info = () => ({
    call_id: 'c' + n++, tool: 'shell', reason: '工具「shell」需要人工审批', summary: head, full: whole.text,
    summary_marks: [[20, 28, 0], [head.length - 40, head.length, 1]], full_marks: whole.marks, group: 'exec'
  });
  const baseline = time(() => {
    host.textContent = '';
    const pre = doc.createElement('pre');
    for (const part of whole.text.split(/((?:<U\+[0-9A-F]{4}>)+)/)) {
      if (part.startsWith('<U+')) {
        const span = doc.createElement('span');
        span.textContent = part;
        pre.appendChild(span);
      } else if (part) {
        pre.appendChild(doc.createTextNode(part));
      }
    }
    host.appendChild(pre);
  });
  const shown = time(() => {
    host.textContent = '';
    host.appendChild(cards.approval(info()));
  });
  const opened = time(() => {
    host.textContent = '';
    const card = cards.approval(info());
    host.appendChild(card);
    const details = card.querySelector('details');
    details.open = true;
    // The page draws the whole text on the toggle; the bench draws it as that handler does.
    details.appendChild(w.SvVisible.visibleSpan(whole.text, {tag: 'pre', lines: true, marks: whole.marks}));
  });
  const row = time(() => {
    host.textContent = '';
    host.appendChild(w.SvVisible.visibleSpan(raw, {tag: 'pre', cls: 'sv-tool-input', lines: true}));
  });
  const say = (what, ms, goal) => {
    const ratio = ms / baseline;
    console.log(`${what}: ${ms.toFixed(2)} ms; the same nodes by hand: ${baseline.toFixed(2)} ms; ratio ${ratio.toFixed(2)} ` +
                (ratio <= goal ? `(within the goal of ${goal})` : `(OVER the goal of ${goal})`));
  };
  console.log(`a ${(SIZE / 1024).toFixed(0)} KB argument:`);
  say('the card as it first shows', shown, 0.1);
  say('the card with 显示全部 opened', opened, 3);
  say('the tool row', row, 3);
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
