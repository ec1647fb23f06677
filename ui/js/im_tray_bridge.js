// A narrow view of the messaging page for the tray module: imSnapshot, imOpen,
// imMarkRead, imMarkAllRead and imFlush. The messaging state it reads (MY_ID, UNREAD,
// ACTIVE, ChatLog, Groups, Channels) is defined by later modules and looked up per call.
(function() {
'use strict';

function myId() { return typeof MY_ID !== 'undefined' && MY_ID ? String(MY_ID) : ''; }
function unread() { return typeof UNREAD !== 'undefined' && UNREAD ? UNREAD : {}; }
function active() { return typeof ACTIVE !== 'undefined' && ACTIVE ? ACTIVE : null; }
function chatLog() { return typeof ChatLog !== 'undefined' ? ChatLog : null; }
function fn(name) {
  switch (name) {
    case 'syncRead':
      return typeof syncRead === 'function' ? syncRead : null;
    case 'scheduleUnread':
      return typeof scheduleUnread === 'function' ? scheduleUnread : null;
    case 'renderPanels':
      return typeof renderPanels === 'function' ? renderPanels : null;
    case 'flushUnread':
      return typeof flushUnread === 'function' ? flushUnread : null;
    default:
      return null;
  }
}
function known(registry, id) {
  try {
    return !!(registry && typeof registry.byId === 'function' && registry.byId(id));
  } catch (e) {
    return false;
  }
}
function groups() { return typeof Groups !== 'undefined' ? Groups : null; }
function channels() { return typeof Channels !== 'undefined' ? Channels : null; }

function imSnapshot() {
  var convos = {};
  var log = chatLog();
  var index = log && typeof log.index === 'function' ? log.index() : null;
  if (index && typeof index === 'object') {
    Object.keys(index).forEach(function(id) {
      var entry = index[id];
      var last = entry && entry.last !== undefined ? entry.last : entry;
      if (last && typeof last === 'object') convos[id] = [last];
    });
  }
  return {myId: myId(), unread: Object.assign({}, unread()), convos: convos, active: active()};
}

function imOpen(id) {
  if (!id || !myId()) return;
  if (known(groups(), id) && typeof openGroupChat === 'function') {
    openGroupChat(id);
    return;
  }
  if (known(channels(), id) && typeof openChannel === 'function') {
    openChannel(id);
    return;
  }
  if (typeof selectContact === 'function') selectContact(id);
}

function markOne(id) {
  var u = unread();
  if (!(u[id] > 0)) return false;
  u[id] = 0;
  var sync = fn('syncRead');
  if (sync) {
    try {
      sync(id);
    } catch (e) {
      console.error('syncRead', e);
    }
  }
  return true;
}

function redraw() {
  var sched = fn('scheduleUnread');
  if (sched) sched();
  var panels = fn('renderPanels');
  if (panels) panels();
}

function imMarkRead(id) {
  if (markOne(id)) redraw();
}

function imMarkAllRead() {
  var any = false;
  Object.keys(unread()).forEach(function(id) {
    if (markOne(id)) any = true;
  });
  if (any) redraw();
}

function imFlush() {
  var flush = fn('flushUnread');
  if (flush) return flush();
  return undefined;
}

window.imSnapshot = imSnapshot;
window.imOpen = imOpen;
window.imMarkRead = imMarkRead;
window.imMarkAllRead = imMarkAllRead;
window.imFlush = imFlush;
})();
