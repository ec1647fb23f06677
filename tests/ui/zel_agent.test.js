'use strict';
// The workbench panel: the workbench tab with its stage and component, theme following, the
// settings form and its save rules.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const URL_A = 'http://127.0.0.1:4567/?t=0123456789abcdef0123456789abcdef';
const URL_B = 'http://127.0.0.1:4999/?t=fedcba9876543210fedcba9876543210';

const SETTINGS = {
  enabled: true,
  autostart: false,
  login: 'off',
  portalBaseUrl: 'https://portal.example',
  shim: 'auto',
  hideRail: false,
  uiDir: '',
  dataDir: '~/<d>',
  workdir: '',
  port: 0,
  token: 'auto',
  model: {mode: 'zel', baseUrl: '', apiKey: '', name: ''},
  im: true
};

// The page with the workbench's commands; `component` defines <sorvanti-app> before the page
// runs, as a loaded component script would.
async function workbenchPage(options = {}) {
  const state = {url: options.url || URL_A, saved: [], destroyed: 0, toasts: []};
  const page = await loadPage({
    backend: {
      zel_start: () => {
        if (options.startFails) throw '端口被占用';
        return {running: true, port: 4567, url: state.url};
      },
      zel_restart: () => {
        state.url = URL_B;
        return {running: true, port: 4999, url: state.url};
      },
      zel_cfg_get: () => JSON.parse(JSON.stringify(SETTINGS)),
      zel_cfg_set: (a) => {
        state.saved.push(a.cfg);
        return null;
      }
    },
    before: (win) => {
      if (options.component === false) return;
      win.customElements.define('sorvanti-app', class extends win.HTMLElement {});
      win.Sorvanti = {destroy: () => state.destroyed++};
    }
  });
  page.win.toast = (m) => state.toasts.push(m);
  return {page, state};
}

const stage = (page) => page.doc.getElementById('zel-stage');
const component = (page) => stage(page).querySelector('sorvanti-app');

test('the workbench tab shows the stage with one component for its URL', async () => {
  const {page} = await workbenchPage();
  await page.win.openZelWorkbench();
  await page.settle();
  assert.equal(page.win.Tabs.active(), 'zel:workbench');
  assert.equal(stage(page).hidden, false);
  assert.ok(page.doc.body.classList.contains('zel-full'));
  const el = component(page);
  assert.ok(el);
  assert.equal(el.getAttribute('server'), 'http://127.0.0.1:4567');
  assert.equal(el.getAttribute('token'), '0123456789abcdef0123456789abcdef');
  assert.equal(
      el.getAttribute('theme'),
      page.doc.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark');
  assert.equal(el.getAttribute('setting-hide'), 'account,appearance,about,im');
  assert.equal(el.getAttribute('style'), 'display:block;width:100%;height:100%');
  const active = Array.from(page.doc.querySelectorAll('.activitybar .act.active'))
                     .map((a) => a.getAttribute('data-panel'));
  assert.deepEqual(active, ['zel']);

  // Opening it again keeps the instance.
  await page.win.openZelWorkbench();
  await page.settle();
  assert.equal(component(page), el);
  assert.equal(stage(page).querySelectorAll('sorvanti-app').length, 1);

  // A theme switch changes the attribute, not the element.
  const theme = el.getAttribute('theme') === 'light' ? 'dark' : 'light';
  page.doc.documentElement.setAttribute('data-theme', theme);
  await page.settle();
  assert.equal(component(page), el);
  assert.equal(el.getAttribute('theme'), theme);

  // Another tab hides the stage and gives the side bar its highlight back.
  page.win.Tabs.open({key: 'x', kind: 'x', title: 'x', render: () => {}});
  await page.settle();
  assert.equal(stage(page).hidden, true);
  assert.ok(!page.doc.body.classList.contains('zel-full'));
  const marked = Array.from(page.doc.querySelectorAll('.activitybar .act.active'))
                     .map((a) => a.getAttribute('data-panel'));
  assert.ok(!marked.includes('zel'), plain(marked));
});

test('a URL without a token makes a component without the token attribute', async () => {
  const {page} = await workbenchPage({url: 'http://127.0.0.1:4567/?t='});
  await page.win.openZelWorkbench();
  await page.settle();
  assert.equal(component(page).hasAttribute('token'), false);
});

test('a failed start opens no tab', async () => {
  const {page, state} = await workbenchPage({startFails: true});
  await page.win.openZelWorkbench();
  await page.settle();
  assert.equal(page.win.Tabs.has('zel:workbench'), false);
  assert.deepEqual(state.toasts, ['启动失败:端口被占用']);
});

test('the component script is loaded from the workbench server, and again after a failure', async () => {
  const {page, state} = await workbenchPage({component: false});
  await page.win.openZelWorkbench();
  await page.settle();
  const scripts = () =>
      Array.from(page.doc.head.querySelectorAll('script[src]')).filter((s) => s.src.includes('/embed/'));
  assert.equal(scripts().length, 1);
  assert.equal(scripts()[0].src, 'http://127.0.0.1:4567/embed/sorvanti-app.js');
  scripts()[0].dispatchEvent(new page.win.Event('error'));
  await page.settle();
  assert.deepEqual(state.toasts, ['组件脚本加载失败']);
  assert.equal(stage(page).hidden, false);
  assert.equal(component(page), null);
  await page.win.openZelWorkbench();
  await page.settle();
  assert.equal(scripts().length, 2);
});

test('the settings form saves what it shows and keeps what it hides', async () => {
  const {page, state} = await workbenchPage();
  await page.win.openZelSettings();
  await page.settle();
  assert.equal(page.win.Tabs.active(), 'zel:settings');
  const conv = page.doc.getElementById('conv');
  const input = (name) => conv.querySelector('[name="' + name + '"]');
  assert.equal(input('dataDir').value, '~/<d>');
  assert.equal(input('token').type, 'password');
  assert.equal(input('token').value, 'auto');
  assert.match(input('apiKey').getAttribute('placeholder'), /^支持 "\$\{ENV:VAR\}" 引用环境变量$/);

  input('token').value = '  ';
  input('port').value = 'abc';
  input('workdir').value = '  /w  ';
  input('mode').value = 'openai';
  conv.querySelector('[data-zel="save"]').click();
  await page.settle();
  assert.equal(state.saved.length, 1);
  const saved = plain(state.saved[0]);
  assert.equal(saved.token, 'auto');
  assert.equal(saved.port, 0);
  assert.equal(saved.workdir, '/w');
  assert.equal(saved.hideRail, false);
  assert.equal(saved.im, true);
  assert.deepEqual(saved.model, {mode: 'openai', baseUrl: '', apiKey: '', name: ''});
  assert.deepEqual(Object.keys(saved), Object.keys(SETTINGS));
  assert.deepEqual(state.toasts, ['已保存(重启工作台后生效)']);
  assert.equal(page.win.VX && page.bridge.commands('zel_restart').length, 0);
});

test('save and restart replaces the component for the new URL', async () => {
  const {page, state} = await workbenchPage();
  await page.win.openZelWorkbench();
  await page.settle();
  const first = component(page);
  await page.win.openZelSettings();
  await page.settle();
  page.doc.getElementById('conv').querySelector('[data-zel="restart"]').click();
  await page.settle();
  assert.equal(page.bridge.commands('zel_restart').length, 1);
  assert.equal(state.destroyed, 1);
  assert.equal(first.isConnected, false);
  assert.deepEqual(state.toasts, ['已保存并重启工作台']);
  // The stage is hidden behind the settings tab; back on the workbench the new instance appears.
  page.win.Tabs.activate('zel:workbench');
  await page.settle();
  assert.equal(component(page).getAttribute('server'), 'http://127.0.0.1:4999');
});

// The settings commands answer what was last saved (SETTINGS at first), each save recorded.
// Answers the stored settings, which a test may change as another writer would.
function keepSettings(page, state) {
  const stored = JSON.parse(JSON.stringify(SETTINGS));
  page.bridge.handlers.zel_cfg_get = () => JSON.parse(JSON.stringify(stored));
  page.bridge.handlers.zel_cfg_set = (a) => {
    state.saved.push(a.cfg);
    for (const k of Object.keys(stored)) delete stored[k];
    Object.assign(stored, JSON.parse(JSON.stringify(a.cfg)));
    return null;
  };
  return stored;
}

test('the settings form shows what is stored each time it is shown (as a newcomer sees it)', async () => {
  const {page, state} = await workbenchPage();
  const stored = keepSettings(page, state);
  const conv = page.doc.getElementById('conv');
  const input = (name) => conv.querySelector('.zel-settings [name="' + name + '"]');
  const press = async (which) => {
    conv.querySelector('[data-zel="' + which + '"]').click();
    await page.settle();
  };

  await page.win.openZelSettings();
  await page.settle();
  input('mode').value = 'openai';
  input('baseUrl').value = 'http://127.0.0.1:9/v1';
  input('name').value = 'chat-a';
  await press('save');
  // After the save the form holds what was stored.
  assert.equal(input('mode').value, 'openai');
  assert.equal(input('name').value, 'chat-a');

  // Another tab, then back: the form is read again, and saving another field keeps the model.
  page.win.Tabs.open({key: 'x', kind: 'x', title: 'x', render: () => { conv.innerHTML = 'x'; }});
  await page.settle();
  stored.port = 8765;  // changed meanwhile elsewhere
  page.win.Tabs.activate('zel:settings');
  await page.settle();
  assert.equal(input('mode').value, 'openai');
  assert.equal(input('port').value, '8765');
  input('token').value = 'my-token';
  await press('save');
  assert.equal(state.saved.length, 2);
  assert.deepEqual(plain(state.saved[1].model), {mode: 'openai', baseUrl: 'http://127.0.0.1:9/v1', apiKey: '', name: 'chat-a'});
  assert.equal(state.saved[1].port, 8765);
  assert.equal(state.saved[1].token, 'my-token');

  // Every setting on a row of its own: one label and one control.
  const rows = Array.from(conv.querySelectorAll('.zel-settings .zel-row'));
  assert.equal(rows.length, 14);
  rows.forEach((r) => {
    assert.equal(r.querySelectorAll('.f-label').length, 1);
    assert.equal(r.querySelectorAll('.f-in, input[type="checkbox"]').length, 1);
  });
});

test('the workbench stage says it is starting until the component is there (as a newcomer sees it)', async () => {
  const {page} = await workbenchPage({component: false});
  await page.win.openZelWorkbench();
  await page.settle();
  const note = () => stage(page).querySelector('.zel-loading');
  assert.equal(note().textContent, '正在启动智能体工作台…');
  const script = Array.from(page.doc.head.querySelectorAll('script[src]')).find((s) => s.src.includes('/embed/'));
  script.dispatchEvent(new page.win.Event('error'));
  await page.settle();
  // A failed load does not go on claiming that it starts.
  assert.equal(note().textContent, '组件脚本加载失败');
  assert.equal(stage(page).querySelectorAll('.zel-loading').length, 1);
});

test('a port and token saved turn autostart on; the restart\'s answer stays under the buttons (fifth look)', async () => {
  const {page, state} = await workbenchPage();
  keepSettings(page, state);
  const conv = page.doc.getElementById('conv');
  const input = (name) => conv.querySelector('.zel-settings [name="' + name + '"]');
  const note = () => conv.querySelector('.zel-settings [data-zel="note"]');
  await page.win.openZelSettings();
  await page.settle();
  assert.equal(note().textContent, '');

  input('port').value = '8765';
  input('token').value = 'my-token';
  conv.querySelector('[data-zel="restart"]').click();
  await page.settle();
  assert.equal(state.saved[0].autostart, true);
  assert.equal(input('autostart').checked, true);
  assert.equal(note().textContent, '已保存并重启工作台；已开启自动启动，应用启动时即拉起工作台');
  assert.ok(!note().classList.contains('zel-bad'));

  // Autostart turned off by hand stays off; the same address saved again changes nothing.
  input('autostart').checked = false;
  conv.querySelector('[data-zel="save"]').click();
  await page.settle();
  assert.equal(state.saved[1].autostart, false);
  assert.equal(note().textContent, '已保存(重启工作台后生效)');

  // A restart that fails says so, after the save it kept.
  page.bridge.handlers.zel_restart = () => { throw '端口 8765 已被占用'; };
  conv.querySelector('[data-zel="restart"]').click();
  await page.settle();
  assert.equal(note().textContent, '已保存，但重启工作台失败:端口 8765 已被占用');
  assert.ok(note().classList.contains('zel-bad'));
});

// With the workbench in front, the messaging icon opens its side panel beside the workbench; a
// second click on it closes that panel again, and the workbench has the whole area.
test('a second click on the panel opened beside the workbench closes it', async () => {
  const {page} = await workbenchPage();
  await page.win.openZelWorkbench();
  await page.settle();
  const im = page.doc.querySelector('.activitybar [data-panel="im"]');
  const state = () => ({
    full: page.doc.body.classList.contains('zel-full'),
    stage: !stage(page).hidden,
    active: plain(Array.from(page.doc.querySelectorAll('.activitybar .act.active')).map((a) => a.getAttribute('data-panel')))
  });
  assert.deepEqual(state(), {full: true, stage: true, active: ['zel']});
  im.click();
  await page.settle();
  assert.deepEqual(state(), {full: false, stage: true, active: ['im']});
  im.click();
  await page.settle();
  assert.deepEqual(state(), {full: true, stage: true, active: ['zel']});
  assert.equal(page.win.Tabs.active(), 'zel:workbench');
  // Then the icon opens the panel again.
  im.click();
  await page.settle();
  assert.deepEqual(state(), {full: false, stage: true, active: ['im']});
});
