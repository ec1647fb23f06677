'use strict';
// The page's start runs only what the log-in view needs before it is shown; the start modules it
// does not draw (invites, the node-service panel, profiles, pairing, the tray, the update view)
// are loaded once it has been drawn, in their order, and a control of theirs used before that
// still works.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const USER = 'a'.repeat(64);
const NODE = 'b'.repeat(64);
const START_GLOBALS =
    ['Invite', 'renderNodeSvcList', 'buildSvcForm', 'Profile', 'PairJoin', 'Tray', 'checkUpdate'];

function backend(extra) {
  return Object.assign(
      {
        list_identities: () => [USER],
        connect: () => USER,
        my_id: () => USER,
        profile_load: () => '{}',
        account_domains: () => ({items: [{domain: 'example.org'}]}),
        read_list: () => [],
        roster_list: () => [],
        directory_query: () => []
      },
      extra || {});
}

// The page's animation frames run only when the test says (a frame drawn), and what the page
// holds when it first shows a view is noted.
function frames(win, seen) {
  const queue = [];
  win.requestAnimationFrame = (fn) => queue.push(fn);
  win.document.addEventListener('vx-view-shown', () => {
    if (seen.atView) return;
    seen.atView = {
      calls: seen.log.slice(),
      globals: START_GLOBALS.filter((name) => win[name] !== undefined),
      scripts: Array.from(win.document.querySelectorAll('script[src]')).map((s) => s.getAttribute('src')),
      secDialog: !!win.document.querySelector('#sec-modal .sec-dialog'),
      mainIcons: win.document.querySelectorAll('#main-view [data-ico] svg').length,
      loginIcons: win.document.querySelectorAll('#login-view [data-ico] svg').length
    };
  });
  return async (page) => {
    while (queue.length) queue.shift()();
    await page.settle();
  };
}

async function startPage(options = {}) {
  const seen = {};
  let draw = null;
  const page = await loadPage({
    backend: backend(options.backend),
    views: false,
    before: (win) => {
      seen.log = [];
      seen.whileLoading = [];
      const invoke = win.__QV__.invoke;
      win.__QV__.invoke = (cmd, args) => {
        seen.log.push(cmd);
        // Asked before the last start script (js/auth.js, the start's route) has run.
        if (win.routeStart === undefined) seen.whileLoading.push(cmd);
        return invoke(cmd, args);
      };
      draw = frames(win, seen);
      if (options.before) options.before(win);
    }
  });
  await page.win.__vxStarted;
  await page.settle();
  page.seen = seen;
  page.draw = () => draw(page);
  page.calls = () => page.bridge.calls.map((c) => c.cmd);
  return page;
}

async function until(page, done) {
  for (let i = 0; i < 100 && !done(); i++) await page.settle();
  return done();
}

test(
    'before the log-in view only its own scripts and calls run; the rest follows once it is drawn',
    async () => {
      const page = await startPage();
      const {win, doc} = page;
      assert.equal(doc.getElementById('login-view').style.display, 'block');
      const atView = page.seen.atView;
      assert.ok(atView, 'the log-in view was shown');
      assert.deepEqual(plain(atView.globals), [], 'start modules loaded before the log-in view');
      for (const src of win.Views.startScripts)
        assert.ok(!atView.scripts.includes(src), src + ' is in the page');
      assert.equal(atView.secDialog, false, 'the security dialog is built before it is opened');
      assert.equal(atView.mainIcons, 0, 'icons of the hidden main view drawn before the log-in view');
      assert.ok(atView.loginIcons > 0, 'the log-in view has its icons');
      // Before the view only what it shows is asked: the saved keys, the platform's window chrome,
      // then the node services, each as its module loads (the answers come back while the later
      // scripts run, once each); the device's vault is asked for as it is shown (the back end
      // opens it once the view is drawn). Neither the profile cache nor the tray is asked, nor the
      // identities (the view fills them in once shown). Retired saved keys are dropped on the way
      // (ui_kv_set).
      assert.deepEqual(
          plain(atView.calls.filter((c) => c !== 'ui_kv_set')),
          ['ui_kv_get_all', 'platform', 'server_load', 'ensure_device']);
      assert.deepEqual(plain(page.seen.whileLoading), ['ui_kv_get_all', 'platform', 'server_load']);
      const calls = page.calls();
      assert.ok(calls.indexOf('ui_kv_get_all') < calls.indexOf('server_load'));
      assert.ok(calls.indexOf('server_load') < calls.indexOf('ensure_device'));
      for (const cmd of ['profile_load', 'tray_prefs_get', 'tray_sync', 'get_app_version'])
        assert.ok(!calls.includes(cmd), cmd + ' before the log-in view was drawn');
      assert.deepEqual(plain(page.added), []);
      assert.equal(win.Views.started(), false);

      // The first frame, then the second: the start modules load in their order, then do their start.
      await page.draw();
      assert.ok(await until(page, () => win.Views.started()), 'the start modules were loaded');
      assert.deepEqual(plain(page.added), plain(win.Views.startScripts));
      for (const name of START_GLOBALS) assert.notEqual(win[name], undefined, name);
      await page.clock.tick(1000);
      const later = page.calls();
      assert.ok(later.includes('profile_load'), 'the profile cache is read');
      assert.ok(later.includes('tray_sync'), 'the tray pushes its model');
      assert.equal(win.Tray.available, true);
      assert.ok(doc.querySelectorAll('#main-view [data-ico] svg').length > 0, 'the main view has its icons');
      assert.equal(win.Views.loaded(), false, 'the views after log-in wait for a log-in');
      assert.equal(doc.getElementById('login-view').style.display, 'block');
    });

test('a control of a start module used before they are loaded works once they are', async (t) => {
  const roads = [
    {
      name: '换了设备？ opens the import panel with its pairing roads',
      act: (page) => page.doc.getElementById('acct-import-link').click(),
      check: (page) => {
        assert.equal(page.doc.getElementById('acct-import').hidden, false);
        assert.ok(page.doc.getElementById('pj-request'), 'the pairing panel is mounted');
      }
    },
    {
      name: '导入 on the connect form shows the node-service form',
      act: (page) => {
        page.win.showConnectForm(true);
        page.doc.getElementById('c-newsvc').click();
      },
      check: (page) => {
        const box = page.doc.getElementById('svc-form-box');
        assert.equal(box.hidden, false);
        assert.ok(box.children.length > 0, 'the form is drawn');
      }
    },
    {
      name: '邀请链接 asks for the link',
      act: (page) => page.doc.getElementById('acct-invite').click(),
      check: (page) => assert.ok(page.doc.querySelector('.chn-ask'), 'the link is asked for')
    },
    {
      name: 'a tray command while they load opens its dialog',
      act: (page) => page.bridge.emit('tray://action', {action: 'settings', arg: ''}),
      check: (page) => assert.ok(page.doc.getElementById('tray-modal').classList.contains('on'))
    }
  ];
  for (const road of roads) {
    await t.test(road.name, async () => {
      const page = await startPage();
      assert.equal(page.win.Views.started(), false);
      await road.act(page);
      assert.ok(await until(page, () => page.win.Views.started()), 'the start modules were loaded');
      await page.settle();
      road.check(page);
      assert.deepEqual(plain(page.added), plain(page.win.Views.startScripts), 'loaded once, in order');
      // The frames drawn afterwards load nothing again.
      await page.draw();
      assert.equal(page.added.length, page.win.Views.startScripts.length);
    });
  }
});

test(
    'a log-in or a restored session before the view is drawn reads profiles before the main view starts',
    async (t) => {
      const roads = [
        {
          name: 'a restored session',
          before: (win) => win.history.replaceState(null, '', '#resume'),
          act: () => {}
        },
        {
          name: 'the connect form',
          act: async (page) => {
            const svc = page.win.NodeSvc.put({name: '家', mode: 'lan', node: NODE, relayUrls: []});
            page.win.fillConnectServices(svc.id);
            await page.win.fillConnectUsers(USER);
            page.doc.getElementById('c-submit').click();
          }
        }
      ];
      for (const road of roads) {
        await t.test(road.name, async () => {
          const page = await startPage({before: road.before});
          await road.act(page);
          assert.ok(await until(page, () => page.win.Views.loaded()), 'the views were loaded');
          await page.settle();
          assert.equal(page.doc.getElementById('main-view').style.display, 'flex');
          const calls = page.calls();
          assert.ok(calls.includes('profile_load'));
          assert.ok(
              calls.indexOf('profile_load') < calls.indexOf('read_list'), 'profiles read before the lists');
          assert.deepEqual(
              plain(page.added), plain([...page.win.Views.startScripts, ...page.win.Views.scripts]));
        });
      }
    });

test('a start module that cannot be loaded is reported, and the log-in view stays', async () => {
  const seen = {};
  let draw = null;
  const page = await loadPage({
    backend: backend(),
    views: false,
    failScripts: ['js/profile.js'],
    before: (win) => {
      draw = frames(win, seen);
    }
  });
  await page.win.__vxStarted;
  await page.settle();
  await draw(page);
  assert.ok(await until(page, () => page.doc.getElementById('app-notice')), 'a notice is shown');
  const notice = page.doc.getElementById('app-notice');
  assert.equal(notice.querySelector('.app-notice-title').textContent, '界面加载失败');
  assert.match(notice.querySelector('.app-notice-detail').textContent, /js\/profile\.js/);
  assert.equal(page.doc.getElementById('login-view').style.display, 'block');
  assert.equal(page.added.at(-1), 'js/profile.js');
  // A log-in after it is refused with the same cause, shown once.
  await assert.rejects(page.win.Views.load(), /界面加载失败/);
  assert.equal(page.doc.querySelectorAll('#app-notice').length, 1);
});

test('the saved keys and the node services are asked together, and the view waits for both', async (t) => {
  const SVC = {id: 's1', name: '家', mode: 'lan', node: NODE, relayUrls: []};
  // Which answer comes first; a failed one lets the start go on as before.
  const roads = [
    {name: 'the keys first', order: ['ui_kv_get_all', 'server_load']},
    {name: 'the node services first', order: ['server_load', 'ui_kv_get_all']},
    {name: 'the saved keys fail', order: ['ui_kv_get_all', 'server_load'], fail: 'ui_kv_get_all'},
    {name: 'the node services fail', order: ['server_load', 'ui_kv_get_all'], fail: 'server_load'}
  ];
  for (const road of roads) {
    await t.test(road.name, async () => {
      const held = {};
      const hold = (cmd, answer) => () => new Promise((resolve, reject) => {
        held[cmd] = () => (road.fail === cmd ? reject('disk failure') : resolve(answer));
      });
      const seen = {};
      const page = await loadPage({
        backend: backend({
          ui_kv_get_all:
              hold('ui_kv_get_all', JSON.stringify({'vx-theme': 'light', 'quorvel-servers': '[]'})),
          server_load: hold('server_load', JSON.stringify([SVC]))
        }),
        views: false,
        before: (win) => {
          frames(win, seen);
          seen.log = [];
          win.document.addEventListener('vx-view-shown', () => {
            seen.services = win.NodeSvc.list().map((s) => s.id);
            seen.theme = win.localStorage.getItem('vx-theme');
          });
        }
      });
      const calls = () => page.bridge.calls.map((c) => c.cmd).filter((c) => c !== 'platform');
      // Both are asked before either answer came, in this order; nothing else is asked yet.
      assert.deepEqual(plain(calls()), ['ui_kv_get_all', 'server_load']);
      held[road.order[0]]();
      await page.settle();
      assert.ok(!calls().includes('ensure_device'), 'the vault opened before both answers');
      assert.equal(seen.services, undefined, 'the view shown before both answers');
      held[road.order[1]]();
      await page.win.__vxStarted;
      await page.settle();
      // Then, as before: the retired keys dropped after the saved keys came (only one that is
      // stored: none when the saved keys failed), the vault opened, the view.
      const after = calls();
      assert.equal(after[2], road.fail === 'ui_kv_get_all' ? 'ensure_device' : 'ui_kv_set', 'what comes next');
      assert.ok(after.indexOf('ensure_device') > after.lastIndexOf('ui_kv_set'));
      assert.equal(page.doc.getElementById('login-view').style.display, 'block');
      assert.deepEqual(plain(seen.services), road.fail === 'server_load' ? [] : ['s1']);
      assert.equal(seen.theme, road.fail === 'ui_kv_get_all' ? null : 'light');
      assert.equal(page.win.localStorage.getItem('quorvel-servers'), null);
    });
  }
});
