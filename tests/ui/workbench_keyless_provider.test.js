'use strict';
// The workbench settings while the keyring cannot answer, for a provider saved without an API key
// (a local model server) beside one whose stored key cannot be read: the keyless one says 未设置 in
// the list and the form, as it would with the keyring answering, and only the other says that its
// key cannot be read. Answered from the application's recorded replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

test('a provider without a key says 未设置 while the keyring cannot answer', async () => {
  const listed = replies.data('list_providers#key_unread').providers;
  const local = listed.find((p) => p.id === 'p-local');
  assert.equal(local.configured_key, false);
  assert.equal('api_key_unread' in local, false);
  assert.equal('api_key_unread' in replies.data('get_model_config#keyless_locked'), false);

  const p = await loadWorkbench({
    server: {
      list_models: replies.answer('list_models#active'),
      list_providers: replies.answer('list_providers#key_unread'),
      get_model_config: replies.answer('get_model_config#keyless_locked')
    }
  });
  p.doc.querySelector('.activitybar [data-view="settings"]').click();
  await p.settle();
  const row = p.doc.querySelector('.sv-providers [data-provider="p-local"]');
  assert.ok(row);
  assert.equal(row.querySelector('[data-role="key-unread"]'), null);
  // The provider whose stored key cannot be read still says so.
  assert.ok(p.doc.querySelector('.sv-providers [data-provider="p-locked"] [data-role="key-unread"]'));

  row.querySelector('[data-role="provider-edit"]').click();
  await p.settle();
  assert.equal(p.doc.querySelector('.sv-provider-edit [data-field="api_key"]').placeholder, '未设置');
  assert.equal(p.doc.querySelector('.sv-provider-edit [data-role="key-unread"]'), null);
});
