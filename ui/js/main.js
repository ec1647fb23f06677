// Shell actions: the click dispatcher for [data-act] elements, the colour theme, the
// collapsible side bar with its draggable width, side-bar panels and the page-wide toast.
(function() {
'use strict';

var TOAST_MS = 1800;
var TOAST_SHORT_CHARS = 8;
var TOAST_MS_PER_CHAR = 200;
var TOAST_MAX_MS = 8000;
var ASIDE_MIN = 200;
var ASIDE_MAX = 480;
var ASIDE_FALLBACK = 270;
var toastTimer = null;

function $(id) { return document.getElementById(id); }

function store(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) { /* storage refused */
  }
}
function stored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function setIcon(el, name) {
  if (!el) return;
  el.setAttribute('data-ico', name);
  if (window.vxIcon) el.innerHTML = window.vxIcon(name);
}

function paintTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
  setIcon($('tb-theme-ico'), theme === 'light' ? 'moon' : 'sun');
}

function applyTheme(name) {
  var theme = name === 'light' ? 'light' : 'dark';
  paintTheme(theme);
  store('vx-theme', theme);
}

function toggleTheme() {
  applyTheme(document.documentElement.getAttribute('data-theme') === 'light' ? 'dark' : 'light');
}

function toggleSidebar() {
  var collapsed = document.body.classList.toggle('sidebar-collapsed');
  setIcon($('tb-side-ico'), collapsed ? 'sidebar-open' : 'sidebar-close');
}

var REDRAW = {models: 'renderModels', proxies: 'renderLlmProxies', channels: 'renderChannelsList'};

function showPanel(name) {
  if (name === 'zel') {
    if (typeof window.openZelWorkbench === 'function') window.openZelWorkbench();
    return;
  }
  document.body.classList.remove('zel-full');
  document.querySelectorAll('.activitybar .act')
      .forEach(function(el) { el.classList.toggle('active', el.getAttribute('data-panel') === name); });
  document.querySelectorAll('aside .panel')
      .forEach(function(el) { el.classList.toggle('on', el.id === 'panel-' + name); });
  var redraw = REDRAW[name];
  if (redraw && typeof window[redraw] === 'function') {
    try {
      window[redraw]();
    } catch (e) {
      console.error('panel redraw', e);
    }
  }
}

// How long a toast stays: short notices the usual time, longer ones long enough to be read.
function toastMs(text) {
  var extra = Math.max(0, Array.from(text).length - TOAST_SHORT_CHARS) * TOAST_MS_PER_CHAR;
  return Math.min(TOAST_MS + extra, TOAST_MAX_MS);
}

function toast(msg) {
  var el = $('vx-toast');
  if (!el) {
    el = document.createElement('div');
    el.id = 'vx-toast';
    el.className = 'vx-toast';
    document.body.appendChild(el);
  }
  el.textContent = String(msg === undefined || msg === null ? '' : msg);
  el.classList.add('on');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(function() {
    toastTimer = null;
    el.classList.remove('on');
  }, toastMs(el.textContent));
}

// The page's own text dialog (the webview's prompt would be the toolkit's, in English):
// answers the trimmed text, or null when cancelled.
function askText(title, placeholder) {
  return new Promise(function(resolve) {
    var box = document.createElement('div');
    box.className = 'chn-overlay';
    box.innerHTML = '<div class="chn-dialog" role="dialog"><h3></h3><input class="chn-ask" type="text">' +
        '<div class="chn-actions"><button class="btn-ghost" type="button" data-ask="no">取消</button>' +
        '<button class="btn-primary" type="button" data-ask="ok">确定</button></div></div>';
    box.querySelector('h3').textContent = title;
    var input = box.querySelector('.chn-ask');
    input.placeholder = placeholder || '';
    var finish = function(v) {
      if (box.parentNode) box.parentNode.removeChild(box);
      resolve(v);
    };
    box.addEventListener('click', function(ev) {
      if (ev.target === box) finish(null);
      var b = ev.target.closest('[data-ask]');
      if (b) finish(b.getAttribute('data-ask') === 'ok' ? input.value.trim() : null);
    });
    input.addEventListener('keydown', function(ev) {
      if (ev.key === 'Enter') finish(input.value.trim());
      if (ev.key === 'Escape') finish(null);
    });
    document.body.appendChild(box);
    input.focus();
  });
}

function callIf(name) {
  if (typeof window[name] === 'function') window[name]();
}

var ACTIONS = {
  toggleSidebar: toggleSidebar,
  toggleTheme: toggleTheme,
  showPanel: function(el) { showPanel(el.getAttribute('data-panel')); },
  imRefresh: function() { callIf('imRefresh'); },
  disconnect: function() { callIf('imDisconnect'); },
  winMinimize: function() { callIf('winMinimize'); },
  winToggleMaximize: function() { callIf('winToggleMaximize'); },
  winClose: function() { callIf('winClose'); }
};

function onClick(ev) {
  var t = ev.target;
  if (!t || !t.closest) return;
  var closer = t.closest('[data-close]');
  if (closer) {
    var overlay = $(closer.getAttribute('data-close'));
    if (overlay) overlay.classList.remove('on');
  }
  var el = t.closest('[data-act]');
  if (!el) return;
  var action = ACTIONS[el.getAttribute('data-act')];
  if (action) action(el);
}

function currentWidth() {
  var v = parseInt(window.getComputedStyle(document.documentElement).getPropertyValue('--aside-w'), 10);
  return isFinite(v) ? v : ASIDE_FALLBACK;
}

function setWidth(px) { document.documentElement.style.setProperty('--aside-w', px + 'px'); }

function bindSplitter() {
  var sp = $('splitter');
  if (!sp) return;
  var drag = null;
  sp.addEventListener('pointerdown', function(ev) {
    if (ev.button !== 0) return;
    drag = {x: ev.clientX, w: currentWidth(), width: currentWidth()};
    try {
      sp.setPointerCapture(ev.pointerId);
    } catch (e) { /* no capture */
    }
    sp.classList.add('dragging');
    document.body.style.userSelect = 'none';
    ev.preventDefault();
  });
  sp.addEventListener('pointermove', function(ev) {
    if (!drag) return;
    drag.width = Math.max(ASIDE_MIN, Math.min(ASIDE_MAX, Math.round(drag.w + ev.clientX - drag.x)));
    setWidth(drag.width);
  });
  function end() {
    if (!drag) return;
    var width = drag.width;
    drag = null;
    sp.classList.remove('dragging');
    document.body.style.userSelect = '';
    store('vx-aside-w', String(width));
  }
  sp.addEventListener('pointerup', end);
  sp.addEventListener('pointercancel', end);
}

// A failure the back end found at start-up (a data directory that cannot be written), shown
// above either view until the user closes it.
function showNotice(notice) {
  if (!notice || !notice.headline) return;
  var old = $('app-notice');
  if (old) old.remove();
  var box = document.createElement('div');
  box.id = 'app-notice';
  box.className = 'app-notice';
  box.setAttribute('role', 'alertdialog');
  var card = document.createElement('div');
  card.className = 'app-notice-card';
  [['app-notice-title', notice.headline], ['app-notice-detail', notice.detail],
   ['app-notice-hint', notice.hint]].forEach(function(part) {
    if (!part[1]) return;
    var line = document.createElement('div');
    line.className = part[0];
    line.textContent = String(part[1]);
    card.appendChild(line);
  });
  var ok = document.createElement('button');
  ok.type = 'button';
  ok.className = 'btn-primary';
  ok.textContent = '确定';
  ok.addEventListener('click', function() { box.remove(); });
  card.appendChild(ok);
  box.appendChild(card);
  document.body.appendChild(box);
}

window.applyTheme = applyTheme;
window.showNotice = showNotice;
window.toggleTheme = toggleTheme;
window.toggleSidebar = toggleSidebar;
window.showPanel = showPanel;
window.toast = toast;
window.showToast = toast;
window.vxAskText = askText;

// Painted without storing: a write here would reach the back end before the start
// route reloads the saved keys, and overwrite the user's saved theme.
paintTheme(stored('vx-theme') === 'light' ? 'light' : 'dark');
var savedWidth = parseInt(stored('vx-aside-w'), 10);
if (isFinite(savedWidth) && savedWidth > 0) setWidth(savedWidth);
document.addEventListener('click', onClick);
bindSplitter();
if (window.VX) window.VX.onEvent('app://notice', showNotice);
})();
