// The page's only way to the back end: `VX.inv(cmd, args, about)` calls an IPC command (`about`:
// whom the command talks to, for the words of its failures — see vxErrorText),
// `VX.onEvent(name, cb)` / `VX.on` / `VX.onCoreEvent(cb)` subscribe to back-end events
// (cb receives the event's payload) and resolve to the function that unsubscribes.
(function() {
'use strict';

var NO_SHELL = '仅桌面版可用：桌面外壳接口（window.__QV__）不可用';

function shell() {
  var qv = window.__QV__;
  return qv && typeof qv.invoke === 'function' ? qv : null;
}

function hasShell() { return !!shell(); }

// A command's failure as the page shows it: its cause in the interface's language (the text
// module's vxErrorText); a text stays a text, an error an error.
function shown(e, about) {
  if (typeof window.vxErrorText !== 'function') return e;
  var raw = typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : null);
  if (raw === null) return e;
  var text = window.vxErrorText(raw, about);
  if (text === raw) return e;
  return typeof e === 'string' ? text : new Error(text);
}

function inv(cmd, args, about) {
  var qv = shell();
  if (!qv) return Promise.reject(new Error(NO_SHELL));
  try {
    return Promise.resolve(qv.invoke(cmd, args === undefined || args === null ? {} : args))
        .catch(function(e) { throw shown(e, about); });
  } catch (e) {
    return Promise.reject(shown(e, about));
  }
}

function noop() {}

function onEvent(name, cb) {
  var qv = shell();
  if (!qv || typeof qv.listen !== 'function') return Promise.resolve(noop);
  try {
    var stop = qv.listen(name, function(event) {
      var payload = event && typeof event === 'object' && 'payload' in event ? event.payload : event;
      try {
        cb(payload);
      } catch (e) {
        console.error(name, 'handler', e);
      }
    });
    return Promise.resolve(typeof stop === 'function' ? stop : noop);
  } catch (e) {
    return Promise.resolve(noop);
  }
}

function onCoreEvent(cb) { return onEvent('core://event', cb); }

// Window operations of the shell, or null outside it.
function win() {
  var qv = shell();
  return qv && qv.window ? qv.window : null;
}

window.VX = Object.freeze(
    {inv: inv, onCoreEvent: onCoreEvent, onEvent: onEvent, on: onEvent, hasShell: hasShell, win: win});
})();
