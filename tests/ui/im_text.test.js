'use strict';
// A plain text message as the conversation view draws and sends it (js/im_text): break chances in
// long runs, folding of long texts, the list row's short preview, the size limit of one message.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {composerPage} = require('./support/composer');
const {fakeStore} = require('./support/chat_store');
const {setup, ME, PEER} = require('./support/conversation');

test('newcomer 5: a long run without spaces is laid out with break chances, its text unchanged', async () => {
  const {page, win, store} = await setup({send_to: () => '5'});
  await win.ImConversation.open(PEER);
  // A surrogate pair on the 64-character edge stays one character.
  const text = 'k'.repeat(63) + '😀' + 'z'.repeat(150) + ' 短 ' + 'q'.repeat(64);
  assert.equal(await win.ImConversation.sendMsg(text), true);
  await page.settle();
  const bubble = page.doc.querySelector('#conv-log .im-bubble');
  assert.equal(bubble.textContent, text);
  assert.equal(bubble.querySelectorAll('wbr').length, 3);  // 215 characters in four pieces; 64 need none
  assert.equal(store.convs[PEER][0].body, text);
  assert.equal(plain(page.bridge.commands('send_to')[0].args).text, text);
});

test('newcomer 5: a very long text is drawn folded, and shown further on a click', async () => {
  const long = '长'.repeat(25000);
  const {page, win} = await setup({}, {[PEER]: [{id: 'long', from: PEER, to: ME, body: long, ts: 1767000000000}]});
  await win.ImConversation.open(PEER);
  const bubble = () => page.doc.querySelector('#conv-log .im-bubble');
  assert.equal(bubble().textContent, '长'.repeat(20000) + '…继续显示（已显示 20000 / 25000 字）');
  bubble().querySelector('.im-more').click();
  assert.equal(bubble().textContent, long);
  win.paintVirtual(false);  // a later paint keeps what the user opened
  assert.equal(bubble().textContent, long);
});

test('newcomer 5: a text over 1 MB is refused with its reason and kept in the composer', async () => {
  const store = fakeStore();
  const p = await composerPage({backend: Object.assign(store.handlers, {send_to: () => '6'})});
  p.win.MY_ID = ME;
  await p.win.ChatLog.open(ME);
  await p.win.ImConversation.open(PEER);
  const input = p.$('conv-input');
  // 349 526 characters of three bytes each: just over 1 MiB.
  const long = '字'.repeat(349526);
  input.value = long;
  p.$('conv-send').click();
  await p.settle();
  assert.equal(p.bridge.commands('send_to').length, 0);
  assert.equal((store.convs[PEER] || []).length, 0);
  assert.equal(input.value, long);
  assert.match(p.doc.getElementById('vx-toast').textContent, /消息太长：一条文字消息最多 1 MB/);
  // One character less goes out.
  input.value = long.slice(1);
  p.$('conv-send').click();
  await p.settle();
  assert.equal(p.bridge.commands('send_to').length, 1);
  assert.equal(input.value, '');
});

test('newcomer 5: a list row previews the start of a long text, a surrogate pair on its edge kept whole',
     async () => {
  const body = 'x'.repeat(199) + '😀' + 'y'.repeat(100);
  const {page, win} = await setup({}, {[PEER]: [{id: 'long', from: PEER, to: ME, body: body, ts: 1767000000000}]});
  await win.ImConversation.open(PEER);
  win.renderImList();
  const row = page.doc.querySelector('#im-list [data-conv-id]');
  assert.ok(row.textContent.includes('x'.repeat(199) + '…'), row.textContent);
  assert.ok(!row.textContent.includes('😀') && !row.textContent.includes('\ud83d'), 'no half character');
  assert.equal(page.doc.querySelector('#conv-log .im-bubble').textContent, body);
});
