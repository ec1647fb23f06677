'use strict';
// The views after log-in are loaded when first needed: not at the start, then by each road that
// needs them (a log-in through either form, a restored session, a tray command, an event of
// theirs), once, in the loader's order; events that come first are handed over once loaded, and
// a script that cannot be loaded is reported to the user.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const USER = 'a'.repeat(64);
const NODE = 'b'.repeat(64);

function backend(extra) {
  return Object.assign(
      {
        list_identities: () => [USER],
        connect: () => USER,
        my_id: () => USER,
        account_domains: () => ({items: [{domain: 'example.org'}]}),
        account_login: () => ({user: USER, name: 'alice@example.org', node: {id: NODE, addrs: []}}),
        read_list: () => [],
        roster_list: () => [],
        directory_query: () => []
      },
      extra || {});
}

// Lets the page run until its later views are loaded (or it stops making progress).
async function untilLoaded(page) {
  for (let i = 0; i < 100 && !page.win.Views.loaded(); i++) await page.settle();
  return page.win.Views.loaded();
}

const display = (page, id) => page.doc.getElementById(id).style.display;

async function connectForm(page) {
  const svc = page.win.NodeSvc.put({name: '家', mode: 'lan', node: NODE, relayUrls: []});
  page.win.fillConnectServices(svc.id);
  await page.win.fillConnectUsers(USER);
  page.doc.getElementById('c-submit').click();
}

function accountForm(page) {
  const $ = (id) => page.doc.getElementById(id);
  $('acct-local').value = 'alice';
  const sel = $('acct-domain');
  if (!Array.from(sel.options).some((o) => o.value === 'example.org')) {
    const o = page.doc.createElement('option');
    o.value = 'example.org';
    sel.appendChild(o);
  }
  sel.value = 'example.org';
  $('acct-pw').value = 'secret-pw';
  $('acct-submit').click();
}

test('the views after log-in are not loaded at the start', async () => {
  const page = await loadPage({backend: backend(), views: false});
  await page.win.__vxStarted;
  await page.settle();
  assert.equal(display(page, 'login-view'), 'block');
  assert.deepEqual(plain(page.added), []);
  assert.equal(page.win.Views.loaded(), false);
  for (const name of ['ImController', 'Tabs', 'Composer', 'Groups', 'Channels', 'Devices', 'imStart'])
    assert.equal(page.win[name], undefined, name + ' is loaded at the start');
  const own = Array.from(page.doc.querySelectorAll('script[src]')).map((s) => s.getAttribute('src'));
  for (const src of page.win.Views.scripts) assert.ok(!own.includes(src), src + ' is in the page');
});

test('each road into the views after log-in loads them first, once and in order', async (t) => {
  const roads = [
    {
      name: 'the connect form',
      act: connectForm,
      check: (page) => {
        assert.equal(display(page, 'main-view'), 'flex');
        assert.equal(page.win.MY_ID, USER);
      }
    },
    {
      name: 'the account form',
      act: accountForm,
      check: (page) => {
        assert.equal(display(page, 'main-view'), 'flex');
        assert.equal(page.win.Identity.current(), USER);
        assert.equal(page.win.MY_ID, USER);
      }
    },
    {
      name: 'a restored session',
      before: (win) => win.history.replaceState(null, '', '#resume'),
      act: () => {},
      check: (page) => {
        assert.equal(display(page, 'main-view'), 'flex');
        assert.equal(display(page, 'login-view'), 'none');
        assert.equal(page.win.MY_ID, USER);
      }
    },
    {
      name: 'a tray command',
      before: (win) => {
        win.UNREAD = {bob: 2};
      },
      act: (page) => page.bridge.emit('tray://action', {action: 'readall', arg: ''}),
      check: (page) => assert.deepEqual(plain(page.win.UNREAD), {bob: 0})
    },
    {
      name: 'an event of theirs',
      act: (page) => page.bridge.emit('pair://event', {type: 'request', rid: 'r1', device: 'laptop'}),
      check: (page) => {
        assert.ok(page.doc.getElementById('pair-modal').classList.contains('on'), 'the request is shown');
        assert.notEqual(page.doc.getElementById('pair-desc').textContent, '');
      }
    }
  ];
  for (const road of roads) {
    await t.test(road.name, async () => {
      const page = await loadPage({backend: backend(), views: false, before: road.before});
      await page.win.__vxStarted;
      await page.settle();
      await road.act(page);
      assert.ok(await untilLoaded(page), 'the views were loaded');
      await page.settle();
      const all = [...page.win.Views.startScripts, ...page.win.Views.scripts];
      assert.deepEqual(plain(page.added), plain(all));
      road.check(page);
      // Later roads find them loaded and load nothing again.
      await page.win.Views.load();
      assert.equal(page.added.length, all.length);
    });
  }
});

test('events of the later views wait for their scripts and are heard once, in order', async (t) => {
  await t.test('held events reach listeners added while held, once; others are not held', async () => {
    const page = await loadPage({backend: backend()});
    const heard = [];
    const VX = page.win.VX;
    await VX.onEvent('x://a', (p) => heard.push('early ' + p.n));
    let first = 0;
    const hold = VX.holdEvents(['x://a'], () => first++);
    page.bridge.emit('x://a', {n: 1});
    hold.gate();
    const stop = await VX.onEvent('x://a', (p) => heard.push('held ' + p.n));
    await VX.onEvent('x://other', (p) => heard.push('other ' + p.n));
    page.bridge.emit('x://a', {n: 2});
    page.bridge.emit('x://other', {n: 3});
    assert.deepEqual(heard, ['early 1', 'early 2', 'other 3']);
    hold.release();
    assert.deepEqual(heard, ['early 1', 'early 2', 'other 3', 'held 1', 'held 2']);
    page.bridge.emit('x://a', {n: 4});
    stop();
    page.bridge.emit('x://a', {n: 5});
    assert.deepEqual(heard.slice(5), ['early 4', 'held 4', 'early 5']);
    assert.equal(first, 1, 'the first held event is announced once');
  });

  await t.test('a core event sent while the scripts load reaches the activity bar once', async () => {
    const page = await loadPage({backend: backend(), views: false});
    await page.win.__vxStarted;
    await page.settle();
    const loads = () => page.bridge.commands('actbar_load').length;
    const load = page.win.Views.load();
    // Part of the scripts have run; the activity bar's listener is not there yet.
    for (let i = 0; i < 100 && !page.added.includes('js/tabs.js'); i++) await page.settle();
    assert.ok(!page.added.includes('js/actbar.js'));
    page.bridge.emit('core://event', {type: 'actbar'});
    await load;
    await page.settle();
    // Its own first load, then the one for the held event.
    assert.equal(loads(), 2);
    page.bridge.emit('core://event', {type: 'actbar'});
    await page.settle();
    assert.equal(loads(), 3, 'live after the load, heard once');
  });
});

test('a view script that cannot be loaded is reported, and the log-in view stays', async () => {
  const page = await loadPage({backend: backend(), views: false, failScripts: ['js/im.js']});
  await page.win.__vxStarted;
  await page.settle();
  await connectForm(page);
  for (let i = 0; i < 100 && !page.doc.getElementById('app-notice'); i++) await page.settle();
  await page.settle();
  const notice = page.doc.getElementById('app-notice');
  assert.ok(notice, 'a notice is shown');
  assert.equal(notice.querySelector('.app-notice-title').textContent, '界面加载失败');
  assert.match(notice.querySelector('.app-notice-detail').textContent, /js\/im\.js/);
  assert.match(page.doc.getElementById('c-error').textContent, /^连接失败：界面加载失败/);
  assert.equal(display(page, 'login-view'), 'block');
  assert.notEqual(display(page, 'main-view'), 'flex');
  // The scripts after the failed one are not run.
  assert.equal(page.added.at(-1), 'js/im.js');
  await assert.rejects(page.win.Views.load(), /界面加载失败/);
});

test('the views\' style sheets load once the first call has answered, and the main view waits for them', async () => {
  let answer = null;
  const page = await loadPage({
    backend: backend({ui_kv_get_all: () => new Promise((resolve) => { answer = resolve; })}),
    views: false
  });
  const later = () => Array.from(page.doc.querySelectorAll('link[data-later]'));
  assert.ok(later().length > 0);
  assert.deepEqual(later().filter((l) => l.rel), [], 'a later sheet is asked before the first call answered');
  answer('{}');
  await page.win.__vxStarted;
  await page.settle();
  assert.deepEqual(later().filter((l) => l.rel !== 'stylesheet').map((l) => l.getAttribute('href')), []);
  assert.equal(page.win.getComputedStyle(page.doc.getElementById('statusbar')).display, 'flex');
});

test('a later style sheet that does not load holds the main view for its wait at most', async (t) => {
  const cases = [
    {name: 'one that never answers', wait: 3000, hold: true},
    {name: 'one that fails', wait: 0, href: 'css/missing.css'}
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await loadPage({
        backend: backend(),
        views: false,
        before: (win) => {
          const link = win.document.querySelector('link[href="css/im.css"]');
          if (c.href) link.setAttribute('href', c.href);
          // Its load event never reaches the page.
          if (c.hold) link.addEventListener('load', (ev) => ev.stopImmediatePropagation());
        }
      });
      await page.win.__vxStarted;
      await connectForm(page);
      for (let i = 0; i < 20; i++) await page.settle();
      if (c.wait) {
        assert.ok(page.added.includes('js/im.js'), 'the scripts are loaded meanwhile');
        assert.notEqual(display(page, 'main-view'), 'flex', 'shown before its sheets');
        await page.clock.tick(c.wait);
        for (let i = 0; i < 20; i++) await page.settle();
      }
      assert.equal(display(page, 'main-view'), 'flex');
    });
  }
});
