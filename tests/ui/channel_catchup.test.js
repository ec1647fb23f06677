'use strict';
// The channels' catch-up after a reconnect: each channel pulled once from the first post it misses
// (a mark kept over reconnects and restarts), side by side, page after page, a gap the node no longer
// fills said in the channel, and seqs kept exact as decimal texts.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {fakeStore} = require('./support/chat_store');

const ME = 'aa'.repeat(32);
const PAGE = 200;  // posts the node answers per backfill

function chan(n) { return n.toString(16).padStart(2, '0').repeat(32); }
function entry(id) {
  return {
    id,
    name: '频道',
    owner: 'ee'.repeat(32),
    topic: '',
    avatar: '',
    cover: '',
    homeNode: '',
    pubPolicy: 1,
    keyed: false
  };
}
function row(conv, seq) {
  return {id: conv + ':' + seq, from: ME, to: conv, body: 'p' + seq, ts: 1, seq: String(seq), channel: true};
}
function range(from, to) { return Array.from({length: to - from + 1}, (_, i) => BigInt(from) + BigInt(i)); }

// A node that keeps `posts` (channel → list of BigInt seqs) and answers PAGE of them after sinceSeq,
// each answer after a turn of the event loop; it counts the backfills in flight at once.
function fakeNode(posts) {
  const node = {calls: [], inFlight: 0, most: 0};
  node.backfill = (a) => {
    node.calls.push({channelId: a.channelId, sinceSeq: a.sinceSeq});
    node.inFlight += 1;
    node.most = Math.max(node.most, node.inFlight);
    const since = BigInt(a.sinceSeq);
    const page = (posts[a.channelId] || []).filter((s) => s > since).slice(0, PAGE);
    return new Promise((resolve) => setImmediate(() => {
                         node.inFlight -= 1;
                         resolve(page.map((s) => ({from: ME, seq: s.toString(), ts: 1, body: 'p' + s})));
                       }));
  };
  return node;
}

async function reconnectedPage(store, node, ids, storage) {
  const page = await loadPage({
    storage: storage || {},
    backend: Object.assign({}, store.handlers, {
      my_id: () => ME,
      channel_list: () => ids.map(entry),
      channel_sub: () => null,
      channel_backfill: node.backfill
    })
  });
  await page.win.ChatLog.open(ME);
  page.win.MY_ID = ME;  // as the connected page has it
  await page.win.VX.onCoreEvent(page.win.onCoreEvent);
  return page;
}

async function reconnect(page) {
  page.bridge.emit('core://event', {type: 'reconnected'});
  await page.clock.tick(60000);
  await page.settle();
}

const seqsStored = (store, conv) => store.convs[conv].map((m) => String(m.seq));

test('twenty channels are caught up side by side, each once', async () => {
  const ids = Array.from({length: 20}, (_, i) => chan(i + 1));
  const store = fakeStore();
  const posts = {};
  ids.forEach((id) => {
    store.convs[id] = [1, 2, 4].map((s) => row(id, s));
    posts[id] = range(1, 5);
  });
  const node = fakeNode(posts);
  const page = await reconnectedPage(store, node, ids);
  await reconnect(page);
  ids.forEach((id) => {
    assert.deepEqual(seqsStored(store, id).sort(), ['1', '2', '3', '4', '5'], id);
    // One pull from the first missing post, and the empty answer that ends it.
    assert.deepEqual(node.calls.filter((c) => c.channelId === id).map((c) => c.sinceSeq), ['2', '5']);
  });
  assert.ok(node.most > 1, 'pulled side by side');
  assert.ok(node.most <= page.win.ChannelCatchUp.SIDE_BY_SIDE, 'and bounded');
});

test('a gap deeper than a page of newer posts is filled from its kept mark', async () => {
  const id = chan(1);
  const store = fakeStore();
  store.convs[id] = range(1, 499).concat(range(501, 900)).map((s) => row(id, s));
  const node = fakeNode({[id]: range(1, 900)});
  // The mark the live posts left: 500 never came.
  const page = await reconnectedPage(store, node, [id], {['vx.chn.filled.' + ME + '.' + id]: '499'});
  await reconnect(page);
  assert.equal(store.convs[id].filter((m) => m.seq === '500').length, 1);
  assert.equal(store.convs[id].length, 900);
  assert.deepEqual(node.calls.map((c) => c.sinceSeq), ['499', '699', '899', '900']);
  // The next reconnect starts where this one ended.
  await reconnect(page);
  assert.deepEqual(node.calls.slice(4).map((c) => c.sinceSeq), ['900']);
});

test('live posts move the mark on; a missed one holds it until the catch-up fills it', async () => {
  const id = chan(1);
  const store = fakeStore();
  const node = fakeNode({[id]: range(1, 4)});
  const page = await reconnectedPage(store, node, [id], {['vx.chn.filled.' + ME + '.' + id]: '0'});
  for (const seq of ['1', '2', '4']) {
    page.bridge.emit('core://event', {
      type: 'message',
      msg: {
        id: id + ':' + seq,
        from: ME,
        to: id,
        group: false,
        channel: true,
        seq,
        typeUrl: 'quorvel.v1/text',
        body: 'p' + seq,
        ts: 1
      }
    });
    await page.settle();
  }
  assert.equal(page.win.localStorage.getItem('vx.chn.filled.' + ME + '.' + id), '2');
  await reconnect(page);
  assert.equal(node.calls[0].sinceSeq, '2');
  assert.deepEqual(seqsStored(store, id).sort(), ['1', '2', '3', '4']);
  assert.equal(page.win.localStorage.getItem('vx.chn.filled.' + ME + '.' + id), '4');
});

test('a gap the node no longer keeps is said in the channel, once', async () => {
  const id = chan(1);
  const store = fakeStore();
  store.convs[id] = range(1, 3).map((s) => row(id, s));
  const node = fakeNode({[id]: range(10, 12)});
  const page = await reconnectedPage(store, node, [id], {['vx.chn.filled.' + ME + '.' + id]: '3'});
  await reconnect(page);
  const text = '有 6 条较早的帖子节点已不再保存，无法补齐';
  assert.equal(page.doc.getElementById('vx-toast').textContent, text);
  assert.deepEqual(
      plain(page.win.ChannelCatchUp.gone(ME, id).map((g) => page.win.ChannelCatchUp.goneText(g.count))),
      [text]);
  assert.deepEqual(seqsStored(store, id), ['1', '2', '3', '10', '11', '12']);
  await reconnect(page);
  assert.equal(page.win.ChannelCatchUp.gone(ME, id).length, 1);
  // And in the channel's feed, above its posts.
  page.win.openChannel(id);
  await page.clock.tick(20000);
  await page.settle();
  const feed = page.doc.getElementById('conv-log');
  assert.ok(feed && feed.querySelector('.chn-gone'), 'the feed says it');
  assert.equal(feed.querySelector('.chn-gone').textContent, text);
});

test('a seq above 2^53 stays exact: the live post and its backfill are one post', async () => {
  const id = chan(1);
  const big = '9007199254740993';
  const store = fakeStore();
  const node = fakeNode({[id]: [BigInt(big)]});
  const page =
      await reconnectedPage(store, node, [id], {['vx.chn.filled.' + ME + '.' + id]: '9007199254740992'});
  page.bridge.emit('core://event', {
    type: 'message',
    msg: {
      id: id + ':' + big,
      from: ME,
      to: id,
      group: false,
      channel: true,
      seq: big,
      typeUrl: 'quorvel.v1/text',
      body: 'p',
      ts: 1
    }
  });
  await page.settle();
  await reconnect(page);
  assert.deepEqual(store.convs[id].map((m) => m.id), [id + ':' + big]);
  assert.equal(node.calls[0].sinceSeq, big);
});

test('posts of the same sender and text are each kept: only a seq handed again is one post', async (t) => {
  const id = chan(1);
  const live = (seq, from, body, ts) => ({
    type: 'message',
    msg: {
      id: id + ':' + seq,
      from,
      to: id,
      group: false,
      channel: true,
      seq: String(seq),
      typeUrl: 'quorvel.v1/text',
      body,
      ts
    }
  });
  const OTHER = 'bb'.repeat(32);
  const cases = [
    // [name, the posts as they come, the seqs stored]
    ['the same text posted twice moments apart', [[5, ME, '好', 1000], [6, ME, '好', 1800]], ['5', '6']],
    ['the same text posted again later', [[5, ME, '好', 1000], [6, ME, '好', 9000]], ['5', '6']],
    ['another sender', [[5, ME, '好', 1000], [6, OTHER, '好', 1000]], ['5', '6']],
    ['the same post handed again', [[5, ME, '好', 1000], [5, ME, '好', 1000]], ['5']]
  ];
  for (const [name, posts, want] of cases) {
    await t.test(name, async () => {
      const store = fakeStore();
      const page = await reconnectedPage(store, fakeNode({}), [id]);
      for (const [seq, from, body, ts] of posts) {
        page.bridge.emit('core://event', live(seq, from, body, ts));
        await page.settle();
      }
      assert.deepEqual(seqsStored(store, id), want);
    });
  }
  await t.test('both in one backfill', async () => {
    const store = fakeStore();
    const node = fakeNode({});
    node.backfill = (a) =>
        (a.sinceSeq === '0' ?
             [{from: ME, seq: '1', ts: 1000, body: 'x'}, {from: ME, seq: '2', ts: 1500, body: 'x'}] :
             []);
    const page = await reconnectedPage(store, node, [id]);
    await reconnect(page);
    assert.deepEqual(seqsStored(store, id), ['1', '2']);
  });
});
