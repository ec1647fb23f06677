'use strict';
// The words the window says about the desktop keyring follow its cause, answered as the
// application answered (support/keyring_cause_replies.js): 安全设置's band, where the owner-only
// file keeps the device vault's password, says the same cause and the same remedy as the log-in
// card; a 登录 that meets the keyring still unreadable says the cause once, on the log-in card's
// line above its forms, not again under its links.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {keyringCauseReplies, keyringPlaceReplies} = require('./support/keyring_cause_replies');

const R = keyringCauseReplies();
const PLACES = keyringPlaceReplies();
const CAUSES = ['locked', 'unanswered', 'no_service'];

async function started(backend) {
  const page = await loadPage({backend: Object.assign({account_domains: () => ({items: [{domain: 'fake.test'}]})}, backend)});
  await page.settle();
  return Object.assign(page, {$: (id) => page.doc.getElementById(id)});
}

// Every element of the log-in view that shows the text, by id or class.
function saying(page, text) {
  return [...page.doc.querySelectorAll('#login-view *')]
      .filter((n) => n.children.length === 0 && n.textContent === text)
      .map((n) => n.id || n.className);
}

test('a log-in that meets the unreadable keyring says its cause once, above the card', async (t) => {
  for (const what of CAUSES) {
    await t.test(what, async () => {
      const text = R['ensure_device#' + what];
      // The log-in opens the vault as the start did and meets the same cause.
      const page = await started({ensure_device: () => Promise.reject(text), account_login: () => Promise.reject(text)});
      const {$} = page;
      assert.equal($('login-cause').textContent, text);
      $('acct-local').value = 'ann';
      $('acct-domain').value = 'fake.test';
      $('acct-pw').value = 'ann-secret-1';
      $('acct-submit').click();
      await page.settle();
      assert.equal($('acct-submit').disabled, false, 'the log-in has ended');
      assert.deepEqual(saying(page, text), ['login-cause']);
      assert.equal($('acct-msg').textContent, '');
      assert.equal($('login-cause').hidden, false);
    });
  }
  // A log-in whose vault opened but whose account failed says that under its links, as before.
  await t.test('another failure', async () => {
    const page = await started({
      ensure_device: () => Promise.reject(R['ensure_device#locked']),
      account_login: () => Promise.reject('密码不正确')
    });
    const {$} = page;
    $('acct-local').value = 'ann';
    $('acct-domain').value = 'fake.test';
    $('acct-pw').value = 'ann-secret-1';
    $('acct-submit').click();
    await page.settle();
    assert.notEqual($('acct-msg').textContent, '');
  });
});

// [cause, what the band and the card both say of it, the remedy both give]
const WORDS = [
  ['locked', /锁定/, /允许本应用访问/],
  ['unanswered', /没有应答/, /稍后/],
  ['no_service', /没有运行/, /启动桌面钥匙串（如 GNOME 钥匙串、KWallet）/],
];

test('安全设置\'s band and the log-in card give the same cause and remedy', async (t) => {
  for (const [what, cause, remedy] of WORDS) {
    await t.test(what, async () => {
      const card = R['ensure_device#' + what];
      const page = await started({
        ensure_device: () => Promise.reject(card),
        auth_status: () => ({masterSet: true, unlocked: true, hasRecovery: false}),
        read_audit: () => [],
        device_key_place: () => PLACES['device_key_place#' + what]
      });
      assert.match(card, cause);
      assert.match(card, remedy);
      await page.win.openSecModal();
      await page.settle();
      const band = page.$('sec-keyring');
      assert.equal(band.hidden, false);
      assert.match(band.textContent, cause);
      assert.match(band.textContent, remedy);
      assert.match(band.textContent, /只有你能读取的文件中/);
      // The other causes' words are not said.
      for (const [other, otherCause] of WORDS) {
        if (other !== what) assert.doesNotMatch(band.textContent, otherCause, other);
      }
    });
  }
});
