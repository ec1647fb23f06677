'use strict';
// The workbench page's settings: the model and provider requests, the API key sent only when
// typed, the sections hidden by "setting-hide", and the theme.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

const PROVIDER = {
  id: 'p1',
  name: '深度求索',
  base_url: 'https://api.example.com/v1',
  api_key_masked: 'sk-****abcd',
  model: 'chat-a',
  timeout_ms: 60000,
  temperature: 0.2,
  models: [{id: 'chat-a', enabled: true}, {id: 'chat-b', enabled: false}]
};
// The provider as the list shows it: its time-out and temperature come only with its configuration.
const LISTED =
    Object.fromEntries(Object.entries(PROVIDER).filter(([k]) => k !== 'timeout_ms' && k !== 'temperature'));

async function openSettings(handlers) {
  const p =
      await loadWorkbench(
          {
            server: Object
                        .assign(
                            {
                              list_models: () => ({
                                service: 'model',
                                current: 'chat-a',
                                provider: '深度求索',
                                candidates: [
                                  {model: 'chat-a', label: 'chat-a'},
                                  {model: 'zel-model', label: '离线演示模型'}
                                ]
                              }),
                              list_providers: () =>
                                  (
                                      {
                                        service: 'model',
                                        current: 'chat-a',
                                        providers: [Object.assign({active: true}, LISTED)]
                                      }),
                              get_model_config: () => PROVIDER,
                              set_model: ({model}) => ({note: '已切换到 ' + model}),
                              set_model_config: () => ({note: '已保存，立即生效'}),
                              test_model_config: () => ({service: 'model', ok: true, latency_ms: 120})
                            },
                            handlers || {})
          });
  p.doc.querySelector('.activitybar [data-view="settings"]').click();
  await p.settle();
  return p;
}

test('the settings list the models and providers and switch the model', async () => {
  const p = await openSettings();
  assert.equal(p.doc.querySelector('.sv-chat').hidden, true);
  assert.equal(p.doc.querySelector('.sv-set-current').textContent, '当前：chat-a（深度求索）');
  const pick = p.doc.querySelector('[data-role="model-pick"]');
  assert.deepEqual([...pick.options].map((o) => o.textContent), ['chat-a', '离线演示模型']);
  assert.equal(p.doc.querySelector('[data-provider="p1"] .sv-badge').textContent, '使用中');
  pick.value = 'zel-model';
  pick.dispatchEvent(new p.win.Event('change'));
  await p.settle();
  assert.deepEqual(plain(p.server.commands('set_model')[0].params), {cmd: 'set_model', model: 'zel-model'});
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '已切换到 zel-model');
  // Every section is shown in the bundle's own page.
  assert.deepEqual(
      [...p.doc.querySelectorAll('[data-section]')].map((s) => s.getAttribute('data-section')),
      ['model', 'account', 'appearance', 'about']);
});

// The application keeps a provider's default model while it stays in the list and enabled: a
// model typed into the form of the provider in use is added to its list, not made the default,
// and the note says so rather than that the typed model is in effect.
test('a typed model the provider did not take is named in the note', async () => {
  const p = await openSettings({
    list_models: replies.answer('list_models#picked'),
    list_providers: replies.answer('list_providers#active'),
    get_model_config: replies.answer('get_model_config#active'),
    set_model_config: replies.answer('set_model_config#typed')
  });
  p.doc.querySelector('[data-provider="builtin-vasko"] [data-role="provider-edit"]').click();
  await p.settle();
  p.doc.querySelector('.sv-provider-edit [data-field="model"]').value = 'glm-6-preview';
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('set_model_config')[0].params), replies.request('set_model_config#typed'));
  const {note, current} = replies.data('set_model_config#typed');
  assert.deepEqual([note, current], ['已保存，立即生效', 'tencent/glm-5.3-flash']);
  assert.equal(
      p.doc.querySelector('.sv-set-msg').textContent,
      '已保存，立即生效；默认模型仍为「tencent/glm-5.3-flash」，「glm-6-preview」已加入模型清单，可在上方模型列表中切换');
});

test('editing a provider keeps its key unless one is typed, and keeps its model list', async () => {
  const p = await openSettings();
  p.doc.querySelector('[data-provider="p1"] [data-role="provider-edit"]').click();
  await p.settle();
  assert.deepEqual(
      plain(p.server.commands('get_model_config')[0].params), {cmd: 'get_model_config', id: 'p1'});
  const field = (k) => p.doc.querySelector(`.sv-provider-edit [data-field="${k}"]`);
  assert.equal(field('api_key').type, 'password');
  assert.equal(field('api_key').value, '');
  field('model').value = 'chat-c';
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('set_model_config')[0].params), {
    cmd: 'set_model_config',
    id: 'p1',
    base_url: 'https://api.example.com/v1',
    model: 'chat-c',
    timeout_ms: 60000,
    api_key_action: 'keep',
    name: '深度求索',
    temperature: 0.2,
    models: [{id: 'chat-c', enabled: true}, {id: 'chat-a', enabled: true}, {id: 'chat-b', enabled: false}]
  });
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '已保存，立即生效');

  p.doc.querySelector('[data-provider="p1"] [data-role="provider-edit"]').click();
  await p.settle();
  field('api_key').value = ' sk-new ';
  p.doc.querySelector('[data-role="provider-test"]').click();
  await p.settle();
  const tested = plain(p.server.commands('test_model_config')[0].params);
  assert.equal(tested.api_key_action, 'set');
  assert.equal(tested.api_key_value, 'sk-new');
  assert.equal(p.doc.querySelector('.sv-test-result').textContent, '连接成功，耗时 120 毫秒');
  assert.equal(p.doc.querySelector('.sv-test-result').classList.contains('sv-bad'), false);
  assert.ok(p.server.fetches.every((f) => !f.url.includes('sk-new')));
});

// A provider refused at the TLS layer, tested as the application answered it (an HTTPS server whose
// certificate it does not trust; a plain HTTP server spoken to over TLS): the cause named, and what
// to check.
test('a provider test refused at the TLS layer names the cause', async (t) => {
  const CASES = [
    ['test_model_config#untrusted', '连接失败：模型服务的证书无法验证，请确认 Base URL；自建的服务请换上受信任的证书'],
    ['test_model_config#plain_as_tls', '连接失败：与模型服务的 TLS 握手失败，请检查 Base URL 的 http/https 是否填对']
  ];
  for (const [key, shown] of CASES) {
    await t.test(key, async () => {
      const p = await openSettings({test_model_config: replies.answer(key)});
      p.doc.querySelector('[data-role="provider-new"]').click();
      await p.settle();
      const field = (k) => p.doc.querySelector(`.sv-provider-edit [data-field="${k}"]`);
      const sent = replies.request(key);
      field('name').value = 'self';
      field('base_url').value = sent.base_url;
      field('model').value = sent.model;
      field('api_key').value = sent.api_key_value;
      p.doc.querySelector('[data-role="provider-test"]').click();
      await p.settle();
      assert.equal(p.server.commands('test_model_config').length, 1);
      assert.equal(p.doc.querySelector('.sv-test-result').textContent, shown);
      assert.ok(p.doc.querySelector('.sv-test-result').classList.contains('sv-bad'));
    });
  }
});

test('a new provider is sent with its key; a refused save shows the service\'s text', async () => {
  const p = await openSettings({
    set_model_config: () => {
      throw {code: 'bad_request', message: 'bad request: 名称「x」已存在，换一个'};
    },
    test_model_config: () => ({service: 'model', ok: false, err_kind: 'auth', message: 'API Key 无效'})
  });
  p.doc.querySelector('[data-role="provider-new"]').click();
  await p.settle();
  const field = (k) => p.doc.querySelector(`.sv-provider-edit [data-field="${k}"]`);
  field('name').value = 'x';
  field('base_url').value = 'https://x.example.com/v1';
  field('model').value = 'm1';
  field('api_key').value = 'k1';
  p.doc.querySelector('[data-role="provider-test"]').click();
  await p.settle();
  assert.equal(p.doc.querySelector('.sv-test-result').textContent, '连接失败：API Key 无效');
  // Drawn as the settings' other failures are.
  assert.ok(p.doc.querySelector('.sv-test-result').classList.contains('sv-bad'));
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('set_model_config')[0].params), {
    cmd: 'set_model_config',
    base_url: 'https://x.example.com/v1',
    model: 'm1',
    api_key_action: 'set',
    api_key_value: 'k1',
    name: 'x'
  });
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '名称「x」已存在，换一个');
  assert.equal(p.doc.querySelector('.sv-provider-edit').hidden, false);
});

test('the theme setting switches the page between dark and light', async () => {
  const p = await openSettings(
      {current_user: () => ({user: {user_id: 'local', username: 'local', nickname: 'Tilvaron'}})});
  assert.equal(
      p.doc.querySelector('[data-section="account"] .sv-set-current').textContent, '已登录：Tilvaron');
  const theme = p.doc.querySelector('[data-role="theme"]');
  assert.equal(theme.value, 'dark');
  theme.value = 'light';
  theme.dispatchEvent(new p.win.Event('change'));
  assert.equal(p.doc.querySelector('.sv-app').getAttribute('data-theme'), 'light');
});

test('the theme chosen under 外观 is the page\'s theme again after a reload', async () => {
  const first = await openSettings();
  const theme = first.doc.querySelector('[data-role="theme"]');
  theme.value = 'light';
  theme.dispatchEvent(new first.win.Event('change'));
  const kept = Object.entries(first.win.localStorage);
  const again = await loadWorkbench({before: (win) => kept.forEach(([k, v]) => win.localStorage.setItem(k, v))});
  assert.equal(again.doc.querySelector('.sv-app').getAttribute('data-theme'), 'light');
});

// A time-out outside what the service takes (a negative one among them, which the request decoder
// would answer in English) is said in the form and sends nothing; one inside is sent.
test('a provider\'s time-out is checked in the form before anything is sent', async () => {
  const p = await openSettings();
  p.doc.querySelector('[data-role="provider-new"]').click();
  await p.settle();
  const field = (k) => p.doc.querySelector(`.sv-provider-edit [data-field="${k}"]`);
  field('base_url').value = 'https://x.example.com/v1';
  field('model').value = 'm1';
  for (const typed of ['-5', '1.5', '4999', '300001']) {
    field('timeout_ms').value = typed;
    p.doc.querySelector('[data-role="provider-test"]').click();
    await p.settle();
    assert.equal(p.doc.querySelector('.sv-test-result').textContent, '超时时间需在 5000 – 300000 毫秒之间', typed);
    p.doc.querySelector('[data-role="provider-save"]').click();
    await p.settle();
    assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '超时时间需在 5000 – 300000 毫秒之间', typed);
    assert.ok(p.doc.querySelector('.sv-set-msg').classList.contains('sv-bad'));
  }
  assert.equal(p.server.commands('test_model_config').length + p.server.commands('set_model_config').length, 0);
  field('timeout_ms').value = '5000';
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  assert.equal(p.server.commands('set_model_config')[0].params.timeout_ms, 5000);
});


// 新增供应商 → 保存 with nothing filled names the field as the form labels it and sends nothing.
test('a new provider without its address is told so with the form\'s label', async () => {
  const p = await openSettings();
  p.doc.querySelector('[data-role="provider-new"]').click();
  await p.settle();
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '请填写「Base URL」，如 https://api.example.com/v1');
  assert.equal(p.server.commands('set_model_config').length, 0);
});

// 新增供应商 offers the presets as the application lists them: picking one fills the form and
// offers its key page, and 保存 sends what the application recorded for a provider made from it.
test('a new provider is made from a preset', async () => {
  const sent = replies.request('set_model_config#preset');
  const p = await openSettings({
    list_provider_presets: replies.answer('list_provider_presets'),
    set_model_config: replies.answer('set_model_config#preset')
  });
  p.doc.querySelector('[data-role="provider-new"]').click();
  await p.settle();
  const field = (k) => p.doc.querySelector(`.sv-provider-edit [data-field="${k}"]`);
  const offered = [...field('preset').options].map((o) => o.value);
  assert.deepEqual(offered, ['', 'vasko', 'bigmodel', 'deepseek', 'dashscope', 'moonshot', 'openai']);
  field('preset').value = 'deepseek';
  field('preset').dispatchEvent(new p.win.Event('change'));
  assert.equal(field('name').value, 'DeepSeek');
  assert.equal(field('base_url').value, sent.base_url);
  assert.equal(field('model').value, 'deepseek-v4-pro');
  const link = p.doc.querySelector('[data-role="key-page"] a');
  assert.equal(link.getAttribute('href'), sent.api_key_url);
  field('api_key').value = sent.api_key_value;
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  const {cmd, ...expected} = sent;
  assert.deepEqual(plain(p.server.commands('set_model_config')[0].params), Object.assign({cmd}, expected));
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, replies.data('set_model_config#preset').note);
  // Back to a blank form for a custom endpoint.
  p.doc.querySelector('[data-role="provider-new"]').click();
  await p.settle();
  field('preset').value = '';
  field('preset').dispatchEvent(new p.win.Event('change'));
  assert.equal(field('base_url').value, '');
  assert.equal(p.doc.querySelector('[data-role="key-page"]').hidden, true);
});

// A provider that is not built in is removed after a confirmation; the answer's words and the
// provider in use after it are said. The built-in provider offers no removal.
test('a provider is removed through the page and the active one switched', async () => {
  let removed = false;
  const p = await openSettings({
    list_providers: () => replies.data(removed ? 'list_providers#deleted' : 'list_providers#preset_active'),
    delete_provider: () => {
      removed = true;
      return replies.data('delete_provider');
    }
  });
  const gone = replies.data('delete_provider').deleted;
  assert.equal(p.doc.querySelector('[data-provider="builtin-vasko"] [data-role="provider-remove"]'), null);
  const remove = p.doc.querySelector('.sv-provider[data-provider="' + gone + '"] [data-role="provider-remove"]');
  remove.click();
  await p.settle();
  assert.equal(p.server.commands('delete_provider').length, 0);
  remove.click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('delete_provider')[0].params), {cmd: 'delete_provider', id: gone});
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '已删除，已自动切换到其他配置，当前使用「Vasko 网关」');
  assert.equal(p.doc.querySelector('.sv-provider[data-provider="' + gone + '"]'), null);
});

// A preset picked and then given a model of the user's own: the provider is saved without the
// preset, whose model list would replace the typed model at the next reading of the providers, so
// that the provider listed after it runs the model the user typed.
test('a preset given a model of the user\'s own keeps that model', async () => {
  const sent = replies.request('set_model_config#preset_own_model');
  const p = await openSettings({
    list_provider_presets: replies.answer('list_provider_presets'),
    set_model_config: replies.answer('set_model_config#preset_own_model'),
    list_providers: replies.answer('list_providers#preset_own_model')
  });
  p.doc.querySelector('[data-role="provider-new"]').click();
  await p.settle();
  const field = (k) => p.doc.querySelector(`.sv-provider-edit [data-field="${k}"]`);
  // Picked twice: the second pick fills the form again from its preset.
  for (const id of ['moonshot', 'deepseek']) {
    field('preset').value = id;
    field('preset').dispatchEvent(new p.win.Event('change'));
  }
  assert.equal(field('base_url').value, sent.base_url);
  field('name').value = sent.name;
  field('model').value = sent.model;
  field('api_key').value = sent.api_key_value;
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('set_model_config')[0].params), plain(sent));
  const made = replies.data('list_providers#preset_own_model').providers.find((x) => x.name === sent.name);
  assert.equal(made.model, sent.model);
  assert.equal(p.doc.querySelector(`.sv-provider[data-provider="${made.id}"]`) !== null, true);
});

test('a kept theme the page does not know, or a storage that refuses, leaves the theme the page opens with', async (t) => {
  const refused = (win) => Object.defineProperty(win, 'localStorage', {
    configurable: true,
    get() { throw new win.DOMException('storage refused', 'SecurityError'); }
  });
  const kept = (value) => (win) => win.localStorage.setItem('sv.theme', value);
  const cases = [
    ['an unknown value', kept('purple')], ['an empty value', kept('')], ['another case', kept('LIGHT')],
    ['a storage that refuses', refused]
  ];
  for (const [what, before] of cases) {
    await t.test(what, async () => {
      const p = await loadWorkbench({before});
      const app = p.doc.querySelector('.sv-app');
      assert.ok(app, 'the page did not mount');
      if (before === refused) assert.throws(() => p.win.localStorage.getItem('sv.theme'));
      assert.equal(app.getAttribute('data-theme'), 'dark');
      p.doc.querySelector('.activitybar [data-view="settings"]').click();
      await p.settle();
      const theme = p.doc.querySelector('[data-role="theme"]');
      assert.equal(theme.value, 'dark');
      theme.value = 'light';
      theme.dispatchEvent(new p.win.Event('change'));
      assert.equal(app.getAttribute('data-theme'), 'light');
    });
  }
});
