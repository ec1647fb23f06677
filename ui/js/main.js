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

// Whether the panel `name` is the one open beside a full-area view the active tab shows.
function besideFullView(name) {
  if (document.body.classList.contains('zel-full')) return false;
  var stage = ['zel-stage', 'ext-stage'].some(function(id) { return $(id) && !$(id).hidden; });
  var panel = $('panel-' + name);
  return stage && !!panel && panel.classList.contains('on') && !!window.Tabs && !!window.Tabs.active();
}

function showPanel(name) {
  if (name === 'zel') {
    if (typeof window.openZelWorkbench === 'function') window.openZelWorkbench();
    return;
  }
  // Beside a full-area view (the workbench, a frame page), a second click on the panel opened
  // beside it closes the panel again: the active tab's view takes the whole area once more.
  if (besideFullView(name) && window.Tabs && typeof window.Tabs.activate === 'function') {
    window.Tabs.activate(window.Tabs.active());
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

// The page's own dialog (the webview's confirm, alert and prompt would be the toolkit's boxes,
// in English, and would stop the page drawing behind them). `opts`: title, text (lines), input
// (its placeholder; absent for no field), empty (what the confirm button says under the field when
// it is blank, the dialog staying open; absent: a blank field is answered), ok (the confirm button's
// label), danger (a step that cannot be undone), no (the other button's label; absent for a
// notice). Answers the input's
// trimmed text, or true, for the confirm button; `cancel` for the other one, Escape and the
// backdrop. Escape stays with this dialog: it does not also close a dialog open beneath it.
function openDialog(opts, cancel) {
  return new Promise(function(resolve) {
    var box = document.createElement('div');
    box.className = 'chn-overlay';
    var dialog = document.createElement('div');
    dialog.className = 'chn-dialog';
    dialog.setAttribute('role', opts.input === undefined ? 'alertdialog' : 'dialog');
    var head = document.createElement('h3');
    head.textContent = opts.title || '';
    dialog.appendChild(head);
    String(opts.text || '').split('\n').forEach(function(line, i, all) {
      if (all.length === 1 && !line) return;
      var p = document.createElement('p');
      p.className = 'chn-text-line';
      p.textContent = line;
      dialog.appendChild(p);
    });
    var input = null;
    if (opts.input !== undefined) {
      input = document.createElement('input');
      input.className = 'chn-ask';
      input.type = 'text';
      input.placeholder = opts.input;
      dialog.appendChild(input);
    }
    var said = null;
    if (input && opts.empty) {
      said = document.createElement('p');
      said.className = 'chn-ask-msg f-error';
      said.hidden = true;
      dialog.appendChild(said);
      input.addEventListener('input', function() { said.hidden = true; });
    }
    var actions = document.createElement('div');
    actions.className = 'chn-actions';
    var button = function(label, which, cls) {
      var el = document.createElement('button');
      el.type = 'button';
      el.className = cls;
      el.textContent = label;
      el.setAttribute('data-ask', which);
      actions.appendChild(el);
      return el;
    };
    var no = opts.no ? button(opts.no, 'no', 'btn-ghost') : null;
    var ok = button(opts.ok, 'ok', opts.danger ? 'btn-danger' : 'btn-primary');
    dialog.appendChild(actions);
    box.appendChild(dialog);
    var finish = function(yes) {
      if (!box.parentNode) return;
      if (yes && said && !input.value.trim()) {
        said.textContent = opts.empty;
        said.hidden = false;
        input.focus();
        return;
      }
      box.parentNode.removeChild(box);
      resolve(!yes ? cancel : input ? input.value.trim() : true);
    };
    box.addEventListener('click', function(ev) {
      if (ev.target === box) return finish(false);
      var b = ev.target.closest('[data-ask]');
      if (b) finish(b.getAttribute('data-ask') === 'ok');
    });
    box.addEventListener('keydown', function(ev) {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        finish(false);
      } else if (ev.key === 'Enter' && input && ev.target === input) {
        ev.preventDefault();
        finish(true);
      }
    }, true);
    document.body.appendChild(box);
    // A step that cannot be undone starts on the other button: Enter alone never takes it.
    (input || (opts.danger && no) || ok).focus();
  });
}

// The text dialog: answers the trimmed text, or null when cancelled. With `empty`, a confirm on a
// blank field says that text in the dialog instead of answering.
function askText(title, placeholder, empty) {
  return openDialog({title: title, input: placeholder || '', empty: empty || '', ok: '确定', no: '取消'}, null);
}

// The question: answers true for the confirm button, false for "取消", Escape or the backdrop.
// `opts`: title (default "请确认"), ok (default "确定"), danger.
function askConfirm(text, opts) {
  var o = opts || {};
  return openDialog({title: o.title || '请确认', text: text, ok: o.ok || '确定', danger: !!o.danger, no: '取消'},
                    false);
}

// A notice with the one button "知道了"; settles when it is closed.
function tellUser(title, text) {
  return openDialog({title: title, text: text, ok: '知道了'}, true).then(function() {});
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

// A button's tooltip (its title) is gone from the press on until the pointer leaves it: the
// desktop's tooltip would otherwise stand, or come back at the next small move, over what the press
// brought (a toast, a card's status line) and keep saying what no longer holds (发送失败 beside ✓✓).
var heldTitles = new WeakMap();
function holdTooltip(ev) {
  // The press's own target, also inside the workbench's shadow root (where the document sees only
  // the host): the card's buttons there carry tooltips too.
  var path = ev.composedPath ? ev.composedPath() : [];
  var t = path.length ? path[0] : ev.target;
  var button = t && t.closest ? t.closest('button[title], [role="button"][title]') : null;
  if (!button) return;
  var title = button.getAttribute('title');
  button.removeAttribute('title');
  // One restore per button and the title it had last: pressed again before the pointer left, after
  // the press's click gave it a new title, it gets that one back, not the first.
  var waiting = heldTitles.has(button);
  heldTitles.set(button, title);
  if (waiting) return;
  button.addEventListener('pointerleave', function() {
    var held = heldTitles.get(button);
    heldTitles.delete(button);
    if (!button.hasAttribute('title')) button.setAttribute('title', held);
  }, {once: true});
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
window.vxConfirm = askConfirm;
window.vxTell = tellUser;

// Painted without storing: a write here would reach the back end before the start
// route reloads the saved keys, and overwrite the user's saved theme.
paintTheme(stored('vx-theme') === 'light' ? 'light' : 'dark');
var savedWidth = parseInt(stored('vx-aside-w'), 10);
if (isFinite(savedWidth) && savedWidth > 0) setWidth(savedWidth);
document.addEventListener('click', onClick);
document.addEventListener('pointerdown', holdTooltip, true);
bindSplitter();
if (window.VX) window.VX.onEvent('app://notice', showNotice);
})();
