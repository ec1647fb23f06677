'use strict';
// The chat log against a fake back end that keeps message texts as the store does: the commands
// and arguments each member sends, the write queue's order, the index it keeps, failed saves
// shown to the user, and gram ids that stay decimal strings all the way.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {chatReplies} = require('./support/chat_replies');
const {sentCopyReplies} = require('./support/sent_copy_replies');

const ME = 'aa11';
const BOB = 'bb22';
const BIG = '18446744073709551615';  // 2^64 - 1: far above what a JavaScript number holds
const NEAR = '9007199254740993';     // 2^53 + 1: the first integer a number rounds

// An in-memory stand-in for the chat store: bodies as JSON texts per conversation, ids unique.
function fakeStore() {
  const convs = {};
  const rows = (conv) => convs[conv] || (convs[conv] = []);
  const insert = (conv, value) => {
    const list = rows(conv);
    if (value && typeof value.id === 'string' && list.some((t) => JSON.parse(t).id === value.id))
      return false;
    list.push(JSON.stringify(value));
    return true;
  };
  const page = (list) => '[' + list.join(',') + ']';
  const handlers = {
    chat_open: () => '{"v":2,"unread":{},"convos":{}}',
    chat_append: (a) => insert(a.conv, JSON.parse(a.msg)),
    chat_append_many: (a) => JSON.parse(a.data).filter((m) => insert(a.conv, m)).length,
    chat_tail: (a) => page(rows(a.conv).slice(-a.limit)),
    chat_before: (a) => page(rows(a.conv).slice(Math.max(0, a.before - a.limit), a.before)),
    chat_search: (a) => page(rows(a.conv).filter((t) => t.includes(a.q)).slice(-a.limit)),
    chat_around: (a) => {
      const list = rows(a.conv);
      const at = list.findIndex((t) => JSON.parse(t).id === a.id);
      if (at < 0) return '{"start":0,"msgs":[]}';
      const start = Math.max(0, at - Math.floor(a.limit / 2));
      return '{"start":' + start + ',"msgs":' + page(list.slice(start, start + a.limit)) + '}';
    },
    // Compares gram ids as text, as the store does; the body keeps them as strings.
    chat_mark: (a) => {
      if (typeof a.gramId !== 'string') throw 'invalid args `gramId`';
      let changed = false;
      const list = rows(a.conv);
      list.forEach((t, i) => {
        const m = JSON.parse(t);
        const hit = a.id !== '' ?
            m.id === a.id :
            String(m.gramId) === a.gramId && m.from === a.me && (m.status || 0) < a.status;
        if (!hit) return;
        m.status = a.status;
        if (a.id !== '') m.gramId = a.gramId;
        list[i] = JSON.stringify(m);
        changed = true;
      });
      return changed;
    },
    chat_unread_save: () => null
  };
  return {convs, handlers};
}

async function setup(backend = {}) {
  const store = fakeStore();
  const page = await loadPage({backend: Object.assign(store.handlers, backend)});
  // The chat log alone: the conversation view's slimMsg is tested with that view.
  delete page.win.slimMsg;
  const log = page.win.ChatLog;
  const args = (cmd) => page.bridge.commands(cmd).map((c) => plain(c.args));
  const toastText = () => {
    const el = page.doc.getElementById('vx-toast');
    return el ? el.textContent : null;
  };
  return {page, log, store, args, toastText};
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return {promise, resolve, reject};
}

test('open', async (t) => {
  await t.test('an empty user answers the empty index without a command', async () => {
    const {log, args} = await setup();
    assert.deepEqual(plain(await log.open('')), {v: 1, unread: {}, convos: {}});
    assert.deepEqual(args('chat_open'), []);
    assert.equal(await log.append(BOB, {id: 'x'}), false);
    assert.deepEqual(plain(await log.tail(BOB)), []);
    assert.deepEqual(args('chat_append'), []);
  });

  await t.test('takes unread and convos of the answer and keeps v 1', async () => {
    const last = {id: 'm9', ts: 5, gramId: BIG};
    const answer = JSON.stringify({v: 2, unread: {[BOB]: 3}, convos: {[BOB]: {count: 9, last}}});
    const {log, args} = await setup({chat_open: () => answer});
    const index = await log.open(ME);
    assert.deepEqual(args('chat_open'), [{user: ME}]);
    assert.deepEqual(plain(index), {v: 1, unread: {[BOB]: 3}, convos: {[BOB]: {count: 9, last}}});
    assert.equal(log.index(), index);
    assert.deepEqual(plain(log.meta(BOB)), {count: 9, last});
    assert.deepEqual(plain(log.meta('cc33')), {count: 0, last: null});
    assert.equal(log.meta(BOB).last.gramId, BIG);
  });

  await t.test('a failed or unreadable answer leaves the empty index', async () => {
    for (const handler of [() => Promise.reject('no such file'), () => '{oops', () => '', () => '[1]']) {
      const {log} = await setup({chat_open: handler});
      assert.deepEqual(plain(await log.open(ME)), {v: 1, unread: {}, convos: {}});
    }
  });

  await t.test('an answer that arrives after a later open is dropped', async () => {
    const slow = deferred();
    const {log, page} =
        await setup({chat_open: (a) => a.user === ME ? slow.promise : '{"unread":{"dd44":1},"convos":{}}'});
    const first = log.open(ME);
    const second = await log.open('cc33');
    slow.resolve('{"unread":{"' + BOB + '":7},"convos":{}}');
    await first;
    await page.settle();
    assert.deepEqual(plain(log.unread()), {dd44: 1});
    assert.equal(log.index(), second);
  });
});

test('reads send the store commands with their arguments and defaults', async () => {
  const {log, args} = await setup();
  await log.open(ME);
  const cases = [
    // [call, command, arguments sent]
    [() => log.tail(BOB), 'chat_tail', {user: ME, conv: BOB, limit: 60}],
    [() => log.tail(BOB, 0), 'chat_tail', {user: ME, conv: BOB, limit: 60}],
    [() => log.tail(BOB, 20), 'chat_tail', {user: ME, conv: BOB, limit: 20}],
    [() => log.before(BOB, 120), 'chat_before', {user: ME, conv: BOB, before: 120, limit: 40}],
    [() => log.before(BOB, 3, 10), 'chat_before', {user: ME, conv: BOB, before: 3, limit: 10}],
    [() => log.around(BOB, 'm5'), 'chat_around', {user: ME, conv: BOB, id: 'm5', limit: 80}],
    [() => log.around(BOB, 'm5', 20), 'chat_around', {user: ME, conv: BOB, id: 'm5', limit: 20}],
    [() => log.search(BOB), 'chat_search', {user: ME, conv: BOB, q: '', limit: 80}],
    [() => log.search(BOB, '你好', 5), 'chat_search', {user: ME, conv: BOB, q: '你好', limit: 5}]
  ];
  for (const [call, cmd, sent] of cases) {
    const before = args(cmd).length;
    await call();
    assert.deepEqual(args(cmd).slice(before), [sent], cmd + ' ' + JSON.stringify(sent));
  }
  // Nothing is asked without a conversation, or before row index 0.
  const asked = args('chat_before').length + args('chat_tail').length + args('chat_around').length;
  assert.deepEqual(plain(await log.before(BOB, 0)), []);
  assert.deepEqual(plain(await log.before(BOB)), []);
  assert.deepEqual(plain(await log.tail('')), []);
  assert.deepEqual(plain(await log.around('', 'm5')), {start: 0, msgs: []});
  assert.equal(args('chat_before').length + args('chat_tail').length + args('chat_around').length, asked);
});

test('reads answer the parsed page, or the empty form on any failure', async (t) => {
  await t.test('pages of stored messages', async () => {
    const {log} = await setup();
    await log.open(ME);
    const msgs = Array.from({length: 10}, (_, i) => ({id: 'm' + i, ts: i, body: i % 2 ? 'odd' : 'even'}));
    assert.equal(await log.appendMany(BOB, msgs), 10);
    assert.deepEqual(plain(await log.tail(BOB, 3)).map((m) => m.id), ['m7', 'm8', 'm9']);
    assert.deepEqual(plain(await log.before(BOB, 4, 2)).map((m) => m.id), ['m2', 'm3']);
    assert.deepEqual(plain(await log.around(BOB, 'm5', 4)), {start: 3, msgs: msgs.slice(3, 7)});
    assert.deepEqual(plain(await log.search(BOB, 'odd', 2)).map((m) => m.id), ['m7', 'm9']);
  });

  await t.test('failures and unreadable answers', async () => {
    const bad = [() => Promise.reject('database is locked'), () => 'not json', () => '', () => '{"a":1}'];
    for (const answer of bad) {
      const {log, toastText} =
          await setup({chat_tail: answer, chat_before: answer, chat_search: answer, chat_around: answer});
      await log.open(ME);
      assert.deepEqual(plain(await log.tail(BOB)), []);
      assert.deepEqual(plain(await log.before(BOB, 5)), []);
      assert.deepEqual(plain(await log.search(BOB, 'x')), []);
      assert.deepEqual(plain(await log.around(BOB, 'm1')), {start: 0, msgs: []});
      assert.equal(toastText(), null);  // reads stay quiet
    }
  });
});

test('writes', async (t) => {
  await t.test('append sends the message text and notes count and newest message', async () => {
    const {log, args, store} = await setup();
    await log.open(ME);
    const m = {id: 'a1', from: ME, to: BOB, body: 'hi', ts: 100, status: 0};
    assert.equal(await log.append(BOB, m), true);
    assert.deepEqual(args('chat_append'), [{user: ME, conv: BOB, msg: JSON.stringify(m)}]);
    assert.deepEqual(plain(log.meta(BOB)), {count: 1, last: m});
    // An older message raises the count only; a duplicate changes nothing.
    assert.equal(await log.append(BOB, {id: 'a0', ts: 50}), true);
    assert.equal(await log.append(BOB, m), false);
    assert.deepEqual(plain(log.meta(BOB)), {count: 2, last: m});
    assert.equal(store.convs[BOB].length, 2);
  });

  await t.test('appendMany notes the last message with the number stored', async () => {
    const {log, args} = await setup();
    await log.open(ME);
    assert.equal(await log.appendMany(BOB, []), 0);
    assert.deepEqual(args('chat_append_many'), []);
    const list = [{id: 'c:1', ts: 1}, {id: 'c:2', ts: 2}];
    assert.equal(await log.appendMany(BOB, list), 2);
    assert.deepEqual(args('chat_append_many'), [{user: ME, conv: BOB, data: JSON.stringify(list)}]);
    assert.deepEqual(plain(log.meta(BOB)), {count: 2, last: list[1]});
    assert.equal(await log.appendMany(BOB, list), 0);  // all known: nothing noted
    assert.deepEqual(plain(log.meta(BOB)), {count: 2, last: list[1]});
  });

  await t.test('the count stops at the store ceiling', async () => {
    const last = {id: 'z', ts: 9};
    const convos = {[BOB]: {count: 10000, last}};
    const {log} = await setup({chat_open: () => JSON.stringify({unread: {}, convos})});
    await log.open(ME);
    assert.equal(await log.append(BOB, {id: 'n1', ts: 10}), true);
    assert.equal(log.meta(BOB).count, 10000);
  });

  await t.test('messages are slimmed before they are written', async () => {
    const {log, args, page} = await setup();
    page.win.slimMsg = (m) => ({id: m.id, ts: m.ts});
    await log.open(ME);
    await log.append(BOB, {id: 's1', ts: 3, avatar: 'data:image/png;base64,AAAA'});
    assert.equal(args('chat_append')[0].msg, '{"id":"s1","ts":3}');
    assert.deepEqual(plain(log.meta(BOB).last), {id: 's1', ts: 3});
  });

  await t.test('writes reach the store in call order, past a slow or failing one', async () => {
    const gates = [deferred(), deferred(), deferred()];
    const seen = [];
    const {log, page} = await setup({
      chat_append: (a) => {
        const m = JSON.parse(a.msg);
        seen.push(m.id);
        return gates[m.n].promise;
      }
    });
    await log.open(ME);
    const answers = [0, 1, 2].map((n) => log.append(BOB, {id: 'q' + n, n}));
    await page.settle();
    assert.deepEqual(seen, ['q0']);  // the second waits for the first
    gates[0].reject('disk full');
    await page.settle();
    assert.deepEqual(seen, ['q0', 'q1']);
    gates[1].resolve(true);
    gates[2].resolve(true);
    assert.deepEqual(await Promise.all(answers), [null, true, true]);
    assert.deepEqual(seen, ['q0', 'q1', 'q2']);
  });

  await t.test('setUnread keeps the caller\'s map and saves its text', async () => {
    const {log, args, page} = await setup();
    await log.open(ME);
    const map = {};
    log.setUnread(map);
    map[BOB] = 4;
    assert.deepEqual(plain(log.unread()), {[BOB]: 4});
    await page.settle();
    assert.deepEqual(args('chat_unread_save'), [{user: ME, data: '{}'}]);
  });
});

test('a failed save reaches the user with the back end\'s text', async (t) => {
  const fail = (text) => () => Promise.reject(text);
  const cases = [
    // [label, failing command, the call, its answer]
    // null, not false: a message the store did not keep, apart from one it had already.
    ['append', 'chat_append', (log) => log.append(BOB, {id: 'f1'}), null],
    ['appendMany', 'chat_append_many', (log) => log.appendMany(BOB, [{id: 'f1'}]), 0],
    ['mark', 'chat_mark', (log) => log.mark(BOB, {gramId: BIG}, 2), false],
    ['setUnread', 'chat_unread_save', (log) => log.setUnread({[BOB]: 1}), undefined]
  ];
  for (const [label, cmd, call, answer] of cases) {
    await t.test(label, async () => {
      const {log, page, toastText} = await setup({[cmd]: fail('database is locked')});
      await log.open(ME);
      assert.equal(await call(log), answer);
      await page.settle();
      assert.equal(toastText(), 'database is locked');
    });
  }

  await t.test('a duplicate is no failure', async () => {
    const {log, toastText} = await setup({chat_append: () => false});
    await log.open(ME);
    assert.equal(await log.append(BOB, {id: 'd'}), false);
    assert.equal(toastText(), null);
  });

  await t.test('the text is shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__hit=1">bad_conv';
    const {log, page, toastText} = await setup({chat_append: fail(hostile)});
    await log.open(ME);
    await log.append(BOB, {id: 'h'});
    assert.equal(toastText(), hostile);
    assert.equal(page.doc.getElementById('vx-toast').querySelector('img'), null);
  });
});

// A full disk refuses every write of an episode, the held messages handed again every few seconds
// among them: its notice (the back end's recorded answer) is shown once, and again only once a
// write stored something in between. A write answered without storing anything, as the recorded
// mark of a receipt for a copy the store does not hold (a delegate's answer sent while its copy
// was refused), leaves the episode open.
test('the full disk is told once per episode', async () => {
  const full = chatReplies()['chat_append#full'];
  const unmarked = sentCopyReplies()['chat_mark#unkept'];
  assert.equal(unmarked, false, 'the application answers the mark of an unkept copy false');
  let diskFull = true;
  const {log, page} = await setup({
    chat_append: () => (diskFull ? Promise.reject(full) : true),
    chat_mark: (a) => (diskFull && a.id === '' ? unmarked : diskFull ? Promise.reject(full) : true)
  });
  const win = page.win;
  const shown = [];
  const toast = win.toast;
  win.toast = (text) => {
    shown.push(text);
    toast(text);
  };
  await log.open(ME);
  // The hold hands its events again between the refusals: the receipt's mark among them.
  for (let i = 0; i < 6; i++) {
    assert.equal(await log.append(BOB, {id: 'h' + i}), null);
    assert.equal(await log.mark(BOB, {gramId: BIG}, 2), false);
  }
  assert.equal(await log.mark(BOB, {id: 'h0'}, -1), false);
  await page.settle();
  assert.deepEqual(shown, [full], 'one notice for the episode');

  diskFull = false;
  assert.equal(await log.append(BOB, {id: 'h0'}), true);
  diskFull = true;
  assert.equal(await log.append(BOB, {id: 'h1'}), null);
  assert.equal(await log.append(BOB, {id: 'h2'}), null);
  await page.settle();
  assert.deepEqual(shown, [full, full], 'a new episode after a write was stored');
});

test('gram ids stay decimal strings end to end', async () => {
  const {log, args} = await setup();
  await log.open(ME);
  const mine = {id: 'l1', from: ME, to: BOB, body: 'hi', ts: 1, status: 0};
  const theirs = {id: 'r1', from: BOB, to: ME, body: 'yo', ts: 2, gramId: NEAR, seq: BIG};
  assert.equal(await log.append(BOB, mine), true);
  assert.equal(await log.append(BOB, theirs), true);

  // The send answers its gram id; a receipt names it again.
  assert.equal(await log.mark(BOB, {id: 'l1', gramId: BIG}, 1), true);
  assert.equal(await log.mark(BOB, {gramId: BIG}, 2), true);
  assert.equal(await log.mark(BOB, {gramId: BIG}, 1), false);  // never lowered
  assert.equal(await log.mark(BOB, {id: 'r1'}, -1), true);
  assert.deepEqual(args('chat_mark'), [
    {user: ME, conv: BOB, id: 'l1', gramId: BIG, status: 1, me: ME},
    {user: ME, conv: BOB, id: '', gramId: BIG, status: 2, me: ME},
    {user: ME, conv: BOB, id: '', gramId: BIG, status: 1, me: ME},
    {user: ME, conv: BOB, id: 'r1', gramId: '0', status: -1, me: ME}
  ]);

  const page = plain(await log.tail(BOB));
  assert.equal(page[0].gramId, BIG);
  assert.equal(page[0].status, 2);
  assert.equal(page[1].seq, BIG);
  assert.equal(args('chat_append')[1].msg, JSON.stringify(theirs));
  assert.equal(log.meta(BOB).last.gramId, NEAR);
  const found = plain(await log.around(BOB, 'l1'));
  assert.equal(found.msgs[0].gramId, BIG);
});
