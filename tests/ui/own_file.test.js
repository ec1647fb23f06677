'use strict';
// The bubble of a file sent from this machine, answered as the application answered it: drawn as
// held from its first drawing on (its size, no download offered), and again so when its row is
// drawn anew for the failed send, with no frame in between that offers the download.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {composerPage} = require('./support/composer');
const {fakeStore} = require('./support/chat_store');
const {deferred} = require('./support/conversation');
const {ownFileReplies} = require('./support/own_file_replies');

const replies = ownFileReplies();
const AWAY = 'c'.repeat(64);

test('an own file\'s bubble is drawn once as held, while it sends and after the send failed', async () => {
  const store = fakeStore();
  const answer = deferred();
  const up = replies.blob_put_ref;
  const p = await composerPage({
    backend: Object.assign(store.handlers, {
      blob_put_ref: () => plain(up),
      blob_cached: (a) => (plain(a.references).join() === up.ref ? plain(replies['blob_cached#sent']) : ['']),
      send_rich: () => answer.promise
    })
  });
  p.win.MY_ID = replies.user;
  await p.win.ChatLog.open(replies.user);
  await p.win.ImConversation.open(AWAY);
  // Every file bubble the log is given, as it is given it (before any answer comes back to it).
  const drawn = [];
  new p.win.MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        const subs = n.matches('.im-file-sub') ? [n] : Array.from(n.querySelectorAll('.im-file-sub'));
        for (const s of subs) drawn.push(s.textContent);
      }
    }
  }).observe(p.log, {childList: true, subtree: true});
  const file = () => p.log.querySelector('.im-msg--mine .im-file');

  await p.pick('file', [p.file(3000, 'report.bin', 'application/octet-stream')]);
  p.$('conv-send').click();
  await p.settle();
  assert.deepEqual(p.bridge.commands('send_rich').map((c) => c.args.target), [AWAY]);
  const sending = file();
  assert.equal(sending.querySelector('.im-file-sub').textContent, '2.9 KB', 'sending: held, its size');

  answer.reject(replies['send_rich#away']);
  await p.settle();
  assert.equal(p.toastText(), '发送失败：对方不在线');
  assert.ok(p.log.querySelector('.im-msg--mine .im-tick--fail'), 'the row says the send failed');
  assert.notEqual(file(), sending, 'drawn anew for its failed state');
  assert.equal(file().querySelector('.im-file-sub').textContent, '2.9 KB', 'failed: still held, its size');
  assert.ok(file().classList.contains('is-local'));
  assert.ok(drawn.length >= 2, 'drawn while it sent and again for the failure: ' + drawn.length);
  assert.deepEqual([...new Set(drawn)], ['2.9 KB'], 'each drawing as held, none offering the download');
});
