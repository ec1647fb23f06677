'use strict';
// The owner's group and channel editors keep the name as the node holds it, answered as the
// application answered (support/group_name_replies.js): a group and a channel named with 83
// characters and a Persian name with its U+200C; the list shows each name cleaned, 编辑群信息 and
// 编辑频道信息 open with the node's name, and a change of the topic (or the group's picture) writes
// that name back, not the shown one.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {groupNameReplies} = require('./support/group_name_replies');

const R = groupNameReplies();
const [LONG, PERSIAN] = R.names;

// The owner's page: the lists answer as recorded before the edit, and as recorded after it once
// the edit has been written.
async function ownersPage() {
  let written = false;
  const page = await loadPage({
    backend: {
      my_id: () => R.my_id,
      group_list: () => R[written ? 'group_list#after' : 'group_list#before'],
      channel_list: () => R[written ? 'channel_list#after' : 'channel_list#before'],
      group_set_meta: () => {
        written = true;
        return null;
      },
      channel_set_meta: () => {
        written = true;
        return null;
      },
      blob_put: () => 'b3:' +
          'cd'.repeat(32),
      blob_cached: () => []
    }
  });
  return page;
}

// Writes `topic` in the open editor and saves it.
async function saveTopic(page, topic) {
  const modal = page.doc.querySelector('.pf-meta');
  modal.querySelector('.pf-meta-bio').value = topic;
  modal.querySelector('[data-me="save"]').click();
  await page.settle();
}

test('the owner\'s editors write back the name the node holds', async (t) => {
  assert.equal(Array.from(LONG).length, 83);
  assert.ok(PERSIAN.includes('\u200c'));
  for (const [i, name] of [LONG, PERSIAN].entries()) {
    const group = R.groups[i];
    const channel = R.channels[i];
    await t.test('the group ' + (i ? 'with U+200C' : 'of 83 characters') + ', on a change of the topic', async () => {
      const page = await ownersPage();
      await page.win.renderGroupsList();
      const shown = page.win.Groups.byId(group).name;
      assert.notEqual(shown, name, 'the list shows the name cleaned');
      assert.ok(page.doc.querySelector('[data-grp="' + group + '"]').textContent.includes(shown));
      page.win.openGroupDetail(group);
      const edit = Array.from(page.doc.querySelectorAll('#conv .ed-actions button'))
                       .find((b) => b.textContent === '编辑群信息');
      edit.click();
      await page.settle();
      assert.equal(page.doc.querySelector('.pf-meta-name').value, name);
      await saveTopic(page, '新的简介');
      assert.deepEqual(
          plain(page.bridge.commands('group_set_meta')[0].args),
          {groupId: group, name, topic: '新的简介', avatar: ''});
      assert.equal(page.win.Groups.byId(group).name, shown, 'shown cleaned again after the save');
    });
    await t.test('the group ' + (i ? 'with U+200C' : 'of 83 characters') + ', on a change of the picture', async () => {
      const page = await ownersPage();
      page.win.HTMLCanvasElement.prototype.getContext = () => ({fillRect() {}, drawImage() {}});
      page.win.Profile.openAvatarCrop = () => Promise.resolve('data:image/png;base64,AAAA');
      await page.win.renderGroupsList();
      const done = page.win.Groups.applyAvatar(group, {name: 'x.png'});
      await page.clock.tick(10);
      await done;
      assert.equal(plain(page.bridge.commands('group_set_meta')[0].args).name, name);
    });
    await t.test('the channel ' + (i ? 'with U+200C' : 'of 83 characters') + ', on a change of the topic', async () => {
      const page = await ownersPage();
      await page.win.Channels.refresh();
      const shown = page.win.Channels.byId(channel).name;
      assert.notEqual(shown, name, 'the list shows the name cleaned');
      page.win.Channels.editChannel(channel);
      await page.settle();
      assert.equal(page.doc.querySelector('.pf-meta-name').value, name);
      assert.ok(page.doc.querySelector('.pf-meta [data-me="cv"]'), 'the channel\'s editor offers the cover');
      await saveTopic(page, '新的简介');
      assert.deepEqual(
          plain(page.bridge.commands('channel_set_meta')[0].args),
          {channelId: channel, name, topic: '新的简介', avatar: '', cover: ''});
    });
  }
});
