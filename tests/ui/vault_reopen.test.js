'use strict';
// The log-in button while the device's vault did not open at the start (the system keyring
// locked): the button opens the vault first, once however often it is clicked while that is under
// way, and the identity then logs in once. The start's answer is the application's text for a
// locked keyring.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const USER = 'a'.repeat(64);
const NODE = 'b'.repeat(64);
const LOCKED = '无法读取系统钥匙串，请允许本应用访问后重试：系统钥匙串已锁定，请先解锁';

test('clicks while the vault opens open it once and log in once', async () => {
  let opened = null;
  const connects = [];
  const page = await loadPage({
    backend: {
      ensure_device: () => {
        // The start's read meets the locked keyring; the button's waits on the person's unlock.
        if (!opened) {
          opened = {};
          return Promise.reject(LOCKED);
        }
        return new Promise((resolve) => { opened.resolve = resolve; });
      },
      list_identities: () => [USER],
      connect: (args) => {
        connects.push(args);
        return USER;
      },
    }
  });
  await page.settle();
  const {doc, win} = page;
  const $ = (id) => doc.getElementById(id);
  assert.equal($('login-cause').textContent, LOCKED);
  const svc = win.NodeSvc.put({name: '家', mode: 'lan', node: NODE, relayUrls: []});
  win.fillConnectServices(svc.id);
  await win.fillConnectUsers(USER);
  for (let i = 0; i < 3; i++) {
    $('c-submit').click();
    await page.settle();
  }
  assert.equal(page.bridge.commands('ensure_device').length, 2, 'the start\'s and one of the button');
  opened.resolve(null);
  await page.settle();
  assert.equal(connects.length, 1);
  assert.equal(connects[0].user, USER);
  assert.equal($('c-error').textContent, '');
  assert.equal($('login-cause').hidden, true, 'the cause goes once the vault opened');
  assert.equal($('main-view').style.display, 'flex');
});
