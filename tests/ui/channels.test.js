'use strict';
// The channel panel: invitation links, subscribing by paste, priming with history, publishing
// rights; and invite links applied before log-in.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {fakeStore} = require('./support/chat_store');

const ME = 'aa'.repeat(32);
const ID = '0123456789abcdef'.repeat(4);

function entry(extra) {
  return Object.assign(
      {
        id: ID,
        name: '频道',
        owner: 'ee'.repeat(32),
        topic: '',
        avatar: '',
        cover: '',
        homeNode: '',
        pubPolicy: 1,
        keyed: false
      },
      extra);
}

test('invitation links', async (t) => {
  const page = await loadPage();
  const C = page.win.Channels;
  const cases = [
    [
      'link with upper-case id and encoded name',
      'quorvel:channel/' + ID.toUpperCase() + '?name=' + encodeURIComponent('频道'), {id: ID, name: '频道'}
    ],
    ['a parameter after the name', 'quorvel:channel/' + ID + '?name=a%20b&x=1', {id: ID, name: 'a b'}],
    ['bare id with a trailing space', ID + ' ', {id: ID, name: ''}],
    ['link id of 65 digits reads the first 64', 'quorvel:channel/' + ID + 'f', {id: ID, name: ''}],
    ['bare id of 63 digits', ID.slice(1), null], ['bare id of 65 digits', ID + 'a', null],
    ['malformed percent sequence in the name', 'quorvel:channel/' + ID + '?name=%E4%ZZ', null],
    ['lone percent in the name', 'quorvel:channel/' + ID + '?name=100%', null],
    ['something else', 'https://example.org', null]
  ];
  for (const [name, text, want] of cases)
    await t.test(name, () => assert.deepEqual(plain(C.parseInvite(text)), want));
  await t.test('building escapes the name', () => {
    assert.equal(
        C.buildInvite(ID, '频道 & 新'),
        'quorvel:channel/' + ID + '?name=%E9%A2%91%E9%81%93%20%26%20%E6%96%B0');
    assert.equal(C.buildInvite(ID, ''), 'quorvel:channel/' + ID);
  });
});

test('a pasted link with a broken name is refused with a clear text', async () => {
  const page = await loadPage({backend: {channel_sub: () => null}});
  const asked = page.win.Channels.subscribeByPaste();
  const input = page.doc.querySelector('.chn-ask');
  input.value = 'quorvel:channel/' + ID + '?name=%E4%ZZ';
  input.dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Enter'}));
  assert.equal(await asked, false);
  assert.equal(page.doc.getElementById('vx-toast').textContent, '请输入邀请链接或 64 位频道 id');
  assert.equal(page.bridge.commands('channel_sub').length, 0);
});

// Opens an invite from the page's own paste dialog, answering it with `text`.
function pasteInvite(page, text) {
  const opened = page.win.Invite.openFromPaste();
  const input = page.doc.querySelector('.chn-ask');
  input.value = text;
  input.dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Enter'}));
  return opened;
}

test('priming repeats the backfill until history arrives', async (t) => {
  const run = async (answers) => {
    const page =
        await loadPage({backend: {channel_sub: () => null, channel_backfill: () => answers.shift() || []}});
    page.win.imBackfill = () => Promise.resolve(0);
    const done = page.win.Channels.pullHistory(ID);
    await page.clock.tick(20000);
    await done;
    return page.bridge.commands('channel_backfill').length;
  };
  const msgs = (n) => Array.from({length: n}, (_, i) => ({from: ME, seq: i + 1, ts: i, body: 'p'}));
  await t.test(
      '500 every time: six attempts',
      async () => assert.equal(await run([1, 2, 3, 4, 5, 6, 7].map(() => msgs(500))), 6));
  await t.test(
      '10 at the second attempt ends it', async () => assert.equal(await run([[], msgs(10), msgs(10)]), 2));
  await t.test(
      '10 at the first attempt goes on', async () => assert.equal(await run([msgs(10), [], msgs(3)]), 3));
  await t.test('empty answers: six attempts', async () => assert.equal(await run([]), 6));
});

test('channel post rows and the publishing right', async () => {
  const page = await loadPage({
    backend: {
      my_id: () => ME,
      channel_list: () =>
          [entry({}), entry({id: 'ff'.repeat(32), pubPolicy: 0}), entry({id: '11'.repeat(32), owner: ME})],
      channel_sub: () => null,
      channel_backfill: (a) => (a.sinceSeq === '0' ? [{from: ME, seq: '3', ts: 7, body: 'x'}] : [])
    }
  });
  const C = page.win.Channels;
  assert.equal(C.canPublish(ID), false);
  await C.refresh();
  assert.equal(C.canPublish(ID), false);
  assert.equal(C.canPublish('ff'.repeat(32)), true);
  assert.equal(C.canPublish('11'.repeat(32)), true);
  assert.equal(C.isOwner('11'.repeat(32)), true);
  const rows = [];
  page.win.imBackfill = (id, list) => {
    rows.push(plain(list));
    return Promise.resolve(list.length);
  };
  const done = C.pullHistory(ID);
  await page.clock.tick(20000);
  await done;
  assert.deepEqual(rows[0], [{id: ID + ':3', from: ME, body: 'x', ts: 7, seq: '3', channel: true, to: ID}]);
});

// Posts the node handed to a connection given up in a stall never arrived: after each reconnect every
// listed channel is pulled again from just below its first missing post, so a gap under later posts
// is filled too.
test('a reconnect pulls every channel again from its first missing post', async (t) => {
  const OTHER = 'ff'.repeat(32);
  const post = (conv, seq) =>
      ({id: conv + ':' + seq, from: ME, to: conv, body: 'p' + seq, ts: seq, seq: String(seq), channel: true});
  const cases = [
    // [name, stored seqs of ID, stored seqs of OTHER, sinceSeq wanted for each (decimal texts)]
    ['a gap under the last post', [1, 2, 4, 5], [1, 2, 3], ['2', '3']],
    ['nothing missing', [1, 2, 3], [], ['3', '0']],
    ['the first posts missing', [3, 4], [2], ['0', '0']],
    // The store's largest page: what lies below it is not looked at.
    ['a full page of the newest posts', Array.from({length: 200}, (_, i) => 801 + i), [], ['1000', '0']]
  ];
  for (const [name, mine, other, want] of cases) {
    await t.test(name, async () => {
      const store = fakeStore();
      store.convs[ID] = mine.map((seq) => post(ID, seq));
      store.convs[OTHER] = other.map((seq) => post(OTHER, seq));
      const page = await loadPage({
        backend: Object.assign({}, store.handlers, {
          my_id: () => ME,
          channel_list: () => [entry({}), entry({id: OTHER})],
          channel_sub: () => null,
          channel_backfill: () => []
        })
      });
      await page.win.ChatLog.open(ME);
      await page.win.VX.onCoreEvent(page.win.onCoreEvent);
      page.bridge.emit('core://event', {type: 'reconnected'});
      await page.clock.tick(60000);
      await page.settle();
      const first = (conv) => page.bridge.commands('channel_backfill').find((c) => c.args.channelId === conv);
      assert.ok(first(ID) && first(OTHER), 'both channels pulled');
      assert.deepEqual([first(ID).args.sinceSeq, first(OTHER).args.sinceSeq], want);
    });
  }
  await t.test('the missing post is stored once, in the channel', async () => {
    const store = fakeStore();
    store.convs[ID] = [post(ID, 1), post(ID, 3)];
    const page = await loadPage({
      backend: Object.assign({}, store.handlers, {
        my_id: () => ME,
        channel_list: () => [entry({})],
        channel_sub: () => null,
        channel_backfill: (a) => [1, 2, 3].filter((s) => s > a.sinceSeq).map((s) => ({from: ME, seq: s, ts: s, body: 'p' + s}))
      })
    });
    await page.win.ChatLog.open(ME);
    await page.win.VX.onCoreEvent(page.win.onCoreEvent);
    page.bridge.emit('core://event', {type: 'reconnected'});
    await page.clock.tick(60000);
    await page.settle();
    assert.deepEqual(store.convs[ID].map((m) => m.id), [ID + ':1', ID + ':3', ID + ':2']);
  });
});

test('invite links', async (t) => {
  const SEED = '5e'.repeat(32);
  const parsed = {
    federation: ' fed ',
    seedNode: SEED,
    relayUrls: ['https://r1', 'https://r2'],
    pkarrUrl: '',
    groupId: 'a1'.repeat(32),
    channelId: ID,
    expiresMs: 0
  };
  const backend = {
    invite_parse: (a) =>
        (a.link === 'quorvel://invite/ok' ? parsed : Promise.reject('邀请校验失败: bad signature')),
    channel_sub: () => null,
    channel_backfill: () => [],
    group_join: () => Promise.reject('no such group')
  };

  await t.test('before log-in: settings, node service and the pending target', async () => {
    const page = await loadPage({backend});
    await pasteInvite(page, '  quorvel://invite/ok ');
    assert.equal(page.bridge.commands('invite_parse')[0].args.link, 'quorvel://invite/ok');
    assert.equal(page.win.localStorage.getItem('vx-relay-urls'), 'https://r1,https://r2');
    assert.equal(page.win.localStorage.getItem('vx-pkarr-url'), null);  // empty: not written
    assert.equal(page.win.localStorage.getItem('vx-federation'), 'fed');
    const svc = page.win.NodeSvc.list().find((s) => s.node === SEED);
    assert.equal(svc.name, 'fed 邀请节点');
    assert.equal(svc.mode, 'selfhost');
    assert.equal(
        page.doc.getElementById('vx-toast').textContent,
        '邀请已应用（含群，连接后自动加入）：relay/种子已填好，请照常登录');
    const pending = page.win.Invite.consumePending();
    await page.clock.tick(20000);
    await pending;
    const order =
        page.bridge.calls.map((c) => c.cmd).filter((c) => c === 'channel_sub' || c === 'group_join');
    assert.deepEqual(order, ['channel_sub', 'channel_sub', 'group_join']);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '加入群失败：no such group');
    assert.equal(page.win.Invite.pending(), null);
  });

  await t.test('while logged in the account in use keeps its settings', async () => {
    const page =
        await loadPage({backend, storage: {'vx-relay-urls': 'https://mine', 'vx-federation': 'home'}});
    const mine = page.win.NodeSvc.put(
        {name: '我的节点', mode: 'selfhost', node: SEED, relayUrls: ['https://mine'], pkarrUrl: 'https://p'});
    page.win.CURRENT_SVC = mine;
    await page.win.Invite.applyLink('quorvel://invite/ok');
    assert.equal(page.win.localStorage.getItem('vx-relay-urls'), 'https://mine');
    assert.equal(page.win.localStorage.getItem('vx-federation'), 'home');
    const kept = page.win.NodeSvc.get(mine.id);
    assert.equal(kept.name, '我的节点');
    assert.deepEqual(plain(kept.relayUrls), ['https://mine']);
  });

  await t.test('a refused link is reported and leaves nothing pending', async () => {
    const page = await loadPage({backend});
    assert.equal(await pasteInvite(page, 'quorvel://invite/%E4%ZZ'), null);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '邀请无效：邀请校验失败: bad signature');
    assert.equal(page.win.Invite.pending(), null);
  });
});
