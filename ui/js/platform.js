// Window chrome drawn by the page: window buttons, moving the window from the title bar,
// the activity bar and title-bar tabs, resizing from the edge handles, and the platform
// probe that switches the page to its drawn decorations.
(function() {
'use strict';

var TAB_MOVE_THRESHOLD = 5;
var NO_MOVE =
    'button, a, input, select, textarea, .tab-x, .tab-more, .tb-ctrls, .win-ctrls, .tb-btn, .tl, .act, .act-user';

function win() { return window.VX && window.VX.win ? window.VX.win() : null; }

function quiet(promise) {
  if (promise && typeof promise.catch === 'function') promise.catch(function() {});
}

function winMinimize() {
  var w = win();
  if (w) quiet(w.minimize());
}

function winToggleMaximize() {
  var w = win();
  if (!w) return;
  Promise.resolve(w.toggleMaximize())
      .then(function() { return w.isMaximized(); })
      .then(function(maximized) {
        var btn = document.getElementById('win-max-btn');
        var ico = btn && btn.querySelector('[data-ico]');
        if (!ico) return;
        ico.setAttribute('data-ico', maximized ? 'restore' : 'maximize');
        if (window.vxIcon) ico.innerHTML = window.vxIcon(maximized ? 'restore' : 'maximize');
      })
      .catch(function() {});
}

function winClose() {
  var w = win();
  if (w) quiet(w.close());
}

// Brings the window to the front: a dialog that waits for the user's answer must not stay
// hidden under other windows.
function winPresent() {
  var w = win();
  if (w && typeof w.present === 'function') quiet(w.present());
}

function startMove() {
  var w = win();
  if (w) quiet(w.startDragging());
}

function onBarPress(ev) {
  if (ev.button !== 0) return;
  var target = ev.target;
  if (!target || !target.closest) return;
  if (target.closest('.tab')) return;  // tabs arm a move of their own below
  if (target.closest(NO_MOVE)) return;
  startMove();
}

function bindMoves() {
  var bar = document.querySelector('.titlebar');
  var act = document.querySelector('.activitybar');
  if (bar) bar.addEventListener('mousedown', onBarPress);
  if (act) act.addEventListener('mousedown', onBarPress);
  document.querySelectorAll('.login-drag-strip, .brand-panel')
      .forEach(function(el) { el.addEventListener('mousedown', onBarPress); });

  // A press on a title-bar tab becomes a window move once the pointer travels far enough.
  var armed = null;
  document.addEventListener('mousedown', function(ev) {
    if (ev.button !== 0 || !ev.target || !ev.target.closest) return;
    if (!ev.target.closest('.titlebar .tab') || ev.target.closest('.tab-x')) return;
    armed = {x: ev.clientX, y: ev.clientY};
  }, true);
  document.addEventListener('mousemove', function(ev) {
    if (!armed) return;
    var dx = ev.clientX - armed.x;
    var dy = ev.clientY - armed.y;
    if (Math.sqrt(dx * dx + dy * dy) >= TAB_MOVE_THRESHOLD) {
      armed = null;
      startMove();
    }
  }, true);
  document.addEventListener('mouseup', function() { armed = null; }, true);

  document.querySelectorAll('.resize-handle[data-resize]').forEach(function(el) {
    el.addEventListener('mousedown', function(ev) {
      if (ev.button !== 0) return;
      ev.preventDefault();
      var w = win();
      if (w) quiet(w.startResizeDragging(el.getAttribute('data-resize')));
    });
  });
}

function probe() {
  if (!window.VX || !window.VX.hasShell()) return;
  window.VX.inv('platform', {})
      .then(function(os) {
        document.body.classList.add('no-native-decor');
        var w = win();
        if (w && typeof w.setDecorations === 'function') quiet(w.setDecorations(false));
        var ctrls = document.getElementById('win-ctrls');
        var loginCtrls = document.getElementById('login-win-ctrls');
        var strip = document.querySelector('.login-drag-strip');
        if (ctrls) ctrls.style.display = 'flex';
        if (loginCtrls) loginCtrls.style.display = 'flex';
        if (strip) strip.style.display = 'block';
        if (os === 'macos') document.body.classList.add('is-macos');
      })
      .catch(function() {});
}

window.winMinimize = winMinimize;
window.winToggleMaximize = winToggleMaximize;
window.winClose = winClose;
window.winPresent = winPresent;

bindMoves();
probe();
})();
