'use strict';
// The owner's channel editor keeps the pictures as the node holds them, answered as the application
// answered (support/channel_picture_replies.js): once the list has drawn the avatar and the cover
// from their blob references, 编辑频道信息 saved with a new topic writes the references back, not
// the pictures they resolved to.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {channelPictureReplies} = require('./support/channel_picture_replies');

const R = channelPictureReplies();

test('a new topic writes back the channel\'s picture references', async () => {
  const page = await loadPage({
    backend: {
      my_id: () => R.my_id,
      channel_list: () => R.channel_list,
      blob_cached: (args) => args.references.map((ref) => R.blob_cached[ref] || ''),
      channel_set_meta: () => null
    }
  });
  await page.win.renderChannelsList();
  await page.settle();
  const listed = page.win.Channels.byId(R.channel);
  assert.ok(listed.avatar.startsWith('data:image/'), 'the list draws the avatar');
  assert.ok(listed.cover.startsWith('data:image/'), 'and holds the cover drawn');
  page.win.Channels.editChannel(R.channel);
  await page.settle();
  const modal = page.doc.querySelector('.pf-meta');
  modal.querySelector('.pf-meta-bio').value = '新的简介';
  modal.querySelector('[data-me="save"]').click();
  await page.settle();
  const saved = plain(page.bridge.commands('channel_set_meta')[0].args);
  assert.equal(saved.avatar, R.avatar);
  assert.equal(saved.cover, R.cover);
  assert.equal(saved.topic, '新的简介');
});
