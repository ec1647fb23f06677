// The page's only way to the back end: `VX.inv(cmd, args, about)` calls an IPC command (`about`:
// whom the command talks to, for the words of its failures — see vxErrorText),
// `VX.onEvent(name, cb)` / `VX.on` / `VX.onCoreEvent(cb)` subscribe to back-end events
// (cb receives the event's payload) and resolve to the function that unsubscribes;
// `VX.holdEvents(names)` keeps events for views whose scripts are still to load.
(function() {
'use strict';

var NO_SHELL = '仅桌面版可用：桌面外壳接口不可用';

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

function payloadOf(event) {
  return event && typeof event === 'object' && 'payload' in event ? event.payload : event;
}

function deliver(name, cb, payload) {
  try {
    cb(payload);
  } catch (e) {
    console.error(name, 'handler', e);
  }
}

// Holds of events for views whose scripts are not loaded yet (see holdEvents).
var holds = [];

function holdFor(name) {
  for (var i = 0; i < holds.length; i++) {
    if (holds[i].gating && holds[i].names.indexOf(name) >= 0) return holds[i];
  }
  return null;
}

function onEvent(name, cb) {
  var qv = shell();
  if (!qv || typeof qv.listen !== 'function') return Promise.resolve(noop);
  var hold = holdFor(name);
  var entry = {name: name, cb: cb, live: !hold, stopped: false};
  if (hold) hold.listeners.push(entry);
  try {
    var stop = qv.listen(name, function(event) {
      if (entry.live) deliver(name, cb, payloadOf(event));
    });
    return Promise.resolve(function() {
      entry.stopped = true;
      if (typeof stop === 'function') stop();
    });
  } catch (e) {
    return Promise.resolve(noop);
  }
}

// Keeps the events of `names` for listeners that are not there yet: every such event from now on
// is queued (and `onFirst` hears of the first one). After gate(), listeners added through onEvent
// for these names hear nothing live; release() hands them the queued events in arrival order and
// then makes them live, so none is lost or heard twice while a view's scripts load one by one.
// Listeners added before gate() (or after release) are not held.
function holdEvents(names, onFirst) {
  var qv = shell();
  var hold = {names: names.slice(), queue: [], listeners: [], gating: false, stops: []};
  if (qv && typeof qv.listen === 'function') {
    hold.names.forEach(function(name) {
      try {
        hold.stops.push(qv.listen(name, function(event) {
          hold.queue.push({name: name, payload: payloadOf(event)});
          if (hold.queue.length === 1 && typeof onFirst === 'function') onFirst(name);
        }));
      } catch (e) { /* no events from this shell */
      }
    });
  }
  holds.push(hold);
  return {
    gate: function() { hold.gating = true; },
    release: function() {
      var at = holds.indexOf(hold);
      if (at < 0) return;
      holds.splice(at, 1);
      hold.stops.forEach(function(stop) {
        if (typeof stop === 'function') stop();
      });
      hold.queue.forEach(function(ev) {
        hold.listeners.forEach(function(entry) {
          if (entry.name === ev.name && !entry.stopped) deliver(ev.name, entry.cb, ev.payload);
        });
      });
      hold.listeners.forEach(function(entry) { entry.live = true; });
      hold.queue = [];
    }
  };
}

function onCoreEvent(cb) { return onEvent('core://event', cb); }

// Window operations of the shell, or null outside it.
function win() {
  var qv = shell();
  return qv && qv.window ? qv.window : null;
}

window.VX = Object.freeze({
  inv: inv,
  onCoreEvent: onCoreEvent,
  onEvent: onEvent,
  on: onEvent,
  holdEvents: holdEvents,
  hasShell: hasShell,
  win: win
});
})();
