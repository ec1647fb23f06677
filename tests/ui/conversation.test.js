'use strict';
// The conversation view: paging of the message window, delivery ticks, failed sends and
// their retry, duplicate frames, read markers and channel posts.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {composerPage} = require('./support/composer');
const {fakeStore} = require('./support/chat_store');
const {setup, ME, PEER} = require('./support/conversation');

const GROUP = 'cc'.repeat(32);
const CHANNEL = 'dd'.repeat(32);

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return {promise, resolve, reject};
}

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

test('ticks go from sending to the home node to received', async () => {
  const answer = deferred();
  const {page, win, ticks, store} = await setup({send_to: () => answer.promise});
  await win.ImConversation.open(PEER);
  const sent = win.ImConversation.sendMsg('  hello  ');
  await page.settle();
  assert.deepEqual(ticks(), ['发送中']);
  assert.equal(store.convs[PEER][0].body, 'hello');
  assert.equal(store.convs[PEER][0].status, 0);
  answer.resolve('18446744073709551615');
  assert.equal(await sent, true);
  await page.settle();
  assert.deepEqual(ticks(), ['已送达服务器']);
  assert.equal(win.VIEW.rows[0].gramId, '18446744073709551615');
  assert.equal(store.convs[PEER][0].status, 1);
  win.onCoreEvent({type: 'receipt', ref: '18446744073709551615', from: PEER, ts: 1});
  await page.settle();
  assert.deepEqual(ticks(), ['对方已收到']);
  assert.equal(store.convs[PEER][0].status, 2);
});

test('a receipt that overtakes the send answer still ticks the message', async () => {
  const answer = deferred();
  const {page, win, ticks} = await setup({send_to: () => answer.promise});
  await win.ImConversation.open(PEER);
  const sent = win.ImConversation.sendMsg('fast peer');
  await page.settle();
  win.onCoreEvent({type: 'receipt', ref: '77', from: PEER, ts: 1});
  answer.resolve('77');
  await sent;
  await page.settle();
  assert.deepEqual(ticks(), ['对方已收到']);
});

test('failed sends show as failed and can be sent again', async () => {
  const answers = [Promise.reject('尚未连接'), Promise.resolve('7')];
  answers[0].catch(() => {});
  const {page, win, ticks, toastText, store} = await setup({send_to: () => answers.shift()});
  await win.ImConversation.open(PEER);
  assert.equal(await win.ImConversation.sendMsg('hi'), false);
  await page.settle();
  assert.deepEqual(ticks(), ['发送失败']);
  assert.equal(toastText(), '发送失败：尚未连接');
  assert.equal(store.convs[PEER][0].status, -1);
  page.doc.querySelector('#conv-log .im-retry').click();
  await page.settle();
  assert.deepEqual(ticks(), ['已送达服务器']);
  assert.equal(page.bridge.commands('send_to').length, 2);
  assert.equal(store.convs[PEER].length, 1);
  assert.equal(store.convs[PEER][0].status, 1);
});

test('a group send answered 0 does not spin for ever; group ticks stop at 1', async () => {
  const answers = ['0', '12'];
  const {page, win, ticks} = await setup({send_group: () => answers.shift()});
  win.Groups = {byId: (id) => (id === GROUP ? {id: GROUP, name: '群一', members: [ME, PEER]} : null)};
  await win.ImConversation.open(GROUP);
  assert.equal(await win.ImConversation.sendMsg('a'), false);
  await page.settle();
  assert.deepEqual(ticks(), ['发送失败']);
  const sent = plain(page.bridge.commands('send_group')[0].args);
  assert.deepEqual(sent, {groupId: GROUP, text: 'a', localId: win.VIEW.rows[0].id});
  await win.ImConversation.sendMsg('b');
  win.VIEW.rows[1].status = 2;
  win.paintVirtual(false);
  assert.deepEqual(ticks(), ['发送失败', '已送达服务器']);
  assert.match(page.doc.getElementById('conv-sub').textContent, /2 位成员/);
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

test('a channel post is published without a local copy and shown when delivered', async () => {
  const {page, win, store} = await setup({
    channel_publish: () => null,
    my_id: () => ME,
    channel_list: () => [{
      id: CHANNEL,
      name: '频道一',
      owner: ME,
      topic: '',
      avatar: '',
      cover: '',
      homeNode: '',
      pubPolicy: 1,
      keyed: false
    }],
    channel_sub: () => null,
    channel_backfill: () => []
  });
  await win.Channels.refresh();
  page.win.localStorage.setItem('vx.chn.draft.' + CHANNEL, 'draft');
  await win.ImConversation.open(CHANNEL);
  assert.ok(page.doc.getElementById('chn-view'));
  assert.equal(await win.ImConversation.sendMsg('**news**'), true);
  assert.deepEqual(
      plain(page.bridge.commands('channel_publish')[0].args), {channelId: CHANNEL, body: '**news**'});
  assert.equal((store.convs[CHANNEL] || []).length, 0);
  assert.equal(page.win.localStorage.getItem('vx.chn.draft.' + CHANNEL), null);
  await win.onCoreEvent({
    type: 'message',
    msg: {id: CHANNEL + ':1', from: ME, to: CHANNEL, channel: true, body: '**news**', ts: 9, seq: '1'}
  });
  await page.settle();
  const post = page.doc.querySelector('#conv-log .chn-post');
  assert.equal(post.querySelector('strong').textContent, 'news');
  assert.match(post.textContent, /#1/);
  assert.equal(page.doc.querySelectorAll('#conv-log .im-tick').length, 0);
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

// ---- delegated answering: the header button, its picker and the tag ----

const MODEL_OK = 'a1'.repeat(32);
const MODEL_NOKEY = 'a2'.repeat(32);
const REMOTE_ON = 'b1'.repeat(32);
const REMOTE_OFF = 'b2'.repeat(32);
const REMOTE_CHOSEN = 'b3'.repeat(32);

async function delegateSetup(models, entities, backend = {}) {
  const ctx = await setup(Object.assign({llm_model_list: () => models || []}, backend));
  const list = entities || [];
  ctx.win.mergedEntities = () => list;
  ctx.win.entityById = (id) => list.find((e) => e.id === id) || null;
  ctx.win.Groups = {byId: (id) => (id === GROUP ? {id: GROUP, name: '群一', members: [ME, PEER]} : null)};
  const button = () => ctx.page.doc.querySelector('#conv .conv-dlg');
  const open = async () => {
    const el = await ctx.win.openDelegatePicker(ctx.win.ACTIVE, button());
    await ctx.page.settle();
    return el;
  };
  const rows = () => Array.from(ctx.page.doc.querySelectorAll('#dlg-pick .dlg-row')).map((b) => ({
    text: b.textContent,
    disabled: b.disabled,
    on: b.classList.contains('on')
  }));
  return Object.assign(ctx, {button, open, rows});
}

test('the delegate button shows for direct chats and groups only, marked while on', async () => {
  const model = {id: REMOTE_ON, name: '远端', kind: 'model', presence: 'online'};
  const ctx = await delegateSetup([], [model], {
    my_id: () => ME,
    channel_list: () => [{id: CHANNEL, name: '频道一', owner: ME, pubPolicy: 1, keyed: false}],
    channel_sub: () => null,
    channel_backfill: () => []
  });
  const {win} = ctx;
  const cases = [
    [PEER, '会话助手'],
    [GROUP, '群助手（仅答 @我）'],
    [REMOTE_ON, null]  // a model conversation
  ];
  for (const [id, title] of cases) {
    await win.ImConversation.open(id);
    const b = ctx.button();
    assert.equal(b ? b.getAttribute('title') : null, title, id);
    if (b) assert.equal(b.classList.contains('on'), false);
  }
  win.Delegate.setChatModel(PEER, {entityId: MODEL_OK, kind: 'local', name: 'm'});
  await win.ImConversation.open(PEER);
  assert.equal(ctx.button().classList.contains('on'), true);
  assert.equal(ctx.button().getAttribute('aria-pressed'), 'true');

  // Channels draw their own header, without the button.
  await win.Channels.refresh();
  await win.ImConversation.open(CHANNEL);
  assert.ok(ctx.page.doc.getElementById('chn-view'));
  assert.equal(ctx.button(), null);

  // Without the delegate module the view still opens, with no button.
  delete win.Delegate;
  await win.ImConversation.open(PEER);
  assert.equal(ctx.button(), null);
  assert.ok(ctx.page.doc.getElementById('conv-log'));
  assert.equal(await win.openDelegatePicker(PEER, null), null);
});

test('the picker lists local and remote models with their states; unusable ones are disabled unless chosen',
     async () => {
       const ctx = await delegateSetup(
           [
             {entityId: MODEL_OK, displayName: '本机 <b>模型</b>', model: 'qwen', hasKey: true},
             {entityId: MODEL_NOKEY, displayName: '无钥', model: 'gpt', hasKey: false}
           ],
           [
             {id: PEER, name: '对方', kind: 'person', presence: 'online'},
             {id: REMOTE_ON, name: '<img src=x onerror=alert(1)>', kind: 'model', model: 'llama', presence: 'online'},
             {id: REMOTE_OFF, name: '离线的', kind: 'compute.gpu', model: 'mix', presence: 'offline'},
             {id: REMOTE_CHOSEN, name: '选中的', kind: 'model', model: '', presence: ''}
           ]);
       const {win, page} = ctx;
       win.Delegate.setChatModel(PEER, {entityId: REMOTE_CHOSEN, kind: 'remote', name: '选中的'});
       await win.ImConversation.open(PEER);
       await ctx.open();
       const pick = page.doc.getElementById('dlg-pick');
       assert.deepEqual(
           Array.from(pick.querySelectorAll('.dlg-sec')).map((e) => e.textContent), ['本地模型', '远端模型']);
       assert.equal(pick.querySelector('img'), null);
       assert.equal(pick.querySelector('b'), null);
       assert.equal(pick.querySelector('.dlg-hint'), null);  // the @-hint is for groups
       assert.deepEqual(ctx.rows(), [
         {text: '关闭代答', disabled: false, on: false},
         {text: '本机 <b>模型</b>可用 · qwen', disabled: false, on: false},
         {text: '无钥缺密钥 · gpt', disabled: true, on: false},
         {text: '<img src=x onerror=alert(1)>在线 · llama', disabled: false, on: false},
         {text: '离线的离线 · mix', disabled: true, on: false},
         {text: '选中的离线', disabled: false, on: true}
       ]);
       // A second click on the same button closes it.
       assert.equal(await win.openDelegatePicker(PEER, ctx.button()), null);
       assert.equal(page.doc.getElementById('dlg-pick'), null);
     });

test('choosing a model turns the conversation on; "关闭代答" turns it off', async () => {
  const ctx = await delegateSetup(
      [{entityId: MODEL_OK.toUpperCase(), displayName: '助手', model: 'qwen', hasKey: true}], []);
  const {win, page, toastText} = ctx;
  await win.ImConversation.open(PEER);
  ctx.button().click();
  await page.settle();
  const pick = () => page.doc.getElementById('dlg-pick');
  pick().querySelectorAll('.dlg-row')[1].click();
  assert.equal(pick(), null);
  assert.deepEqual(plain(win.Delegate.chatModel(PEER)), {entityId: MODEL_OK, kind: 'local', name: '助手'});
  assert.equal(toastText(), '本会话代答模型：助手');
  assert.equal(ctx.button().classList.contains('on'), true);

  await ctx.open();
  assert.deepEqual(ctx.rows().map((r) => r.on), [false, true]);
  pick().querySelectorAll('.dlg-row')[0].click();
  assert.equal(win.Delegate.isOn(PEER), false);
  assert.equal(toastText(), '已关闭本会话代答');
  assert.equal(ctx.button().classList.contains('on'), false);
  assert.equal(win.localStorage.getItem('vx-delegate:' + ME).includes(PEER), false);
});

test('a group picker carries the @ hint; no model at all says where to add one', async () => {
  const ctx = await delegateSetup([], [{id: PEER, name: '对方', kind: 'person'}]);
  await ctx.win.ImConversation.open(GROUP);
  await ctx.open();
  const hints = Array.from(ctx.page.doc.querySelectorAll('#dlg-pick .dlg-hint')).map((e) => e.textContent);
  assert.deepEqual(hints, ['群助手仅回复 @ 你的消息', '暂无可用模型。请先在「大模型」里添加。']);
  assert.deepEqual(ctx.rows().map((r) => r.text), ['关闭代答']);
  assert.equal(ctx.page.doc.querySelectorAll('#dlg-pick .dlg-sec').length, 0);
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

test('newcomer: a picture uploaded while the user moved on goes to the conversation it was made in',
     async () => {
       const store = fakeStore();
       let upload = null;
       const p = await composerPage({
         backend: Object.assign(store.handlers, {
           blob_put_ref: () => new Promise((resolve) => {
             upload = () => resolve({ref: 'b3:' + '1'.repeat(64), home: ''});
           }),
           send_rich: () => '8'
         })
       });
       p.win.MY_ID = ME;
       await p.win.ChatLog.open(ME);
       await p.win.ImConversation.open(PEER);
       await p.pick('image', [p.file(10, 'a.png', 'image/png')]);
       p.$('conv-send').click();
       await p.settle();
       p.win.ACTIVE = GROUP;  // another conversation is shown by now
       upload();
       await p.settle();
       assert.deepEqual(p.bridge.commands('send_rich').map((c) => c.args.target), [PEER]);
       assert.equal(store.convs[PEER].length, 1);
       assert.equal(store.convs[GROUP], undefined);
     });

test('newcomer: a first message lists its group in 消息 at once', async () => {
  const {page, win} = await setup({send_group: () => '12'});
  win.Groups = {byId: (id) => (id === GROUP ? {id: GROUP, name: '新群', members: [ME, PEER]} : null)};
  await win.ImConversation.open(GROUP);
  const listed = () => Array.from(page.doc.querySelectorAll('#im-list [data-conv-id]'))
                           .map((r) => r.getAttribute('data-conv-id'));
  assert.deepEqual(listed(), []);
  await win.ImConversation.sendMsg('大家好');
  await page.settle();
  assert.deepEqual(listed(), [GROUP]);
  assert.match(page.doc.querySelector('#im-list [data-conv-id]').textContent, /新群/);
});
