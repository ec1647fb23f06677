'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

function mouse(page, el, type, init) {
  el.dispatchEvent(
      new page.win.MouseEvent(type, Object.assign({bubbles: true, cancelable: true, button: 0}, init)));
}

test('splitter', async (t) => {
  const cases = [[500, 480], [-150, 200], [40, 340]];
  for (const [travel, width] of cases) {
    await t.test(`a drag of ${travel} px from 300`, async () => {
      const page = await loadPage();
      const sp = page.doc.getElementById('splitter');
      mouse(page, sp, 'pointerdown', {clientX: 300});
      assert.ok(sp.classList.contains('dragging'));
      mouse(page, sp, 'pointermove', {clientX: 300 + travel});
      mouse(page, sp, 'pointerup', {clientX: 300 + travel});
      assert.equal(page.doc.documentElement.style.getPropertyValue('--aside-w'), width + 'px');
      assert.equal(page.win.localStorage.getItem('vx-aside-w'), String(width));
      assert.ok(!sp.classList.contains('dragging'));
    });
  }
});

test('toast', async () => {
  const page = await loadPage();
  page.win.toast('one');
  await page.clock.tick(1000);
  page.win.showToast('two');
  const el = page.doc.getElementById('vx-toast');
  assert.equal(el.textContent, 'two');
  await page.clock.tick(1799);
  assert.ok(el.classList.contains('on'));
  await page.clock.tick(1);
  assert.ok(!el.classList.contains('on'));
  assert.equal(page.doc.querySelectorAll('.vx-toast').length, 1);
});

test('window moves', async (t) => {
  async function withTab() {
    const page = await loadPage();
    page.win.Tabs.open({key: 'a', title: 'A'});
    page.win.Tabs.open({key: 'b', title: 'B'});
    page.bridge.windowCalls.length = 0;
    return page;
  }
  const tabA = (page) => page.doc.querySelector('#tabstrip .tab');

  await t.test('a tab press that travels 4 px is a click; 5 px moves the window', async () => {
    // [dx, dy, moves]: the travel is the straight-line distance
    for (const [dx, dy, moves] of [[4, 0, false], [3, 4, true], [5, 0, true]]) {
      const page = await withTab();
      const tab = tabA(page);
      mouse(page, tab, 'mousedown', {clientX: 10, clientY: 10});
      mouse(page, tab, 'mousemove', {clientX: 10 + dx, clientY: 10 + dy});
      mouse(page, tab, 'mouseup', {clientX: 10 + dx, clientY: 10 + dy});
      assert.equal(page.bridge.windowCalls.includes('startDragging'), moves, `dx ${dx} dy ${dy}`);
      if (!moves) {
        tab.click();
        assert.equal(page.win.Tabs.active(), 'a');
      }
    }
  });

  await t.test('a press on the close box never moves the window', async () => {
    const page = await withTab();
    const x = tabA(page).querySelector('.tab-x');
    mouse(page, x, 'mousedown', {clientX: 10, clientY: 10});
    mouse(page, x, 'mousemove', {clientX: 60, clientY: 10});
    assert.deepEqual(plain(page.bridge.windowCalls), []);
  });

  await t.test('title bar and activity bar move the window except on controls', async () => {
    const page = await loadPage();
    const cases = [
      ['.tb-fill', true], ['.activitybar .act-sp', true], ['#tb-user', false], ['.win-ctrls .tl-red', false],
      ['.tb-title', true]
    ];
    for (const [sel, moves] of cases) {
      page.bridge.windowCalls.length = 0;
      mouse(page, page.doc.querySelector(sel), 'mousedown', {});
      assert.equal(page.bridge.windowCalls.includes('startDragging'), moves, sel);
    }
  });

  await t.test('resize handles start a resize in their direction', async () => {
    const page = await loadPage();
    mouse(page, page.doc.querySelector('.rh-br'), 'mousedown', {});
    assert.deepEqual(plain(page.bridge.windowCalls), ['startResizeDragging:SouthEast']);
  });
});

test('click actions', async (t) => {
  await t.test('panels, the workbench name and unknown actions', async () => {
    const page = await loadPage();
    const models = page.doc.getElementById('act-models');
    models.click();
    assert.ok(page.doc.getElementById('panel-models').classList.contains('on'));
    assert.ok(!page.doc.getElementById('panel-im').classList.contains('on'));
    assert.ok(models.classList.contains('active'));
    page.run('window.__zel = 0; window.openZelWorkbench = function () { window.__zel++; };');
    page.doc.getElementById('act-zel').click();
    assert.equal(page.win.__zel, 1);
    assert.ok(page.doc.getElementById('panel-models').classList.contains('on'), 'zel leaves the panels');
    assert.ok(models.classList.contains('active'));
    const odd = page.doc.createElement('button');
    odd.setAttribute('data-act', 'composerSend');
    page.doc.body.appendChild(odd);
    odd.click();
    assert.ok(page.doc.getElementById('panel-models').classList.contains('on'));
  });

  await t.test('side bar toggle and theme', async () => {
    const page = await loadPage();
    page.doc.querySelector('[data-act="toggleSidebar"]').click();
    assert.ok(page.doc.body.classList.contains('sidebar-collapsed'));
    assert.equal(page.doc.getElementById('tb-side-ico').getAttribute('data-ico'), 'sidebar-open');
    assert.equal(page.win.getComputedStyle(page.doc.querySelector('.workspace > aside')).display, 'none');
    assert.equal(page.win.getComputedStyle(page.doc.getElementById('splitter')).display, 'none');
    assert.equal(page.doc.documentElement.getAttribute('data-theme'), 'dark');
    page.win.toggleTheme();
    assert.equal(page.doc.documentElement.getAttribute('data-theme'), 'light');
    assert.equal(page.win.localStorage.getItem('vx-theme'), 'light');
    page.win.applyTheme('purple');
    assert.equal(page.doc.documentElement.getAttribute('data-theme'), 'dark');
  });

  await t.test('the start-up theme is not written back before the saved keys return', async () => {
    const page = await loadPage({storage: {'vx-theme': 'light'}});
    assert.equal(page.doc.documentElement.getAttribute('data-theme'), 'light');
    assert.ok(!page.bridge.commands('ui_kv_set').some((c) => c.args.key === 'vx-theme'));
  });

  await t.test('data-close closes its overlay', async () => {
    const page = await loadPage();
    await page.win.Tray.openSettings();
    const modal = page.doc.getElementById('tray-modal');
    assert.ok(modal.classList.contains('on'));
    modal.querySelector('.tp-foot [data-close]').click();
    assert.ok(!modal.classList.contains('on'));
  });
});

test('both themes define every colour token', async () => {
  const fs = require('node:fs');
  const css = fs.readFileSync(require('node:path').join(__dirname, '../../ui/css/tokens.css'), 'utf8');
  const [dark, light] = css.split(':root[data-theme="light"]');
  const tokens = (text) => new Set((text.match(/--[a-z0-9-]+(?=:)/g) || []));
  const colours = [
    '--bg',        '--panel',  '--panel2',  '--surface', '--hover',    '--ink',    '--ink2',
    '--muted',     '--border', '--border2', '--blue',    '--aqua',     '--violet', '--magenta',
    '--orange',    '--green',  '--green2',  '--red',     '--red-soft', '--accent', '--accent-soft',
    '--on-accent', '--gold',   '--bg2',     '--code-ink'
  ];
  for (const c of colours) {
    assert.ok(tokens(dark).has(c), 'dark ' + c);
    assert.ok(tokens(light).has(c), 'light ' + c);
  }
});
