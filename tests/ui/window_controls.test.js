'use strict';
// The window's drawn buttons: the log-in view's and the main view's are one set in one order
// (minimise, maximise, close) under the same titles, both at the right end of the window, so a click where one view
// closes the window closes it in the other too.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

// The buttons of one view, counted from the window's corner inward.
const fromCorner = (page, id) => [...page.doc.querySelectorAll(`#${id} [data-act]`)].reverse();

test('the log-in view and the main view have one set of window buttons in one order', async (t) => {
  // [the place from the corner, what a click there does, the button's title]
  const places = [[0, 'close', '关闭'], [1, 'toggleMaximize', '最大化'], [2, 'minimize', '最小化']];
  const page = await loadPage({backend: {platform: () => 'linux'}});
  await page.settle();
  for (const id of ['login-win-ctrls', 'win-ctrls']) {
    await t.test(id, () => {
      const buttons = fromCorner(page, id);
      assert.equal(buttons.length, places.length);
      for (const [at, call, title] of places) {
        // One set of controls: the same button has the same title in both views.
        assert.equal(buttons[at].getAttribute('title'), title, `${id}, place ${at}`);
        page.bridge.windowCalls.length = 0;
        buttons[at].click();
        // (A maximise asks afterwards whether the window is maximised, for its icon.)
        assert.deepEqual(plain(page.bridge.windowCalls).filter((c) => c !== 'isMaximized'), [call], `${id}, place ${at}`);
      }
    });
  }
  // The main view's buttons are the last of its title bar: at its right end, as the log-in
  // view's are fixed at the window's right edge.
  assert.equal(page.doc.querySelector('.titlebar').lastElementChild.id, 'win-ctrls');
  assert.equal(page.win.getComputedStyle(page.doc.getElementById('login-win-ctrls')).right, '0px');
});

// A notice over the page (the one after this device was revoked, any dialog, the start-up notice,
// a toast) never takes a click meant for the window's own buttons: both sets stand above every
// layer the page's style sheets stack, the window's resize edges aside.
test('the window\'s buttons stand above every dialog, notice and toast', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const dir = path.resolve(__dirname, '..', '..', 'ui', 'css');
  const rules = [];
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.css'))) {
    const text = fs.readFileSync(path.join(dir, file), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    for (const m of text.matchAll(/([^{}]+)\{([^}]*)\}/g)) {
      const z = /z-index:\s*(\d+)/.exec(m[2]);
      if (z) rules.push({selector: m[1].trim(), z: Number(z[1]), file});
    }
  }
  const of = (selector) => rules.find((r) => r.selector === selector);
  const controls = [of('.login-win-ctrls'), of('.win-ctrls')];
  assert.ok(controls.every(Boolean), 'both sets are stacked');
  const top = Math.min(...controls.map((r) => r.z));
  const above = rules.filter((r) => !controls.includes(r) && r.selector !== '.resize-handle' && r.z >= top);
  assert.deepEqual(above, []);
});

// A pressed button's tooltip is gone until the pointer leaves it, so it covers neither what the
// press brought (the toast of a Grant, a card's status line) nor says what no longer holds; the
// button's own title comes back once the pointer has left.
test('a pressed button keeps no tooltip until the pointer leaves it', async () => {
  const page = await loadPage({backend: {platform: () => 'linux'}});
  await page.settle();
  const {doc, win} = page;
  const button = doc.createElement('button');
  button.title = '签发 Grant';
  const label = doc.createElement('span');
  button.appendChild(label);
  doc.body.appendChild(button);
  label.dispatchEvent(new win.Event('pointerdown', {bubbles: true}));
  assert.equal(button.hasAttribute('title'), false);
  button.dispatchEvent(new win.Event('pointerleave'));
  assert.equal(button.getAttribute('title'), '签发 Grant');
  // A title the page set meanwhile is the one kept.
  button.dispatchEvent(new win.Event('pointerdown', {bubbles: true}));
  button.title = '已签发';
  button.dispatchEvent(new win.Event('pointerleave'));
  assert.equal(button.getAttribute('title'), '已签发');
  // Pressed again before the pointer left, after the first press's click changed the title: the
  // new title comes back, not the first one.
  button.title = '签发 Grant';
  button.dispatchEvent(new win.Event('pointerdown', {bubbles: true}));
  button.title = '已签发';
  button.dispatchEvent(new win.Event('pointerdown', {bubbles: true}));
  button.dispatchEvent(new win.Event('pointerleave'));
  assert.equal(button.getAttribute('title'), '已签发');
  // A button inside a shadow root (the workbench's cards: 本会话全部允许) loses its tooltip the same way.
  const host = doc.createElement('div');
  doc.body.appendChild(host);
  const inner = doc.createElement('button');
  inner.title = '中低风险的调用不再询问';
  inner.appendChild(doc.createElement('span'));
  host.attachShadow({mode: 'open'}).appendChild(inner);
  inner.firstChild.dispatchEvent(new win.Event('pointerdown', {bubbles: true, composed: true}));
  assert.equal(inner.hasAttribute('title'), false);
  inner.dispatchEvent(new win.Event('pointerleave'));
  assert.equal(inner.getAttribute('title'), '中低风险的调用不再询问');
});
