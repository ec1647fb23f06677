'use strict';
// The log-in card across restarts, the page answered as the application answered
// (support/revoked_replies.js): a revoked installation is told it was revoked, and how to come
// back, at every try after each restart; the card shows the account that last logged in, as the
// durable keys hold it, even when the webview's own storage kept an older one; and the register
// card does not take the password typed on the log-in card.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {revokedReplies} = require('./support/revoked_replies');

const R = revokedReplies();
const PASSWORD = 'ann-secret-1';
const REVOKED_TEXT = '本设备已被吊销。若这是你自己的设备，请点「换了设备？」重新授权本机。';

// The page as it starts again on this installation; `storage` is what the webview's own storage
// kept of the run before, `login` answers the log-in tries in turn.
async function restarted(storage, login) {
  const page = await loadPage({
    storage,
    backend: {
      ui_kv_get_all: () => R['ui_kv_get_all#after_restart'],
      account_domains: () => ({items: [{domain: 'fake.test'}]}),
      account_login: login || (() => null)
    }
  });
  await page.clock.tick(100);
  const $ = (id) => page.doc.getElementById(id);
  return Object.assign(page, {$});
}

const ownLast = JSON.parse(JSON.parse(R['ui_kv_get_all#after_restart'])['quorvel-account-last']);

test('the card shows the account that last logged in after a restart', async (t) => {
  const cases = [
    {name: 'the webview kept nothing', storage: {}}, {
      name: 'the webview kept an older account',
      storage: {'quorvel-account-last': JSON.stringify({local: 'bob', domain: 'old.test'})}
    }
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await restarted(c.storage);
      assert.deepEqual(
          [page.$('acct-local').value, page.$('acct-domain').value], [ownLast.local, ownLast.domain]);
    });
  }
});

test('a revoked installation is told so at every try, across restarts', async () => {
  const tries = R['account_login#revoked_after_restarts'];
  assert.equal(tries.length, 2);
  for (const answer of tries) {
    let asked = 0;
    const page = await restarted({}, () => {
      asked++;
      return Promise.reject(answer.error);
    });
    for (let i = 0; i < 2; i++) {
      page.$('acct-pw').value = PASSWORD;
      page.$('acct-submit').click();
      await page.settle();
      assert.equal(page.$('acct-msg').textContent, REVOKED_TEXT);
      assert.equal(page.$('acct-import-link').hidden, false, 'the way back is offered');
      assert.equal(page.$('main-view').style.display === 'flex', false);
    }
    assert.equal(asked, 2);
  }
});

test('the register card does not take the log-in card\'s password', async () => {
  const page = await restarted({});
  page.$('acct-pw').value = PASSWORD;
  page.$('acct-swap').click();
  assert.equal(page.$('acct-title').textContent, '注册');
  assert.deepEqual([page.$('acct-pw').value, page.$('acct-pw2').value], ['', '']);
});
