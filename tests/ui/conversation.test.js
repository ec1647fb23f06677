'use strict';
// The conversation view: paging of the message window, rows drawn again only where they changed,
// duplicate frames, read markers, the stored form of a message and the delegate's tag.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {setup, deferred, ME, PEER} = require('./support/conversation');

function history(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    out.push({
      id: 'm' + i,
      from: i % 2 ? ME : PEER,
      to: i % 2 ? PEER : ME,
      body: 'text ' + i,
      ts: 1767000000000 + i * 1000
    });
  }
  return out;
}

test('the message window reads 60 rows, pages 40 older ones, keeps at most 240', async () => {
  const {page, win} = await setup({}, {[PEER]: history(400)});
  await win.ImConversation.open(PEER);
  assert.equal(win.VIEW.rows.length, 60);
  assert.equal(win.VIEW.start, 340);
  assert.equal(win.VIEW.total, 400);
  assert.equal(page.doc.querySelectorAll('#conv-log .im-msg').length, 60);
  const starts = [];
  for (let i = 0; i < 6; i++) {
    starts.push(win.VIEW.start);
    await win.ImConversation.loadOlder();
  }
  const befores = page.bridge.commands('chat_before').map((c) => [c.args.before, c.args.limit]);
  assert.deepEqual(plain(befores), starts.map((s) => [s, 40]));
  assert.equal(win.VIEW.rows.length, 240);
  assert.equal(win.VIEW.start, 100);
  // The newest rows were dropped: the window now ends at row 339.
  assert.equal(win.VIEW.rows[0].id, 'm100');
  assert.equal(win.VIEW.rows[239].id, 'm339');
  assert.equal(page.doc.querySelectorAll('#conv-log .im-msg').length, 240);
});

// A send, its status change and an answer each touch only their own row: every other row keeps its
// nodes, and the flow sees one row's nodes come (and go, when a row is drawn again). A row is at
// most two nodes: its day line and the message.
test('rows are added and changed in place', async () => {
  const answer = deferred();
  const {page, win} = await setup({send_to: () => answer.promise}, {[PEER]: history(100)});
  await win.ImConversation.open(PEER);
  const flow = page.doc.querySelector('#conv-log .log-flow');
  const before = Array.from(flow.querySelectorAll('.im-msg'));
  assert.equal(before.length, 60);
  const touched = [];
  const watch = new page.win.MutationObserver((list) => {
    list.forEach((m) => touched.push(m.addedNodes.length + m.removedNodes.length));
  });
  watch.observe(flow, {childList: true});
  // The nodes that came into or left the flow since the last call.
  const changes = async () => {
    await page.settle();
    touched.push(...watch.takeRecords().map((m) => m.addedNodes.length + m.removedNodes.length));
    return touched.splice(0).reduce((a, b) => a + b, 0);
  };

  let n = 0;
  const sent = win.ImConversation.sendMsg('new one');
  assert.ok((n = await changes()) <= 2, 'the sent copy comes as one row: ' + n);
  answer.resolve('9');
  await sent;
  assert.ok((n = await changes()) <= 4, 'its tick changes its row alone: ' + n);
  win.onCoreEvent({type: 'message', msg: {id: 'in-1', from: PEER, to: ME, group: false, channel: false,
    seq: '1', typeUrl: '', body: 'answer', ts: 1767000200000}});
  assert.ok((n = await changes()) <= 2, 'an answer comes as one row: ' + n);

  const now = Array.from(flow.querySelectorAll('.im-msg'));
  assert.equal(now.length, 62);
  assert.ok(before.every((el, i) => now[i] === el && el.isConnected), 'the earlier rows keep their nodes');
  assert.deepEqual(now.slice(-2).map((el) => el.getAttribute('data-mid')), [win.VIEW.rows[60].id, 'in-1']);
  assert.match(now[60].querySelector('.im-tick').getAttribute('title'), /已送达服务器/);
});

test('an empty conversation invites the first message', async () => {
  const {page, win} = await setup();
  await win.ImConversation.open(PEER);
  assert.match(
      page.doc.getElementById('conv-log').textContent, /暂无消息.*在下方输入，按 Enter 发送/);
});

// The store's read of the rows can pass a message stored at the same moment; the view opened
// shows it all the same.
test('a message stored while the rows are read is among the rows shown', async () => {
  const held = deferred();
  let reads = 0;
  const {page, win, store} = await setup({
    chat_tail: (a) => {
      const rows = JSON.stringify(store.convs[a.conv].slice(-a.limit));
      return ++reads === 1 ? held.promise.then(() => rows) : rows;
    }
  }, {[PEER]: history(3)});
  const opened = win.ImConversation.open(PEER);
  await page.settle();
  const msg = {id: PEER + '-7-1', from: PEER, to: ME, body: 'meanwhile', ts: 1767000009000, seq: '1',
    typeUrl: 'quorvel.v1/text'};
  await win.onCoreEvent({type: 'message', msg});
  await page.settle();
  assert.equal(store.convs[PEER].length, 4, 'stored');
  held.resolve();
  await opened;
  await page.settle();
  assert.deepEqual(plain(win.VIEW.rows.map((r) => r.id)), ['m0', 'm1', 'm2', msg.id]);
  assert.equal(page.doc.querySelectorAll('#conv-log .im-msg').length, 4);
  assert.equal(reads, 2, 'read again once');
});

test('a frame id already held is shown once', async () => {
  const {page, win} = await setup();
  await win.ImConversation.open(PEER);
  const msg =
      {id: PEER + '-5-9', from: PEER, to: ME, body: 'once', ts: 5, seq: '9', typeUrl: 'quorvel.v1/text'};
  await win.onCoreEvent({type: 'message', msg});
  await win.onCoreEvent({type: 'message', msg: Object.assign({}, msg)});
  await win.imBackfill(PEER, [Object.assign({}, msg)]);
  await page.settle();
  assert.equal(page.doc.querySelectorAll('#conv-log .im-msg').length, 1);
  // Even when the window already holds a copy the store does not know of.
  win.VIEW.rows.push(Object.assign({}, msg));
  win.paintVirtual(false);
  assert.equal(page.doc.querySelectorAll('#conv-log .im-msg').length, 1);
});

test('reading three times within 400 ms sends one read marker; older markers change nothing', async () => {
  const {page, win} = await setup({}, {[PEER]: history(3)});
  win.syncRead(PEER);
  await page.clock.tick(100);
  win.syncRead(PEER);
  await page.clock.tick(100);
  win.syncRead(PEER);
  await page.clock.tick(399);
  assert.equal(page.bridge.commands('read_mark').length, 0);
  await page.clock.tick(1);
  assert.deepEqual(
      plain(page.bridge.commands('read_mark').map((c) => c.args)), [{conv: PEER, readUpToMs: 1767000002000}]);

  win.READ_UPTO[PEER] = 1767000000500;
  win.UNREAD[PEER] = 3;
  win.applyReadMarker(PEER, 1767000000400);
  assert.equal(win.UNREAD[PEER], 3);
  win.applyReadMarker(PEER, 1767000001000);
  assert.equal(win.UNREAD[PEER], 3);
  win.applyReadMarker(PEER, 1767000002000);
  assert.equal(win.UNREAD[PEER], 0);
});

test('slimMsg keeps the stored form and gram ids as texts', async () => {
  const {win} = await setup();
  const slim = plain(win.slimMsg({
    id: 'x',
    from: 'a',
    to: 'b',
    gramId: '18446744073709551615',
    seq: '3',
    extra: 1,
    media: {v: 1, kind: 'location', lat: 1, lng: 2, address: 'A', amount: 5},
    byAgent: false
  }));
  assert.deepEqual(slim, {
    id: 'x',
    from: 'a',
    to: 'b',
    body: '',
    ts: 0,
    group: false,
    channel: false,
    typeUrl: '',
    kind: 'text',
    text: '',
    status: 0,
    gramId: '18446744073709551615',
    media: {
      v: 1, kind: 'location', text: '', mime: '', name: '', size: 0, w: 0, h: 0, dur: 0, parts: [], home: '',
      thumb: '', card: '', lat: 1, lng: 2, address: 'A'
    },
    seq: '3'
  });
});

test('own messages answered by the delegate carry the "助手代答" tag', async () => {
  const rows = [
    {id: 'a', from: ME, to: PEER, body: 'by hand', ts: 1767000000000},
    {id: 'b', from: ME, to: PEER, body: 'answered', ts: 1767000001000, byAgent: true, status: 1},
    {id: 'c', from: PEER, to: ME, body: 'claims it', ts: 1767000002000, byAgent: true}
  ];
  const {page, win} = await setup({}, {[PEER]: rows});
  await win.ImConversation.open(PEER);
  const tagged = Array.from(page.doc.querySelectorAll('#conv-log .im-msg'))
                     .filter((r) => r.querySelector('.im-agent'))
                     .map((r) => r.getAttribute('data-mid'));
  assert.deepEqual(tagged, ['b']);
  const tag = page.doc.querySelector('#conv-log .im-agent');
  assert.equal(tag.textContent, '助手代答');
  assert.ok(tag.querySelector('svg'));
});

// A search hit older than the loaded rows is shown with the 80 stored rows around it.
test('newcomer 6: jumping to a search hit that is not loaded reads 80 rows around it', async () => {
  const {page, win} = await setup({}, {[PEER]: history(400)});
  await win.ImConversation.open(PEER);
  await win.Composer.toggleHistory();
  const q = page.doc.getElementById('conv-history-q');
  q.value = 'text 10';
  q.dispatchEvent(new page.win.Event('input'));
  await page.settle();
  const hit = page.doc.querySelector('#conv-history-list .im-history-row[data-mid="m10"]');
  assert.ok(hit, page.doc.getElementById('conv-history-list').textContent);
  hit.click();
  await page.settle();
  assert.deepEqual(plain(page.bridge.commands('chat_around').map((c) => [c.args.id, c.args.limit])), [['m10', 80]]);
  assert.ok(win.VIEW.rows.some((r) => r.id === 'm10'));
  assert.equal(win.VIEW.start, 0);
  assert.equal(win.VIEW.rows.length, 80);
});
