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

// A plain vertical wheel over the strip moves it sideways, a tab a notch, and it comes to rest at
// a tab edge (or the strip's end) as when scrolled sideways; the strip shows 418 of its 600
// pixels, so its end is at 182. A touchpad's small steps move it once they add up to a notch.
test('a vertical wheel over the strip moves it from tab edge to tab edge', async (t) => {
  const notch = {deltaY: 100};
  for (const [name, from, wheels, at, taken] of [
           ['a notch down from the first tab', 'a', [notch], TAB, true],
           ['two notches down: the end, not past it', 'a', [notch, notch], 182, true],
           ['a notch up from the end', 'd', [{deltaY: -100}], TAB, true],
           ['a notch up from the start stays', 'a', [{deltaY: -100}], 0, true],
           ['a notch of three lines', 'a', [{deltaY: 3, deltaMode: 1}], TAB, true],
           ['touchpad steps that add up to a notch', 'a', [{deltaY: 15}, {deltaY: 15}, {deltaY: 15}], TAB, true],
           ['touchpad steps short of a notch', 'a', [{deltaY: 15}, {deltaY: 15}], 0, true],
           ['a zoom gesture is left alone', 'a', [{deltaY: 100, ctrlKey: true}], 0, false],
           ['a sideways wheel is the strip\'s own', 'a', [{deltaX: 100, deltaY: 5}], 0, false]]) {
    await t.test(name, async () => {
      const page = await loadPage();
      layOut(page);
      ['a', 'b', 'c', 'd'].forEach((k) => page.win.Tabs.open({key: k, title: k.toUpperCase(), render: () => {}}));
      page.win.Tabs.activate(from);
      const strip = page.doc.getElementById('tabstrip');
      let prevented = false;
      for (const w of wheels) {
        const ev = new page.win.WheelEvent('wheel', Object.assign({bubbles: true, cancelable: true}, w));
        strip.querySelector('.tab').dispatchEvent(ev);
        prevented = prevented || ev.defaultPrevented;
      }
      assert.equal(strip.scrollLeft, at);
      assert.equal(prevented, taken);
    });
  }
  // A strip whose tabs all fit takes no wheel.
  await t.test('a strip that does not overflow', async () => {
    const page = await loadPage();
    layOut(page);
    ['a', 'b'].forEach((k) => page.win.Tabs.open({key: k, title: k.toUpperCase(), render: () => {}}));
    const ev = new page.win.WheelEvent('wheel', {bubbles: true, cancelable: true, deltaY: 100});
    page.doc.getElementById('tabstrip').dispatchEvent(ev);
    assert.equal(page.doc.getElementById('tabstrip').scrollLeft, 0);
    assert.equal(ev.defaultPrevented, false);
  });
});
