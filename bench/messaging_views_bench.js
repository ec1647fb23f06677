'use strict';
// The merged entity list and the directory signature over 5 000 entities, against a plain Map
// merge of the same lists in the same run. Goal: at most 3 times the baseline.
// The page is loaded as its tests load it (tests/ui's loader, so run `npm ci` in tests/ui once):
// its own scripts in the order the page itself loads them, so no list here can fall behind.
// TV_BENCH_SIZE=small runs a few hundred entities a few rounds (the tests' check that it runs).
//   node bench/messaging_views_bench.js
const path = require('node:path');

const UI_TESTS = path.resolve(__dirname, '..', 'tests', 'ui');
const {loadPage} = require(path.join(UI_TESTS, 'support', 'page'));

const SMALL = process.env.TV_BENCH_SIZE === 'small';
const N = SMALL ? 300 : 5000;
const ROUNDS = SMALL ? 5 : 200;
const WARM = SMALL ? 2 : 20;

const hex = (i) => i.toString(16).padStart(64, '0');
const contacts = [];
const added = [];
const cards = {};
const presence = {};
for (let i = 0; i < N; i++) {
  const id = hex(i);
  contacts.push({id, kind: i % 10 ? 'person' : 'model.llm', name: i % 7 ? 'user ' + i : '', handle: 'u' + i + '@d' + (i % 50) + '.org',
                 avatar: i % 3 ? 'b3:' + hex(i * 7) : '', statusText: i % 5 ? '' : 'busy day'});
  if (i % 5 === 0) added.push({id, kind: 'person', name: 'friend ' + i, handle: '', remark: ''});
  if (i % 2 === 0) cards[id] = {id, name: 'card ' + i, avatar: 'b3:' + hex(i * 3), handle: 'c' + i + '@x.org', kind: 'person'};
  presence[id] = ['online', 'away', 'busy', ''][i % 4];
}

function baseline() {
  const map = new Map();
  for (const a of added) map.set(a.id, Object.assign({}, a, {added: true}));
  for (const c of contacts) map.set(c.id, Object.assign({}, map.get(c.id), c));
  for (const e of map.values()) {
    const card = cards[e.id];
    if (card && !e.name) e.name = card.name;
    if (!e.presence && presence[e.id]) e.presence = presence[e.id];
  }
  return Array.from(map.values());
}

function time(fn) {
  for (let i = 0; i < WARM; i++) fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < ROUNDS; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / ROUNDS;
}

async function main() {
  const w = (await loadPage()).win;
  w.ADDED = added;
  w.CARDS = cards;
  w.PRESENCE = presence;
  const merged = () => {
    w.CONTACTS = contacts.slice();  // a new directory list: nothing is reused from the last round
    const list = w.mergedEntities();
    w.ImController.dirSignature(w.CONTACTS);
    return list;
  };
  if (merged().length !== N) throw new Error('merged list has the wrong length');
  const base = time(baseline);
  const ours = time(merged);
  const ratio = ours / base;
  console.log(`mergedEntities + directory signature over ${N} entities: ${ours.toFixed(3)} ms; ` +
              `plain Map merge: ${base.toFixed(3)} ms; ratio ${ratio.toFixed(2)} ` +
              (ratio <= 3 ? '(within the goal of 3)' : '(OVER the goal of 3)'));
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
