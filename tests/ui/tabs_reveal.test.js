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

// Opening a tab scrolls the strip to a tab's left edge (or to its end), as the strip comes to
// rest when the user scrolls it: the first tab in sight is whole, not only the active one.
test('the strip reveals the active tab from a tab edge', async (t) => {
  // The strip shows 418 pixels of 600: its end is at 182.
  for (const [name, steps, at] of [
           ['a middle tab reached from the left', ['a', 'c'], TAB],
           ['the first tab again', ['a', 'c', 'a'], 0],
           ['the second tab after the last', ['b'], TAB],
           ['the last tab', [], 182]]) {
    await t.test(name, async () => {
      const page = await loadPage();
      layOut(page);
      ['a', 'b', 'c', 'd'].forEach((k) => page.win.Tabs.open({key: k, title: k.toUpperCase(), render: () => {}}));
      steps.forEach((k) => page.win.Tabs.activate(k));
      assert.equal(page.doc.getElementById('tabstrip').scrollLeft, at);
    });
  }
});

// Every tab is drawn, one that sticks out of the strip too, and the active one whatever the
// user scrolled the strip to: a tab with 100 of its 150 pixels in sight left a blank gap, and a
// scrolled strip could hide the active tab.
test('no tab is hidden, whatever the strip is scrolled to', async (t) => {
  for (const [name, steps, scrolled] of [
           ['the active tab with 100 of its pixels in sight', ['b'], 200],
           ['the first tab active, a tab cut at the right', ['a'], 0],
           ['the last tab active, a tab cut at the left', [], 182],
           ['the strip scrolled a little', ['c'], 40]]) {
    await t.test(name, async () => {
      const page = await loadPage();
      layOut(page);
      ['a', 'b', 'c', 'd'].forEach((k) => page.win.Tabs.open({key: k, title: k.toUpperCase(), render: () => {}}));
      steps.forEach((k) => page.win.Tabs.activate(k));
      const strip = page.doc.getElementById('tabstrip');
      strip.scrollLeft = scrolled;
      strip.dispatchEvent(new page.win.Event('scroll'));
      const hidden = Array.from(strip.querySelectorAll('.tab'))
                         .filter((el) => el.classList.contains('tab-cut') || el.hidden)
                         .map((el) => el.title);
      assert.deepEqual(hidden, []);
    });
  }
});
