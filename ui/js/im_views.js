// `ImViews`: the messaging controller's drawing of the panels and the unread counts (the
// activity bar's badge, the tray's), the read positions of conversations, and opening a
// conversation, a group chat or a channel in its tab. The messaging state (MY_ID, CONTACTS,
// UNREAD, READ_UPTO, ACTIVE, …) lives on the window; the controller (im.js) uses and publishes
// these.
(function() {
'use strict';

var UNREAD_SAVE_MS = 200;
var READ_MARK_MS = 400;

var unreadTimer = null;
var readTimers = new Map();

function H() { return window.ImHelpers; }
var S = window.ImShared;
var vx = S.vx, inv = S.inv, callIf = S.callIf, mod = S.mod, has = S.has, byIdOf = S.byIdOf, settled = S.settled;
function chatLog() { return mod('ChatLog'); }
// The merged entity list is the controller's (im.js).
function entityById(id) { return window.entityById(id); }

// ---- drawing ----

function renderPanels() {
  callIf('renderImList');
  callIf('renderEntityList');
  // The 大模型 list while it is shown: drawn before the log-in's lists came, it said "暂无大模型"
  // until ↻ (hidden, it is drawn as it is shown).
  var models = document.getElementById('panel-models');
  if (models && models.classList.contains('on')) settled(callIf('renderLlmModelList'));
  paintActUnread();
  var tray = mod('Tray');
  if (has(tray, 'sync')) {
    try {
      tray.sync();
    } catch (e) {
      console.error('tray', e);
    }
  }
}

function unreadTotal() {
  var sum = 0;
  Object.keys(window.UNREAD || {}).forEach(function(k) { sum += Math.max(0, Number(window.UNREAD[k]) || 0); });
  return sum;
}

function paintActUnread() {
  var act = document.getElementById('act-im');
  if (!act) return;
  var label = H().formatUnread(unreadTotal());
  var badge = act.querySelector('.badge');
  if (!label) {
    if (badge) badge.remove();
    return;
  }
  if (!badge) {
    badge = document.createElement('span');
    badge.className = 'badge';
    act.appendChild(badge);
  }
  badge.textContent = label;
  badge.classList.toggle('badge-lg', label.length > 2);
}

function flushUnread() {
  if (unreadTimer) {
    clearTimeout(unreadTimer);
    unreadTimer = null;
  }
  var log = chatLog();
  if (window.MY_ID && has(log, 'setUnread')) log.setUnread(Object.assign({}, window.UNREAD));
}

function scheduleUnread() {
  paintActUnread();
  var tabs = mod('Tabs');
  if (has(tabs, 'paintBadges')) tabs.paintBadges();
  if (unreadTimer) clearTimeout(unreadTimer);
  unreadTimer = setTimeout(function() {
    unreadTimer = null;
    flushUnread();
  }, UNREAD_SAVE_MS);
}

// ---- read positions ----

function lastTs(conv) {
  var log = chatLog();
  var meta = has(log, 'meta') ? log.meta(conv) : null;
  var last = meta && meta.last;
  if (Array.isArray(last)) last = last[last.length - 1];
  return last && typeof last.ts === 'number' ? last.ts : 0;
}

function syncRead(id) {
  if (!id) return;
  var ts = lastTs(id) || Date.now();
  window.READ_UPTO[id] = Math.max(Number(window.READ_UPTO[id]) || 0, ts);
  if (readTimers.has(id)) clearTimeout(readTimers.get(id));
  readTimers.set(id, setTimeout(function() {
    readTimers.delete(id);
    settled(inv('read_mark', {conv: id, readUpToMs: Math.floor(lastTs(id) || ts)}));
  }, READ_MARK_MS));
}

function applyReadMarker(conv, ts) {
  var at = Number(ts);
  if (!conv || !(at > (Number(window.READ_UPTO[conv]) || 0))) return;
  window.READ_UPTO[conv] = at;
  if (at >= lastTs(conv) && window.UNREAD[conv] > 0) {
    window.UNREAD[conv] = 0;
    scheduleUnread();
    renderPanels();
  }
}

// ---- opening conversations ----

function viewingPeer() {
  var tabs = mod('Tabs');
  if (tabs && typeof tabs.active === 'function') {
    var key = tabs.active();
    return typeof key === 'string' && key.indexOf('c:') === 0 ? key.slice(2) : null;
  }
  return window.ACTIVE;
}

function isChatOpen(id) { return !!id && id === viewingPeer(); }

function tabUnreadOf(key) {
  if (typeof key !== 'string' || key.indexOf('c:') !== 0) return 0;
  return Number(window.UNREAD[key.slice(2)]) || 0;
}

function imOnTabChange() {
  var id = viewingPeer();
  if (id === window.ACTIVE) return;
  window.ACTIVE = id;
  renderPanels();
}

// What is known of a conversation's peer without asking anyone.
function peerOf(id) {
  var g = byIdOf(mod('Groups'), id);
  if (g) return {id: id, name: g.name || '群', kind: 'group', avatar: g.avatar || ''};
  var c = byIdOf(mod('Channels'), id);
  if (c) return {id: id, name: c.name || '频道', kind: 'channel', avatar: c.avatar || ''};
  var log = chatLog();
  var meta = has(log, 'meta') ? log.meta(id) : null;
  var last = meta && meta.last;
  if (Array.isArray(last)) last = last[last.length - 1];
  if (last && last.group === true) return {id: id, name: '群', kind: 'group'};
  if (last && last.channel === true) return {id: id, name: '频道', kind: 'channel'};
  var llm = mod('LlmModels');
  var model = has(llm, 'byEntity') ? llm.byEntity(id) : null;
  if (model) {
    return {
      id: id,
      name: model.displayName || model.name || model.model || '本地模型',
      kind: 'model.llm',
      avatar: has(llm, 'avatarOf') ? llm.avatarOf(model) : model.avatar || ''
    };
  }
  return entityById(id) || {id: id, name: '', kind: ''};
}

// The tab's drawing: the conversation becomes the active one and is read.
function drawChat(id) {
  window.DETAIL_ID = null;
  var conv = mod('ImConversation');
  if (has(conv, 'draw')) return conv.draw(id);
  window.ACTIVE = id;
  window.UNREAD[id] = 0;
  syncRead(id);
  scheduleUnread();
  renderPanels();
  return settled(callIf('renderConversation'));
}

// Opens (or focuses) a conversation tab; answers once it is drawn.
function openTab(id, title, ico) {
  var tabs = mod('Tabs');
  if (!has(tabs, 'open')) return Promise.resolve(drawChat(id));
  var drawn = null;
  tabs.open({key: 'c:' + id, kind: 'chat', title: title, ico: ico, render: function() { drawn = drawChat(id); }});
  return Promise.resolve(drawn);
}

function selectContact(id) {
  if (!id) return Promise.resolve();
  if (byIdOf(mod('Groups'), id)) return openGroupChat(id);
  if (byIdOf(mod('Channels'), id)) return openChannel(id);
  var hint = peerOf(id);
  if (hint.kind === 'group') return openGroupChat(id);
  if (hint.kind === 'channel') return openChannel(id);
  return openTab(id, hint.name || H().shortId(id), 'chat');
}

function openGroupChat(id) {
  var g = byIdOf(mod('Groups'), id);
  return openTab(id, g ? g.name || '群' : H().shortId(id), 'groups');
}

function openChannel(id) {
  var ch = mod('Channels');
  var c = byIdOf(ch, id);
  if (has(ch, 'pullHistory')) settled(ch.pullHistory(id));
  return openTab(id, c ? c.name || '频道' : H().shortId(id), 'channels');
}

// Back-filled messages: stored without counting them unread.
function imBackfill(id, msgs) {
  var log = chatLog();
  if (!has(log, 'appendMany') || !Array.isArray(msgs) || !msgs.length) return Promise.resolve(0);
  var c = mod('Composer');
  var list = msgs.map(function(m) { return has(c, 'absorb') ? c.absorb(m) : m; });
  return Promise.resolve(log.appendMany(id, list)).then(function(stored) {
    if (!(stored > 0)) return stored || 0;
    renderPanels();
    if (!isChatOpen(id)) return stored;
    return settled(callIf('renderConversation')).then(function() { return stored; });
  });
}

window.ImViews = {
  renderPanels: renderPanels,
  paintActUnread: paintActUnread,
  flushUnread: flushUnread,
  scheduleUnread: scheduleUnread,
  lastTs: lastTs,
  syncRead: syncRead,
  applyReadMarker: applyReadMarker,
  viewingPeer: viewingPeer,
  isChatOpen: isChatOpen,
  tabUnreadOf: tabUnreadOf,
  imOnTabChange: imOnTabChange,
  peerOf: peerOf,
  selectContact: selectContact,
  openGroupChat: openGroupChat,
  openChannel: openChannel,
  imBackfill: imBackfill
};
})();
