// Ticker: the scrolling line of exchange rates, crypto prices, headlines and city weather in the
// status bar, its settings pop-up and a detail tab per item. Items come from `ticker_feed`, links
// open through `open_https`; the settings live in local storage under "quorvel-ticker". Every
// feed is off until the user turns it on. Page global `Ticker`.
(function() {
'use strict';

var KEY = 'quorvel-ticker';
var MIGRATED = KEY + '-off1';
var FEEDS = ['fx', 'crypto', 'news', 'weather'];
var REFRESH_MS = 600000;
var DEFAULT_SPEED = 5;

var items = [];      // the items of the last answer
var fetchSeq = 0;    // a newer refresh wins over an older answer
var started = false;

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function line() { return document.querySelector('#statusbar .tb-marquee'); }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function esc(v) {
  return String(v === null || v === undefined ? '' : v)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}
function text(v) { return typeof v === 'string' ? v : (v === null || v === undefined ? '' : String(v)); }

// ---- settings ----

function defaults() { return {fx: false, crypto: false, news: false, weather: false, speed: DEFAULT_SPEED}; }

function load() {
  var s = defaults();
  try {
    var stored = JSON.parse(localStorage.getItem(KEY));
    if (stored && typeof stored === 'object' && !Array.isArray(stored))
      Object.keys(stored).forEach(function(k) { s[k] = stored[k]; });
  } catch (e) {
    // unreadable: the defaults serve
  }
  return s;
}

function save(s) {
  try {
    localStorage.setItem(KEY, JSON.stringify(s));
  } catch (e) {
    // storage unavailable: the settings last until the page reloads
  }
}

// Once: every feed stored before this ran is switched off, the speed kept.
function migrate() {
  try {
    if (localStorage.getItem(MIGRATED) !== null) return;
    var raw = localStorage.getItem(KEY);
    var stored = raw === null ? {} : JSON.parse(raw);
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) stored = {};
    FEEDS.forEach(function(f) { stored[f] = false; });
    localStorage.setItem(KEY, JSON.stringify(stored));
    localStorage.setItem(MIGRATED, '1');
  } catch (e) {
    // runs again at the next start
  }
}

function on(s, feed) { return s[feed] === true; }

// ---- the line ----

// 78 - 6n seconds for the speed n in 1..10; not a number, or 0, counts as 5.
function durationFor(speed) {
  var n = Number(speed);
  if (!isFinite(n) || n === 0) n = DEFAULT_SPEED;
  n = Math.min(10, Math.max(1, n));
  return 78 - 6 * n;
}

// Sets the scrolling time and starts the loop again from its beginning.
function applySpeed(speed) {
  var track = $('tb-marquee-track');
  if (!track) return;
  track.style.animationName = 'none';
  void track.offsetWidth;
  track.style.animationName = '';
  track.style.animationDuration = durationFor(speed) + 's';
}

function hideLine() {
  var box = line();
  var track = $('tb-marquee-track');
  if (box) box.hidden = true;
  if (track) track.innerHTML = '';
}

function showLine() {
  var box = line();
  if (box) box.hidden = false;
}

function copyHtml() {
  return items.map(function(it, i) {
    return (i ? '<span class="tb-tick-sep">·</span>' : '') + '<button type="button" class="tb-tick" data-tick="' +
        esc(it && it.id) + '">' + esc(it && it.label) + '</button>';
  }).join('');
}

function fill() {
  var track = $('tb-marquee-track');
  if (!track) return;
  var copy = copyHtml();
  track.innerHTML = '<span class="tb-marquee-copy">' + copy + '</span>' +
      '<span class="tb-marquee-copy" aria-hidden="true">' + copy + '</span>';
}

function refresh() {
  var track = $('tb-marquee-track');
  var x = vx();
  if (!track || !x) return Promise.resolve();
  var s = load();
  var seq = ++fetchSeq;
  if (!FEEDS.some(function(f) { return on(s, f); })) {
    items = [];
    hideLine();
    return Promise.resolve();
  }
  var args = {fx: on(s, 'fx'), crypto: on(s, 'crypto'), news: on(s, 'news'), weather: on(s, 'weather')};
  return x.inv('ticker_feed', args)
      .then(function(answer) {
        if (seq !== fetchSeq) return;
        items = answer && Array.isArray(answer.items) ? answer.items : [];
        if (!items.length) {
          hideLine();
        } else {
          showLine();
          fill();
        }
        applySpeed(load().speed);
      })
      .catch(function() {
        if (seq !== fetchSeq) return;
        items = [];
        hideLine();
      });
}

// ---- links and detail pages ----

function openLink(url) {
  var x = vx();
  if (!url || !x) return;
  x.inv('open_https', {url: url}).catch(function(e) {
    toast('打不开链接：' + (e && e.message ? e.message : e));
  });
}

function byId(id) {
  for (var i = 0; i < items.length; i++) {
    if (items[i] && items[i].id === id) return items[i];
  }
  return null;
}

function renderDetail(it) {
  var conv = $('conv');
  if (!conv || !it) return;
  var rows = Array.isArray(it.rows) ? it.rows : [];
  var note = text(it.note);
  var html = '<div class="tk-page">' +
      '<h2 class="tk-title">' + esc(text(it.title) || text(it.label)) + '</h2>' +
      '<div class="tk-src">' + esc(text(it.source)) + (note ? ' · ' + esc(note) : '') + '</div>' +
      '<div class="tk-rows">' + rows.map(function(r) {
        r = r || {};
        var hint = text(r.hint);
        var url = text(r.url);
        return '<div class="tk-row"><div class="tk-row-l"><b class="tk-row-label">' + esc(text(r.label)) + '</b>' +
            (hint ? '<div class="tk-row-hint">' + esc(hint) + '</div>' : '') + '</div>' +
            '<div class="tk-row-r"><span class="tk-row-val">' + esc(text(r.value)) + '</span>' +
            (url ? '<button type="button" class="tk-btn" data-tk-url="' + esc(url) + '">打开</button>' : '') +
            '</div></div>';
      }).join('') + '</div>' +
      (text(it.url) ? '<button type="button" class="tk-btn tk-src-btn" data-tk-url="' + esc(text(it.url)) +
           '">在浏览器中打开来源</button>' :
                      '') +
      '</div>';
  conv.innerHTML = html;
  conv.querySelectorAll('[data-tk-url]').forEach(function(b) {
    b.addEventListener('click', function() { openLink(b.getAttribute('data-tk-url')); });
  });
}

function openItem(id) {
  var it = byId(id);
  if (!it || !window.Tabs || typeof window.Tabs.open !== 'function') return;
  window.Tabs.open({
    key: 'tick:' + id,
    kind: 'ticker',
    title: text(it.title) || '详情',
    ico: 'ticker',
    render: function() { renderDetail(byId(id) || it); }
  });
}

// ---- start ----

function wire() {
  var track = $('tb-marquee-track');
  var cfg = $('tb-ticker-cfg');
  var pop = $('tb-ticker-pop');
  var slider = $('tb-ticker-speed');
  if (track) {
    track.addEventListener('click', function(ev) {
      var b = ev.target && ev.target.closest ? ev.target.closest('.tb-tick') : null;
      if (!b) return;
      ev.preventDefault();
      ev.stopPropagation();
      openItem(b.getAttribute('data-tick'));
    });
  }
  if (cfg && pop) {
    cfg.addEventListener('click', function(ev) {
      ev.preventDefault();
      ev.stopPropagation();
      pop.hidden = !pop.hidden;
    });
    document.addEventListener('click', function(ev) {
      if (pop.hidden) return;
      if (pop.contains(ev.target) || cfg.contains(ev.target)) return;
      pop.hidden = true;
    });
  }
  if (pop) {
    pop.querySelectorAll('input[type="checkbox"][data-ticker]').forEach(function(box) {
      box.addEventListener('change', function() {
        var s = load();
        pop.querySelectorAll('input[type="checkbox"][data-ticker]').forEach(function(b) {
          s[b.getAttribute('data-ticker')] = !!b.checked;
        });
        save(s);
        refresh();
      });
    });
  }
  if (slider) {
    slider.addEventListener('input', function() {
      var s = load();
      s.speed = Number(slider.value);
      save(s);
      applySpeed(s.speed);
    });
  }
}

function start() {
  if (started) return;
  started = true;
  migrate();
  var s = load();
  document.querySelectorAll('#tb-ticker-pop input[type="checkbox"][data-ticker]').forEach(function(b) {
    b.checked = on(s, b.getAttribute('data-ticker'));
  });
  var slider = $('tb-ticker-speed');
  if (slider) slider.value = String(Number(s.speed) || DEFAULT_SPEED);
  applySpeed(s.speed);
  wire();
  refresh();
  setInterval(refresh, REFRESH_MS);
}

window.Ticker = {
  refresh: refresh,
  items: function() { return items.slice(); },
  durationFor: durationFor
};

// The settings are durable keys that the start route brings back from the back end: the ticker
// starts once they are in local storage, so that neither the switch-off nor a refresh reads a
// storage that is still empty.
function startAfterHydration() {
  Promise.resolve(window.__vxStarted).catch(function() {}).then(start);
}

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', startAfterHydration);
else
  startAfterHydration();
})();
