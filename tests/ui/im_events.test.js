'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {installMessaging} = require('./support/messaging');
const {heldAnswer} = require('./support/held_answer');

async function setup(options) {
  const page = await loadPage(options);
  const im = installMessaging(page);
  // the messaging front end subscribes the intake when it starts
  await page.win.VX.onCoreEvent(page.win.onCoreEvent);
  const send = async (payload) => {
    page.bridge.emit('core://event', payload);
    await page.settle();
  };
  return {page, im, send};
}

function msg(fields) {
  return Object.assign(
      {
        id: 'm1',
        from: 'bob',
        to: 'me',
        group: false,
        channel: false,
        seq: 1,
        typeUrl: '',
        body: 'hi',
        ts: 1000
      },
      fields);
}

test('incoming messages', async (t) => {
  await t.test('unread counts, duplicates and the conversation key', async () => {
    const {page, im, send} = await setup();
    const cases = [
      // [message, conversation key, unread of that key afterwards]
      [msg({id: 'a1'}), 'bob', 1], [msg({id: 'a2'}), 'bob', 2],
      [msg({id: 'a2'}), 'bob', 2],  // duplicate: not counted
      [msg({id: 'g1', from: 'carol', to: 'grp', group: true}), 'grp', 1],
      [msg({id: 'o1', from: 'me', to: 'bob'}), 'bob', 2],  // own message: stored under "to"
      [msg({id: 'old', ts: 5}), 'bob', 2]                  // before the read position
    ];
    im.set('READ_UPTO.bob = 10; GROUPS.grp = { name: \'G\' };');
    for (const [m, key, unread] of cases) {
      await send({type: 'message', msg: m});
      assert.equal(im.state('UNREAD')[key] || 0, unread, m.id);
      assert.ok(im.store()[key].some((x) => x.id === m.id), 'stored under ' + key);
    }
  });

  await t.test('a message in the open, focused chat is read at once', async () => {
    const {page, im, send} = await setup();
    im.open('bob');
    page.win.dispatchEvent(new page.win.Event('focus'));
    await send({type: 'message', msg: msg({id: 'x'})});
    assert.equal(im.state('UNREAD').bob || 0, 0);
    assert.deepEqual(plain(im.log().synced), ['bob']);
    assert.deepEqual(plain(im.state('VIEW').rows.map((r) => r.id)), ['x']);
    assert.equal(page.win.ImEvents.streams.size, 0);
  });

  await t.test('duplicates raise no tray notice', async () => {
    const {page, send} = await setup();
    page.run('window.__notices = []; Tray.onMessage = function (k, m) { window.__notices.push(m.id); };');
    await send({type: 'message', msg: msg({id: 'd1'})});
    await send({type: 'message', msg: msg({id: 'd1'})});
    assert.deepEqual(plain(page.win.__notices), ['d1']);
  });

  await t.test('unknown rooms trigger one directory refresh 450 ms after the last message', async () => {
    const {page, im, send} = await setup();
    for (let i = 0; i < 5; i++) {
      await send({type: 'message', msg: msg({id: 'g' + i, to: 'room', group: true})});
      await page.clock.tick(100);
    }
    assert.equal(im.log().groupsRefreshed, 0);
    await page.clock.tick(349);
    assert.equal(im.log().groupsRefreshed, 0);
    await page.clock.tick(1);
    assert.equal(im.log().groupsRefreshed, 1);
    assert.equal(im.log().channelsRefreshed, 0);
  });
});

test('receipts', async (t) => {
  const cases = [
    {name: 'ref 0 is ignored', ev: {type: 'receipt', from: 'bob', ref: 0}, status: 1, marked: 0},
    {name: 'a missing sender is ignored', ev: {type: 'receipt', ref: '7'}, status: 1, marked: 0}, {
      name: 'a matching row turns delivered',
      ev: {type: 'receipt', from: 'bob', ref: '18446744073709551615'},
      status: 2,
      marked: 1
    },
    {
      name: 'another chat is only marked in the log',
      ev: {type: 'receipt', from: 'zed', ref: '5'},
      status: 1,
      marked: 1
    }
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const {im, send} = await setup();
      im.set(`__store.bob = [{ id: 'r', from: 'me', to: 'bob', gramId: '18446744073709551615', status: 1 }]`);
      im.open('bob');
      await send(c.ev);
      assert.equal(im.state('VIEW').rows[0].status, c.status);
      assert.equal(im.log().marked.length, c.marked);
      if (c.marked) assert.equal(typeof im.log().marked[0].gramId, 'string', 'gram ids stay strings');
    });
  }
});

test('streamed model answers', async (t) => {
  const delta = (fields, from) => ({
    type: 'message',
    msg: msg(
        {id: 'ignored', from: from || 'llm', typeUrl: 'quorvel.agent.delta.v1', body: JSON.stringify(fields)})
  });

  await t.test('frames out of order are dropped; the final frame is stored once', async () => {
    const {page, im, send} = await setup();
    im.open('llm');
    await send(delta({streamId: 's1', seq: 3, text: 'abc'}));
    await send(delta({streamId: 's1', seq: 2, text: 'a'}));
    let rows = im.state('VIEW').rows;
    assert.equal(rows.length, 1);
    assert.equal(rows[0].body, 'abc');
    await send(delta({streamId: 's1', seq: 4, text: 'abcd', done: true}));
    rows = im.state('VIEW').rows;
    assert.equal(rows.length, 1);
    assert.deepEqual(plain(im.log().appended.map((a) => [a.conv, a.id, a.body])), [['llm', 's1', 'abcd']]);
    assert.equal(page.win.ImEvents.streams.size, 0);
  });

  await t.test('a stream id already shown gets a fresh local id', async () => {
    const {page, im, send} = await setup();
    im.set(`__store.llm = [{ id: 's1', from: 'llm', to: 'me', body: 'older' }]`);
    im.open('llm');
    await send(delta({streamId: 's1', seq: 0, text: 'new', done: true}));
    const ids = im.store().llm.map((m) => m.id);
    assert.equal(ids.length, 2);
    assert.equal(ids[1], 's1~' + page.clock.now);
  });

  await t.test('a finished answer in a closed chat counts as unread', async () => {
    const {im, send} = await setup();
    await send(delta({streamId: 's9', seq: 0, text: 'x'}));
    assert.equal(im.store().llm, undefined, 'nothing stored before done');
    await send(delta({streamId: 's9', seq: 1, text: 'xy', done: true}));
    assert.equal(im.store().llm[0].body, 'xy');
    assert.equal(im.state('UNREAD').llm, 1);
  });

  await t.test('malformed and delegate frames touch nothing', async () => {
    const {page, im, send} = await setup();
    page.run(
        'window.__frames = []; var Delegate = { onFrame: function (f) { window.__frames.push(f.streamId); } };');
    await send({type: 'message', msg: msg({typeUrl: 'quorvel.agent.delta.v1', body: '{not json'})});
    await send(delta({streamId: 42}));
    await send(delta({streamId: 'delegate:7', seq: 0, text: 'x', done: true}));
    assert.deepEqual(plain(page.win.__frames), ['delegate:7']);
    assert.equal(page.win.ImEvents.streams.size, 0);
    assert.equal(im.log().appended.length, 0);
  });

  await t.test('the thinking indicator counts seconds and goes at the first frame', async () => {
    const {page, im, send} = await setup();
    im.open('llm');
    const log = page.doc.createElement('div');
    log.id = 'conv-log';
    page.doc.getElementById('conv').appendChild(log);
    page.win.showModelThinking('llm', 's5');
    const think = () => page.doc.getElementById('im-think');
    assert.equal(think().querySelector('.im-think-s').textContent, '');
    await page.clock.tick(2000);
    assert.equal(think().querySelector('.im-think-s').textContent, '2s');
    await send(delta({streamId: 's5', seq: 0, text: 'hi'}));
    assert.equal(think(), null);
    assert.equal(page.win.ImEvents.thinking.size, 0);
  });
});

// The closing piece the application hands again (the page before it did not store the answer, or
// its store refused the write) is stored once under the stream id, in one bubble, whatever the
// page had of it.
test('a streamed answer handed again is stored once', async (t) => {
  const rec = heldAnswer();
  const sid = JSON.parse(rec.again.msg.body).streamId;
  const text = JSON.parse(rec.again.msg.body).text;
  const start = async (open) => {
    const s = await setup();
    s.im.set(`MY_ID = ${JSON.stringify(rec.user)};`);
    if (open) s.im.open(rec.conv);
    return s;
  };
  const rowsOf = (im) => plain(im.state('VIEW').rows.map((r) => [r.id, r.body]));
  const storedOf = (im) => plain((im.store()[rec.conv] || []).map((m) => [m.id, m.body]));

  await t.test('after the store refused it, in the open chat', async () => {
    const {page, im, send} = await start(true);
    // The store refuses as the chat log answers a full disk: not kept (null).
    page.run('window.__append = ChatLog.append; ChatLog.append = function () { return Promise.resolve(null); };');
    for (const piece of rec.pieces) await send(piece);
    assert.deepEqual(rowsOf(im), [[sid, text]]);
    assert.deepEqual(storedOf(im), []);
    page.run('ChatLog.append = window.__append;');
    await send(rec.again);
    assert.deepEqual(rowsOf(im), [[sid, text]], 'the bubble it had, not a second one');
    assert.deepEqual(storedOf(im), [[sid, text]]);
    await send(rec.again);
    assert.deepEqual(storedOf(im), [[sid, text]], 'a repeat is stored once');
  });

  const cases = [
    // [name, chat open, stored already]
    ['a page started again, chat open, not stored', true, false],
    ['a page started again, chat open, stored already', true, true],
    ['a page started again, chat closed, not stored', false, false],
    ['a page started again, chat closed, stored already', false, true],
  ];
  for (const [name, open, had] of cases) {
    await t.test(name, async () => {
      const {im, send} = await setup();
      im.set(`MY_ID = ${JSON.stringify(rec.user)};`);
      if (had)
        im.set(`__store[${JSON.stringify(rec.conv)}] = [{id: ${JSON.stringify(sid)}, from: ${
            JSON.stringify(rec.conv)}, to: ${JSON.stringify(rec.user)}, body: ${JSON.stringify(text)}}];`);
      if (open) im.open(rec.conv);
      await send(rec.again);
      await send(rec.again);
      assert.deepEqual(storedOf(im), [[sid, text]]);
      if (open) assert.deepEqual(rowsOf(im), [[sid, text]]);
      assert.equal(im.state('UNREAD')[rec.conv] || 0, open || had ? 0 : 1, 'counted once, when stored now');
    });
  }
});

// The tab shows a chat whose rows are still loading: the view is still the previous chat's, and
// nothing of the chat just opened goes among its rows.
test('events of a chat whose rows load leave the previous chat\'s rows alone', async (t) => {
  const delta = (fields) => ({
    type: 'message',
    msg: msg({id: 'ignored', from: 'carl', typeUrl: 'quorvel.agent.delta.v1', body: JSON.stringify(fields)})
  });
  const cases = [
    // [name, events, stored under carl afterwards]
    ['a message', [{type: 'message', msg: msg({id: 'c1', from: 'carl'})}], ['c1']],
    ['a streamed answer still going', [delta({streamId: 's1', seq: 1, text: 'ab'})], []],
    [
      'a streamed answer that ends',
      [delta({streamId: 's2', seq: 1, text: 'ab'}), delta({streamId: 's2', seq: 2, text: 'abc', done: true})],
      ['s2']
    ],
    ['a receipt naming a gram id of the shown rows', [{type: 'receipt', from: 'carl', ref: '77'}], []]
  ];
  for (const [name, events, stored] of cases) {
    await t.test(name, async () => {
      const {im, send} = await setup();
      im.set(`__store.bob = [{ id: 'b1', from: 'me', to: 'bob', gramId: '77', status: 1 }];`);
      im.open('bob');
      im.set(`ACTIVE = 'carl';`);
      for (const ev of events) await send(ev);
      assert.deepEqual(plain(im.state('VIEW').rows.map((r) => [r.id, r.status])), [['b1', 1]]);
      assert.equal(im.state('VIEW').id, 'bob');
      assert.deepEqual(plain((im.store().carl || []).map((m) => m.id)), stored);
    });
  }
});

test('connection states drive the status line', async () => {
  const {page, send} = await setup();
  const dot = page.doc.getElementById('sb-dot');
  await send({type: 'reconnecting'});
  assert.equal(page.doc.getElementById('sb-node-text').textContent, '重连中…');
  assert.ok(dot.classList.contains('reconnecting'));
  assert.equal(page.doc.getElementById('vx-toast').textContent, '连接已断，正在重连…');
  await send({type: 'reconnected'});
  assert.ok(!dot.classList.contains('reconnecting'));
  assert.equal(page.doc.getElementById('sb-node-text').textContent, '未连接');
  assert.equal(page.doc.getElementById('vx-toast').textContent, '已重连');
});

test('a failed reconnect shows its error on the status line until the next attempt', async () => {
  const {page, send} = await setup();
  const text = () => page.doc.getElementById('sb-node-text').textContent;
  await send({type: 'reconnecting'});
  assert.equal(text(), '重连中…');
  await send({type: 'reconnect_failed', error: '重连超时（12s）'});
  assert.equal(text(), '重连失败：重连超时（12s）');
  assert.equal(page.win._vxReconnecting, false);
  await send({type: 'roaming'});
  assert.equal(text(), '重连中…');
});
