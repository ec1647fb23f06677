'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain, answerDialogs} = require('./support/page');

const LOCAL_ID = 'a1'.repeat(16);
const ENTITY = 'e1'.repeat(32);
const REMOTE_ON = 'b2'.repeat(32);
const REMOTE_OFF = 'c3'.repeat(32);
const ORPHAN = 'd4'.repeat(32);
const KEY_A = 'aa'.repeat(32);
const KEY_B = 'bb'.repeat(32);

function model(fields) {
  return Object.assign(
      {
        localId: LOCAL_ID,
        entityId: ENTITY,
        displayName: '我的 4o',
        model: 'gpt-4o',
        provider: 'openai',
        baseUrl: 'https://api.openai.com/v1',
        homeNode: 'f'.repeat(64),
        mode: 'nat',
        bio: '',
        statusText: '',
        metering: 'token',
        billing: 'friend_quota',
        price: '',
        requireGrant: true,
        autostart: false,
        concurrency: 4,
        maxContext: 0,
        avatar: '',
        links: [],
        locale: '',
        relayUrls: [],
        pkarrUrl: null,
        dnsOrigin: null,
        hasKey: true,
        online: false
      },
      fields);
}

// A page with the models panel's commands answered from `state`, directory stubs and a
// recording clipboard.
async function setup(state = {}) {
  const s = Object.assign({models: [model()], proxies: [], entities: [], runtime: {}}, state);
  const page = await loadPage({
    backend: Object.assign(
        {
          llm_model_list: () => s.models,
          llm_proxy_list: () => s.proxies,
          llm_proxy_stop: (a) => {
            s.proxies = s.proxies.filter((p) => p.providerId !== a.providerId);
            return null;
          },
          llm_proxy_start: (a) => ({providerId: a.args.providerId, running: true, listen: '127.0.0.1:18081'}),
          llm_model_runtime: () => s.runtime
        },
        s.backend || {}),
    before: (win) => {
      win.MY_ID = 'ff'.repeat(32);
      win.mergedEntities = () => s.entities;
      win.__opened = [];
      win.selectContact = (id) => win.__opened.push(['chat', id]);
      win.showEntityDetail = (id) => win.__opened.push(['detail', id]);
      win.__clip = [];
      Object.defineProperty(win.navigator, 'clipboard', {
        configurable: true,
        value: {
          writeText: (t) => {
            if (s.clipFails) return Promise.reject(new Error('denied'));
            win.__clip.push(t);
            return Promise.resolve();
          }
        }
      });
    }
  });
  // The messaging controller puts its own directory and openers on the window as it loads.
  page.win.mergedEntities = () => s.entities;
  page.win.selectContact = (id) => page.win.__opened.push(['chat', id]);
  page.win.showEntityDetail = (id) => page.win.__opened.push(['detail', id]);
  const $ = (id) => page.doc.getElementById(id);
  const toast = () => ($('vx-toast') || {}).textContent || '';
  const showPanel = async () => {
    page.win.showPanel('models');
    await page.settle();
  };
  return {page, s, $, toast, showPanel, win: page.win, doc: page.doc};
}

function sectionOf(doc, key) { return doc.querySelector('[data-sec="' + key + '"]'); }
function rowsOf(doc, key) {
  const sec = sectionOf(doc, key);
  return sec ? Array.from(sec.querySelectorAll('.llm-row, .llm-rrow')) : [];
}
function folded(doc, key) { return sectionOf(doc, key).querySelector('.llm-sec-b').hidden; }

test('models panel', async (t) => {
  await t.test('two sections with counts, remote rows from the directory and an orphan proxy', async () => {
    const {doc, showPanel} = await setup({
      entities: [
        {id: REMOTE_ON, name: '远端甲', kind: 'model.llm', model: 'qwen', presence: 'online'},
        {id: REMOTE_OFF, name: '远端乙', kind: 'compute', presence: 'offline'},
        {id: ENTITY, name: '本地的', kind: 'model.llm', presence: 'online'},  // a local model: not remote
        {id: 'ee'.repeat(32), name: '人', kind: 'person', presence: 'online'},
        {id: 'ff'.repeat(32), name: '我', kind: 'compute'}
      ],
      proxies:
          [{providerId: ORPHAN, displayName: '孤儿', model: 'm', running: true, listen: '127.0.0.1:18090'}]
    });
    await showPanel();
    assert.equal(sectionOf(doc, 'llm-local').querySelector('.llm-count').textContent, '1');
    assert.equal(sectionOf(doc, 'llm-remote').querySelector('.llm-count').textContent, '3');
    assert.deepEqual(
        rowsOf(doc, 'llm-remote').map((r) => r.getAttribute('data-remote')), [REMOTE_ON, REMOTE_OFF, ORPHAN]);
    const local = rowsOf(doc, 'llm-local')[0];
    assert.equal(local.querySelector('.row-s').textContent, 'gpt-4o · openai');
    assert.equal(local.title, '未对外提供');
  });

  await t.test('texts from the back end are shown as text', async () => {
    const {doc, showPanel} = await setup({models: [model({displayName: '<img src=x onerror=alert(1)>'})]});
    await showPanel();
    const row = rowsOf(doc, 'llm-local')[0];
    assert.equal(row.querySelector('img'), null);
    assert.equal(row.querySelector('.row-t').textContent, '<img src=x onerror=alert(1)>');
  });

  await t.test('search over the listed fields, and folding', async () => {
    const {doc, $, win, showPanel, page} = await setup({
      models: [
        model(), model({
          localId: 'b'.repeat(32),
          entityId: '',
          displayName: 'Other',
          model: 'qwen-plus',
          provider: 'dashscope'
        })
      ],
      entities: [{id: REMOTE_ON, name: '远端甲', kind: 'model', handle: 'm@x.io', presence: 'online'}]
    });
    await showPanel();
    const search = async (q) => {
      $('llm-search').value = q;
      $('llm-search').dispatchEvent(new win.Event('input'));
      await page.settle();
      return [rowsOf(doc, 'llm-local').length, rowsOf(doc, 'llm-remote').length];
    };
    const cases = [
      ['', [2, 1]], ['DASHSCOPE', [1, 0]], [LOCAL_ID.slice(0, 10), [1, 0]], [ENTITY.slice(4, 20), [1, 0]],
      ['m@x.io', [0, 1]], [REMOTE_ON.slice(0, 6), [0, 1]], ['nothing-like-it', [0, 0]]
    ];
    for (const [q, want] of cases) {
      const got = await search(q);
      if (want[0] + want[1] === 0) {
        assert.match($('llm-list').textContent, /暂无大模型。/, q);
      } else {
        assert.deepEqual(got, want, q);
      }
    }
    // Folded by hand: stays folded without a search, a search opens it.
    await search('');
    sectionOf(doc, 'llm-local').querySelector('.llm-sec-h').click();
    await page.settle();
    assert.equal(folded(doc, 'llm-local'), true);
    await search('gpt');
    assert.equal(folded(doc, 'llm-local'), false);
    // An empty section is folded and says "暂无".
    await search('');
    const {doc: d2, showPanel: show2} = await setup({models: []});
    await show2();
    assert.match(
        d2.getElementById('llm-list').textContent,
        /暂无大模型。点 \+ 添加本机模型并对外提供/);
  });

  await t.test('remote buttons: offline disables chat and proxy unless its proxy runs', async () => {
    const {doc, showPanel, s, page, win, toast} = await setup({
      entities: [
        {id: REMOTE_ON, name: '在线', kind: 'compute', presence: 'online'},
        {id: REMOTE_OFF, name: '离线', kind: 'compute', presence: ''},
        {id: ORPHAN, name: '离线但在跑', kind: 'compute', presence: 'offline'}
      ],
      proxies:
          [{providerId: ORPHAN.toUpperCase(), displayName: 'x', running: true, listen: '127.0.0.1:18085'}]
    });
    await showPanel();
    const btn = (id, which) => doc.querySelector('[data-remote="' + id + '"] [data-llm="' + which + '"]');
    assert.deepEqual([btn(REMOTE_ON, 'rchat').disabled, btn(REMOTE_ON, 'rproxy').disabled], [false, false]);
    assert.equal(btn(REMOTE_ON, 'rproxy').title, '启动本地代理');
    assert.deepEqual([btn(REMOTE_OFF, 'rchat').disabled, btn(REMOTE_OFF, 'rproxy').disabled], [true, true]);
    assert.equal(btn(REMOTE_OFF, 'rchat').title, '离线,无法对话');
    assert.equal(btn(REMOTE_OFF, 'rproxy').title, '离线,无法启动代理');
    assert.equal(btn(ORPHAN, 'rchat').disabled, true);
    assert.equal(btn(ORPHAN, 'rproxy').disabled, false);
    assert.equal(btn(ORPHAN, 'rproxy').title, '停止代理 · 127.0.0.1:18085');
    // Starting: empty listen, token and grant, 120 s.
    btn(REMOTE_ON, 'rproxy').click();
    await page.settle();
    const start = page.bridge.commands('llm_proxy_start')[0].args.args;
    assert.deepEqual(plain(start), {
      providerId: REMOTE_ON,
      displayName: '在线',
      model: '',
      listen: '',
      localToken: '',
      grantB64: '',
      timeoutSecs: 120
    });
    assert.equal(toast(), '代理已启动 127.0.0.1:18081');
    // Clicking the row opens the entity detail; the chat button opens the conversation.
    doc.querySelector('[data-remote="' + REMOTE_ON + '"]').click();
    btn(REMOTE_ON, 'rchat').click();
    assert.deepEqual(plain(win.__opened), [['detail', REMOTE_ON], ['chat', REMOTE_ON]]);
    assert.ok(s);
  });

  await t.test('an orphan proxy row stops its proxy', async () => {
    const {doc, showPanel, s, page, toast} = await setup({
      proxies:
          [{providerId: ORPHAN, displayName: '孤儿', model: 'm', running: true, listen: '127.0.0.1:18090'}]
    });
    await showPanel();
    doc.querySelector('[data-remote="' + ORPHAN + '"] [data-llm="rproxy"]').click();
    await page.settle();
    assert.deepEqual(
        plain(page.bridge.commands('llm_proxy_stop').map((c) => c.args)), [{providerId: ORPHAN}]);
    assert.equal(toast(), '代理已停止');
    assert.equal(s.proxies.length, 0);
    assert.equal(doc.querySelector('[data-remote="' + ORPHAN + '"]'), null);
  });

  await t.test('"llm_model" events redraw an open detail or monitor', async () => {
    const {doc, showPanel, s, page, $} = await setup();
    await showPanel();
    rowsOf(doc, 'llm-local')[0].click();
    await page.settle();
    assert.match($('conv').textContent, /○ 已停止/);
    s.models = [model({online: true, pid: 42})];
    page.bridge.emit('core://event', {type: 'llm_model', localId: LOCAL_ID});
    await page.settle();
    assert.match($('conv').textContent, /● 运行中/);
    assert.equal(rowsOf(doc, 'llm-local')[0].title, '对外服务中 · pid 42');
    // The monitor.
    $('conv').querySelector('[data-d="monitor"]').click();
    await page.settle();
    assert.match($('conv').querySelector('.detail-name').textContent, /监控 · 我的 4o/);
    s.models = [model({online: false})];
    page.bridge.emit('core://event', {type: 'llm_model', localId: LOCAL_ID});
    await page.settle();
    assert.ok($('conv').querySelector('[data-m="start"]'), 'redrawn as stopped');
  });
});

test('start and stop from the detail page', async () => {
  const ctx = await setup({
    backend: {
      llm_model_online: () => {
        ctx.s.models = [model({online: true, pid: 9})];
        return null;
      },
      llm_model_offline: () => Promise.reject('网关未运行')
    }
  });
  await ctx.showPanel();
  rowsOf(ctx.doc, 'llm-local')[0].click();
  await ctx.page.settle();
  const kv = (label) => Array.from(ctx.$('conv').querySelectorAll('.kv'))
                            .find((k) => k.querySelector('.kv-k').textContent === label)
                            .querySelector('.kv-v')
                            .textContent;
  assert.equal(kv('API Key'), '已保存');
  assert.equal(
      kv('Home / 模式'),
      'nat · ' +
          'f'.repeat(64),
      'a key is shown whole');
  assert.equal(kv('并发 / 上下文'), '4 / 默认');
  ctx.$('conv').querySelector('[data-d="start"]').click();
  await ctx.page.settle();
  assert.equal(ctx.toast(), '已启动对外服务');
  ctx.s.models[0].homeNode = '{"id":"' +
      'f'.repeat(64) + '"}';
  ctx.win.LlmModelPages.renderDetail(LOCAL_ID);
  await ctx.page.settle();
  assert.equal(
      kv('Home / 模式'),
      'nat · {"id":"' +
          'f'.repeat(33) + '…',
      'a longer text is cut to 40');
  assert.match(ctx.$('conv').querySelector('.detail-head').textContent, /● 运行中/);
  ctx.$('conv').querySelector('[data-d="stop"]').click();
  await ctx.page.settle();
  assert.equal(ctx.toast(), '网关未运行');
  assert.ok(ctx.$('conv').querySelector('[data-d="stop"]'), 'the page stays as it was');
});

test('deleting a model asks first, then closes its tabs', async () => {
  const ctx = await setup({backend: {llm_model_delete: () => null}});
  await ctx.showPanel();
  rowsOf(ctx.doc, 'llm-local')[0].click();
  await ctx.page.settle();
  ctx.$('conv').querySelector('[data-d="monitor"]').click();
  ctx.win.Tabs.activate('llm:' + LOCAL_ID);
  const answers = [false, true];
  const asked = answerDialogs(ctx.page, () => answers.shift()).confirms;
  ctx.$('conv').querySelector('[data-d="delete"]').click();
  await ctx.page.settle();
  assert.equal(ctx.page.bridge.commands('llm_model_delete').length, 0, 'refused: nothing deleted');
  ctx.s.models = [];
  ctx.$('conv').querySelector('[data-d="delete"]').click();
  await ctx.page.settle();
  assert.equal(
      asked[1],
      '确认删除本地模型「我的 4o」？\n\n• 将停止正在运行的对外服务\n• 档案、Key 与运行配置将被清除\n• 此操作不可恢复');
  assert.deepEqual(
      plain(ctx.page.bridge.commands('llm_model_delete').map((c) => c.args)), [{localId: LOCAL_ID}]);
  assert.equal(ctx.win.Tabs.has('llm:' + LOCAL_ID), false);
  assert.equal(ctx.win.Tabs.has('llm-mon:' + LOCAL_ID), false);
  assert.equal(ctx.toast(), '已删除');
  assert.equal(rowsOf(ctx.doc, 'llm-local').length, 0);
});

test('vendor matching', async () => {
  const {win} = await setup();
  const cases = [
    // [provider, base URL, model, vendor]
    ['', '', '', 'custom'], ['', 'https://api.openai.com/v1/', '', 'openai'],
    ['', 'HTTPS://API.DEEPSEEK.COM', '', 'deepseek'],             // the record's URL a prefix of the preset's
    ['', 'https://api.moonshot.cn/v1/extra', '', 'moonshot'],     // the preset's a prefix of the record's
    ['xyz', 'https://example.org/v1', 'qwen-plus', 'dashscope'],  // model id, third pass
    [' Groq ', 'https://example.org/v1', 'gpt-4o', 'groq'],       // provider wins over the model
    ['none', 'https://example.org/v1', 'unknown-model', 'custom'],
    ['', 'http://127.0.0.1:11434/v1', 'llama3.3', 'ollama']
  ];
  for (const [p, b, m, want] of cases)
    assert.equal(win.LlmPresets.match(p, b, m).id, want, [p, b, m].join('|'));
  assert.equal(win.LlmPresets.list().length, 23);
  assert.equal(win.LlmPresets.modelInVendor(win.LlmPresets.get('openai'), 'o3').context, 200000);
  assert.equal(win.LlmPresets.modelInVendor(win.LlmPresets.get('openai'), ''), null);
});

async function openNew(ctx) {
  ctx.$('llm-new').click();
  await ctx.page.settle();
  return ctx.$('conv').querySelector('.llm-form');
}
function field(form, name) { return form.querySelector('[name="' + name + '"]'); }
function setValue(win, el, value, type) {
  el.value = value;
  el.dispatchEvent(new win.Event(type || 'input'));
}

test('model form', async (t) => {
  // Logged in through an account, the window's node is no saved node service: the form takes the
  // connected node (and its discovery settings), and says so.
  await t.test('a new model: home from the connected node before the saved services', async () => {
    const cases = [
      {services: [], home: 'cd'.repeat(32), mode: 'selfhost', pkarr: 'https://pk.local'},
      {
        services: [{name: 'n', mode: 'lan', node: 'ab'.repeat(32)}],
        home: 'cd'.repeat(32),
        mode: 'selfhost',
        pkarr: 'https://pk.local'
      },
    ];
    for (const c of cases) {
      const ctx = await setup({
        models: [],
        backend: {
          server_load: () => JSON.stringify(c.services),
          llm_model_upsert: (a) => Object.assign({}, a.share, {localId: 'n'.repeat(32)}),
          llm_model_set_key: () => null
        }
      });
      ctx.win.CURRENT_SVC = {
        id: 'account',
        mode: 'selfhost',
        node: 'cd'.repeat(32),
        relayUrls: [],
        pkarrUrl: 'https://pk.local',
        dnsOrigin: ''
      };
      const form = await openNew(ctx);
      assert.equal(field(form, 'homeNode').value, c.home);
      assert.equal(field(form, 'mode').value, c.mode);
      assert.match(form.textContent, /已从当前节点服务自动填入/);
      setValue(ctx.win, field(form, 'modelManual'), 'm');
      setValue(ctx.win, field(form, 'baseUrl'), 'http://127.0.0.1:9/v1');
      setValue(ctx.win, field(form, 'apiKey'), 'k');
      form.querySelector('[data-f="save"]').click();
      await ctx.page.settle();
      const share = plain(ctx.page.bridge.commands('llm_model_upsert')[0].args.share);
      assert.deepEqual([share.homeNode, share.mode, share.pkarrUrl], [c.home, c.mode, c.pkarr]);
    }
  });

  await t.test('a new model: home from the first node service, the share sent and the key set', async () => {
    let stored = null;
    const ctx = await setup({
      models: [],
      backend: {
        server_load: () => JSON.stringify([{
          name: 'n',
          mode: 'lan',
          node: 'ab'.repeat(32),
          relayUrls: ['r1'],
          pkarrUrl: 'https://pk',
          dnsOrigin: null
        }]),
        llm_model_upsert: (a) => {
          stored = Object.assign({}, a.share, {localId: 'n'.repeat(32)});
          return stored;
        },
        llm_model_set_key: () => null
      }
    });
    const form = await openNew(ctx);
    assert.equal(ctx.$('conv').querySelector('.detail-head').textContent, '添加本地模型');
    assert.equal(field(form, 'homeNode').value, 'ab'.repeat(32));
    assert.equal(field(form, 'mode').value, 'lan');
    assert.equal(form.querySelector('.llm-adv').hidden, true, 'advanced part closed with a default home');
    assert.equal(field(form, 'vendor').value, 'custom');
    assert.equal(form.querySelector('.llm-manual').hidden, false);
    // Choose OpenAI: base URL locked, first model chosen, name and context from the preset.
    setValue(ctx.win, field(form, 'vendor'), 'openai', 'change');
    assert.equal(field(form, 'baseUrl').value, 'https://api.openai.com/v1');
    assert.equal(field(form, 'baseUrl').readOnly, true);
    assert.equal(form.querySelector('[data-f="lock"]').textContent, '预设');
    assert.equal(field(form, 'modelSel').value, 'gpt-5.1');
    assert.equal(field(form, 'displayName').value, 'GPT-5.1');
    assert.equal(field(form, 'maxContext').value, '400000');
    assert.match(
        form.querySelector('[data-h="model"]').textContent,
        /^模型 ID：gpt-5.1 · 上下文约 400,000 tokens$/);
    // The lock: manual, then back to the preset URL.
    form.querySelector('[data-f="lock"]').click();
    assert.equal(field(form, 'baseUrl').readOnly, false);
    assert.equal(form.querySelector('[data-f="lock"]').textContent, '手工');
    field(form, 'baseUrl').value = 'https://mine.example/v1';
    form.querySelector('[data-f="lock"]').click();
    assert.equal(field(form, 'baseUrl').value, 'https://api.openai.com/v1');
    assert.equal(field(form, 'baseUrl').readOnly, true);
    setValue(ctx.win, field(form, 'apiKey'), ' sk-123 ');
    form.querySelector('[data-f="save"]').click();
    await ctx.page.settle();
    const share = plain(ctx.page.bridge.commands('llm_model_upsert')[0].args.share);
    assert.deepEqual(Object.keys(share), [
      'localId',   'entityId',    'displayName', 'model',    'provider', 'baseUrl', 'homeNode',
      'mode',      'bio',         'statusText',  'metering', 'billing',  'price',   'requireGrant',
      'autostart', 'concurrency', 'maxContext',  'avatar',   'links',    'locale',  'relayUrls',
      'pkarrUrl',  'dnsOrigin',   'hasKey',      'online'
    ]);
    assert.deepEqual(
        [
          share.localId, share.model, share.provider, share.homeNode, share.mode, share.requireGrant,
          share.concurrency, share.relayUrls, share.pkarrUrl, share.dnsOrigin, share.online
        ],
        ['', 'gpt-5.1', 'openai', 'ab'.repeat(32), 'lan', true, 4, ['r1'], 'https://pk', null, false]);
    assert.deepEqual(
        plain(ctx.page.bridge.commands('llm_model_set_key')[0].args),
        {localId: 'n'.repeat(32), apiKey: 'sk-123'});
    assert.equal(ctx.page.win.Tabs.has('llm:new'), false);
    assert.equal(
        ctx.page.win.Tabs.active(),
        'llm:' +
            'n'.repeat(32));
  });

  await t.test('the four save checks, in order', async () => {
    const ctx = await setup({models: []});
    const form = await openNew(ctx);
    const save = () => {
      form.querySelector('[data-f="save"]').click();
      return ctx.toast();
    };
    assert.equal(save(), '请选择或填写上游模型');
    setValue(ctx.win, field(form, 'modelManual'), 'my-model');
    assert.equal(save(), '请填写 Base URL');
    setValue(ctx.win, field(form, 'baseUrl'), 'https://x.example/v1');
    assert.equal(save(), '请填写 API Key');
    setValue(ctx.win, field(form, 'apiKey'), 'k');
    assert.equal(form.querySelector('.llm-adv').hidden, false, 'no node service: advanced part open');
    form.querySelector('.llm-adv').hidden = true;
    assert.equal(save(), '请填写 Home 节点（高级选项）');
    assert.equal(form.querySelector('.llm-adv').hidden, false);
    await ctx.page.settle();
    assert.equal(ctx.page.bridge.commands('llm_model_upsert').length, 0);
  });

  await t.test('editing: an unlisted model shows the manual field; no key typed, no key set', async () => {
    const ctx = await setup({
      models: [model({model: 'gpt-4o-2099', displayName: '', maxContext: 9000})],
      backend: {llm_model_upsert: (a) => Object.assign({}, a.share), llm_model_set_key: () => null}
    });
    await ctx.showPanel();
    rowsOf(ctx.doc, 'llm-local')[0].click();
    await ctx.page.settle();
    ctx.$('conv').querySelector('[data-d="edit"]').click();
    const form = ctx.$('conv').querySelector('.llm-form');
    assert.equal(field(form, 'vendor').value, 'openai');
    assert.equal(field(form, 'modelSel').value, '__custom__');
    assert.equal(form.querySelector('.llm-manual').hidden, false);
    assert.equal(field(form, 'modelManual').value, 'gpt-4o-2099');
    assert.equal(field(form, 'maxContext').value, '9000');
    assert.equal(field(form, 'apiKey').placeholder, '••••••••');
    assert.equal(form.querySelector('.llm-adv').hidden, false);
    form.querySelector('[data-f="save"]').click();
    await ctx.page.settle();
    const share = ctx.page.bridge.commands('llm_model_upsert')[0].args.share;
    assert.deepEqual(
        [share.localId, share.model, share.displayName], [LOCAL_ID, 'gpt-4o-2099', 'gpt-4o-2099']);
    assert.equal(ctx.page.bridge.commands('llm_model_set_key').length, 0);
    assert.equal(ctx.toast(), '已保存');
  });

  await t.test('a failed key keeps the stored record, and a retry updates it', async () => {
    const ctx = await setup({
      models: [],
      backend: {
        server_load: () => JSON.stringify([{name: 'n', mode: 'nat', node: 'ab'.repeat(32)}]),
        llm_model_upsert: (a) => Object.assign({}, a.share, {localId: a.share.localId || 'k'.repeat(32)}),
        llm_model_set_key: () => Promise.reject('未解锁，请先输入主口令')
      }
    });
    const form = await openNew(ctx);
    setValue(ctx.win, field(form, 'modelManual'), 'm');
    setValue(ctx.win, field(form, 'baseUrl'), 'https://x.example/v1');
    setValue(ctx.win, field(form, 'apiKey'), 'k');
    form.querySelector('[data-f="save"]').click();
    await ctx.page.settle();
    assert.equal(ctx.toast(), '未解锁，请先输入主口令');
    assert.equal(ctx.page.bridge.commands('llm_model_delete').length, 0);
    assert.equal(ctx.page.win.Tabs.has('llm:new'), true);
    form.querySelector('[data-f="save"]').click();
    await ctx.page.settle();
    assert.deepEqual(
        ctx.page.bridge.commands('llm_model_upsert').map((c) => c.args.share.localId), ['', 'k'.repeat(32)]);
  });
});

test('issuing grants', async (t) => {
  async function detail(state) {
    const ctx = await setup(state);
    await ctx.showPanel();
    rowsOf(ctx.doc, 'llm-local')[0].click();
    await ctx.page.settle();
    const issue = async (keys, days) => {
      ctx.$('conv').querySelector('.llm-aud').value = keys;
      ctx.$('conv').querySelector('.llm-days').value = days;
      ctx.$('conv').querySelector('[data-d="grant"]').click();
      await ctx.page.settle();
      return ctx.toast();
    };
    return Object.assign(ctx, {issue});
  }

  // The grant box's Chinese texts take full-width brackets and commas, as the page's others do.
  await t.test('the box\'s texts are in full-width punctuation', async () => {
    const ctx = await detail({});
    const box = ctx.$('conv').querySelector('.llm-aud').closest('.detail-sec');
    const texts = [box.querySelector('.llm-aud').placeholder, box.querySelector('.f-hint').textContent,
                   await ctx.issue(' ', '')];
    assert.match(texts[0], /（64 hex）/);
    assert.deepEqual(texts.filter((x) => /[(),]/.test(x)), []);
  });

  await t.test('split, duplicates dropped, days, clipboard and notices', async () => {
    const ctx =
        await detail({backend: {llm_model_issue_grant: (a) => ({grantB64: 'G-' + a.audience.slice(0, 2)})}});
    const calls = () => plain(ctx.page.bridge.commands('llm_model_issue_grant')
                                  .map((c) => [c.args.audience.slice(0, 2), c.args.days]));
    assert.equal(await ctx.issue(' \n ', ''), '请填写消费方公钥（可多个，每行一个）');
    assert.equal(
        await ctx.issue(KEY_A + '，' + KEY_B + '；' + KEY_A + ', ' + KEY_B + ';' + KEY_A + '\t', ''),
        '已签发 2 份 Grant，「公钥 Grant」清单已复制');
    assert.deepEqual(calls(), [['aa', 7], ['bb', 7]]);
    assert.equal(ctx.win.__clip.pop(), KEY_A + ' G-aa\n' + KEY_B + ' G-bb');
    assert.equal(await ctx.issue(KEY_A, '0'), 'Grant 已复制到剪贴板');
    assert.deepEqual(calls().slice(2), [['aa', 0]]);
    assert.equal(ctx.win.__clip.pop(), 'G-aa');
    assert.equal(await ctx.issue(KEY_B, 'x'), 'Grant 已复制到剪贴板');
    assert.deepEqual(calls().slice(3), [['bb', 7]]);
  });

  await t.test('one bad key issues nothing', async () => {
    const ctx = await detail({backend: {llm_model_issue_grant: () => ({grantB64: 'G'})}});
    const bad = '0123456789abcdefXYZ';
    assert.equal(
        await ctx.issue(KEY_A + ' ' + bad + ' ' + KEY_B, '3'), '公钥格式错误（须 64 hex）：0123456789abcdef…');
    assert.equal(ctx.page.bridge.commands('llm_model_issue_grant').length, 0);
  });

  await t.test('failures are counted; a clipboard failure is ignored', async () => {
    const ctx = await detail({
      clipFails: true,
      backend: {
        llm_model_issue_grant: (a) => a.audience === KEY_B ? Promise.reject('模型不存在') : {grantB64: 'G'}
      }
    });
    assert.equal(await ctx.issue(KEY_A + '\n' + KEY_B, ''), '成功 1 份,失败 1: bbbbbbbbbbbb…: 模型不存在');
    assert.equal(ctx.$('conv').querySelector('[data-d="grant"]').disabled, false);
  });
});

test('monitor', async (t) => {
  await t.test(
      'refreshes at once, then every 2500 ms while its tab is shown; stops with its page', async () => {
        const ctx = await setup({
          runtime: {
            online: true,
            pid: 7,
            logBytes: 1023,
            concurrency: 4,
            logTail: 'line',
            logPath: '/x/gateway.log'
          }
        });
        await ctx.showPanel();
        rowsOf(ctx.doc, 'llm-local')[0].click();
        await ctx.page.settle();
        ctx.$('conv').querySelector('[data-d="monitor"]').click();
        await ctx.page.settle();
        const runs = () => ctx.page.bridge.commands('llm_model_runtime').length;
        const cell = (k) => ctx.$('conv').querySelector('[data-cell="' + k + '"]').textContent;
        assert.equal(runs(), 1);
        assert.deepEqual(
            [cell('online'), cell('pid'), cell('log'), cell('conc')], ['对外中', '7', '1023 B', '4']);
        assert.equal(ctx.$('conv').querySelector('.llm-log-path').textContent, '/x/gateway.log');
        ctx.s.runtime = {online: false, logBytes: 1536, logTail: ''};
        await ctx.page.clock.tick(2500);
        assert.equal(runs(), 2);
        assert.equal(cell('log'), '1.5 KB');
        assert.equal(ctx.$('conv').querySelector('.llm-log').textContent, '进程未运行');
        // Another tab shown: ticks do nothing.
        ctx.win.Tabs.open({key: 'other', title: 'o', render: () => {}});
        await ctx.page.clock.tick(5000);
        assert.equal(runs(), 2);
        // The page is gone: the timer stops.
        const before = ctx.page.clock.pending();
        ctx.$('conv').textContent = '';
        await ctx.page.clock.tick(2500);
        assert.equal(ctx.page.clock.pending(), before - 1);
      });

  await t.test('the log box follows only within 24 px of its end', async () => {
    const ctx = await setup({runtime: {online: true, logTail: 'a'}});
    await ctx.showPanel();
    rowsOf(ctx.doc, 'llm-local')[0].click();
    await ctx.page.settle();
    ctx.$('conv').querySelector('[data-d="monitor"]').click();
    await ctx.page.settle();
    const box = ctx.$('conv').querySelector('.llm-log');
    Object.defineProperty(box, 'scrollHeight', {configurable: true, get: () => 1000});
    Object.defineProperty(box, 'clientHeight', {configurable: true, get: () => 200});
    for (const [top, want] of [[780, 1000], [770, 770]]) {
      box.scrollTop = top;
      await ctx.page.clock.tick(2500);
      assert.equal(box.scrollTop, want, 'from ' + top);
    }
  });
});

// A started gateway is "running" only once its node took the model's registration; before that
// the page says it is connecting, or shows why the node cannot be reached, and looks again.
test('a started model shows 运行中 only once its gateway serves', async () => {
  const failure = 'no path to the node: no direct address is known for it, and no relay server is set';
  const shown = '连接节点失败：无法连到节点：不知道它的地址，也没有可用的中继';
  const ctx = await setup({models: [model({online: true, pid: 7, serving: false, gatewayError: ''})]});
  const head = () => ctx.$('conv').querySelector('.detail-head').textContent;
  const shownError = () => (ctx.$('conv').querySelector('.llm-gw-error') || {}).textContent || '';
  ctx.win.showPanel('models');
  await ctx.page.settle();
  ctx.win.LlmModelPages.openDetail(LOCAL_ID);
  await ctx.page.settle();
  const cases = [
    [{serving: false, gatewayError: ''}, '◌ 连接节点中…', ''],
    [{serving: false, gatewayError: failure}, '● 连接失败', shown],
    [{serving: true, gatewayError: ''}, '● 运行中', ''],
  ];
  for (const [state, badge, error] of cases) {
    Object.assign(ctx.s.models[0], state);
    await ctx.page.clock.tick(2000);
    assert.equal(head(), '本地模型 ' + badge, JSON.stringify(state));
    assert.equal(shownError(), error);
  }
  // Serving, the page keeps looking (an upstream may start failing) but draws nothing new while
  // nothing changed.
  const page = ctx.$('conv').querySelector('.llm-detail');
  const lists = ctx.page.bridge.commands('llm_model_list').length;
  await ctx.page.clock.tick(10000);
  assert.ok(ctx.page.bridge.commands('llm_model_list').length > lists);
  assert.equal(ctx.$('conv').querySelector('.llm-detail'), page);
});

test('a serving model whose upstream failed says so in its detail (as a newcomer sees it)', async () => {
  const ctx = await setup({models: [model({online: true, pid: 7, serving: true, gatewayError: '',
                                           upstreamError: 'Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused'})]});
  ctx.win.showPanel('models');
  await ctx.page.settle();
  ctx.win.LlmModelPages.openDetail(LOCAL_ID);
  await ctx.page.settle();
  const conv = ctx.$('conv');
  assert.equal(conv.querySelector('.detail-head').textContent, '本地模型 ● 运行中 · 上游调用失败');
  assert.equal(conv.querySelector('.llm-up-error').textContent,
               '上游最近一次调用失败：连接被拒绝：对方地址上没有服务在运行');
  // Stopped, or answering again: no line.
  for (const state of [{online: false, pid: null}, {online: true, pid: 7, upstreamError: ''}]) {
    Object.assign(ctx.s.models[0], state);
    ctx.win.LlmModelPages.openDetail(LOCAL_ID);
    await ctx.page.settle();
    assert.equal(conv.querySelector('.llm-up-error'), null, JSON.stringify(state));
  }
});

test('newcomer 5: an upstream that starts failing shows on the open detail page and in the list', async () => {
  const ctx = await setup({models: [model({online: true, pid: 7, serving: true, gatewayError: '', upstreamError: ''})]});
  ctx.win.showPanel('models');
  await ctx.page.settle();
  ctx.win.LlmModelPages.openDetail(LOCAL_ID);
  await ctx.page.settle();
  const head = () => ctx.$('conv').querySelector('.detail-head').textContent;
  const sub = () => rowsOf(ctx.doc, 'llm-local')[0].querySelector('.row-s').textContent;
  assert.equal(head(), '本地模型 ● 运行中');
  assert.equal(sub(), 'gpt-4o · openai · 对外');
  ctx.$('conv').querySelector('.llm-aud').value = KEY_A;  // typed while the state changes
  ctx.s.models[0].upstreamError = 'upstream answered HTTP 401';
  await ctx.page.clock.tick(2000);
  assert.equal(head(), '本地模型 ● 运行中 · 上游调用失败');
  assert.match(ctx.$('conv').querySelector('.llm-up-error').textContent, /^上游最近一次调用失败：/);
  assert.equal(sub(), '上游调用失败 · gpt-4o · openai');
  assert.equal(ctx.$('conv').querySelector('.llm-aud').value, KEY_A);
  ctx.s.models[0].upstreamError = '';
  await ctx.page.clock.tick(2000);
  assert.equal(head(), '本地模型 ● 运行中');
  assert.equal(ctx.$('conv').querySelector('.llm-up-error'), null);
});

// At the list's width the end of the second line is cut off: the failure leads it, and the dot
// beside it is not the green of a model that answers.
test('newcomer 6: a failing upstream leads its list row, beside a red dot', async () => {
  const long = 'nc6A-model-with-a-long-name';
  const ctx = await setup({models: [model({model: long, provider: 'custom', online: true, pid: 7, serving: true,
                                           gatewayError: '', upstreamError: 'upstream answered HTTP 502'})]});
  ctx.win.showPanel('models');
  await ctx.page.settle();
  const row = rowsOf(ctx.doc, 'llm-local')[0];
  assert.equal(row.querySelector('.row-s').textContent, '上游调用失败 · ' + long + ' · custom');
  assert.equal(row.querySelector('.llm-dot').className, 'llm-dot on err');
  assert.equal(row.title, '对外服务中，但上游最近一次调用失败');
  ctx.s.models[0].upstreamError = '';
  ctx.win.renderLlmModelList();
  await ctx.page.settle();
  const again = rowsOf(ctx.doc, 'llm-local')[0];
  assert.equal(again.querySelector('.row-s').textContent, long + ' · custom · 对外');
  assert.equal(again.querySelector('.llm-dot').className, 'llm-dot on');
});

test('newcomer 5: a remote model whose last answer failed is marked in the list until one comes whole',
     async () => {
       const ctx = await setup({entities: [{id: REMOTE_ON, kind: 'compute', name: '远端一', model: 'qwen', presence: 'online'}]});
       await ctx.showPanel();
       const row = () => rowsOf(ctx.doc, 'llm-remote')[0];
       assert.ok(!row().classList.contains('llm-rrow--failing'));
       const frame = (sid, text) => ctx.win.onCoreEvent({type: 'message', msg: {
         id: 'x' + sid, from: REMOTE_ON, to: ctx.win.MY_ID, ts: 1, typeUrl: 'quorvel.agent.delta.v1',
         body: JSON.stringify({streamId: sid, seq: 1, text, done: true})}});
       frame('s1', '⚠ 模型无输出(检查 Base URL/Key/模型名)');
       await ctx.page.settle();
       assert.ok(row().classList.contains('llm-rrow--failing'));
       assert.match(row().textContent, /最近的回答失败/);
       frame('s2', '好的，这是回答。');
       await ctx.page.settle();
       assert.ok(!row().classList.contains('llm-rrow--failing'));
     });

test('newcomer 7: a remote model that refused for want of a grant says so, and blames no upstream',
     async () => {
       const ctx = await setup({entities: [{id: REMOTE_ON, kind: 'compute', name: '远端一', model: 'qwen', presence: 'online'}]});
       await ctx.showPanel();
       const row = () => rowsOf(ctx.doc, 'llm-remote')[0];
       const frame = (sid, text) => ctx.win.onCoreEvent({type: 'message', msg: {
         id: 'x' + sid, from: REMOTE_ON, to: ctx.win.MY_ID, ts: 1, typeUrl: 'quorvel.agent.delta.v1',
         body: JSON.stringify({streamId: sid, seq: 1, text, done: true})}});
       // The closing text the chat stream gives a grant refusal.
       frame('g1', '⚠ 没有授权：该模型开启了 Grant 准入。请向模型提供方索取针对你公钥的 Grant，在该模型详情页粘贴保存后重试。' +
                       '（原因：对方要求出示 Grant，你还没有；原文：denied: grant required）');
       await ctx.page.settle();
       assert.ok(row().classList.contains('llm-rrow--failing'));
       assert.match(row().title, /Grant/);
       assert.doesNotMatch(row().title, /上游/);
       assert.match(row().textContent, /没有授权/);
       // Another failure afterwards is the upstream's again.
       frame('g2', '⚠ 模型无输出(provider 未回内容或已超时)');
       await ctx.page.settle();
       assert.match(row().title, /上游/);
       assert.match(row().textContent, /最近的回答失败/);
     });

// The Base URL's hint names the lock button by the label it shows at that moment.
test('the base URL hint names the lock button by its label', async (t) => {
  const steps = [
    {name: 'a vendor without a preset address', act: () => {}, label: '手工', hint: '请手工填写 Base URL'},
    {name: 'a vendor\'s preset address', act: (ctx, form) => setValue(ctx.win, field(form, 'vendor'), 'openai', 'change'),
     label: '预设', hint: '选择厂商后自动填入；点「预设」可改为手工编辑'},
    {name: 'edited by hand', act: (ctx, form) => form.querySelector('[data-f="lock"]').click(), label: '手工',
     hint: '正在手工编辑；点「手工」可换回厂商预设的地址'},
    {name: 'back to the preset', act: (ctx, form) => form.querySelector('[data-f="lock"]').click(), label: '预设',
     hint: '选择厂商后自动填入；点「预设」可改为手工编辑'},
    // The custom vendor has no preset address: 手工 offers none back, pressed once or twice.
    {name: 'the custom vendor', act: (ctx, form) => setValue(ctx.win, field(form, 'vendor'), 'custom', 'change'),
     label: '手工', hint: '请手工填写 Base URL'},
    {name: '手工 pressed with the custom vendor', act: (ctx, form) => form.querySelector('[data-f="lock"]').click(),
     label: '手工', hint: '请手工填写 Base URL'},
    {name: '手工 pressed again with the custom vendor',
     act: (ctx, form) => form.querySelector('[data-f="lock"]').click(), label: '手工', hint: '请手工填写 Base URL'}
  ];
  const ctx = await setup({models: [], backend: {server_load: () => '[]'}});
  const form = await openNew(ctx);
  for (const s of steps) {
    await t.test(s.name, () => {
      s.act(ctx, form);
      const label = form.querySelector('[data-f="lock"]').textContent;
      const hint = form.querySelector('[data-h="base"]').textContent;
      assert.deepEqual([label, hint], [s.label, s.hint]);
      const named = /「(.+?)」/.exec(hint);
      if (named) assert.equal(named[1], label);
    });
  }
});

// The list drawn before the log-in's lists came (the 大模型 panel open at the log-in) is drawn
// again with them, as the log-in's start draws its panels: it said "暂无大模型" until ↻.
test('the model list is drawn again with the lists after a log-in', async () => {
  const models = [];
  const entities = [];
  const ctx = await setup({models, entities});
  await ctx.showPanel();
  assert.match(ctx.$('llm-list').textContent, /暂无大模型/);
  models.push(model());
  entities.push({id: REMOTE_ON, name: '远端甲', kind: 'model.llm', model: 'qwen', presence: 'online'});
  ctx.win.renderPanels();
  await ctx.page.settle();
  assert.doesNotMatch(ctx.$('llm-list').textContent, /暂无大模型/);
  assert.equal(rowsOf(ctx.doc, 'llm-local').length, 1);
  assert.deepEqual(rowsOf(ctx.doc, 'llm-remote').map((r) => r.getAttribute('data-remote')), [REMOTE_ON]);
});

// The key-page line of a vendor stands beside the vendor's own address only: a record of another
// endpoint, matched to the vendor by its model, and an address typed by hand leave it out.
test('the vendor\'s key-page line names its page only beside its own address', async (t) => {
  const keyLine = (form) => form.querySelector('[data-h="key"]').textContent;
  await t.test('a new form for the vendor, then another endpoint typed by hand', async () => {
    const ctx = await setup({models: [], backend: {server_load: () => '[]'}});
    const form = await openNew(ctx);
    setValue(ctx.win, field(form, 'vendor'), 'deepseek', 'change');
    assert.equal(keyLine(form), 'platform.deepseek.com');
    form.querySelector('[data-f="lock"]').click();
    setValue(ctx.win, field(form, 'baseUrl'), 'http://10.0.0.5:8000/v1');
    assert.equal(keyLine(form), '');
    setValue(ctx.win, field(form, 'baseUrl'), 'https://api.deepseek.com/v1/');
    assert.equal(keyLine(form), 'platform.deepseek.com');
  });
  await t.test('a record of another endpoint with the vendor\'s model', async () => {
    const ctx = await setup({models: [], backend: {server_load: () => '[]'}});
    ctx.win.LlmModelForm.open(
        model({provider: 'custom', baseUrl: 'http://10.0.0.5:8000/v1', model: 'deepseek-chat'}));
    await ctx.page.settle();
    const form = ctx.$('conv').querySelector('.llm-form');
    assert.equal(field(form, 'vendor').value, 'deepseek');
    assert.equal(keyLine(form), '');
  });
});
