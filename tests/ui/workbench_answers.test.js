'use strict';
// The management views against the application's recorded answers: the sub-agents of every
// origin listed, edited and deleted; the account view with and without a portal; and views that
// draw only the answer to their latest request when answers come back out of order.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {PORTAL, openView, click, confirm, fill, field} = require('./support/workbench_manage');

const rowKeys = (p) => [...p.panel.querySelectorAll('[data-block="agents"] .sv-mrow')].map(
    (r) => r.getAttribute('data-key'));

// The recorded listing holds a saved, a workspace's and an imported plug-in's sub-agent.
const AGENTS = {
  list_agents: replies.answer('list_agents#origins'),
  save_agent: replies.answer('save_agent'),
  delete_agent: replies.answer('delete_agent')
};

test('sub-agents of every origin are listed, edited and deleted', async () => {
  const listing = replies.data('list_agents#origins');
  const builtins = listing.builtin.map((a) => 'builtin/' + a.name);
  const wsRoot = listing.workspace[0].ws;
  // clang-format off
  // row, steps, the command, its expected request (without "cmd")
  const cases = [
    ['custom/reviewer', [click('[data-key="custom/reviewer"] [data-role="agent-edit"]'), fill(field('title'), '复审'),
                         click('[data-role="agent-save"]')],
     'save_agent', {spec: {name: 'reviewer', title: '复审', description: '', tools: {mode: 'all'}, system_prompt: 's',
                           mcp_groups: ['fs'], enabled: true, task_grant: true}}],
    ['custom/reviewer', [click('[data-key="custom/reviewer"] [data-role="agent-toggle"]')], 'save_agent',
     {spec: {name: 'reviewer', title: '审阅', description: '', tools: {mode: 'all'}, system_prompt: 's', enabled: false,
             mcp_groups: ['fs'], task_grant: true}}],
    ['custom/reviewer', [confirm('[data-key="custom/reviewer"] [data-role="agent-delete"]')], 'delete_agent',
     {name: 'reviewer'}],
    // A workspace's sub-agent keeps the tools and instructions its file holds.
    ['workspace/ws_helper', [click('[data-key="workspace/ws_helper"] [data-role="agent-edit"]'),
                             fill(field('title'), '空间帮手'), click('[data-role="agent-save"]')],
     'save_agent', {ws_root: wsRoot, spec: {name: 'ws_helper', title: '空间帮手', description: '',
                                            tools: {mode: 'allow', names: ['fs_read', 'grep']}, system_prompt: '帮忙',
                                            mcp_groups: [], enabled: true, task_grant: false}}],
    ['workspace/ws_helper', [confirm('[data-key="workspace/ws_helper"] [data-role="agent-delete"]')], 'delete_agent',
     {name: 'ws_helper', ws_root: wsRoot}],
    // A plug-in's sub-agent takes only a model.
    ['plugin/kit/kit_helper', [click('[data-key="plugin/kit/kit_helper"] [data-role="agent-edit"]'),
                               fill(field('model'), 'fast'), click('[data-role="agent-save"]')],
     'save_agent', {spec: {name: 'kit_helper', title: '插件助手', description: '插件带来的助手', tools: {mode: 'all'},
                           system_prompt: '你是插件助手。', enabled: true, model: 'fast'}}]
  ];
  // clang-format on
  for (const [row, steps, cmd, expected] of cases) {
    const p = await openView('agents', AGENTS);
    assert.deepEqual(
        rowKeys(p), ['custom/reviewer', 'workspace/ws_helper', 'plugin/kit/kit_helper'].concat(builtins),
        row);
    for (const step of steps) await step(p);
    const sent = p.server.commands(cmd);
    assert.equal(sent.length, 1, `${row}: ${cmd}`);
    assert.deepEqual(plain(sent[0].params), Object.assign({cmd}, expected), `${row}: ${cmd}`);
    assert.equal(p.panel.querySelector('[data-role="manage-msg"]').classList.contains('sv-bad'), false, row);
    assert.equal(p.server.commands('list_agents').length, 2, `${row}: the list is read again`);
  }
  // A workspace's sub-agent is written whole: without its instructions nothing is sent.
  const q = await openView('agents', AGENTS);
  await click('[data-key="workspace/ws_helper"] [data-role="agent-edit"]')(q);
  await fill(field('system_prompt'), '  ')(q);
  await click('[data-role="agent-save"]')(q);
  assert.equal(q.server.commands('save_agent').length, 0);
  assert.equal(q.panel.querySelector('[data-role="manage-msg"]').textContent, '请填写指令');
  // Built-in and plug-in sub-agents cannot be deleted.
  assert.equal(
      q.panel
          .querySelectorAll(
              '[data-key^="builtin/"] [data-role], [data-key^="plugin/"] [data-role="agent-delete"]')
          .length,
      0);
});

// The application's listings of "reviewer", saved with a connector group and the grant to
// delegate: switched off, then edited, it keeps both, as the application's next listings show.
test('a custom sub-agent switched off, then edited, keeps its connector groups and its grant', async () => {
  const listings = ['list_agents#origins', 'list_agents#toggled', 'list_agents#edited'];
  const reviewer = (key) => replies.data(key).custom.find((a) => a.name === 'reviewer');
  let read = 0;
  const p = await openView('agents', {
    list_agents: () => replies.data(listings[Math.min(read++, listings.length - 1)]),
    save_agent: replies.answer('save_agent#toggle')
  });
  const row = '[data-key="custom/reviewer"]';
  const sentSpec = () => plain(p.server.commands('save_agent').at(-1).params);
  assert.deepEqual([reviewer(listings[0]).mcp_groups, reviewer(listings[0]).task_grant], [['fs'], true]);

  await click(`${row} [data-role="agent-toggle"]`)(p);
  assert.deepEqual(sentSpec(), replies.request('save_agent#toggle'));
  assert.equal(p.panel.querySelector(`${row} [data-role="agent-toggle"]`).textContent, '启用');

  await click(`${row} [data-role="agent-edit"]`)(p);
  assert.equal(p.panel.querySelector(field('mcp_groups')).value, 'fs');
  assert.equal(p.panel.querySelector(field('task_grant')).checked, true);
  assert.equal(p.panel.querySelector(field('enabled')).checked, false);
  await fill(field('title'), '复审')(p);
  await click('[data-role="agent-save"]')(p);
  assert.deepEqual(sentSpec(), replies.request('save_agent#edit'));
  const edited = reviewer(listings[2]);
  assert.deepEqual(
      [edited.title, edited.enabled, edited.mcp_groups, edited.task_grant], ['复审', false, ['fs'], true]);
  assert.equal(p.panel.querySelector(`${row} .sv-provider-name`).textContent, '复审（reviewer）');
});

test('without a portal the account view offers no form; with one it signs in and registers', async () => {
  const none = await openView('account');
  assert.equal(
      none.panel.querySelector('[data-block="account"] .sv-set-current').textContent,
      '未配置账号：此工作台没有连接门户认证服务，无需登录');
  assert.equal(
      none.panel.querySelectorAll('input, [data-role="account-login"], [data-role="account-register"]')
          .length,
      0);
  assert.equal(none.panel.querySelector('[data-role="manage-msg"]').textContent, '');

  for (const [role, cmd, expected] of [
           ['account-login', 'login', {username: 'u1', password: 'pw1'}],
           ['account-register', 'register', {username: 'u1', password: 'pw1', nickname: '小一'}]]) {
    const p = await openView('account', PORTAL);
    assert.equal(p.panel.querySelector('[data-block="account"] .sv-set-current').textContent, '未登录');
    await fill(field('username'), ' u1 ')(p);
    await fill(field('password'), 'pw1')(p);
    if (cmd === 'register') await fill(field('nickname'), '小一')(p);
    p.server.handlers.current_user = replies.answer('current_user#signed_in');
    p.server.handlers.change_password = replies.answer('change_password#signed_in');
    await click(`[data-role="${role}"]`)(p);
    assert.deepEqual(plain(p.server.commands(cmd)[0].params), Object.assign({cmd}, expected));
    const user = replies.data('current_user#signed_in').user;
    assert.equal(
        p.panel.querySelector('[data-block="account"] .sv-set-current').textContent,
        '已登录：' + user.nickname, cmd);
    assert.ok(p.panel.querySelector('[data-role="password-change"]'), cmd);
  }
});

// A list command whose first answer comes at once, whose second is held until the test lets it
// go, and whose later ones come at once again.
function lateSecond(first, older, newer) {
  let n = 0;
  let release = null;
  const handler = () => {
    n += 1;
    if (n === 1) return first;
    if (n === 2)
      return new Promise((resolve) => {
        release = () => resolve(older);
      });
    return newer;
  };
  return {handler, release: () => release()};
}

// The market's listing with the recorded loopback source's skill, before and after its install.
const marketList = (state) =>
    replies.data(state === 'installed' ? 'list_market_entries#installed' : 'list_market_entries#source');

test('a late answer does not bring back an older market, connector or expert list', async () => {
  const market = marketList;
  const servers = replies.data('list_mcp_servers');
  const gone = servers.servers[0].name;
  const fewer = Object.assign({}, servers, {servers: servers.servers.slice(1)});
  const experts = replies.data('list_experts');
  const mcpEvent = {
    session_id: '',
    topic: 'mcp',
    event: {
      seq: 0,
      kind: 'mcp_status_changed',
      name: gone,
      status: 'disabled',
      error: null,
      tools_count: 0,
      warnings: []
    }
  };
  const cases = [
    // view, the list command, its answers (first, the held older one, the newer one), the
    // steps that ask for the older and then the newer list, and what must be drawn at the end
    [
      'market', 'list_market_entries',
      [market('not_installed'), market('not_installed'), market('installed')],
      [click('[data-role="market-refresh"]'), click('[data-role="market-refresh"]')],
      (p) => [...p.panel.querySelectorAll('[data-key="skill/pdf-tools"] .sv-badge')]
                 .map((b) => b.textContent)
                 .includes('已安装')
    ],
    [
      'connectors', 'list_mcp_servers', [servers, servers, fewer],
      [
        async (p) => {
          p.server.publish(mcpEvent);
          await p.settle();
        },
        confirm(`[data-key="${gone}"] [data-role="mcp-remove"]`)
      ],
      (p) => !p.panel.querySelector(`[data-key="${gone}"]`) &&
          !!p.panel.querySelector(`[data-key="${fewer.servers[0].name}"]`)
    ],
    [
      'experts', 'list_experts', [experts, experts, Object.assign({}, experts, {experts: []})],
      [
        click('[data-key="analyst"] [data-role="expert-duplicate"]'),
        confirm('[data-key="analyst"] [data-role="expert-remove"]')
      ],
      (p) => !p.panel.querySelector('[data-key="analyst"]')
    ]
  ];
  for (const [view, cmd, answers, steps, drawnLast] of cases) {
    const list = lateSecond(...answers);
    const p = await openView(view, {
      [cmd]: list.handler,
      remove_mcp_server: replies.answer('remove_mcp_server'),
      duplicate_expert: replies.answer('duplicate_expert'),
      remove_expert: replies.answer('remove_expert')
    });
    for (const step of steps) await step(p);
    assert.equal(p.server.commands(cmd).length, 3, view);
    assert.ok(drawnLast(p), view + ': the newer list');
    list.release();  // the older list arrives last
    await p.settle();
    assert.ok(drawnLast(p), view + ': after the late answer');
  }
});

test('an installed market entry shows its state as soon as the install answers', async () => {
  // The reading of the list after the install waits.
  const list = lateSecond(marketList('not_installed'), marketList('not_installed'), null);
  const p = await openView(
      'market',
      {list_market_entries: list.handler, install_market_entry: replies.answer('install_market_entry')});
  await click('[data-key="skill/pdf-tools"] [data-role="entry-install"]')(p);
  await click('[data-role="entry-install-confirm"]')(p);
  const badges =
      () => [...p.panel.querySelectorAll('[data-key="skill/pdf-tools"] .sv-badge')].map((b) => b.textContent);
  assert.equal(p.server.commands('list_market_entries').length, 2, 'the list is read again');
  assert.ok(!badges().includes('安装中…'));
  assert.ok(badges().includes('已安装'));
});
