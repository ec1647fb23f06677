'use strict';
// The log-in view's star field moves while the view is shown and the page visible, and stands
// still while the page is hidden (the window hidden or minimised), while the window is fully
// covered (the shell says so), while the main view is shown and when the system asks for reduced
// motion.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const FIELD = '#login-view .nebula, #login-view .space-layer > i';

// The inline styles of the field's elements, in document order.
const fieldStyles = (page) => Array.from(page.doc.querySelectorAll(FIELD), (el) => el.getAttribute('style') || '');

async function started(options = {}) {
  const page = await loadPage(Object.assign({views: false}, options));
  await page.win.Views.start();
  await page.settle();
  return page;
}

function setHidden(page, hidden) {
  Object.defineProperty(page.doc, 'hidden', {value: hidden, configurable: true});
  Object.defineProperty(page.doc, 'visibilityState', {value: hidden ? 'hidden' : 'visible', configurable: true});
  page.doc.dispatchEvent(new page.win.Event('visibilitychange'));
}

// Whether the field changes within `ms` of page time.
async function moves(page, ms) {
  const before = fieldStyles(page);
  await page.clock.tick(ms);
  const after = fieldStyles(page);
  return after.some((style, i) => style !== before[i]);
}

test('the star field moves only while the log-in view is shown and the page visible', async (t) => {
  await t.test('shown and visible: it moves, a few places a frame', async () => {
    const page = await started();
    assert.equal(page.win.SpaceMotion.running(), true);
    assert.ok(await moves(page, 3000));
    // One frame changes only a few of the field's ~145 elements.
    const before = fieldStyles(page);
    await page.clock.tick(100);
    const changed = fieldStyles(page).filter((style, i) => style !== before[i]).length;
    assert.ok(changed > 0 && changed <= 16, 'elements changed in one frame: ' + changed);
  });

  await t.test('hidden: no frames until the page is visible again', async () => {
    const page = await started();
    const timersRunning = page.clock.pending();
    setHidden(page, true);
    assert.equal(page.win.SpaceMotion.running(), false);
    assert.equal(page.clock.pending(), timersRunning - 1, 'its timer is gone');
    assert.equal(await moves(page, 10000), false);
    setHidden(page, false);
    assert.equal(page.win.SpaceMotion.running(), true);
    assert.ok(await moves(page, 3000));
  });

  // The shell's word when the window is fully covered by other windows, and when it shows again;
  // the page stays visible to the engine all the while.
  await t.test('covered: no frames until the window shows again', async () => {
    const page = await started();
    const timersRunning = page.clock.pending();
    page.bridge.emit('window://covered', {covered: true});
    await page.settle();
    assert.equal(page.win.SpaceMotion.running(), false);
    assert.equal(page.clock.pending(), timersRunning - 1, 'its timer is gone');
    assert.equal(await moves(page, 10000), false);
    // Shown again while the page is hidden: still nothing until it is visible as well.
    setHidden(page, true);
    page.bridge.emit('window://covered', {covered: false});
    await page.settle();
    assert.equal(page.win.SpaceMotion.running(), false);
    setHidden(page, false);
    assert.equal(page.win.SpaceMotion.running(), true);
    assert.ok(await moves(page, 3000));
  });

  await t.test('covered before the field is there: it does not start', async () => {
    const page = await loadPage({views: false});
    page.bridge.emit('window://covered', {covered: true});
    await page.win.Views.start();
    await page.settle();
    assert.equal(page.win.SpaceMotion.running(), false);
    assert.equal(await moves(page, 10000), false);
    page.bridge.emit('window://covered', {covered: false});
    await page.settle();
    assert.equal(page.win.SpaceMotion.running(), true);
  });

  await t.test('the main view shown: it stands still; the log-in view again: it moves', async () => {
    const page = await started();
    page.win.showMainView();
    assert.equal(page.win.SpaceMotion.running(), false);
    assert.equal(await moves(page, 10000), false);
    page.win.showLoginView();
    assert.equal(page.win.SpaceMotion.running(), true);
    assert.ok(await moves(page, 3000));
  });

  await t.test('reduced motion asked: it stands still', async () => {
    const page = await started({
      before: (win) => {
        win.matchMedia = (query) => ({matches: query === '(prefers-reduced-motion: reduce)', addEventListener() {}});
      }
    });
    assert.equal(page.win.SpaceMotion.running(), false);
    assert.equal(await moves(page, 10000), false);
  });
});
