'use strict';
// The chat's approval-policy choice shows the global policy in force: as `get_policy` answers it
// when the page is drawn, as `set_policy` answers a switch, as read again when another session is
// shown (a switch made from another page), and, after a refused switch, the policy that stayed.
// Every answer is the application's own, recorded from its requests.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openSessionWith} = require('./support/workbench');

const SESSIONS = {
  sessions: [
    {id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'},
    {id: 's2', title: '会话二', updated_at: '2026-01-08T00:00:00Z'}
  ]
};

function choose(p, word) {
  const policy = p.doc.querySelector('[data-role="policy"]');
  policy.value = word;
  policy.dispatchEvent(new p.win.Event('change'));
  return p.settle();
}

test('the policy choice starts at the policy in force and follows each switch', async () => {
  const first = replies.data('get_policy').approval;
  const switched = replies.data('set_policy').approval;
  assert.equal(first, 'on-request');
  assert.equal(switched, 'auto');
  const p = await openSessionWith([], {set_policy: replies.answer('set_policy')});
  const policy = p.doc.querySelector('[data-role="policy"]');
  assert.ok(p.server.commands('get_policy').length >= 1);
  assert.equal(policy.value, first);
  assert.equal(policy.selectedOptions[0].textContent.includes('审批策略'), false);
  await choose(p, switched);
  assert.deepEqual(p.server.commands('set_policy').map((c) => c.params.approval), [switched]);
  assert.equal(policy.value, switched);
});

test('a switch made elsewhere shows when another session is opened', async () => {
  let current = 'get_policy';
  const p = await openSessionWith([], {
    list_sessions: () => SESSIONS,
    get_policy: () => replies.data(current)
  });
  const policy = p.doc.querySelector('[data-role="policy"]');
  assert.equal(policy.value, replies.data('get_policy').approval);
  // Another page switched the policy: the application now answers as it did after a switch.
  current = 'get_policy#after_switch';
  const reads = p.server.commands('get_policy').length;
  p.doc.querySelector('[data-session="s2"] .sv-session-name').click();
  await p.settle();
  assert.ok(p.server.commands('get_policy').length > reads);
  assert.equal(policy.value, replies.data('get_policy#after_switch').approval);
  assert.equal(policy.value, 'auto');
});

test('a refused switch goes back to the policy in force, not to the empty choice', async () => {
  const p = await openSessionWith([], {
    set_policy: () => {
      throw replies.reply('set_policy#bogus').error;
    }
  });
  const policy = p.doc.querySelector('[data-role="policy"]');
  await choose(p, 'never');
  assert.equal(policy.value, replies.data('get_policy').approval);
  assert.match(p.doc.querySelector('.sv-toast').textContent, /approval 无效/);
});

test('a reading of the policy answered after a switch does not take the choice back to the old policy', async () => {
  let held = null;
  const p = await openSessionWith([], {
    list_sessions: () => SESSIONS,
    set_policy: replies.answer('set_policy'),
    get_policy: () => (held ? held.promise : replies.data('get_policy'))
  });
  const policy = p.doc.querySelector('[data-role="policy"]');
  // Another session is shown: its reading of the policy is still on its way when the user switches.
  held = {};
  held.promise = new Promise((resolve) => { held.resolve = resolve; });
  p.doc.querySelector('[data-session="s2"] .sv-session-name').click();
  await p.settle();
  await choose(p, replies.data('set_policy').approval);
  assert.equal(policy.value, 'auto');
  // The reading was taken before the switch: it answers the policy as it was.
  held.resolve(replies.data('get_policy'));
  await p.settle();
  assert.equal(policy.value, 'auto');
});

test('a reading of the policy taken before a refused switch still shows what it answers', async () => {
  let held = null;
  const p = await openSessionWith([], {
    list_sessions: () => SESSIONS,
    set_policy: () => {
      throw replies.reply('set_policy#bogus').error;
    },
    get_policy: () => (held ? held.promise : replies.data('get_policy'))
  });
  const policy = p.doc.querySelector('[data-role="policy"]');
  assert.equal(policy.value, 'on-request');
  // Another session is shown while another page has switched the policy; its reading is on its
  // way when the user's own switch is refused.
  held = {};
  held.promise = new Promise((resolve) => { held.resolve = resolve; });
  p.doc.querySelector('[data-session="s2"] .sv-session-name').click();
  await p.settle();
  await choose(p, 'never');
  assert.equal(policy.value, 'on-request');
  // Nothing was switched by this page: the reading is the policy in force.
  held.resolve(replies.data('get_policy#after_switch'));
  await p.settle();
  assert.equal(policy.value, 'auto');
});
