// The messaging controller: the signed-in identity's page-wide state (own id, directory,
// hand-added roster, name cards, presence, unread counts, read positions, the open
// conversation), the start-up after each connection, the 15-second refresh and the tear-down on
// disconnect. The lists are drawn by im_lists.js; the panels' drawing, unread counts, read
// positions and opening conversations are im_views.js; the hand-added roster is im_roster.js.
//
// Every other module (groups, channels, composer, conversation view, local models, profile,
// invite view, tabs) is called only when it is on the page.
(function() {
'use strict';

// The panels' drawing, the unread counts, read positions and opening conversations
// (im_views.js, loaded before this one).
var V = window.ImViews;
var renderPanels = V.renderPanels, paintActUnread = V.paintActUnread, flushUnread = V.flushUnread;
var scheduleUnread = V.scheduleUnread, lastTs = V.lastTs, syncRead = V.syncRead;
var applyReadMarker = V.applyReadMarker, viewingPeer = V.viewingPeer, isChatOpen = V.isChatOpen;
var tabUnreadOf = V.tabUnreadOf, imOnTabChange = V.imOnTabChange, peerOf = V.peerOf;
var selectContact = V.selectContact, openGroupChat = V.openGroupChat, openChannel = V.openChannel;
var imBackfill = V.imBackfill;
// The hand-added roster (im_roster.js, loaded before this one; lent this controller's helpers
// below).
var R = window.ImRoster;
var resendPending = R.resendPending, addEntity = R.addEntity, removeEntity = R.removeEntity;
var addKnownEntity = R.addKnownEntity;

var REFRESH_MS = 15000;
var SIG_FIELD = '\u0001';

window.MY_ID = window.MY_ID || '';
window.CONTACTS = [];
window.ADDED = [];
window.CARDS = {};
window.PRESENCE = {};
if (!window.UNREAD) window.UNREAD = {};
if (!window.READ_UPTO) window.READ_UPTO = {};
if (window.ACTIVE === undefined) window.ACTIVE = null;
window.DETAIL_ID = null;
window.CONVOS = {};

var startSeq = 0;
var loggingOut = false;  // a log-out's disconnect is under way
// The back end's answer to a call that needs the connection when there is none.
var NOT_CONNECTED = '尚未连接';
var dirSig = null;
var coreSubscribed = false;
var controlsBound = false;
// Copies stored before this page started whose send it did not make itself.
var PAGE_START = Date.now();
// Bumped whenever state that the merged list reads changes in place.
var stamp = 0;
var merged = {key: null, list: [], byId: new Map(), byCard: new Map()};

function H() { return window.ImHelpers; }
var S = window.ImShared;
var vx = S.vx, inv = S.inv, callIf = S.callIf, mod = S.mod, has = S.has, byIdOf = S.byIdOf, settled = S.settled;
function errText(e) { return e && e.message ? e.message : String(e); }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function profile() { return mod('Profile'); }
function listCache() { return mod('ListCache'); }
function chatLog() { return mod('ChatLog'); }

// ---- merged entity list ----

// A name is weak when empty or equal to a non-empty handle.
function isWeak(name, handle) { return !name || (!!handle && name === handle); }

function mergedEntities() {
  var key = [window.ADDED, window.CONTACTS, window.CARDS, window.PRESENCE, stamp];
  var old = merged.key;
  if (old && old.every(function(v, i) { return v === key[i]; })) return merged.list;
  var map = new Map();
  var added = Array.isArray(window.ADDED) ? window.ADDED : [];
  for (var i = 0; i < added.length; i++) {
    var a = added[i];
    if (a && a.id) map.set(a.id, Object.assign({}, a, {added: true}));
  }
  var dir = Array.isArray(window.CONTACTS) ? window.CONTACTS : [];
  for (var j = 0; j < dir.length; j++) {
    var c = dir[j];
    if (!c || !c.id) continue;
    var p = map.get(c.id);
    var out = Object.assign({}, p, c);
    if (p) {
      out.added = p.added;
      var h = c.handle || p.handle || '';
      if (isWeak(c.name, h) && !isWeak(p.name, h)) out.name = p.name;
      if (!c.avatar) out.avatar = p.avatar;
      if (!c.handle) out.handle = p.handle;
    }
    map.set(c.id, out);
  }
  var cards = window.CARDS || {};
  var presence = window.PRESENCE || {};
  var list = Array.from(map.values());
  for (var k = 0; k < list.length; k++) {
    var e = list[k];
    var card = cards[e.id];
    if (card) {
      var hh = e.handle || card.handle || '';
      if (isWeak(e.name, hh) && !isWeak(card.name, hh)) e.name = card.name;
      if (!e.avatar && card.avatar) e.avatar = card.avatar;
      if (!e.handle && card.handle) e.handle = card.handle;
    }
    // The presence query says who is connected now; the directory's word is the last one a
    // contact set and stays "online" after the contact has gone.
    if (presence[e.id]) e.presence = presence[e.id];
  }
  merged = {key: key, list: list, byId: map, byCard: new Map()};
  return merged.list;
}

// Someone no list names now (a friend met by chatting, gone from the directory while away) is
// known by the card kept from when a list did: the name and avatar the page showed before stay
// after a restart. Not a list entry: the directory does not list the entity again.
function cardEntity(id) {
  var cards = window.CARDS || {};
  var card = Object.prototype.hasOwnProperty.call(cards, id) ? cards[id] : null;
  if (!card || typeof card !== 'object') return null;
  var e = merged.byCard.get(id);
  if (!e) {
    e = {id: id, name: card.name || '', avatar: card.avatar || '', handle: card.handle || '', kind: card.kind || ''};
    merged.byCard.set(id, e);
  }
  return e;
}

function entityById(id) {
  if (!id) return null;
  mergedEntities();
  return merged.byId.get(id) || cardEntity(id);
}

// The conversations' peers that only a card names, for their avatars.
function cardPeers() {
  var log = chatLog();
  var index = has(log, 'index') ? log.index() || {} : window.CONVOS || {};
  var convos = index.convos && typeof index.convos === 'object' ? index.convos : index;
  var out = [];
  Object.keys(convos).forEach(function(id) {
    if (merged.byId.has(id)) return;
    var e = cardEntity(id);
    if (e) out.push(e);
  });
  return out;
}

function entityName(id) {
  if (id && id === window.MY_ID) return '我';
  var e = entityById(id);
  return (e && e.name) || H().shortId(id);
}

// The directory list's signature: what a redraw would show.
var SIG_FIELDS = ['id', 'name', 'presence', 'statusText', 'handle', 'kind', 'avatar'];

function dirSignature(list) {
  var out = '';
  for (var i = 0; i < list.length; i++) {
    var e = list[i] || {};
    if (i) out += '\n';
    for (var f = 0; f < SIG_FIELDS.length; f++) {
      var v = e[SIG_FIELDS[f]];
      if (f) out += SIG_FIELD;
      if (v !== undefined && v !== null) out += v;
    }
  }
  return out;
}

function isDataUri(v) { return typeof v === 'string' && v.indexOf('data:') === 0; }

// Name cards keep what was learned of every entity; they only gain non-empty values, and
// avatars stay blob references.
function absorbCards(list) {
  var cards = window.CARDS;
  var changed = false;
  (Array.isArray(list) ? list : []).forEach(function(e) {
    if (!e || !e.id || e.id === window.MY_ID) return;
    var card = cards[e.id] || {id: e.id};
    var touched = false;
    ['name', 'avatar', 'handle', 'kind'].forEach(function(k) {
      var v = e[k];
      if (k === 'name' && isWeak(v, e.handle)) v = '';
      if (k === 'avatar' && isDataUri(v)) v = '';
      if (typeof v === 'string' && v && card[k] !== v) {
        card[k] = v;
        touched = true;
      }
    });
    if (touched) {
      cards[e.id] = card;
      changed = true;
    }
  });
  if (!changed) return;
  stamp++;
  var lc = listCache();
  if (has(lc, 'put')) lc.put({cards: Object.keys(cards).map(function(id) { return cards[id]; })});
}

function cardsFrom(list) {
  var out = {};
  (Array.isArray(list) ? list : []).forEach(function(c) {
    if (c && typeof c.id === 'string' && c.id) out[c.id] = Object.assign({}, c);
  });
  return out;
}

function saveAdded() {
  var lc = listCache();
  if (has(lc, 'put')) lc.put({added: window.ADDED});
}

// The node's roster merged into the cached one: the node's entry wins, local-only entries
// stay where they are, new ones follow; entries without an id go.
function mergeRoster(local, remote) {
  var byId = new Map();
  remote.forEach(function(r) {
    if (r && typeof r === 'object' && r.id) byId.set(r.id, r);
  });
  var out = [];
  var seen = new Set();
  local.forEach(function(l) {
    if (!l || !l.id || seen.has(l.id)) return;
    seen.add(l.id);
    out.push(byId.has(l.id) ? byId.get(l.id) : l);
  });
  byId.forEach(function(r, id) {
    if (!seen.has(id)) {
      seen.add(id);
      out.push(r);
    }
  });
  return out;
}

function resolveAvatars() {
  var p = profile();
  if (!has(p, 'resolveList')) return Promise.resolve();
  return new Promise(function(resolve) {
    try {
      p.resolveList(mergedEntities().concat(cardPeers()), function() {
        renderPanels();
        resolve();
      });
    } catch (e) {
      resolve();
    }
  });
}

// ---- start-up ----

function imStart(myId) {
  var me = String(myId || '');
  var seq = ++startSeq;
  var stale = function() { return seq !== startSeq || window.MY_ID !== me; };
  window.MY_ID = me;
  window.READ_UPTO = {};
  var p = profile();
  return settled(has(p, 'load') ? p.load() : null)
      .then(function() {
        if (stale()) return null;
        window.CONVOS = {};
        window.UNREAD = {};
        window.READ_UPTO = {};
        var log = chatLog();
        return settled(has(log, 'open') ? log.open(me) : null).then(function() {
          if (stale()) return null;
          var stored = has(log, 'unread') ? log.unread() || {} : {};
          Object.keys(stored).forEach(function(k) { window.UNREAD[k] = Number(stored[k]) || 0; });
          return startRest(me, stale);
        });
      })
      .catch(function(e) { console.error('messaging start-up', e); });
}

function startRest(me, stale) {
  return inv('read_list')
      .then(
          function(marks) {
            if (stale() || !Array.isArray(marks)) return;
            marks.forEach(function(m) {
              if (!Array.isArray(m) || !m[0]) return;
              var conv = String(m[0]);
              var ts = Number(m[1]) || 0;
              window.READ_UPTO[conv] = Math.max(Number(window.READ_UPTO[conv]) || 0, ts);
              if (ts >= lastTs(conv)) window.UNREAD[conv] = 0;
            });
            scheduleUnread();
          },
          function() {})
      .then(function() {
        if (stale()) return null;
        window.ACTIVE = null;
        window.DETAIL_ID = null;
        var lc = listCache();
        return settled(has(lc, 'bind') ? lc.bind(me) : null).then(function(snap) {
          if (stale()) return null;
          var s = snap && typeof snap === 'object' ? snap : {};
          window.CARDS = cardsFrom(s.cards);
          window.ADDED = Array.isArray(s.added) ? s.added.filter(function(a) { return a && a.id; }) : [];
          return inv('roster_list')
              .then(
                  function(list) {
                    if (stale() || !Array.isArray(list) || !list.length) return;
                    window.ADDED = mergeRoster(window.ADDED, list);
                    saveAdded();
                  },
                  function() {})
              .then(function() { return stale() ? null : startLists(me, s, stale); });
        });
      });
}

function startLists(me, snap, stale) {
  window.CONTACTS = Array.isArray(snap.directory) ? snap.directory : [];
  dirSig = dirSignature(window.CONTACTS);
  absorbCards(window.ADDED);
  absorbCards(window.CONTACTS);
  var g = mod('Groups');
  if (has(g, 'hydrate') && Array.isArray(snap.groups)) settled(g.hydrate(snap.groups));
  var ch = mod('Channels');
  if (has(ch, 'hydrate') && Array.isArray(snap.channels)) settled(ch.hydrate(snap.channels));
  renderPanels();
  resolveAvatars();
  var tabs = mod('Tabs');
  if (has(tabs, 'closeAll')) tabs.closeAll();
  callIf('updateUserChip');
  callIf('renderNodeSvcList');
  settled(callIf('renderGroupsList'));
  settled(callIf('renderChannelsList'));
  if (has(ch, 'primeChannels')) settled(ch.primeChannels());
  var p = profile();
  return settled(has(p, 'publish') ? p.publish() : null)
      .then(function() { return settled(has(p, 'applyPresence') ? p.applyPresence() : null); })
      .then(function() {
        if (stale()) return null;
        var id = mod('Identity');
        if (has(id, 'hydrateUser')) id.hydrateUser(me);
        if (window._vxPresenceTimer) clearInterval(window._vxPresenceTimer);
        window._vxPresenceTimer = setInterval(function() {
          if (window.MY_ID) settled(imRefresh());
        }, REFRESH_MS);
        subscribeCore();
        bindControls();
        return imRefresh();
      })
      .then(function() {
        if (stale()) return null;
        drawMain();
        settleSends(me);
        // Only now may the back end hand over queued messages: the listener exists.
        return settled(inv('im_ready')).then(function() {
          if (stale()) return null;
          var invite = mod('Invite');
          return has(invite, 'consumePending') ? settled(invite.consumePending()) : null;
        });
      });
}

// A page before this one (its web process died, or the application stopped) may have left copies
// "sending": the back end gives each what became of its send, sent or failed to retry, and the
// conversation shown takes the new marks.
function settleSends(me) {
  return settled(inv('chat_settle', {user: me, me: me, before: PAGE_START}).then(function(rows) {
    var v = window.VIEW;
    if (!Array.isArray(rows) || !rows.length || window.MY_ID !== me || !v || !Array.isArray(v.rows)) return;
    var touched = false;
    rows.forEach(function(r) {
      if (!r || r.conv !== v.id) return;
      v.rows.forEach(function(m) {
        if (m.id !== r.id) return;
        m.status = r.status;
        if (r.gramId) m.gramId = r.gramId;
        touched = true;
      });
    });
    if (touched) callIf('paintVirtual', [false]);
  }));
}

function subscribeCore() {
  if (coreSubscribed || !vx()) return;
  coreSubscribed = true;
  vx().onCoreEvent(function(p) { callIf('onCoreEvent', [p]); });
}

function bindControls() {
  if (controlsBound) return;
  controlsBound = true;
  callIf('imBindLists');
}

function drawMain() {
  if (window.ACTIVE) {
    settled(callIf('renderConversation'));
    return;
  }
  var tabs = mod('Tabs');
  if (!(tabs && tabs.active && tabs.active()) && has(tabs, 'showEmpty')) tabs.showEmpty();
}

// ---- refresh and presence ----

// A call that failed because the session ended: refused because this device was revoked (the
// forced log-out follows with its own notice, and the refusal may reach the page before the device
// event does), or made after the back end had already let the connection go ("尚未连接": a log-out
// under way, whichever way it began).
function sessionEnded(e) {
  var text = errText(e);
  return text.indexOf('device_revoked') >= 0 || text === NOT_CONNECTED;
}

function imRefresh() {
  var me = window.MY_ID;
  if (!me || loggingOut) return Promise.resolve();
  // An answer after a log-out began (or a start as someone else) belongs to no one: it is dropped.
  var seq = startSeq;
  var gone = function() { return loggingOut || seq !== startSeq || window.MY_ID !== me; };
  resendPending();
  return inv('directory_query', {kindPrefix: ''})
      .then(
          function(list) {
            if (gone()) return false;
            if (!Array.isArray(list)) return true;
            var sig = dirSignature(list);
            if (sig === dirSig) return 'same';
            var before = new Map();
            window.CONTACTS.forEach(function(c) {
              if (c && c.id) before.set(c.id, c.avatar || '');
            });
            var p = profile();
            list.forEach(function(c) {
              if (!c || !c.id || !before.has(c.id)) return;
              var ref = c.avatar || '';
              var isRef = has(p, 'isRef') ? p.isRef(ref) : /^b3:[0-9a-f]{64}$/i.test(ref);
              if (isRef && ref !== before.get(c.id) && has(p, 'invalidateEntityAvatar'))
                p.invalidateEntityAvatar(c.id);
            });
            dirSig = sig;
            window.CONTACTS = list;
            absorbCards(list);
            var lc = listCache();
            if (has(lc, 'put')) lc.put({directory: list});
            return true;
          },
          function(e) {
            if (gone() || sessionEnded(e)) return false;
            if (!window.CONTACTS.length) toast('目录刷新失败：' + errText(e));
            return true;
          })
      .then(function(go) {
        if (!go) return null;
        if (go === 'same') return refreshPresence();
        renderPanels();
        resolveAvatars();
        return refreshPresence();
      });
}

function refreshPresence() {
  var me = window.MY_ID;
  var ids = [];
  var seen = new Set();
  mergedEntities().forEach(function(e) {
    if (e.id && e.id !== me && !seen.has(e.id)) {
      seen.add(e.id);
      ids.push(e.id);
    }
  });
  if (!ids.length) return Promise.resolve();
  return inv('presence_query', {ids: ids})
      .then(function(seenMap) {
        if (window.MY_ID !== me) return;
        if (seenMap && typeof seenMap === 'object' && !Array.isArray(seenMap)) {
          window.PRESENCE = seenMap;
          renderPanels();
        }
        learnHandles();
      })
      .catch(function() {});
}

// A hand-added friend whose handle the directory now knows gets it at the node too.
function learnHandles() {
  var dir = new Map();
  window.CONTACTS.forEach(function(c) {
    if (c && c.id) dir.set(c.id, c);
  });
  var changed = false;
  window.ADDED.forEach(function(a) {
    var d = dir.get(a.id);
    if (!d) return;
    var h = d.handle || (typeof d.name === 'string' && d.name.indexOf('@') >= 0 ? d.name : '');
    if (!h || h === a.handle) return;
    a.handle = h;
    changed = true;
    settled(inv('roster_update', {id: a.id, handle: h}));
  });
  if (changed) {
    stamp++;
    saveAdded();
  }
}

// ---- disconnect ----

function imDisconnect() {
  flushUnread();
  // From here on nothing refreshes: the timer stops, no refresh starts until the log-out is done
  // and answers still on their way are dropped.
  startSeq++;
  loggingOut = true;
  if (window._vxPresenceTimer) clearInterval(window._vxPresenceTimer);
  window._vxPresenceTimer = null;
  return settled(inv('disconnect')).then(function() {
    var llm = mod('LlmModels');
    return has(llm, 'stopProxies') ? settled(llm.stopProxies()) : null;
  }).then(function() {
    loggingOut = false;
    startSeq++;
    window.MY_ID = '';
    window.CONTACTS = [];
    window.ADDED = [];
    window.PRESENCE = {};
    window.CONVOS = {};
    window.UNREAD = {};
    window.ACTIVE = null;
    window.DETAIL_ID = null;
    dirSig = null;
    var id = mod('Identity');
    if (has(id, 'clearUser')) id.clearUser();
    window.CURRENT_SVC = null;
    paintActUnread();
    callIf('paintHomeNode');
    var tabs = mod('Tabs');
    if (has(tabs, 'closeAll')) tabs.closeAll();
    var tray = mod('Tray');
    if (has(tray, 'sync')) settled(tray.sync());
    callIf('showLoginView');
  });
}

R.bind({saveAdded: saveAdded, drawMain: drawMain, toast: toast});

document.addEventListener('visibilitychange', function() {
  if (document.visibilityState === 'hidden') flushUnread();
});

window.imStart = imStart;
window.imRefresh = imRefresh;
window.imDisconnect = imDisconnect;
window.refreshPresence = refreshPresence;
window.renderPanels = renderPanels;
window.mergedEntities = mergedEntities;
window.entityById = entityById;
window.entityName = entityName;
window.selectContact = selectContact;
window.openGroupChat = openGroupChat;
window.openChannel = openChannel;
window.syncRead = syncRead;
window.applyReadMarker = applyReadMarker;
window.imBackfill = imBackfill;
window.imOnTabChange = imOnTabChange;
window.tabUnreadOf = tabUnreadOf;
window.addKnownEntity = addKnownEntity;
window.scheduleUnread = scheduleUnread;
window.flushUnread = flushUnread;
window.paintActUnread = paintActUnread;
window.viewingPeer = viewingPeer;
window.isChatOpen = isChatOpen;
window.ImController = {
  addEntity: addEntity,
  removeEntity: removeEntity,
  peerOf: peerOf,
  dirSignature: dirSignature,
  isWeak: isWeak
};
})();
