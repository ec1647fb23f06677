'use strict';
// The merged entity list and the directory signature over 5 000 entities, against a plain Map
// merge of the same lists in the same run. Goal: at most 3 times the baseline.
//   node bench/messaging_views_bench.js
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.resolve(__dirname, '..', 'ui', 'js');
const N = 5000;
const ROUNDS = 200;

function page() {
  const ctx = {console, Map, Set, Promise, Date, Math, JSON, Object, Array, String, Number, setTimeout, clearTimeout,
               setInterval, clearInterval};
  ctx.window = ctx;
  ctx.document = {addEventListener() {}, getElementById() { return null; }};
  vm.createContext(ctx);
  for (const f of ['im_helpers.js', 'im_views.js', 'im.js'])
    new vm.Script(fs.readFileSync(path.join(UI, f), 'utf8'), {filename: f}).runInContext(ctx);
  return ctx;
}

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
  for (let i = 0; i < 20; i++) fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < ROUNDS; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / ROUNDS;
}

const w = page();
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
