'use strict';
// The workbench settings when the keyring could not give a provider's stored API key: the
// provider list and the provider form say so with the keyring's cause and what to do (unlock or
// start the keyring), instead of showing the key as missing or as set; a provider that truly has
// no key says 未设置. Answered from the application's recorded replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

async function openSettings(list, config) {
  const p = await loadWorkbench({
    server: {
      list_models: replies.answer('list_models#active'),
      list_providers: replies.answer(list),
      get_model_config: replies.answer(config),
      set_model_config: () => ({note: '已保存，立即生效'})
    }
  });
  p.doc.querySelector('.activitybar [data-view="settings"]').click();
  await p.settle();
  return p;
}

const keyField = (p) => p.doc.querySelector('.sv-provider-edit [data-field="api_key"]');

test('a key the keyring could not give is said in the list and the form, and a save keeps it', async () => {
  const cause = replies.data('get_model_config#key_unread').api_key_unread;
  assert.equal(cause, '系统钥匙串已锁定，请先解锁');
  const p = await openSettings('list_providers#key_unread', 'get_model_config#key_unread');
  const row = p.doc.querySelector('.sv-providers [data-provider="p-locked"]');
  const badge = row.querySelector('[data-role="key-unread"]');
  assert.equal(badge.textContent, 'API Key 读不出：请解锁或启动系统钥匙串');
  assert.equal(badge.getAttribute('title'), cause);
  // Only the provider whose key could not be read says it.
  assert.equal(p.doc.querySelectorAll('.sv-providers [data-role="key-unread"]').length, 1);

  row.querySelector('[data-role="provider-edit"]').click();
  await p.settle();
  assert.equal(keyField(p).placeholder, '暂时读不出（留空保持不变）');
  assert.notEqual(keyField(p).placeholder, '已设置（留空保持不变）');
  assert.equal(
      p.doc.querySelector('.sv-provider-edit [data-role="key-unread"]').textContent,
      'API Key 现在读不出（系统钥匙串已锁定，请先解锁）：请解锁或启动系统钥匙串后重新打开；留空保存不会改动已存的 Key');
  // Saved untouched, the stored key is kept, not cleared.
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  const saved = plain(p.server.commands('set_model_config')[0].params);
  assert.equal(saved.api_key_action, 'keep');
  assert.equal('api_key_value' in saved, false);
});

test('a provider without a key says 未设置 rather than that a key is set', async () => {
  const p = await openSettings('list_providers#active', 'get_model_config#active');
  const row = p.doc.querySelector('.sv-providers [data-provider="builtin-vasko"]');
  assert.equal(row.querySelector('[data-role="key-unread"]'), null);
  row.querySelector('[data-role="provider-edit"]').click();
  await p.settle();
  assert.equal(keyField(p).placeholder, '未设置');
  assert.equal(p.doc.querySelector('.sv-provider-edit [data-role="key-unread"]'), null);
});
