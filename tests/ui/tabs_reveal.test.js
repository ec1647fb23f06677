'use strict';
// The active tab lies whole inside the strip whichever tab it is, also once the overflow button
// has taken its room from the strip. The strip's layout is laid out by hand: tabs of 150 pixels
// side by side, the strip 450 pixels wide, 32 less while the overflow button shows; scrolling an
// element into view moves the strip as a browser does, from the sizes of that moment.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const TAB = 150;
const STRIP = 450;
const MORE = 32;

function layOut(page) {
  const doc = page.doc;
  const strip = doc.getElementById('tabstrip');
  const more = doc.getElementById('tab-more');
  const tabs = () => Array.from(strip.querySelectorAll('.tab'));
  const width = () => STRIP - (more.classList.contains('on') ? MORE : 0);
  let left = 0;
  const clamp = (v) => Math.max(0, Math.min(v, Math.max(0, tabs().length * TAB - width())));
  Object.defineProperty(strip, 'scrollLeft', {get: () => left, set: (v) => { left = clamp(v); }});
  Object.defineProperty(strip, 'scrollWidth', {get: () => tabs().length * TAB});
  Object.defineProperty(strip, 'clientWidth', {get: () => width()});
  strip.getBoundingClientRect = () => ({left: 0, right: width()});
  const rectOf = (el) => {
    const i = tabs().indexOf(el);
    return {left: i * TAB - left, right: (i + 1) * TAB - left};
  };
  page.win.HTMLElement.prototype.getBoundingClientRect = function() {
    return this.classList.contains('tab') ? rectOf(this) : {left: 0, right: 0, top: 0, bottom: 0};
  };
  page.win.HTMLElement.prototype.scrollIntoView = function() {
    if (!this.classList.contains('tab')) return;
    const r = rectOf(this);
    if (r.left < 0) strip.scrollLeft = left + r.left;
    else if (r.right > width()) strip.scrollLeft = left + r.right - width();
  };
  return () => {
    const active = strip.querySelector('.tab.active');
    const r = rectOf(active);
    return {title: active.title, whole: r.left >= 0 && r.right <= width()};
  };
}

test('the active tab is shown whole, the overflow button beside it', async (t) => {
  // Three tabs fill the strip; the fourth makes it overflow as it opens.
  const keys = ['a', 'b', 'c', 'd'];
  for (const [name, steps, title] of [
           ['the tab whose opening makes the strip overflow', [], 'D'],
           ['the first tab chosen again', ['a'], 'A'],
           ['a middle tab', ['a', 'c'], 'C'],
           ['the last tab again after the first', ['a', 'd'], 'D']]) {
    await t.test(name, async () => {
      const page = await loadPage();
      const activeTab = layOut(page);
      keys.forEach((k) => page.win.Tabs.open({key: k, title: k.toUpperCase(), render: () => {}}));
      steps.forEach((k) => page.win.Tabs.activate(k));
      assert.ok(page.doc.getElementById('tab-more').classList.contains('on'));
      assert.deepEqual(activeTab(), {title, whole: true});
    });
  }
});

// A tab that sticks out of the strip at either edge is not drawn cut: it is out of sight (the
// overflow list holds it), and the tabs wholly inside are drawn.
test('no tab is drawn cut at the edges of the strip', async (t) => {
  const keys = ['a', 'b', 'c', 'd'];
  for (const [name, steps, cut] of [
           // The strip scrolled to the last tab: the second one sticks out at the left.
           ['the last tab active', [], ['A', 'B']],
           // Scrolled back to the first: the third sticks out at the right.
           ['the first tab active', ['a'], ['C', 'D']],
           ['a middle tab active', ['a', 'c'], ['A', 'D']]]) {
    await t.test(name, async () => {
      const page = await loadPage();
      layOut(page);
      keys.forEach((k) => page.win.Tabs.open({key: k, title: k.toUpperCase(), render: () => {}}));
      steps.forEach((k) => page.win.Tabs.activate(k));
      const strip = page.doc.getElementById('tabstrip');
      strip.dispatchEvent(new page.win.Event('scroll'));
      const drawn = (off) => Array.from(strip.querySelectorAll('.tab'))
                                 .filter((el) => el.classList.contains('tab-cut') === off)
                                 .map((el) => el.title);
      assert.deepEqual(drawn(true), cut);
      assert.deepEqual(drawn(false), keys.map((k) => k.toUpperCase()).filter((k) => !cut.includes(k)));
    });
  }
});
