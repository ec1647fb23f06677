'use strict';
// Texts the application let go unstored on a full disk are said at once, in a notice that stays until
// the user closes it: how many so far, that the disk is full, the hold's bound, and that the senders
// see one tick only.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {heldLetGoEvents, heldLetGoAgain} = require('./support/held_let_go_events');

test('texts let go on a full disk are said with their count so far', async () => {
  const events = heldLetGoEvents();
  assert.ok(events.length > 0);
  const page = await loadPage({});
  let total = 0;
  for (const ev of events) {
    page.win.onCoreEvent(ev);
    total += ev.count;
    const notice = page.doc.getElementById('app-notice');
    assert.ok(notice, 'a notice is shown');
    const text = notice.textContent;
    assert.match(text, new RegExp('有 ' + total + ' 条收到的消息未能保存，已丢失'));
    assert.match(text, /磁盘已满/);
    assert.match(text, /最多 5000 条、共 64 MiB/);
    assert.match(text, /只会看到 ✓（已到节点），不会看到 ✓✓/);
  }
  assert.equal(page.doc.querySelectorAll('#app-notice').length, 1, 'one notice, its count the total');
});

// The page that starts after the texts were let go (the one before it died or was loading) is told
// the total at its start, once: the same total told again leaves the notice the user closed closed.
test('a page that starts after texts were let go says their total once', async () => {
  const all = heldLetGoEvents();
  const again = heldLetGoAgain();
  assert.equal(again.length, 1);
  const total = all.reduce((n, ev) => n + ev.count, 0);
  const page = await loadPage({});
  page.win.onCoreEvent(again[0]);
  const notice = page.doc.getElementById('app-notice');
  assert.ok(notice, 'a notice is shown');
  assert.match(notice.textContent, new RegExp('有 ' + total + ' 条收到的消息未能保存，已丢失'));
  notice.querySelector('button').click();
  page.win.onCoreEvent(again[0]);
  assert.equal(page.doc.getElementById('app-notice'), null, 'the same total is not told twice');
});
