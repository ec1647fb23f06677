// The log-in view's star field in motion: the nebulae drift, the stars twinkle, the rush
// particles stream out of their point and the shooting stars cross the panel.
//
// The page moves the field itself rather than leaving ~145 endless CSS animations to the engine.
// Painted without accelerated compositing (the paint mode on a machine without a graphics
// device), every frame the engine draws costs the page's process a few milliseconds, and a frame
// that changes more than about ten places is repainted as their whole bounding box: the CSS
// animations, at the display's rate, kept a processor core busy. Here a frame comes about ten
// times a second and changes only a few places: the shooting stars in flight, the rush particles
// in flight (a few at a time: each particle flies one of every RUSH_TURNS of its cycles), the
// twinkle of a few stars in turn, and one nebula every NEBULA_TICKS frames. The values follow the
// keyframes each element's style describes (its duration, delay and ranges, as the connect front
// end seeds them).
//
// Nothing moves while the log-in view is not shown, while the page is hidden (the window hidden or
// minimised), while the window is fully covered by others (the shell says so where the display
// server tells it: 'window://covered') or when the system asks for reduced motion; the field then
// stays as last drawn, and starts again where the clock stands when it may move again.
//
// Published as `SpaceMotion` {start, stop, running}: start() and stop() are called by the connect
// front end as it shows and leaves the log-in view; running() says whether frames are coming.
(function() {
'use strict';

var TICK_MS = 100;
var STARS_PER_TICK = 2;
var RUSH_TURNS = 20;
var NEBULA_TICKS = 20;
var NEBULA_SECONDS = [24, 31, 37];
var SHOOT_FLIGHT = 0.22;  // the part of a shooter's cycle it is seen in
var SHOOT_HEAD = 0.06;    // and the part in which it brightens
var RUSH_PEAK = 0.15;

var wanted = false;  // the log-in view is shown
var covered = false;  // the window is fully covered
var timer = null;
var field = null;    // the elements and their values, read once the layers are seeded
var ticks = 0;
var clockStart = 0;
var starTurn = 0;
var nebulaTurn = 0;

function now() { return Date.now() / 1000; }
function number(text, fallback) {
  var v = parseFloat(text);
  return isNaN(v) ? fallback : v;
}
// The declarations of an element's style attribute as the connect front end wrote them.
function declared(el) {
  var out = {};
  (el.getAttribute('style') || '').split(';').forEach(function(decl) {
    var at = decl.indexOf(':');
    if (at > 0) out[decl.slice(0, at).trim()] = decl.slice(at + 1).trim();
  });
  return out;
}
function ease(p) { return p * p * (3 - 2 * p); }
function vw() { return window.innerWidth / 100; }
function vh() { return window.innerHeight / 100; }

// The position in the current cycle (0 to 1) and the cycle's number; none before the delay.
function cycle(item, t) {
  var local = t - item.delay;
  if (local < 0 || !(item.dur > 0)) return null;
  var n = Math.floor(local / item.dur);
  return {p: (local - n * item.dur) / item.dur, n: n};
}
// An eased swing back and forth (the CSS animations' "alternate" with ease-in-out).
function swing(item, t) {
  var c = cycle(item, t);
  if (!c) return 0;
  return ease(c.n % 2 ? 1 - c.p : c.p);
}

function readField() {
  var timing = function(el, dur) {
    var d = declared(el);
    return {el: el, d: d, dur: number(d['animation-duration'], dur), delay: number(d['animation-delay'], 0)};
  };
  var all = function(selector, make) {
    return Array.prototype.map.call(document.querySelectorAll(selector), make);
  };
  return {
    stars: all('#login-view .space-layer .star', function(el) {
      var s = timing(el, 4);
      s.lo = number(s.d['--lo'], 0.2);
      s.hi = number(s.d['--hi'], 0.9);
      return s;
    }),
    rush: all('#login-view .space-layer .rush', function(el, i) {
      var r = timing(el, 3);
      r.dx = number(r.d['--dx'], 30);
      r.dy = number(r.d['--dy'], 0);
      r.sc = number(r.d['--sc'], 2);
      r.turn = i % RUSH_TURNS;
      r.shown = false;
      return r;
    }),
    shooters: all('#login-view .space-layer .shooter', function(el) {
      var s = timing(el, 6);
      s.shown = false;
      return s;
    }),
    nebulae: all('#login-view .nebula', function(el, i) {
      return {el: el, dur: NEBULA_SECONDS[i % NEBULA_SECONDS.length], delay: 0};
    })
  };
}

function drawStar(s, t) {
  s.el.style.opacity = (s.lo + (s.hi - s.lo) * swing(s, t)).toFixed(2);
}

function drawRush(r, t) {
  var c = cycle(r, t);
  var flying = !!c && c.n % RUSH_TURNS === r.turn;
  if (!flying && !r.shown) return;
  r.shown = flying;
  var p = flying ? c.p : 0;
  var o = !flying ? 0 : p < RUSH_PEAK ? 0.9 * p / RUSH_PEAK : 0.9 * (1 - (p - RUSH_PEAK) / (1 - RUSH_PEAK));
  r.el.style.opacity = o.toFixed(2);
  r.el.style.transform = 'translate(' + (r.dx * vw() * p).toFixed(1) + 'px,' + (r.dy * vh() * p).toFixed(1) +
      'px) scale(' + (0.4 + (r.sc - 0.4) * p).toFixed(2) + ')';
}

function drawShooter(s, t) {
  var c = cycle(s, t);
  var flying = !!c && c.p < SHOOT_FLIGHT;
  if (!flying && !s.shown) return;
  s.shown = flying;
  var q = flying ? c.p / SHOOT_FLIGHT : 1;
  var head = SHOOT_HEAD / SHOOT_FLIGHT;
  s.el.style.opacity = flying ? (q < head ? q / head : 1 - (q - head) / (1 - head)).toFixed(2) : '0';
  s.el.style.translate = (70 * vw() * q * q).toFixed(1) + 'px 0';
}

function drawNebula(n, t) {
  var e = swing(n, t);
  n.el.style.transform = 'translate(' + (-30 * e).toFixed(1) + 'px,' + (20 * e).toFixed(1) + 'px) scale(' +
      (1 + 0.12 * e).toFixed(3) + ')';
}

function tick() {
  var t = now() - clockStart;
  ticks++;
  field.shooters.forEach(function(s) { drawShooter(s, t); });
  field.rush.forEach(function(r) { drawRush(r, t); });
  for (var i = 0; i < STARS_PER_TICK && field.stars.length; i++) {
    drawStar(field.stars[starTurn], t);
    starTurn = (starTurn + 1) % field.stars.length;
  }
  if (ticks % NEBULA_TICKS === 0 && field.nebulae.length) {
    drawNebula(field.nebulae[nebulaTurn], t);
    nebulaTurn = (nebulaTurn + 1) % field.nebulae.length;
  }
}

function reducedMotion() {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Frames come while the view is shown, the page visible and motion welcome.
function update() {
  var go = wanted && !document.hidden && !covered && !reducedMotion();
  if (go && !timer) {
    if (!field || !field.stars.length) {
      field = readField();
      clockStart = now();
    }
    timer = window.setInterval(tick, TICK_MS);
  } else if (!go && timer) {
    window.clearInterval(timer);
    timer = null;
  }
}

function start() {
  wanted = true;
  update();
}

function stop() {
  wanted = false;
  update();
}

document.addEventListener('visibilitychange', update);
if (window.VX && typeof window.VX.onEvent === 'function') {
  window.VX.onEvent('window://covered', function(p) {
    covered = !!(p && p.covered === true);
    update();
  });
}
if (typeof window.matchMedia === 'function') {
  var query = window.matchMedia('(prefers-reduced-motion: reduce)');
  if (query && typeof query.addEventListener === 'function') query.addEventListener('change', update);
}

window.SpaceMotion = {start: start, stop: stop, running: function() { return !!timer; }};

// Loaded after the log-in view was first drawn: the field moves from then on.
var view = document.getElementById('login-view');
if (view && view.style.display === 'block') start();
})();
