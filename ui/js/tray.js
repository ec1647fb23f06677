// The page's half of the tray: pushes unread counts and status to the back end as the
// tray model (`tray_sync`), merges bursts of new messages into notifications
// (`tray_notify`), carries out tray actions and runs the "通知与托盘" dialog (drawn by
// tray_dialog.js).
// Page global `Tray`; off (every entry point a no-op) outside the desktop shell.
(function() {
'use strict';

// The settings dialog (tray_dialog.js, loaded before this one; lent this module's state below).
var TD = window.TrayDialog;
var openSettings = TD.open, redraw = TD.redraw, muteText = TD.muteText, keyLabelParts = TD.keyLabelParts;

var SYNC_DELAY_MS = 120;
var BURST_MS = 4000;
var PREVIEW_MAX = 80;
var JUMP_MS = 120000;
var CONVOS_MAX = 8;

var OS = '';
var PREFS = {};
var available = false;
var lastSent = '';
var focused = typeof document.hasFocus === 'function' ? document.hasFocus() : true;
var pendingJump = null;
var bursts = new Map();
var syncTimer = null;

function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function quiet(p) {
  return Promise.resolve(p).catch(function() {});
}
function snapshot() {
  try {
    return typeof window.imSnapshot === 'function' ? window.imSnapshot() : null;
  } catch (e) {
    return null;
  }
}
function identity() {
  var id = window.Identity;
  try {
    return id && typeof id.current === 'function' ? id.current() || '' : '';
  } catch (e) {
    return '';
  }
}
function identityLabel(pk) {
  var id = window.Identity;
  try {
    return id && typeof id.label === 'function' ? id.label(pk) || '' : '';
  } catch (e) {
    return '';
  }
}
function ownStatus() {
  var p = window.Profile;
  try {
    var id = window.Identity;
    var pk = id && typeof id.current === 'function' ? id.current() : '';
    var mine = pk && p && typeof p.get === 'function' ? p.get(pk) : null;
    return mine && mine.status ? mine.status : 'online';
  } catch (e) {
    return 'online';
  }
}
function byId(registry, id) {
  try {
    return registry && typeof registry.byId === 'function' ? registry.byId(id) : null;
  } catch (e) {
    return null;
  }
}
// The messaging page's name for an entity, or '' when it knows none (its own lookup then answers a
// short form of the id, and the tray shows the id's first 8 characters instead).
function entityName(id) {
  try {
    var known = typeof window.entityById === 'function' ? window.entityById(id) : null;
    if (known && known.name && typeof window.entityName === 'function') return window.entityName(id) || '';
  } catch (e) { /* none */
  }
  return '';
}
function lastMessage(snap, id) {
  var list = snap && snap.convos ? snap.convos[id] : null;
  return Array.isArray(list) && list.length ? list[list.length - 1] : null;
}

function convName(id, snap) {
  var g = byId(window.Groups, id);
  if (g) return g.name || '群聊';
  var c = byId(window.Channels, id);
  if (c) return c.name || '频道';
  var last = lastMessage(snap, id);
  if (last && last.group === true) return '群聊';
  if (last && last.channel === true) return '频道';
  return entityName(id) || String(id).slice(0, 8);
}

// The back end reads the time zone's offset only for the menu's "到明天早上 8 点", offered while
// signed in. Signed out it is left 0: the page's first use of the local time zone makes the engine
// load its locale and zone data (about 1.4 MB kept for the page's life), and the tray's model is
// pushed at every start.
function buildModel() {
  var snap = snapshot() || {myId: '', unread: {}, convos: {}, active: null};
  var pk = identity();
  var loggedIn = !!(snap.myId && pk);
  var list = [];
  if (loggedIn) {
    Object.keys(snap.unread || {}).forEach(function(id) {
      var count = Number(snap.unread[id]) || 0;
      if (count <= 0) return;
      var last = lastMessage(snap, id);
      list.push({id: id, name: convName(id, snap), count: count, ts: last ? Number(last.ts) || 0 : 0});
    });
    list.sort(function(a, b) { return b.ts - a.ts; });
  }
  return {
    loggedIn: loggedIn,
    user: loggedIn ? identityLabel(pk) : '',
    status: loggedIn ? ownStatus() : '',
    connected: loggedIn,
    unread: list.reduce(function(sum, c) { return sum + c.count; }, 0),
    convos: list.slice(0, CONVOS_MAX).map(function(c) { return {id: c.id, name: c.name, count: c.count}; }),
    tzOffsetMin: loggedIn ? -new Date().getTimezoneOffset() || 0 : 0
  };
}

function sync() {
  if (!available) return;
  if (syncTimer) clearTimeout(syncTimer);
  syncTimer = setTimeout(function() {
    syncTimer = null;
    var model = buildModel();
    var text = JSON.stringify(model);
    if (text === lastSent) return;
    lastSent = text;
    quiet(window.VX.inv('tray_sync', {model: model}));
  }, SYNC_DELAY_MS);
}

// ---- notifications ----

function preview(m) {
  var raw = '';
  try {
    if (window.Composer && typeof window.Composer.preview === 'function') raw = window.Composer.preview(m);
  } catch (e) {
    raw = '';
  }
  if (!raw) raw = m && m.body !== undefined && m.body !== null ? String(m.body) : '';
  var text = String(raw).replace(/\s+/g, ' ').trim();
  if (text.length > PREVIEW_MAX) text = text.slice(0, PREVIEW_MAX) + '…';
  return text || '[新消息]';
}

function texts(key, m) {
  var sender = entityName(m.from) || String(m.from || '').slice(0, 8);
  var body = preview(m);
  if (m.group === true || m.channel === true) {
    return {title: convName(key, snapshot()), body: sender + '：' + body};
  }
  return {title: sender, body: body};
}

function show(key, title, body) {
  return window.VX.inv('tray_notify', {title: title, body: body})
      .then(function(shown) {
        if (shown === true) pendingJump = {key: key, at: Date.now()};
      })
      .catch(function() {});
}

function onMessage(key, m) {
  if (!available || isFocused()) return;
  var now = Date.now();
  var b = bursts.get(key);
  if (b && now < b.end) {
    b.extra += 1;
    b.last = m;
    return;
  }
  var tb = texts(key, m || {});
  var burst = {end: now + BURST_MS, extra: 0, last: m, title: tb.title};
  bursts.set(key, burst);
  show(key, tb.title, tb.body);
  setTimeout(function() {
    if (bursts.get(key) !== burst) return;
    bursts.delete(key);
    if (burst.extra > 0 && !isFocused()) {
      show(key, burst.title, '又收到 ' + burst.extra + ' 条新消息 · ' + texts(key, burst.last || {}).body);
    }
  }, BURST_MS);
}

function isFocused() {
  return focused && (document.visibilityState === undefined || document.visibilityState === 'visible');
}

function onFocus() {
  focused = true;
  var jump = pendingJump;
  pendingJump = null;
  if (jump && Date.now() - jump.at < JUMP_MS) {
    var snap = snapshot();
    if (snap && snap.unread && Number(snap.unread[jump.key]) > 0) {
      if (typeof window.imOpen === 'function') window.imOpen(jump.key);
      return;
    }
  }
  var s = snapshot();
  if (s && s.active && typeof window.imMarkRead === 'function') window.imMarkRead(s.active);
}

function onBlur() { focused = false; }

// ---- tray actions ----

function openLatest() {
  var snap = snapshot();
  if (!snap) return;
  var best = null;
  var bestTs = -Infinity;
  Object.keys(snap.unread || {}).forEach(function(id) {
    if (!(Number(snap.unread[id]) > 0)) return;
    var last = lastMessage(snap, id);
    var ts = last ? Number(last.ts) || 0 : 0;
    if (ts > bestTs) {
      best = id;
      bestTs = ts;
    }
  });
  if (best !== null && typeof window.imOpen === 'function') window.imOpen(best);
}

function quit() {
  return quiet(Promise.resolve().then(
                   function() { return typeof window.imFlush === 'function' ? window.imFlush() : null; }))
      .then(function() { return quiet(window.VX.inv('disconnect', {})); })
      .then(function() { return quiet(window.VX.inv('app_quit', {})); });
}

// A command for the views after log-in runs once their scripts are loaded (js/views.js shows a
// failure to load them).
function inViews(fn) {
  var views = window.Views;
  if (!views || typeof views.whenLoaded !== 'function' || views.loaded()) return fn();
  return views.whenLoaded(fn).catch(function(e) { console.error('tray', e); });
}

function onAction(payload) {
  var action = payload && payload.action;
  var arg = payload ? payload.arg : undefined;
  switch (action) {
    case 'open':
      return inViews(function() {
        if (arg && typeof window.imOpen === 'function') window.imOpen(arg);
      });
    case 'open_latest':
      return inViews(openLatest);
    case 'readall':
      return inViews(function() {
        if (typeof window.imMarkAllRead === 'function') window.imMarkAllRead();
      });
    case 'status':
      return inViews(function() {
        if (arg && typeof window.setMyStatus === 'function') window.setMyStatus(arg);
      });
    case 'settings':
      return openSettings('notify');
    case 'about':
      return openSettings('about');
    case 'prefs':
      if (arg && typeof arg === 'object') Object.assign(PREFS, arg);
      redraw();
      return undefined;
    case 'quit':
      return quit();
    default:
      return undefined;
  }
}

// ---- start ----

// The window's focus as the page sees it: the webview forwards the toplevel's focus changes as the
// window's own focus and blur events.
function followFocus() {
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);
  document.addEventListener('visibilitychange', function() {
    if (document.visibilityState === 'visible' && document.hasFocus()) onFocus();
  });
}

function start() {
  if (!vx()) return Promise.resolve();
  return window.VX.inv('platform', {})
      .then(function(os) {
        if (os !== 'macos' && os !== 'windows' && os !== 'linux') return;
        OS = os;
        return window.VX.inv('tray_prefs_get', {}).then(function(prefs) {
          PREFS = prefs && typeof prefs === 'object' ? prefs : {};
          available = true;
          window.VX.onEvent('tray://action', onAction);
          followFocus();
          sync();
        });
      })
      .catch(function() {});
}

TD.bind({
  os: function() { return OS; },
  prefs: function() { return PREFS; },
  setPrefs: function(prefs) { PREFS = prefs; },
  available: function() { return available; }
});

window.Tray = {
  sync: sync,
  onMessage: onMessage,
  openSettings: openSettings,
  focused: isFocused,
  get available() { return available; },
  buildModel: buildModel,
  muteText: muteText,
  keyLabel: function(accel) { return keyLabelParts(accel).join(OS === 'macos' ? '' : '+') || '未设置'; }
};

window.__vxTrayStarted = start();
})();
