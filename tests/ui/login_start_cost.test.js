'use strict';
// What the log-in view's start leaves out of the page's engine: the star field is laid out as it
// always was (same counts, the same values from the same draws), the start reads no local time
// (the time zone's first use loads the engine's locale and zone data) while the footer's year is
// still the local one, and the tray's model carries the zone's offset once it is used.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const USER = 'a'.repeat(64);
const LOCAL_TIME = [
  'getFullYear',
  'getMonth',
  'getDate',
  'getDay',
  'getHours',
  'getMinutes',
  'getSeconds',
  'getMilliseconds',
  'getTimezoneOffset',
  'getYear',
  'toString',
  'toDateString',
  'toTimeString',
  'toLocaleString',
  'toLocaleDateString',
  'toLocaleTimeString',
  'setHours',
  'setDate',
  'setMonth',
  'setFullYear'
];

// A style's declarations, each number written with two decimals ("1px" and "1.00px" alike).
const twoPlaces = (value) => value.replace(/-?\d+(?:\.\d+)?/g, (n) => Number(n).toFixed(2));

function styleOf(el) {
  const out = {};
  el.getAttribute('style').split(';').forEach((decl) => {
    const at = decl.indexOf(':');
    if (at > 0) out[decl.slice(0, at).trim()] = twoPlaces(decl.slice(at + 1).trim());
  });
  return out;
}

function expectedStyle(layer, r) {
  const out = {};
  Object.entries(layer.style(r)).forEach(([k, v]) => {
    out[k] = twoPlaces(v);
  });
  return out;
}

// The value a draw `r` gives in [lo, hi], as the layer writes it.
const at = (r, lo, hi) => (lo + r * (hi - lo)).toFixed(2);

// A layer of stars: they differ only in their count and their size's range.
const starLayer = (id, count, sizeLo, sizeHi) => ({
  id,
  count,
  cls: 'star',
  draws: 7,
  style: (r) => ({
    left: at(r, 0, 100) + '%',
    top: at(r, 0, 100) + '%',
    width: at(r, sizeLo, sizeHi) + 'px',
    height: at(r, sizeLo, sizeHi) + 'px',
    '--lo': at(r, 0.12, 0.40),
    '--hi': at(r, 0.45, 1),
    'animation-duration': at(r, 2.2, 6.7) + 's',
    'animation-delay': '-' + at(r, 0, 6) + 's'
  })
});

// Each layer: its element count and class, the draws an element takes, and what every element's style holds
// for draws that all come out as `r`.
const LAYERS = [
  starLayer('space-stars-far', 52, 1, 1.6),
  starLayer('space-stars-mid', 28, 1.6, 2.8),
  {
    id: 'space-rush',
    count: 58,
    cls: 'rush',
    draws: 8,
    style: (r) => {
      const angle = (0 + r * 360) * Math.PI / 180;
      const dist = 32 + r * (90 - 32);
      return {
        left: at(r, 71, 79) + '%',
        top: at(r, 41, 49) + '%',
        width: at(r, 1, 3.2) + 'px',
        height: at(r, 1, 3.2) + 'px',
        '--dx': (Math.cos(angle) * dist).toFixed(2) + 'vw',
        '--dy': (Math.sin(angle) * dist).toFixed(2) + 'vh',
        '--sc': at(r, 1.4, 4.2),
        'animation-duration': at(r, 1.6, 4.2) + 's',
        'animation-delay': at(r, 0, 4.5) + 's'
      };
    }
  },
  {
    id: 'space-shooters',
    count: 7,
    cls: 'shooter',
    draws: 5,
    style: (r) => ({
      top: at(r, 8, 80) + '%',
      left: at(r, -12, 6) + '%',
      '--ang': at(r, -18, 18) + 'deg',
      'animation-duration': at(r, 3.8, 9.3) + 's',
      'animation-delay': at(r, 0, 12) + 's'
    })
  }
];

test(
    'the star field is laid out as before: its counts, and each value from its draw in its range',
    async (t) => {
      for (const r of [0, 0.25, 0.5, 0.999999]) {
        await t.test('every draw ' + r, async () => {
          let draws = 0;
          const page = await loadPage({
            views: false,
            before: (win) => {
              win.Math.random = () => {
                draws++;
                return r;
              };
            }
          });
          let expected = 0;
          for (const layer of LAYERS) {
            const items = Array.from(page.doc.getElementById(layer.id).children);
            assert.equal(items.length, layer.count, layer.id);
            expected += layer.count * layer.draws;
            for (const el of items) {
              assert.equal(el.tagName, 'I');
              assert.equal(el.className, layer.cls);
              assert.deepEqual(styleOf(el), expectedStyle(layer, r), layer.id);
            }
          }
          // One draw a value (width and height share theirs, --dx and --dy the angle's and the
          // distance's), and nothing else at the start draws.
          assert.equal(draws, expected);
        });
      }

      await t.test('the field is seeded once, however often the log-in view is shown', async () => {
        const page = await loadPage({views: false});
        page.win.showMainView();
        page.win.showLoginView();
        assert.deepEqual(
            LAYERS.map((l) => page.doc.getElementById(l.id).children.length), LAYERS.map((l) => l.count));
      });
    });

// Counts the calls of the page realm's local-time methods of Date.
function watchLocalTime(win, seen) {
  const proto = Object.getPrototypeOf(win.Date.prototype);
  for (const name of LOCAL_TIME) {
    const own = proto[name];
    proto[name] = function(...args) {
      seen.push(name);
      return own.apply(this, args);
    };
  }
}

async function drawFrames(page, queue) {
  for (let i = 0; i < 5 && queue.length; i++) {
    while (queue.length) queue.shift()();
    await page.settle();
  }
  await page.win.Views.start();
  await page.clock.tick(1000);
  await page.settle();
}

function restoreZone(saved) {
  if (saved === undefined)
    delete process.env.TZ;
  else
    process.env.TZ = saved;
}

test('the start reads no local time; the year shown is the local one', async (t) => {
  const zones = ['UTC', 'Asia/Shanghai', 'America/New_York', 'Pacific/Kiritimati', 'Pacific/Pago_Pago'];
  const saved = process.env.TZ;
  t.after(() => restoreZone(saved));
  // Local moments: ordinary days, and the hours around the turn of a year, where UTC's year
  // differs from the local one in some zone.
  const moments = [
    [2026, 5, 15, 12, 0], [2026, 0, 1, 0, 30], [2025, 11, 31, 23, 30], [2026, 0, 1, 13, 0],
    [2025, 11, 31, 9, 0], [2026, 0, 2, 0, 5], [2025, 11, 30, 23, 55]
  ];
  for (const zone of zones) {
    await t.test(zone, async () => {
      process.env.TZ = zone;
      for (const m of moments) {
        const start = new Date(m[0], m[1], m[2], m[3], m[4]).getTime();
        const seen = [];
        const queue = [];
        const page = await loadPage({
          start,
          backend: {list_identities: () => [USER], profile_load: () => '{}'},
          views: false,
          before: (win) => {
            watchLocalTime(win, seen);
            win.requestAnimationFrame = (fn) => queue.push(fn);
          }
        });
        await drawFrames(page, queue);
        const when = m.join('-');
        assert.equal(page.doc.getElementById('year').textContent, String(m[0]), when);
        const utc = new Date(start);
        const turning = (utc.getUTCMonth() === 0 && utc.getUTCDate() === 1) ||
            (utc.getUTCMonth() === 11 && utc.getUTCDate() === 31);
        assert.deepEqual(seen, turning ? ['getFullYear'] : [], when + ': local time read at the start');
      }
    });
  }
});

test('the tray model carries the time zone offset once signed in, for the menu that uses it', async (t) => {
  const saved = process.env.TZ;
  t.after(() => restoreZone(saved));
  process.env.TZ = 'Asia/Shanghai';
  const page = await loadPage({backend: {platform: () => 'linux', tray_prefs_get: () => ({})}});
  await page.win.__vxTrayStarted;
  await page.clock.tick(200);
  const models = () => page.bridge.commands('tray_sync').map((c) => c.args.model);
  assert.equal(models().at(-1).loggedIn, false);
  assert.equal(models().at(-1).tzOffsetMin, 0, 'signed out the offset is not looked up');
  page.run(
      'window.Identity.current = function() { return "' + USER + '"; };' +
      'window.imSnapshot = function() { return {myId: "' + USER + '", unread: {}, convos: {}}; };');
  page.win.Tray.sync();
  await page.clock.tick(200);
  assert.equal(models().at(-1).loggedIn, true);
  assert.equal(models().at(-1).tzOffsetMin, 480);
});
