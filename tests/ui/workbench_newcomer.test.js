'use strict';
// The workbench page as a newcomer meets it: no protocol or system English where a figure or a
// Chinese cause belongs, and the file list following the current workspace.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {openView, click, fill, field} = require('./support/workbench_manage');

// What the application answers for a folder that does not exist (the reply envelope's message).
const NO_FOLDER = 'bad request: 本地目录不存在或无法访问：No such file or directory (os error 2)';

test('adding a missing folder shows a Chinese cause, gone after a success (as a newcomer sees it)', async () => {
  let fails = true;
  const WS_NEW = {id: 'local-1', name: 'new', path: '/home/u/new', kind: 'local', created_at: '2026-01-10T00:00:00Z'};
  const listed = [];
  const p = await openView('workspaces', {
    add_local_workspace: () => {
      if (fails) throw {code: 'bad_request', message: NO_FOLDER};
      return {workspaces: [WS_NEW], current: WS_NEW};
    },
    list_workspace_dir: (params) => {
      listed.push(params.workspace_id);
      return {entries: [{name: params.workspace_id + '.txt', path: params.workspace_id + '.txt', type: 'file'}]};
    }
  });
  p.win.vxSetLocale('zh-CN');  // the page in Chinese, as a Chinese desktop shows it
  const msg = () => p.panel.querySelector('[data-role="manage-msg"]');
  await click('[data-role="ws-add-local"]')(p);
  await fill(field('path'), '/home/u/missing')(p);
  await click('[data-role="ws-add"]')(p);
  assert.equal(msg().textContent, '本地目录不存在或无法访问：找不到这个路径');
  assert.ok(msg().classList.contains('sv-bad'));

  fails = false;
  await fill(field('path'), '/home/u/new')(p);
  await click('[data-role="ws-add"]')(p);
  assert.equal(msg().textContent, '');
  assert.ok(!msg().classList.contains('sv-bad'));
  // The new current workspace's files are listed without pressing 浏览文件.
  assert.equal(listed[listed.length - 1], 'local-1');
  const names = plain(Array.from(p.panel.querySelectorAll('.sv-mtree [data-key]')).map((n) => n.getAttribute('data-key')));
  assert.deepEqual(names, ['local-1.txt']);
});

// The application's own answers: a session just made is listed with no event, and asked for its
// context it answers not_found; the page does not ask before its first turn has ended.
test('a new session shows no context figure before its first answer (as a newcomer sees it)', async () => {
  const p = await openView('workspaces', {
    list_sessions: replies.answer('list_sessions'),
    get_context_usage: replies.answer('get_context_usage#new')
  }, {session: true});
  const usage = p.doc.querySelector('.sv-context-usage');
  assert.ok(usage);
  assert.equal(p.server.commands('get_context_usage').length, 0);
  assert.equal(usage.textContent, '');
});

// A session whose first turn ended is asked for its figure then, and again when it is opened anew.
test('a session is asked for its context once its first turn has ended', async () => {
  const listed = replies.data('list_sessions');
  listed.sessions.push(Object.assign({}, listed.sessions[0], {id: 's2', title: '会话二'}));
  const usage = replies.data('get_context_usage');
  const p = await openView('workspaces', {
    list_sessions: () => JSON.parse(JSON.stringify(listed)),
    get_context_usage: ({session_id}) => {
      if (session_id !== 's1') throw replies.reply('get_context_usage#new').error;
      return usage;
    }
  }, {session: true});
  const asked = () => p.server.commands('get_context_usage').map((c) => c.params.session_id);
  assert.deepEqual(asked(), []);
  p.server.publish({session_id: 's1', parent: null, event: {seq: 9, ts: '2026-01-10T12:00:00Z', kind: 'turn_ended'}});
  await p.settle();
  assert.deepEqual(asked(), ['s1']);
  assert.match(p.doc.querySelector('.sv-context-usage').textContent, /^上下文 /);
  for (const id of ['s2', 's1']) {
    p.doc.querySelector('[data-session="' + id + '"] .sv-session-name').click();
    await p.settle();
  }
  assert.deepEqual(asked(), ['s1', 's1']);
});

test('a connector npm could not fetch shows a failure badge and a Chinese cause (as a newcomer sees it)', async () => {
  const NPM_LOG = 'npm error code ENOTCACHED\nnpm error request to https://registry.npmjs.org/open-websearch failed: ' +
      'cache mode is \'only-if-cached\' but no cached response is available.';
  const p = await openView('connectors', {
    list_mcp_servers: () => ({
      servers: [
        {name: 'open-websearch', transport: 'stdio', detail: 'npx -y open-websearch@1.2.0', enabled: true,
         status: 'failed', error: NPM_LOG, source: 'market:zel-official:open-websearch'},
        {name: 'fs', transport: 'stdio', detail: 'mcp-fs /tmp', enabled: true, status: 'connected', tools_count: 3}
      ],
      total: 2,
      enabled: 2,
      workspaces: []
    })
  });
  const row = p.panel.querySelector('[data-key="open-websearch"]');
  const badge = Array.from(row.querySelectorAll('.sv-badge')).find((b) => b.textContent === '连接失败');
  assert.ok(badge && badge.classList.contains('sv-badge-bad'));
  const cause = row.querySelector('[data-role="mcp-cause"]');
  assert.match(cause.querySelector('.sv-bad').textContent, /^没能用 npm 取得并启动连接器程序/);
  // The raw log is there, folded away; it is not in the row's visible lines.
  const log = cause.querySelector('details');
  assert.equal(log.open, false);
  assert.equal(log.querySelector('pre').textContent, NPM_LOG);
  assert.ok(!row.querySelector('.sv-provider-url').textContent.includes('ENOTCACHED'));
  // A connected connector keeps its plain badge.
  const ok = p.panel.querySelector('[data-key="fs"] .sv-badge');
  assert.equal(ok.textContent, '已连接');
  assert.ok(!ok.classList.contains('sv-badge-bad'));
});

// A remote connector that cannot be reached names the cause in Chinese first and what to check; the
// HTTP client's English stays behind 详细日志.
test('an HTTP connector that cannot be reached names its cause in Chinese first', async () => {
  const CASES = [
    ['Couldn\'t connect to server', '连不上连接器的地址：无法连接服务器，请检查网络与地址'],
    ['Could not resolve host: mcp.example.invalid', '连不上连接器的地址：无法解析主机名「mcp.example.invalid」，请检查网络与地址'],
    ['Could not resolve proxy: proxy.corp', '连不上连接器的地址：无法解析主机名「proxy.corp」，请检查网络与地址'],
    ['SSL certificate problem: self-signed certificate',
     '连不上连接器的地址：对方的证书无法验证（不受信任、自签名或已过期），请确认地址填对；自建的服务请换上受信任的证书'],
    ['SSL certificate problem: certificate has expired',
     '连不上连接器的地址：对方的证书无法验证（不受信任、自签名或已过期），请确认地址填对；自建的服务请换上受信任的证书'],
    ['SSL: no alternative certificate subject name matches target host name \'mcp.example.invalid\'',
     '连不上连接器的地址：对方的证书与地址中的主机名不符，请检查地址中的主机名是否填对'],
    ['OpenSSL/3.0.13: error:0A00010B:SSL routines::wrong version number',
     '连不上连接器的地址：TLS 握手失败：对方可能不是 HTTPS 服务，或加密协议不兼容，请检查地址的 http/https 是否填对'],
    ['OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to mcp.example.invalid:443',
     '连不上连接器的地址：TLS 握手失败：对方可能不是 HTTPS 服务，或加密协议不兼容，请检查地址的 http/https 是否填对'],
    ['Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused',
     '连不上连接器的地址：连接被拒绝：对方地址上没有服务在运行，请检查网络与地址'],
    ['something new', '连不上连接器的地址，请检查网络与地址']
  ];
  for (const [client, shown] of CASES) {
    const raw = 'HTTP 错误（' + client + '）';
    const p = await openView('connectors', {
      list_mcp_servers: () => ({
        servers: [{name: 'web', transport: 'http', detail: 'https://mcp.example.invalid/mcp', enabled: true,
                   status: 'failed', error: raw}],
        total: 1,
        enabled: 1,
        workspaces: []
      })
    });
    const cause = p.panel.querySelector('[data-key="web"] [data-role="mcp-cause"]');
    assert.equal(cause.querySelector('.sv-bad').textContent, shown, client);
    assert.equal(cause.querySelector('details pre').textContent, raw, client);
  }
});
