'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

test('start-up', async (t) => {
  await t.test('ends on the log-in view, after reloading saved keys', async () => {
    const page = await loadPage({
      visibleAtLoad: true,
      backend: {
        ui_kv_get_all: () => JSON.stringify(
            {'vx-theme': 'light', 'quorvel-servers': '[]', 'quorvel:profile:ab': '{}', gone: null})
      }
    });
    const {doc, bridge, visibleAtLoad} = page;
    assert.deepEqual(visibleAtLoad, {main: 'none', login: 'none'});
    assert.equal(doc.getElementById('login-view').style.display, 'block');
    assert.equal(doc.getElementById('main-view').style.display, 'none');
    // The account form is the card's first road and a link leads to the connect form (the
    // log-in roads are tested in connect_road.test.js).
    assert.equal(doc.getElementById('account-form').style.display, '');
    assert.equal(doc.getElementById('connect-form').style.display, 'none');
    assert.equal(doc.getElementById('login-road').hidden, false);
    assert.equal(doc.getElementById('year').textContent, '2026');

    const order = bridge.calls.map((c) => c.cmd);
    assert.ok(order.indexOf('ui_kv_get_all') < order.indexOf('server_load'));
    assert.ok(order.indexOf('server_load') < order.indexOf('ensure_device'));
    // hydrated keys land in storage without being written back; retired keys are dropped
    assert.equal(page.win.localStorage.getItem('vx-theme'), 'light');
    assert.equal(page.win.localStorage.getItem('quorvel-servers'), null);
    assert.equal(page.win.localStorage.getItem('quorvel:profile:ab'), null);
    const writes = bridge.commands('ui_kv_set').map((c) => c.args);
    assert.ok(!writes.some((w) => w.key === 'vx-theme'), 'hydrate echoed a key back');
    assert.ok(writes.some((w) => w.key === 'quorvel:profile:ab' && w.value === null));
    // a retired key that is not stored is not written
    assert.deepEqual(plain(writes.filter((w) => w.value === null).map((w) => w.key).sort()),
                     ['quorvel-servers', 'quorvel:profile:ab']);
  });

  await t.test('static layout at load', async () => {
    const {doc} = await loadPage();
    const on = Array.from(doc.querySelectorAll('aside .panel.on')).map((p) => p.id);
    assert.deepEqual(on, ['panel-im']);
    for (const id of ['panel-proxies', 'panel-nodesvc', 'panel-groups']) {
      const el = doc.getElementById(id);
      el.classList.add('on');
      assert.match(el.getAttribute('style'), /display:\s*none\s*!important/);
    }
    assert.equal(doc.getElementById('tabbar').style.display, 'none');
    assert.ok(doc.querySelector('#conv .home'), 'empty home page in conv');
    assert.equal(doc.title, 'TILVARON');
    assert.equal(doc.querySelectorAll('.resize-handle[data-resize]').length, 8);
    assert.deepEqual(
        plain(Array.from(doc.querySelectorAll('#actbar-items .act')).map((b) => b.id)),
        ['act-im', 'act-zel', 'act-entities', 'act-models', 'act-channels']);
  });

  await t.test('the platform probe switches to drawn window chrome', async () => {
    const {doc} = await loadPage({backend: {platform: () => 'macos'}});
    assert.ok(doc.body.classList.contains('no-native-decor'));
    assert.ok(doc.body.classList.contains('is-macos'));
    assert.equal(doc.getElementById('login-win-ctrls').style.display, 'flex');
    assert.equal(doc.querySelector('.login-drag-strip').style.display, 'block');
  });

  await t.test('commands the back end lacks do not stop the start', async () => {
    const missing = {};
    for (const cmd
             of ['platform', 'ui_kv_get_all', 'ui_kv_set', 'server_load', 'ensure_device', 'actbar_load',
                 'tray_prefs_get']) {
      missing[cmd] = undefined;
    }
    const page = await loadPage({backend: missing});
    assert.equal(page.doc.getElementById('login-view').style.display, 'block');
    assert.ok(!page.doc.body.classList.contains('no-native-decor'));
    assert.equal(page.win.Tray.available, false);
    assert.equal(page.doc.querySelectorAll('#actbar-items .act').length, 5);
  });

  await t.test('outside the desktop shell the page still reaches the log-in view', async () => {
    const page = await loadPage({backend: null});
    assert.equal(page.doc.getElementById('login-view').style.display, 'block');
    await assert.rejects(page.win.VX.inv('platform'), /桌面/);
    const stop = await page.win.VX.onCoreEvent(() => {});
    assert.equal(typeof stop, 'function');
    page.win.localStorage.setItem('vx-theme', 'dark');
    assert.equal(page.win.localStorage.getItem('vx-theme'), 'dark');
  });

  await t.test('a failing event handler does not stop later deliveries', async () => {
    const page = await loadPage();
    const seen = [];
    await page.win.VX.onEvent('x://y', () => {
      throw new Error('boom');
    });
    await page.win.VX.onEvent('x://y', (p) => seen.push(p));
    page.bridge.emit('x://y', {n: 1});
    page.bridge.emit('x://y', {n: 2});
    assert.deepEqual(seen.map((p) => p.n), [1, 2]);
  });
});
