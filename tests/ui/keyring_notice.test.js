'use strict';
// The security dialog says, once at its top, that the device's vault password sits in the
// owner-only file because no desktop keyring took it, and what the user can do; with the keyring
// keeping it, or before the vault is open, it says nothing. The answers are the application's
// (support/device_key_replies.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {deviceKeyReplies} = require('./support/device_key_replies');

const R = deviceKeyReplies();
// No keyring running in the session: the application's stand-in has none on its bus.
const NOTE = '桌面会话中没有运行系统钥匙串，本机保险库的口令暂存在数据目录里只有你能读取的文件中。' +
    '启动桌面钥匙串（如 GNOME 钥匙串、KWallet）后重新启动本程序，口令会移入钥匙串。';

test('the security dialog names the owner-only file only while it keeps the password', async () => {
  let place = null;
  const page = await loadPage({
    backend: {
      auth_status: () => ({masterSet: true, unlocked: true, hasRecovery: false}),
      read_audit: () => [],
      device_key_place: () => place
    }
  });
  const note = () => page.doc.getElementById('sec-keyring');
  const open = async (reply) => {
    place = reply;
    await page.win.openSecModal();
    await page.settle();
    const shown = page.doc.querySelectorAll('#sec-modal [role="note"]:not([hidden])');
    return {hidden: note().hidden, text: note().textContent, count: shown.length};
  };
  assert.deepEqual(await open(R['device_key_place#file']), {hidden: false, text: NOTE, count: 1});
  // Opened again once the keyring keeps it (a later start), or before the vault is open: nothing.
  for (const key of ['device_key_place#keyring', 'device_key_place#before'])
    assert.deepEqual(await open(R[key]), {hidden: true, text: '', count: 0}, key);
  assert.equal(page.bridge.commands('device_key_place').length, 3);
});
