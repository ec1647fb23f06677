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
