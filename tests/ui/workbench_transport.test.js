'use strict';
// The workbench page's roads to the agent: the window's IPC commands and events, the server's
// HTTP routes with the bearer token, both reply forms, uploads and attachment images, the
// component <sorvanti-app> and `Sorvanti.destroy`, and the log-in view with its hash routes.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {loadWorkbench} = require('./support/workbench');

const TS = '2026-01-10T12:00:00.000000000Z';
const SESSIONS = {
  sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]
};

// IPC handlers of the window: `agent` answers the envelope text of a per-command handler.
function ipc(commands, extra) {
  const seen = [];
  const handlers = Object.assign(
      {
        agent: ({payload}) => {
          const req = JSON.parse(payload);
          seen.push(req);
          const h = commands[req.cmd];
          if (!h) return JSON.stringify({ok: true, data: null});
          try {
            return JSON.stringify({ok: true, data: h(req)});
          } catch (e) {
            return JSON.stringify({ok: false, error: e});
          }
        }
      },
      extra || {});
  return {handlers, seen};
}

const openFirst = async (p) => {
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
};

test(
    'inside the window requests go through agent and send_stream, events through session_event', async () => {
      const road = ipc(
          {list_sessions: () => SESSIONS, get_events: () => ({events: [], total: 0, start: 0, title: null})},
          {send_stream: () => new Promise(() => {})});
      const p = await loadWorkbench({bridge: road.handlers});
      await openFirst(p);
      assert.equal(p.server.fetches.filter((f) => f.url.includes('/api')).length, 0);
      assert.deepEqual(
          road.seen.map((r) => r.cmd).slice(0, 3), ['current_user', 'list_sessions', 'list_sessions']);
      assert.equal(typeof p.bridge.calls[0].args.payload, 'string');

      p.doc.querySelector('[data-role="text"]').value = '你好';
      p.doc.querySelector('[data-role="send"]').click();
      await p.settle();
      const [send] = p.bridge.commands('send_stream');
      assert.match(send.args.channel, /^[A-Za-z0-9\-/:_]+$/);
      assert.deepEqual(
          plain(Object.assign({}, send.args, {channel: ''})),
          {sessionId: 's1', text: '你好', channel: '', images: [], files: []});
      p.bridge.emit(send.args.channel, {kind: 'text_delta', text: '在'});
      p.bridge.emit(send.args.channel, {kind: 'text_delta', text: '的'});
      await p.settle();
      assert.equal(p.doc.querySelector('.sv-live .sv-md').textContent.trim(), '在的');

      p.bridge.emit('session_event', {
        session_id: 's1',
        parent: null,
        event: {seq: 3, ts: TS, kind: 'model_message', text: '在的', tool_calls: []}
      });
      await p.settle();
      assert.equal(p.doc.querySelector('.sv-items .sv-assistant').textContent.trim(), '在的');
      assert.equal(p.doc.querySelector('.sv-live').hidden, true);
      const before = road.seen.filter((r) => r.cmd === 'list_sessions').length;
      p.bridge.emit('session_resync', {});
      await p.settle();
      assert.equal(road.seen.filter((r) => r.cmd === 'list_sessions').length, before + 1);
    });

test('both failure forms of a reply reach the user with their text', async (t) => {
  for (const [name, reply, shown] of [
           [
             'envelope', {ok: false, error: {code: 'not_found', message: 'not found: session \'s1\''}},
             '会话「s1」不存在或已被删除'
           ],
           ['worker', {ok: false, error: 'task failed: worker panicked'}, 'task failed: worker panicked']]) {
    await t.test(name, async () => {
      const p = await loadWorkbench({server: {list_sessions: () => SESSIONS}});
      p.server.handlers.get_events = () => {
        throw reply.error;
      };
      await openFirst(p);
      assert.equal(p.doc.querySelector('.sv-toast').textContent, shown);
      assert.equal(p.doc.querySelector('.sv-toast').hidden, false);
    });
  }
});

test('an upload failure shows the server\'s text; staged files go out with the message', async () => {
  const p = await loadWorkbench(
      {server: {list_sessions: () => SESSIONS, get_events: () => ({events: [], total: 0, start: 0})}});
  await openFirst(p);
  p.server.uploadAnswer = (name) =>
      name === 'empty.txt' ? [400, JSON.stringify({ok: false, error: 'bad request: 附件内容为空'})] : [
        200, JSON.stringify({
          ok: true,
          data: {path: 'attachments/_staging/' + (name === 'a.png' ? 'aa.bin' : 'bb.txt'), bytes: 3}
        })
      ];
  const File = p.win.File;
  const composer = p.doc.querySelector('.sv-composer');
  const drop = new p.win.Event('drop', {bubbles: true, cancelable: true});
  drop.dataTransfer = {
    files: [
      new File([''], 'empty.txt', {type: 'text/plain'}), new File(['png'], 'a.png', {type: 'image/png'}),
      new File(['abc'], 'b.txt', {type: 'text/plain'})
    ]
  };
  composer.dispatchEvent(drop);
  await p.settle();
  assert.deepEqual(p.server.uploads.map((u) => u.name), ['empty.txt', 'a.png', 'b.txt']);
  assert.ok(p.server.uploads.every(
      (u) => u.headers.Authorization === 'Bearer tok-123' && !u.url.includes('tok-123')));
  const failed = p.doc.querySelector('.sv-att-failed');
  assert.equal(failed.querySelector('.sv-att-state').textContent, '上传失败：附件内容为空');

  p.doc.querySelector('[data-role="text"]').value = '看附件';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.streams[0].body), {
    session_id: 's1',
    text: '看附件',
    images: [{mime: 'image/png', path: 'attachments/_staging/aa.bin'}],
    files: [{name: 'b.txt', path: 'attachments/_staging/bb.txt'}]
  });
  // The failed chip stays for the user to remove; the sent ones are gone.
  assert.deepEqual([...p.doc.querySelectorAll('.sv-att-name')].map((n) => n.textContent), ['empty.txt']);
});

test('images of a message load through /api/attachment with the token in a header', async () => {
  const log = [{
    seq: 1,
    ts: TS,
    kind: 'user_message',
    text: '图',
    images: [{path: 'attachments/s1/p.png', mime: 'image/png', bytes: 3}],
    files: []
  }];
  const p = await loadWorkbench(
      {server: {list_sessions: () => SESSIONS, get_events: () => ({events: log, total: 1, start: 0})}});
  await openFirst(p);
  const img = p.doc.querySelector('.sv-user img');
  assert.match(img.getAttribute('src'), /^blob:/);
  const fetch = p.server.fetches.find((f) => f.url.includes('/api/attachment'));
  assert.equal(fetch.url, '/api/attachment?session_id=s1&path=attachments%2Fs1%2Fp.png');
  assert.equal(fetch.init.headers.Authorization, 'Bearer tok-123');
});

test(
    'the component draws into its shadow root; Sorvanti.destroy ends its subscription and listeners',
    async () => {
      const road = ipc({list_sessions: () => SESSIONS});
      const p = await loadWorkbench({
        bare: true,
        extraScripts: ['embed/sorvanti-app.js'],
        bridge: road.handlers,
        url: 'http://app.local/index.html'
      });
      const el = p.doc.createElement('sorvanti-app');
      el.setAttribute('server', 'http://127.0.0.1:5555');
      el.setAttribute('token', 'tok-9');
      el.setAttribute('theme', 'light');
      el.setAttribute('setting-hide', 'account,appearance,about,im');
      p.doc.body.appendChild(el);
      await p.settle();
      const app = el.shadowRoot.querySelector('.sv-app');
      assert.equal(app.getAttribute('data-theme'), 'light');
      assert.ok(app.classList.contains('sv-embedded'));
      assert.ok(el.shadowRoot.querySelector('style').textContent.includes('.sv-app'));
      assert.equal(el.shadowRoot.querySelector('[data-session="s1"] .sv-session-name').textContent, '会话一');
      assert.deepEqual(
          [...el.shadowRoot.querySelectorAll('[data-section]')].map((s) => s.getAttribute('data-section')),
          ['model']);
      // Without the activity bar the settings open from the sessions' header, and close again.
      const settings = el.shadowRoot.querySelector('.sv-settings');
      assert.equal(settings.hidden, true);
      el.shadowRoot.querySelector('[data-role="settings"]').click();
      assert.equal(settings.hidden, false);
      el.shadowRoot.querySelector('[data-role="settings"]').click();
      assert.equal(settings.hidden, true);
      assert.equal(p.win.showMainView, undefined);  // the host page's names stay its own
      el.setAttribute('theme', 'dark');
      assert.equal(app.getAttribute('data-theme'), 'dark');
      assert.equal(p.bridge.listeners.session_event.length, 1);
      assert.equal(p.bridge.listeners.session_resync.length, 1);

      p.win.Sorvanti.destroy();
      await p.settle();
      assert.equal(p.bridge.listeners.session_event.length, 0);
      assert.equal(p.bridge.listeners.session_resync.length, 0);
      assert.equal(el.shadowRoot.querySelector('.sv-app'), null);
      const calls = road.seen.length;
      p.bridge.emit(
          'session_event',
          {session_id: 's1', parent: null, event: {seq: 1, ts: TS, kind: 'note', text: 'x'}});
      await p.clock.tick(60000);
      assert.equal(road.seen.length, calls);
    });

test('over HTTP, Sorvanti.destroy cancels the event stream and no new one is opened', async () => {
  const p = await loadWorkbench({
    bare: true,
    extraScripts: ['embed/sorvanti-app.js'],
    server: {list_sessions: () => SESSIONS},
    url: 'http://127.0.0.1:5555/other.html'
  });
  const el = p.doc.createElement('sorvanti-app');
  el.setAttribute('server', 'http://127.0.0.1:5555');
  el.setAttribute('token', 'tok-9');
  p.doc.body.appendChild(el);
  await p.settle();
  const [sub] = p.server.subscriptions;
  assert.equal(sub.headers.Authorization, 'Bearer tok-9');
  assert.equal(sub.feed.cancelled, false);
  p.win.Sorvanti.destroy();
  await p.settle();
  assert.equal(sub.feed.cancelled, true);
  assert.equal(sub.signal.aborted, true);
  await p.clock.tick(60000);
  assert.equal(p.server.subscriptions.length, 1);
});

test('a lost event stream is opened again after a pause, and what it missed is reloaded', async () => {
  const p = await loadWorkbench({server: {list_sessions: () => SESSIONS}});
  assert.equal(p.server.subscriptions.length, 1);
  p.server.subscriptions[0].feed.end();
  await p.settle();
  assert.equal(p.server.subscriptions.length, 1);
  const lists = p.server.commands('list_sessions').length;
  await p.clock.tick(3000);
  assert.equal(p.server.subscriptions.length, 2);
  assert.equal(p.server.commands('list_sessions').length, lists + 1);
});

test('with a portal and nobody signed in the page shows #/login; a log-in leads to #/', async () => {
  let signedIn = false;
  const gate = () => {
    if (!signedIn) throw {code: 'auth_error', message: '未登录：请先登录门户账号'};
    return SESSIONS;
  };
  const p = await loadWorkbench({
    server: {
      list_sessions: gate,
      login: ({username, password}) => {
        if (password !== 'pw') throw {code: 'auth_error', message: '用户名或密码错误'};
        signedIn = true;
        return {user: {user_id: 'u1', username}};
      }
    }
  });
  assert.equal(p.win.location.hash, '#/login');
  assert.equal(p.doc.querySelector('.sv-login').hidden, false);
  assert.equal(p.doc.querySelector('.activitybar').tagName, 'NAV');
  const [user, pass] = p.doc.querySelectorAll('.sv-login input');
  user.value = 'amy';
  pass.value = 'bad';
  p.doc.querySelector('.sv-login').dispatchEvent(new p.win.Event('submit', {cancelable: true}));
  await p.settle();
  assert.equal(p.doc.querySelector('.sv-login-msg').textContent, '用户名或密码错误');
  pass.value = 'pw';
  p.doc.querySelector('.sv-login').dispatchEvent(new p.win.Event('submit', {cancelable: true}));
  await p.settle();
  assert.deepEqual(
      plain(p.server.commands('login')[1].params), {cmd: 'login', username: 'amy', password: 'pw'});
  assert.equal(p.win.location.hash, '#/');
  assert.equal(p.doc.querySelector('.sv-main').hidden, false);
  assert.equal(p.doc.querySelector('[data-session="s1"] .sv-session-name').textContent, '会话一');
});

test(
    'the bootstrap\'s fix-up: #/login with a local user goes back to the main view through showMainView',
    async () => {
      const p = await loadWorkbench({
        server: {
          current_user: () => ({user: {user_id: 'local', username: 'local'}}),
          list_sessions: () => SESSIONS,
          logout: () => ({ok: true})
        }
      });
      assert.equal(p.doc.querySelector('.sv-main').hidden, false);
      assert.equal(typeof p.win.showMainView, 'function');
      p.doc.querySelector('[data-role="logout"]').click();
      await p.settle();
      assert.equal(p.server.commands('logout').length, 1);
      assert.equal(p.doc.querySelector('.sv-login').hidden, false);
      p.win.location.hash = '#/';
      p.win.showMainView();
      await p.settle();
      assert.equal(p.doc.querySelector('.sv-main').hidden, false);
      assert.equal(p.doc.querySelector('.sv-login').hidden, true);
    });
