'use strict';
// A message for a friend who is away once the home node keeps all it will for him: the send's
// failure says that his hold is full, not only that he is away, as the application answered it.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {installMessaging} = require('./support/messaging');
const {holdFullReplies} = require('./support/hold_full_replies');

test('a message after a full hold says the hold is full; one for a stranger that he is away', async (t) => {
  const replies = holdFullReplies();
  const cases = [
    [replies['send_to#full'], '发送失败：对方不在线，节点为他保存的离线消息已满，请等他上线后再发'],
    [replies['send_to#away'], '发送失败：对方不在线'],
  ];
  for (const [answer, shown] of cases) {
    await t.test(answer, async () => {
      const page = await loadPage({backend: {send_to: () => Promise.reject(answer)}});
      const im = installMessaging(page);
      im.open(replies.conv);
      page.doc.getElementById('conv').innerHTML = '<div id="conv-log"></div>';
      assert.equal(await page.win.ImConversation.sendMsg('第1001条'), false);
      await page.settle();
      assert.equal(page.doc.getElementById('vx-toast').textContent, shown);
    });
  }
});
