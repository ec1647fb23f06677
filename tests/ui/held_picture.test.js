'use strict';
// The download button of a picture Bob sent while Alice was away, after the try-out's node
// restarted, answered as the application answered it: a click turns the row busy at once and ends
// in the picture, or in a toast that says the cause in Chinese, also when an answer of the back end
// is slow or never comes (the row's own cache check still unanswered, a fetch that hangs).
const test = require('node:test');
const assert = require('node:assert/strict');
const {composerPage} = require('./support/composer');
const {plain} = require('./support/page');
const {heldPictureReplies} = require('./support/held_picture_replies');

const replies = heldPictureReplies();
// The page's own wait for each answer of a download.
const ANSWER_WAIT_MS = 30000;

// A page showing the handed-over message in its log, its cache check done unless `held` says not.
async function pictureRow(backend) {
  const p = await composerPage({backend});
  const row = p.C.absorb(plain(replies.message.msg));
  p.log.innerHTML = '<div class="im-msg">' + p.C.bubble(row).html + '</div>';
  p.C.hydrate(p.log);
  await p.settle();
  const media = () => p.log.querySelector('.im-media');
  const label = () => (media().querySelector('b') ? media().querySelector('b').textContent : '');
  return Object.assign(p, {record: row.media, media, label});
}

test('after the restart the kept picture downloads: busy at once, then shown', async () => {
  const p = await pictureRow(
      {blob_cached: () => replies['blob_cached#missing'], blob_get: () => replies['blob_get#kept']});
  assert.equal(p.label(), '下载', 'not on this machine: its download button');
  p.media().querySelector('[data-act="fetch-media"]').click();
  assert.equal(p.label(), '下载中…', 'busy at once');
  await p.settle();
  assert.ok(p.media().querySelector('img.im-photo'), 'the picture');
  assert.deepEqual(
      p.bridge.commands('blob_get').map((c) => plain(c.args)),
      [{reference: p.record.parts[0], homeNode: p.record.home}]);
});

test('a picture the node no longer holds ends in a toast that says so in Chinese', async () => {
  const p = await pictureRow({
    blob_cached: () => replies['blob_cached#missing'],
    blob_get: () => Promise.reject(replies['blob_get#gone'])
  });
  p.media().querySelector('[data-act="fetch-media"]').click();
  assert.equal(p.label(), '下载中…');
  await p.settle();
  assert.equal(p.toastText(), '下载失败：节点上已没有这个文件，请让对方重新发送');
  assert.equal(p.label(), '下载', 'the button again');
  assert.equal(p.media().getAttribute('data-state'), null);
});

// Answers that do not come: the row's own cache check (once the application answers the commands
// in turn behind a slow one), every cache check, or the fetch itself.
test('a click while an answer of the back end does not come still turns busy and ends', async (t) => {
  const never = () => new Promise(() => {});
  const cases = [
    ['the row\'s cache check is unanswered', 'first', 0, 'picture'],
    ['no cache check is answered', 'all', ANSWER_WAIT_MS, 'toast'],
    ['the fetch is never answered', 'fetch', ANSWER_WAIT_MS, 'toast'],
  ];
  for (const [name, stuck, wait, end] of cases) {
    await t.test(name, async () => {
      let checks = 0;
      let answerFirst = null;
      const p = await pictureRow({
        blob_cached: () => {
          checks += 1;
          if (stuck === 'all') return never();
          if (stuck === 'first' && checks === 1)
            return new Promise((resolve) => {
              answerFirst = () => resolve(replies['blob_cached#missing']);
            });
          return replies['blob_cached#missing'];
        },
        blob_get: () => (stuck === 'fetch' ? never() : replies['blob_get#kept'])
      });
      p.media().querySelector('[data-act="fetch-media"]').click();
      assert.equal(p.label(), '下载中…', 'busy at once');
      await p.clock.tick(wait);
      if (end === 'picture') {
        assert.ok(p.media().querySelector('img.im-photo'), 'the picture');
        // The row's check answered late leaves the picture alone.
        answerFirst();
        await p.settle();
        assert.ok(p.media().querySelector('img.im-photo'), 'still the picture');
      } else {
        assert.equal(p.toastText(), '下载失败：应用在 30 秒内没有应答，请稍后重试');
        assert.equal(p.label(), '下载', 'the button again');
      }
    });
  }
});
