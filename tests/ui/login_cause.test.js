'use strict';
// The log-in view while the device's vault did not open at the start, the page answered as the
// application answered (support/keyring_cause_replies.js): the cause shows at once, whichever of
// the card's two forms shows, in the words the application chose for it; a log-in that opens the
// vault takes it away.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {keyringCauseReplies} = require('./support/keyring_cause_replies');

const R = keyringCauseReplies();

// Whether the element and every element around it are drawn.
function drawn(el) {
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
    if (n.hidden || n.style.display === 'none') return false;
  }
  return true;
}

async function started(cause, backend) {
  const page = await loadPage({
    backend: Object.assign({
      ensure_device: () => Promise.reject(cause),
      account_domains: () => ({items: [{domain: 'fake.test'}]})
    }, backend || {})
  });
  await page.settle();
  const $ = (id) => page.doc.getElementById(id);
  return Object.assign(page, {$});
}

test('the start\'s cause shows at once above the card that shows, in the words of its cause', async (t) => {
  const cases = [
    ['locked', /^无法读取系统钥匙串，请允许本应用访问后重试：/],
    ['unanswered', /^无法读取系统钥匙串，请稍后重试：.*没有应答$/],
    ['no_service', /^无法读取系统钥匙串，请启动桌面钥匙串/],
  ];
  for (const [what, words] of cases) {
    await t.test(what, async () => {
      const text = R['ensure_device#' + what];
      assert.match(text, words);
      const page = await started(text);
      const {$} = page;
      // The account card shows, and with it the cause, before any button was pressed.
      assert.ok(drawn($('account-form')));
      assert.ok(!drawn($('connect-form')));
      assert.ok(drawn($('login-cause')), 'the cause is drawn');
      assert.equal($('login-cause').textContent, text);
      assert.equal($('login-cause').nextElementSibling, $('account-form'), 'one line above the forms');
      // The other road shows it once, in the same place.
      $('login-road').click();
      assert.ok(drawn($('connect-form')));
      assert.ok(drawn($('login-cause')));
      assert.equal($('c-error').textContent, '');
      // Only the account road's own failures are said under its button.
      $('login-road').click();
      assert.equal($('acct-msg').textContent, '');
    });
  }
});

test('a log-in that opens the vault takes the cause away', async () => {
  const USER = 'c'.repeat(64);
  const page = await started(R['ensure_device#locked'], {
    account_login: () => ({user: USER, name: 'ann@fake.test', node: 'd'.repeat(64)})
  });
  const {$} = page;
  page.win.imStart = () => Promise.resolve();
  assert.ok(drawn($('login-cause')));
  $('acct-local').value = 'ann';
  $('acct-domain').value = 'fake.test';
  $('acct-pw').value = 'ann-secret-1';
  $('acct-submit').click();
  await page.settle();
  assert.equal($('main-view').style.display, 'flex');
  page.win.showLoginView();
  assert.ok(!drawn($('login-cause')));
  assert.equal($('login-cause').textContent, '');
});
