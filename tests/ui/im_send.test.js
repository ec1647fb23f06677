'use strict';
// Sending in the conversation view (js/im_send): delivery ticks, failed sends and their retry, a
// group send without a receipt, channel posts, an upload that ends after the user moved on and a
// first message listing its conversation.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {composerPage} = require('./support/composer');
const {fakeStore} = require('./support/chat_store');
const {chatReplies} = require('./support/chat_replies');
const {sentCopyReplies} = require('./support/sent_copy_replies');
const {receiptReplies} = require('./support/receipt_replies');
const {setup, deferred, ME, PEER, GROUP, CHANNEL} = require('./support/conversation');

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

// The view opened and a text sent at once, as a user types into a conversation just opened: the
// chat log's read of the newest rows is still on its way when the text is stored, and read again;
// the send's answer comes before that second read answers, which holds the copy as stored then.
test('a copy whose answer came while the view was still being read shows its answer, not sending', async () => {
  const answer = deferred();
  const {page, win, ticks, store} = await setup({send_to: () => answer.promise});
  const read = page.bridge.handlers.chat_tail;
  const reads = [];
  page.bridge.handlers.chat_tail = (a) => {
    const rows = read(a);  // the store as it is now, answered later
    const due = deferred();
    reads.push(() => due.resolve(rows));
    return due.promise;
  };
  const opened = win.ImConversation.open(PEER);
  await page.settle();
  const sent = win.ImConversation.sendMsg('typed at once');
  await page.settle();
  reads.shift()();  // the first read misses the stored copy: the rows are read again
  await page.settle();
  assert.equal(reads.length, 1, 'the rows are read again');
  answer.resolve('31');
  assert.equal(await sent, true);
  await page.settle();
  reads.shift()();
  await opened;
  await page.settle();
  assert.equal(store.convs[PEER][0].status, 1);
  assert.deepEqual(Array.from(win.VIEW.rows, (r) => [r.body, r.status, r.gramId]), [['typed at once', 1, '31']]);
  assert.deepEqual(ticks(), ['已送达服务器']);
});

// A conversation opened as its friend's receipt comes, answered as the application answers: the read
// of its newest rows was on its way before the receipt's mark was stored, so it holds the copy at
// ✓; the copy is drawn ✓✓, as the store holds it from then on.
test('a receipt that comes while the opened conversation is read is drawn received', async () => {
  const rec = receiptReplies();
  const {page, win, ticks} = await setup();
  const reads = [];
  page.bridge.handlers.chat_tail = () => {
    const due = deferred();
    reads.push(() => due.resolve(rec['chat_tail#sent']));
    return due.promise;
  };
  page.bridge.handlers.chat_mark = () => rec['chat_mark#received'];
  win.MY_ID = rec.user;
  await win.ChatLog.open(rec.user);
  const opened = win.ImConversation.open(rec.conv);
  await page.settle();
  assert.equal(reads.length, 1, 'the rows are being read');
  await win.onCoreEvent(rec.receipt);
  await page.settle();
  reads.shift()();
  await opened;
  await page.settle();
  const stored = JSON.parse(rec['chat_tail#sent']);
  const ref = String(rec.receipt.ref);
  assert.deepEqual(stored.map((r) => r.status), [1, 1], 'the read holds both copies at ✓');
  assert.deepEqual(ticks(), ['已送达服务器', '对方已收到'], 'the received copy ✓✓, the other ✓');
  assert.equal(win.VIEW.rows.find((r) => r.status === 2).gramId, ref);
  const marks = page.bridge.commands('chat_mark');
  assert.equal(marks.length, 1);
  assert.equal(String(marks[0].args.gramId), ref);
  assert.equal(marks[0].args.status, 2);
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

// The back end's cause for a write the full disk refused (base::kDiskFullText).
const DISK_FULL = '磁盘空间已满：请删除不需要的文件，腾出空间后重试';

test('a copy the full disk does not keep is not sent; 重试 keeps it, then sends it', async () => {
  let full = true;
  const {page, win, ticks, toastText, store} = await setup({send_to: () => '9'});
  const append = page.bridge.handlers.chat_append;
  page.bridge.handlers.chat_append = (a) => {
    if (full) throw DISK_FULL;
    return append(a);
  };
  await win.ImConversation.open(PEER);
  assert.equal(await win.ImConversation.sendMsg('while full'), false);
  await page.settle();
  assert.deepEqual(ticks(), ['发送失败']);
  assert.equal(toastText(), DISK_FULL);
  assert.equal(page.bridge.commands('send_to').length, 0, 'nothing reaches the peer that the history lacks');
  assert.equal((store.convs[PEER] || []).length, 0);

  // Still full: 重试 sends nothing.
  page.doc.querySelector('#conv-log .im-retry').click();
  await page.settle();
  assert.equal(page.bridge.commands('send_to').length, 0);
  assert.deepEqual(ticks(), ['发送失败']);

  full = false;
  page.doc.querySelector('#conv-log .im-retry').click();
  await page.settle();
  assert.equal(page.bridge.commands('send_to').length, 1);
  assert.deepEqual(ticks(), ['已送达服务器']);
  assert.equal(store.convs[PEER].length, 1);
  assert.equal(store.convs[PEER][0].body, 'while full');
  assert.equal(store.convs[PEER][0].status, 1);
});

// Answered as the application answers a page that opens the chat again (or a page loaded again)
// after the full disk refused two of the user's copies.
test('a copy the full disk did not keep is still failed with 重试 in a view opened again', async () => {
  const rec = chatReplies();
  const appended = [];
  const {page, win, ticks} = await setup({
    chat_open: () => rec['chat_open#unkept'],
    chat_tail: () => rec['chat_tail#unkept'],
    chat_append: (a) => {
      appended.push(JSON.parse(a.msg));
      return true;
    },
    send_to: () => '31'
  });
  win.MY_ID = rec.user;
  await win.ChatLog.open(rec.user);
  await win.ImConversation.open(rec.conv);
  await page.settle();
  assert.deepEqual(ticks(), ['发送失败', '发送失败']);
  // The stored rows keep their places: paging back starts before the first stored one.
  assert.equal(win.VIEW.start, 0);
  assert.equal(win.VIEW.total, 3);

  page.doc.querySelector('#conv-log .im-retry').click();
  await page.settle();
  assert.equal(appended.length, 1, 'stored first');
  assert.equal(appended[0].id, 'l10');
  assert.equal(appended[0].status, 0);
  assert.equal(appended[0].unkept, undefined);
  const sent = page.bridge.commands('send_to');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].args.localId, 'l10');
  assert.deepEqual(ticks(), ['已送达服务器', '发送失败']);
});

// The delegate's answer on a full disk, answered as the application answers: the store refuses its
// copy, which is sent all the same. The open chat shows it at once, its tick following the send and
// the friend's receipt, as a view opened again (or a page loaded again) is handed it.
test('a delegate answer the full disk did not keep is shown at once, as a view opened again has it',
     async () => {
       const rec = sentCopyReplies();
       const reopened = JSON.parse(rec['chat_tail#sent']);
       const held = reopened.find((r) => r.unkept === true && r.gramId === rec.send_to);
       assert.ok(held, 'the recorded page hands the sent copy back');
       const {page, win, ticks, toastText} = await setup({send_to: () => rec.send_to});
       const fakeTail = page.bridge.handlers.chat_tail;
       page.bridge.handlers.chat_append = () => {
         throw rec['chat_append#full'];
       };
       win.MY_ID = rec.user;
       await win.ChatLog.open(rec.user);
       await win.ImConversation.open(rec.conv);
       await page.settle();
       assert.deepEqual(ticks(), []);

       // The closing piece of the delegate's stream, as the intake hands it.
       const body = {streamId: 'delegate:' + rec.conv + ':1', seq: 0, text: held.body, done: true};
       await win.onCoreEvent({
         type: 'message',
         msg: {id: 'd1', from: 'a1'.repeat(32), to: rec.user, typeUrl: win.AGENT_DELTA_TYPE,
               body: JSON.stringify(body), ts: 5}
       });
       await page.settle();
       assert.equal(toastText(), rec['chat_append#full']);
       const sent = page.bridge.commands('send_to');
       assert.equal(sent.length, 1, 'sent all the same');
       assert.deepEqual(ticks(), ['已送达服务器'], 'shown at once, not only once the chat is opened again');
       const live = win.VIEW.rows.find((r) => r.id === sent[0].args.localId);
       assert.ok(live);
       await win.onCoreEvent(rec.receipt);
       await page.settle();
       assert.deepEqual(ticks(), ['对方已收到']);
       const shown = (r) => plain({from: r.from, to: r.to, body: r.body, status: r.status, gramId: r.gramId,
                                   unkept: r.unkept});
       assert.deepEqual(shown(live), shown(held));
       assert.equal(win.VIEW.total, win.VIEW.start + win.VIEW.rows.length);

       // Opened again, the chat is handed the same copy: the same row, the same tick.
       page.bridge.handlers.chat_tail = (a) => (a.conv === rec.conv ? rec['chat_tail#sent'] : fakeTail(a));
       await win.ImConversation.open(PEER);
       await win.ImConversation.open(rec.conv);
       await page.settle();
       const again = win.VIEW.rows.find((r) => r.gramId === rec.send_to);
       assert.deepEqual(shown(again), shown(live));
     });

// The friend's receipt of the delegate's answer can overtake the answer of its send, as it can the
// user's own: the row turns 对方已收到 at once, and is stored so, not only after a restart.
test('a delegate answer whose receipt came before the send answer shows and stores received', async () => {
  const rec = sentCopyReplies();
  const answer = deferred();
  const {page, win, ticks, store} = await setup({send_to: () => answer.promise});
  win.MY_ID = rec.user;
  await win.ChatLog.open(rec.user);
  await win.ImConversation.open(rec.conv);
  const body = {streamId: 'delegate:' + rec.conv + ':1', seq: 0, text: '稍后回复你', done: true};
  await win.onCoreEvent({
    type: 'message',
    msg: {id: 'd1', from: 'a1'.repeat(32), to: rec.user, typeUrl: win.AGENT_DELTA_TYPE,
          body: JSON.stringify(body), ts: 5}
  });
  await page.settle();
  assert.equal(page.bridge.commands('send_to').length, 1);
  await win.onCoreEvent(rec.receipt);
  await page.settle();
  answer.resolve(rec.send_to);
  await page.settle();
  assert.deepEqual(ticks(), ['对方已收到']);
  const stored = store.convs[rec.conv].find((m) => m.body === '稍后回复你');
  assert.equal(stored.status, 2, 'stored as received');
  assert.equal(stored.gramId, rec.send_to);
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

// A model conversation: the own message shows ✓ once the model was asked and ✓✓ from the first
// piece of its answer on (the answer is the model's receipt).
test('a model conversation ticks the own message received once its answer begins', async () => {
  const MODEL = 'ee'.repeat(32);
  const streams = [];
  const {page, win, ticks, store} = await setup({
    llm_chat_stream: (a) => {
      streams.push(a.streamId);
      return null;
    }
  });
  const byEntity = win.LlmModels.byEntity;
  win.LlmModels.byEntity = (id) => (id === MODEL ? {entityId: MODEL, maxContext: 8192} : byEntity(id));
  await win.ImConversation.open(MODEL);
  assert.equal(await win.ImConversation.sendMsg('你好'), true);
  await page.settle();
  assert.deepEqual(ticks(), ['已送达服务器']);
  assert.equal(streams.length, 1);
  const piece = {streamId: streams[0], seq: 0, text: '你好，'};
  win.onCoreEvent({
    type: 'message',
    msg: {
      id: 'x', from: MODEL, to: ME, group: false, channel: false, seq: 1, ts: Date.now(),
      typeUrl: 'quorvel.agent.delta.v1', body: JSON.stringify(piece)
    }
  });
  await page.settle();
  assert.deepEqual(ticks(), ['对方已收到']);
  assert.equal(store.convs[MODEL].find((m) => m.from === ME).status, 2);
});

// A model that never began its answer did not receive the message: a refusal or a failure that
// closes the stream at once leaves the own message at ✓, beside the closing text that says why.
test(
    'a model conversation whose stream closes on a failure at once keeps the own message unreceived',
    async () => {
      const MODEL = 'ef'.repeat(32);
      const streams = [];
      const {page, win, ticks, store} = await setup({
        llm_chat_stream: (a) => {
          streams.push(a.streamId);
          return null;
        }
      });
      const byEntity = win.LlmModels.byEntity;
      win.LlmModels.byEntity = (id) => (id === MODEL ? {entityId: MODEL, maxContext: 8192} : byEntity(id));
      await win.ImConversation.open(MODEL);
      // The closing texts the chat stream gives a grant refusal and a model that gave nothing.
      const closings = [
        '⚠ 没有授权：该模型开启了 Grant 准入。请向模型提供方索取针对你公钥的 Grant，在该模型详情页粘贴保存后重试。' +
            '（原因：对方要求出示 Grant，你还没有；原文：denied: grant required）',
        '⚠ 模型无输出(provider 未回内容或已超时)'
      ];
      for (const [at, text] of closings.entries()) {
        assert.equal(await win.ImConversation.sendMsg('你好' + at), true);
        await page.settle();
        assert.equal(streams.length, at + 1);
        win.onCoreEvent({
          type: 'message',
          msg: {
            id: 'y' + at,
            from: MODEL,
            to: ME,
            group: false,
            channel: false,
            seq: at + 1,
            ts: Date.now(),
            typeUrl: 'quorvel.agent.delta.v1',
            body: JSON.stringify({streamId: streams[at], seq: 0, text, done: true})
          }
        });
        await page.settle();
        const own = store.convs[MODEL].filter((m) => m.from === ME);
        assert.deepEqual(own.map((m) => m.status), own.map(() => 1), text);
      }
      assert.ok(ticks().every((t) => t === '已送达服务器'), ticks().join());
    });
