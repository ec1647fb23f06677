'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const ME = 'ee'.repeat(32);
const FRIEND = 'f1'.repeat(32);
const MODEL = 'a1'.repeat(32);
const GROUP = 'g-1';

// A page with one local model with a key, a directory, a chat log and the answers of the
// send commands; `s` holds what they saw.
async function setup(state = {}) {
  const s = Object.assign(
      {
        entities: [{id: FRIEND, name: '李四', kind: 'person', presence: 'online'}],
        models: [
          {localId: 'l', entityId: MODEL.toUpperCase(), displayName: '助手模型', model: 'gpt', hasKey: true}
        ],
        log: [],
        pushed: [],
        marks: [],
        sendFails: false
      },
      state);
  const page = await loadPage({
    backend: {
      llm_model_list: () => s.models,
      llm_chat_stream: () => null,
      llm_chat_cancel: () => null,
      send_to: () => s.sendFails ? Promise.reject('尚未连接') : 77,
      send_group: () => 78
    }
  });
  const win = page.win;
  win.MY_ID = ME;
  win.mergedEntities = () => s.entities;
  win.entityById = (id) => s.entities.find((e) => e.id === id) || null;
  win.entityName = (id) => (s.entities.find((e) => e.id === id) || {}).name || id.slice(0, 8);
  win.Profile = {get: () => ({displayName: '张三'})};
  win.ChatLog = {
    tail: (conv, n) => Promise.resolve(s.log.slice(-n)),
    mark: (conv, sel, status) => {
      s.marks.push([conv, sel, status]);
      return Promise.resolve();
    }
  };
  win.pushMsg = (conv, m) => {
    s.pushed.push(m);
    return Promise.resolve(true);
  };
  const D = win.Delegate;
  const streams = () => page.bridge.commands('llm_chat_stream');
  const sends = () => page.bridge.commands('send_to').concat(page.bridge.commands('send_group'));
  const inbound = async (text, opts = {}) => {
    const m = {id: 'm' + Math.random(), from: opts.from || FRIEND, body: text, ts: Date.now()};
    s.log.push(m);
    await D.onInbound(opts.conv || FRIEND, opts.from || FRIEND, m, !!opts.group);
    await page.settle();
  };
  // Finishes the newest running answer.
  const finish = async (text) => {
    const sid = streams()[streams().length - 1].args.streamId;
    await D.onFrame({streamId: sid, seq: 1, text: text === undefined ? '好的' : text, done: true});
    await page.settle();
  };
  return {page, win, D, s, streams, sends, inbound, finish};
}

test('mentions', async () => {
  const {D} = await setup();
  const cases = [
    ['@张三 你好', true], ['@张三，你好', true], ['找一下 @张三', true], ['@张三?', true],
    ['@张三、李四', true], ['@张三丰 你好', false], ['@所有人 开会', false], ['张三 你好', false],
    ['a@张三b', false], ['@李四 @张三', true]
  ];
  for (const [text, want] of cases) assert.equal(D.mentionsMe({body: text}), want, text);
  assert.equal(D.mentionsMe({text: '@张三', body: 'x'}), true, 'text before body');
});

test('settings', async () => {
  const {D, win} = await setup();
  D.setChatModel(FRIEND.toUpperCase(), {entityId: MODEL.toUpperCase(), kind: 'local', name: ''});
  const stored = JSON.parse(win.localStorage.getItem('vx-delegate:' + ME));
  assert.deepEqual(stored, {chats: {[FRIEND]: {model: {entityId: MODEL, kind: 'local', name: ''}}}});
  assert.equal(D.isOn(FRIEND), true);
  assert.equal(D.modelNameFor(FRIEND), MODEL.slice(0, 8) + '…');
  D.clearChat(FRIEND);
  assert.equal(D.isOn(FRIEND), false);
  win.localStorage.setItem('vx-delegate:' + ME, '{"chats": [1]}');
  assert.equal(D.chatModel(FRIEND), null);
  const listed = plain(await D.listModels());
  assert.deepEqual(listed.local, [{entityId: MODEL, name: '助手模型', model: 'gpt', usable: true}]);
});

test('who is answered', async (t) => {
  await t.test('group messages only when they @ the user', async () => {
    const ctx = await setup();
    ctx.D.setChatModel(GROUP, {entityId: MODEL, kind: 'local', name: 'm'});
    for (const text of ['@张三丰 你好', '大家好', '@所有人'])
      await ctx.inbound(text, {conv: GROUP, group: true});
    assert.equal(ctx.streams().length, 0);
    await ctx.inbound('@张三，你好', {conv: GROUP, group: true});
    assert.equal(ctx.streams().length, 1);
    await ctx.finish('收到');
    assert.deepEqual(
        plain(ctx.sends().map((c) => [c.cmd, c.args])),
        [['send_group', {groupId: GROUP, text: '收到', localId: ctx.s.pushed[0].id}]]);
    assert.equal(ctx.s.pushed[0].group, true);
    assert.equal(ctx.s.pushed[0].byAgent, true);
  });

  await t.test('agents and models are not answered; an unknown sender is', async () => {
    const ctx = await setup();
    ctx.s.entities.push(
        {id: 'a2'.repeat(32), kind: 'agent'}, {id: 'b2'.repeat(32), kind: 'model.llm'},
        {id: 'c2'.repeat(32), kind: 'robot.arm'});
    const senders = [['a2'.repeat(32), 0], ['b2'.repeat(32), 0], ['c2'.repeat(32), 0], ['d2'.repeat(32), 1]];
    for (const [id, want] of senders) {
      ctx.D.setChatModel(id, {entityId: MODEL, kind: 'local', name: 'm'});
      const before = ctx.streams().length;
      await ctx.inbound('hi', {conv: id, from: id});
      assert.equal(ctx.streams().length - before, want, id);
    }
  });

  await t.test('no model set, or a model without a key: nothing', async () => {
    const ctx = await setup();
    await ctx.inbound('hi');
    ctx.s.models[0].hasKey = false;
    ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    await ctx.inbound('hi');
    assert.equal(ctx.streams().length, 0);
  });
});

test('the gate', async (t) => {
  async function answered(ctx) { return ctx.sends().length; }

  await t.test('seven messages in a minute get at most six answers; two 5 s apart get one', async () => {
    const ctx = await setup();
    ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    for (let i = 0; i < 7; i++) {
      await ctx.inbound('msg ' + i);
      if (ctx.streams().length > i) await ctx.finish('答 ' + i);
      await ctx.page.clock.tick(8500);
    }
    assert.equal(await answered(ctx), 6);
    const ctx2 = await setup();
    ctx2.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    await ctx2.inbound('a');
    await ctx2.finish();
    await ctx2.page.clock.tick(5000);
    await ctx2.inbound('b');
    assert.equal(ctx2.streams().length, 1);
    assert.equal(await answered(ctx2), 1);
  });

  await t.test('eight answers in a row pause five minutes until the user sends by hand', async () => {
    const ctx = await setup();
    ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    for (let i = 0; i < 8; i++) {
      await ctx.inbound('msg ' + i);
      await ctx.finish('答 ' + i);
      await ctx.page.clock.tick(11000);
    }
    assert.equal(await answered(ctx), 8);
    await ctx.inbound('ninth');
    assert.equal(ctx.streams().length, 8, 'the ninth starts the pause');
    await ctx.page.clock.tick(60000);
    await ctx.inbound('still paused');
    assert.equal(ctx.streams().length, 8);
    ctx.D.noteHumanSend(FRIEND);
    await ctx.inbound('after a manual send');
    assert.equal(ctx.streams().length, 9);
  });
});

test('answers', async (t) => {
  await t.test('three messages during an answer give one follow-up', async () => {
    const ctx = await setup();
    ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    await ctx.inbound('first');
    for (const text of ['two', 'three', 'four']) await ctx.inbound(text);
    assert.equal(ctx.streams().length, 1);
    await ctx.finish('答一');
    await ctx.page.clock.tick(8000);
    assert.equal(ctx.streams().length, 2, 'one follow-up once the gap has passed');
    const ctxMsgs = plain(ctx.streams()[1].args.messages.map((m) => m.content));
    assert.deepEqual(
        ctxMsgs.slice(-4), ['first', 'two', 'three', 'four'], 'read afresh: every message that came in');
    await ctx.finish('答二');
    await ctx.page.clock.tick(20000);
    assert.equal(ctx.streams().length, 2);
    assert.equal(ctx.sends().length, 2);
  });

  await t.test('"⚠" answers are not sent, and the pending message is still followed up', async () => {
    const ctx = await setup();
    ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    await ctx.inbound('first');
    await ctx.inbound('second');
    await ctx.finish('⚠ 上游错误');
    assert.equal(ctx.sends().length, 0);
    assert.equal(ctx.streams().length, 2);
    await ctx.finish('  ');
    assert.equal(ctx.sends().length, 0);
  });

  await t.test('an answer with no final frame after 180 s counts as failed', async () => {
    const ctx = await setup();
    ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    await ctx.inbound('first');
    const sid = ctx.streams()[0].args.streamId;
    assert.match(sid, new RegExp('^delegate:' + FRIEND + ':.+'));
    await ctx.inbound('second');
    await ctx.page.clock.tick(179000);
    assert.equal(ctx.streams().length, 1);
    await ctx.page.clock.tick(1000);
    assert.deepEqual(
        plain(ctx.page.bridge.commands('llm_chat_cancel').map((c) => c.args)), [{streamId: sid}]);
    assert.equal(ctx.streams().length, 2, 'the pending message is followed up');
    // The late frame of the given-up stream sends nothing.
    await ctx.D.onFrame({streamId: sid, text: '迟到的回答', done: true});
    await ctx.page.settle();
    assert.equal(ctx.sends().length, 0);
    assert.equal((await ctx.D.debug(FRIEND)).inflight, true, 'the follow-up runs');
  });

  await t.test('a send failure marks the copy -1; a success records the gram id', async () => {
    const ctx = await setup();
    ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
    ctx.win.VIEW = {id: FRIEND, rows: []};
    ctx.win.paintVirtual = () => {};
    await ctx.inbound('hi');
    ctx.win.VIEW.rows.push(Object.assign({}, ctx.s.pushed[0] || {}));
    await ctx.finish('你好');
    const id = ctx.s.pushed[0].id;
    assert.deepEqual(plain(ctx.s.marks), [[FRIEND, {id: id, gramId: 77}, 1]]);
    ctx.s.sendFails = true;
    await ctx.page.clock.tick(9000);
    await ctx.inbound('again');
    await ctx.finish('再答');
    assert.deepEqual(plain(ctx.s.marks[1]), [FRIEND, {id: ctx.s.pushed[1].id}, -1]);
    assert.deepEqual(plain(ctx.s.pushed[1]).status, 0);
  });
});

test('context', async () => {
  const ctx = await setup();
  ctx.D.setChatModel(FRIEND, {entityId: MODEL, kind: 'local', name: 'm'});
  const long = (c) => c.repeat(1000);
  ctx.s.log = [];
  for (let i = 0; i < 19; i++) {
    ctx.s.log.push({id: 'h' + i, from: i % 2 ? ME : FRIEND, body: long(String.fromCharCode(97 + i)), ts: i});
  }
  ctx.s.log.splice(
      17, 0, {id: 'img', from: FRIEND, kind: 'image', body: '{"kind":"image"}', text: '图片', ts: 17});
  await ctx.inbound('x'.repeat(500));
  const msgs = ctx.streams()[0].args.messages;
  assert.equal(msgs[0].role, 'system');
  assert.doesNotMatch(msgs[0].content, /不要暴露你是 AI/);
  assert.match(msgs[0].content, /正在代替其回复好友「李四」/);
  assert.match(msgs[0].content, /如实说明你是代「.+」回复的 AI 助手/);
  const kept = msgs.slice(1);
  assert.equal(kept.reduce((n, m) => n + m.content.length, 0) <= 6000, true);
  assert.equal(kept.length, 6, 'the newest five long texts and the trigger fit');
  assert.equal(kept[kept.length - 1].content, 'x'.repeat(500));
  assert.ok(kept.every((m) => m.content !== '图片'));
  // Roles follow the sender.
  for (const m of kept.slice(0, -1))
    assert.equal(m.role === 'assistant', ctx.s.log.some((r) => r.body === m.content && r.from === ME));
});
