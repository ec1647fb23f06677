// The page's door to the local chat history: `ChatLog` keeps the open identity's index of
// conversations (count and newest message of each) and unread counters, reads pages of a
// conversation from the back end's store and sends every write through one queue, so writes
// reach the store in the order the views made them.
//
// Reads never throw: a failure answers the empty form. A failed write answers false (or 0) and
// shows the back end's text as a toast; `append` answers null for it, so that a caller can tell a
// message the store did not keep (a full disk) from one it had already. Gram ids are decimal strings and stay
// strings here: a JavaScript number cannot hold every 64-bit id.
(function() {
'use strict';

var MAX_PER_CONV = 10000;
var TAIL_LIMIT = 60;
var BEFORE_LIMIT = 40;
var AROUND_LIMIT = 80;
var SEARCH_LIMIT = 80;

var openUser = '';
var openSeq = 0;
var index = emptyIndex();
var queue = Promise.resolve();

function emptyIndex() { return {v: 1, unread: {}, convos: {}}; }

function bridge() { return window.VX && window.VX.hasShell() ? window.VX : null; }

function isObject(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }

function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// The text of the last failed write shown, until a write stores something: a full disk refuses
// every write of its episode (held messages are handed again every few seconds), and is told once.
// A write that is answered but stores nothing (a receipt for a copy the store does not hold, an id
// it has already) says nothing about the disk and leaves the episode open.
var failureShown = null;

// A write that did not reach the store: the user sees the back end's own text, once until a write
// is kept again.
function reportFailedSave(e) {
  var text = errText(e);
  if (text === failureShown) return;
  failureShown = text;
  if (typeof window.toast === 'function') {
    window.toast(text);
  } else {
    console.error('chat log save failed', text);
  }
}

// The step runs once every earlier step has settled; its failure never stops later ones.
function enqueue(step) {
  var run = queue.then(function() { return step(); });
  queue = run.then(function() {}, function() {});
  return run;
}

function isTrue(answer) { return answer === true; }

function parseAnswer(answer) {
  if (answer === null || answer === undefined || answer === '') return null;
  return typeof answer === 'string' ? JSON.parse(answer) : answer;
}

function slim(m) { return typeof window.slimMsg === 'function' ? window.slimMsg(m) : m; }

function tsOf(m) { return m && typeof m.ts === 'number' ? m.ts : 0; }

function meta(conv) {
  var entry = index.convos[conv];
  return entry || {count: 0, last: null};
}

// Counts `stored` new messages of `conv`; `m` becomes the newest unless an older one is stored.
function note(conv, m, stored) {
  var prev = meta(conv);
  var last = prev.last === null || prev.last === undefined || tsOf(m) >= tsOf(prev.last) ? m : prev.last;
  index.convos[conv] = {count: Math.min(prev.count + stored, MAX_PER_CONV), last: last};
}

function open(user) {
  openUser = user ? String(user) : '';
  var seq = ++openSeq;
  index = emptyIndex();
  var vx = bridge();
  if (!openUser || !vx) return Promise.resolve(index);
  var mine = index;
  return vx.inv('chat_open', {user: openUser})
      .then(function(answer) {
        var v = parseAnswer(answer) || {};
        // A later open has begun: this answer belongs to another identity.
        if (seq !== openSeq) return emptyIndex();
        mine.unread = isObject(v.unread) ? v.unread : {};
        mine.convos = isObject(v.convos) ? v.convos : {};
        return mine;
      })
      .catch(function() { return seq === openSeq ? mine : emptyIndex(); });
}

// A read of the store: the parsed answer when `valid` accepts it, else the empty form.
function read(cmd, args, empty, valid) {
  var vx = bridge();
  if (!vx) return Promise.resolve(empty());
  return vx.inv(cmd, args)
      .then(function(answer) {
        var v = parseAnswer(answer);
        return valid(v) ? v : empty();
      })
      .catch(function() { return empty(); });
}

function noList() { return []; }
function noWindow() { return {start: 0, msgs: []}; }
function isWindow(v) { return isObject(v) && Array.isArray(v.msgs); }

function tail(conv, limit) {
  if (!openUser || !conv) return Promise.resolve([]);
  return read('chat_tail', {user: openUser, conv: conv, limit: limit || TAIL_LIMIT}, noList, Array.isArray);
}

function before(conv, rowIndex, limit) {
  if (!openUser || !conv || !rowIndex) return Promise.resolve([]);
  return read(
      'chat_before', {user: openUser, conv: conv, before: rowIndex, limit: limit || BEFORE_LIMIT}, noList,
      Array.isArray);
}

function around(conv, id, limit) {
  if (!openUser || !conv) return Promise.resolve(noWindow());
  return read(
      'chat_around', {user: openUser, conv: conv, id: id, limit: limit || AROUND_LIMIT}, noWindow, isWindow);
}

function search(conv, q, limit) {
  if (!openUser || !conv) return Promise.resolve([]);
  return read(
      'chat_search', {user: openUser, conv: conv, q: q || '', limit: limit || SEARCH_LIMIT}, noList,
      Array.isArray);
}

// A write of the store, queued. The user it was made for is fixed at the call: an answer that
// arrives after another identity was opened leaves that identity's index alone. `stored` tells
// from the command's answer whether it wrote anything.
function write(cmd, args, onAnswer, failed, stored) {
  return enqueue(function() {
    var vx = bridge();
    if (!vx) return failed;
    return vx.inv(cmd, args).then(
        function(answer) {
          if (stored(answer)) failureShown = null;
          return onAnswer(answer);
        },
        function(e) {
          reportFailedSave(e);
          return failed;
        });
  });
}

function append(conv, m) {
  if (!openUser || !conv) return Promise.resolve(false);
  var user = openUser;
  var kept, text;
  try {
    kept = slim(m);
    text = JSON.stringify(kept);
  } catch (e) {
    reportFailedSave(e);
    return Promise.resolve(null);
  }
  return write('chat_append', {user: user, conv: conv, msg: text}, function(answer) {
    if (answer !== true) return false;
    if (user === openUser) note(conv, kept, 1);
    return true;
  }, null, isTrue);
}

function appendMany(conv, list) {
  if (!openUser || !conv || !Array.isArray(list) || list.length === 0) return Promise.resolve(0);
  var user = openUser;
  var kept, text;
  try {
    kept = list.map(function(m) { return slim(m); });
    text = JSON.stringify(kept);
  } catch (e) {
    reportFailedSave(e);
    return Promise.resolve(0);
  }
  return write('chat_append_many', {user: user, conv: conv, data: text}, function(answer) {
    var stored = typeof answer === 'number' ? answer : 0;
    if (stored !== 0 && user === openUser) note(conv, kept[kept.length - 1], stored);
    return stored;
  }, 0, function(answer) { return typeof answer === 'number' && answer > 0; });
}

// A gram id as the back end takes it: its decimal text, "0" for none.
function gramText(id) {
  if (id === undefined || id === null || id === '') return '0';
  return String(id);
}

function mark(conv, sel, status) {
  if (!openUser || !conv || !bridge()) return Promise.resolve(false);
  var s = sel || {};
  var args = {
    user: openUser,
    conv: conv,
    id: s.id ? String(s.id) : '',
    gramId: gramText(s.gramId),
    status: status,
    me: openUser
  };
  return write('chat_mark', args, isTrue, false, isTrue);
}

function setUnread(map) {
  index.unread = map || {};
  if (!openUser || !bridge()) return;
  var text;
  try {
    text = JSON.stringify(index.unread);
  } catch (e) {
    reportFailedSave(e);
    return;
  }
  var args = {user: openUser, data: text};
  // Its answer is null: answered at all, the counters were written.
  write('chat_unread_save', args, function() { return true; }, false, function() { return true; });
}

window.ChatLog = {
  open: open,
  index: function() { return index; },
  meta: meta,
  unread: function() { return index.unread; },
  setUnread: setUnread,
  tail: tail,
  before: before,
  around: around,
  search: search,
  append: append,
  appendMany: appendMany,
  mark: mark
};
})();
