'use strict';
// A friend met by chatting keeps his name and face across a restart while he is away, the page
// answered as the application answered (support/friend_card_replies.js): Bob, listed by the
// directory only while connected, writes to Ann; after the restart the directory no longer lists
// him, and 消息, the notification of his next message and the tray's 未读消息 still name him.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {friendCardReplies} = require('./support/friend_card_replies');

const R = friendCardReplies();
const ANN = R.ann;
const BOB = R.bob;
const BOB_NAME = '鲍勃 Bob';

// Ann's page; `phase` picks the recorded answers of before or after the restart. Commands
// the road does not reach through the node (read positions, roster, presence, own profile)
// answer as for an identity that has none.
async function annsPage(phase) {
  const saved = {};
  const recorded = (cmd) => R[cmd + '#' + phase];
  const page = await loadPage({
    backend: {
      chat_open: () => recorded('chat_open'),
      chat_append: () => R.chat_append,
      chat_unread_save: () => null,
      catalog_load: () => recorded('catalog_load'),
      catalog_save: (a) => {
        saved[a.kind] = JSON.parse(a.data);
        return null;
      },
      directory_query: () => recorded('directory_query'),
      blob_cached: () => recorded('blob_cached'),
      blob_get: () => R['blob_get#online'],
      read_list: () => [],
      roster_list: () => [],
      presence_query: () => ({}),
      profile_load: () => '{}',
      profile_save: () => null,
      update_profile: () => null,
      presence_set: () => null,
      im_ready: () => null,
      read_mark: () => null
    }
  });
  page.win.Identity.setCurrent(ANN);
  await page.win.imStart(ANN);
  await page.settle();
  await page.clock.tick(500);
  return Object.assign(page, {saved});
}

const row = (page) => page.doc.querySelector('#im-list [data-conv-id="' + BOB + '"]');
const rowName = (page) => row(page).querySelector('.row-t').textContent;
const rowFace = (page) => row(page).querySelector('.av');

test('a friend met by chatting keeps his name and face across a restart while he is away', async (t) => {
  await t.test('before: the directory names him, and his card is kept with his face', async () => {
    const page = await annsPage('online');
    page.bridge.emit('core://event', R['core_event#message']);
    await page.settle();
    await page.clock.tick(500);
    assert.equal(rowName(page), BOB_NAME);
    const card = (page.saved.cards || []).find((c) => c.id === BOB);
    assert.ok(card, 'Bob\'s card is saved');
    const stored = JSON.parse(R['catalog_load#after_restart']).cards.find((c) => c.id === BOB);
    assert.deepEqual(
        plain({name: card.name, avatar: card.avatar}), {name: stored.name, avatar: stored.avatar});
  });

  await t.test('after the restart: 消息, the notification and the tray name him', async () => {
    const page = await annsPage('after_restart');
    assert.ok(!plain(page.win.CONTACTS).some((c) => c.id === BOB), 'the directory no longer lists Bob');
    assert.equal(rowName(page), BOB_NAME);
    assert.ok(
        rowFace(page).classList.contains('av-img'), 'his face, not a letter: ' + rowFace(page).outerHTML);
    assert.ok(rowFace(page).getAttribute('style').indexOf(R['blob_cached#after_restart'][0]) >= 0);

    page.win.dispatchEvent(new page.win.Event('blur'));
    page.bridge.emit('core://event', R['core_event#later']);
    await page.settle();
    await page.clock.tick(500);
    const notices = plain(page.bridge.commands('tray_notify').map((c) => c.args));
    assert.deepEqual(notices.map((n) => n.title), [BOB_NAME]);
    const model = plain(page.bridge.commands('tray_sync').map((c) => c.args.model)).at(-1);
    assert.deepEqual(model.convos.map((c) => [c.id, c.name]), [[BOB, BOB_NAME]]);
    assert.equal(rowName(page), BOB_NAME);
  });
});
