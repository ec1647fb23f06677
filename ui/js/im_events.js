// Intake of `core://event`: new messages are stored and shown, receipts and read markers
// update stored messages, group updates refresh the directory, reconnection states drive
// the status line, and a model's streamed answer grows one bubble as frames arrive.
// The messaging state (MY_ID, VIEW, ACTIVE, UNREAD, READ_UPTO, ChatLog, …) belongs to the
// messaging modules loaded later; every use is guarded and looked up per call.
(function() {
'use strict';

var AGENT_DELTA_TYPE = 'quorvel.agent.delta.v1';
var ROOM_REFRESH_MS = 450;
var MAX_ROWS = 400;
var STICK_PX = 120;
var GROW_STICK_PX = 160;
var THINK_STICK_PX = 200;
var MD_RENDER_MS = 120;
var THINK_TICK_MS = 1000;
var THINK_MAX_MS = 10 * 60 * 1000;

var STREAMS = new Map();
var THINK = new Map();
var roomTimer = null;
var pendingGroups = new Set();
var pendingChannels = new Set();
var mdTimers = new Map();
var mdLast = new Map();

// ---- messaging state, looked up lazily ----
function myId() { return typeof MY_ID !== 'undefined' && MY_ID ? String(MY_ID) : ''; }
function view() { return typeof VIEW !== 'undefined' ? VIEW : null; }
function unread() { return typeof UNREAD !== 'undefined' ? UNREAD : null; }
function readUpto() { return typeof READ_UPTO !== 'undefined' && READ_UPTO ? READ_UPTO : {}; }
function chatLog() { return typeof ChatLog !== 'undefined' ? ChatLog : null; }
function composer() { return typeof Composer !== 'undefined' ? Composer : null; }
function groups() { return typeof Groups !== 'undefined' ? Groups : null; }
function channels() { return typeof Channels !== 'undefined' ? Channels : null; }
function delegate() { return typeof Delegate !== 'undefined' ? Delegate : null; }
function tray() { return typeof Tray !== 'undefined' ? Tray : null; }
function call(name, args) {
  var f = null;
  switch (name) {
    case 'isChatOpen':
      f = typeof isChatOpen === 'function' ? isChatOpen : null;
      break;
    case 'scheduleUnread':
      f = typeof scheduleUnread === 'function' ? scheduleUnread : null;
      break;
    case 'syncRead':
      f = typeof syncRead === 'function' ? syncRead : null;
      break;
    case 'applyReadMarker':
      f = typeof applyReadMarker === 'function' ? applyReadMarker : null;
      break;
    case 'renderPanels':
      f = typeof renderPanels === 'function' ? renderPanels : null;
      break;
    case 'paintVirtual':
      f = typeof paintVirtual === 'function' ? paintVirtual : null;
      break;
    case 'renderConversation':
      f = typeof renderConversation === 'function' ? renderConversation : null;
      break;
    case 'renderGroupsList':
      f = typeof renderGroupsList === 'function' ? renderGroupsList : null;
      break;
    case 'renderChannelsList':
      f = typeof renderChannelsList === 'function' ? renderChannelsList : null;
      break;
    default:
      f = null;
  }
  return f ? f.apply(null, args || []) : undefined;
}
var toast = window.ImHelpers.toast;

function isOpen(peer) {
  if (typeof isChatOpen === 'function') return !!isChatOpen(peer);
  var v = view();
  return !!(v && v.id === peer);
}

// The open chat's view, once its rows are shown: while a chat's rows load, the view shown is still
// the previous chat's, and nothing of the chat just opened goes among those rows.
function openView(peer) {
  if (!isOpen(peer)) return null;
  var v = view();
  return v && v.id === peer && Array.isArray(v.rows) ? v : null;
}

function isGroupMsg(m) { return !!(m && m.group === true); }
function isChannelMsg(m) { return !!(m && m.channel === true); }

function logEl() { return document.getElementById('conv-log'); }
function nearBottom(px) {
  var el = logEl();
  if (!el) return true;
  return el.scrollHeight - el.scrollTop - el.clientHeight <= px;
}
function scrollBottom() {
  var el = logEl();
  if (el) el.scrollTop = el.scrollHeight;
}

function absorb(m) {
  var c = composer();
  return c && typeof c.absorb === 'function' ? c.absorb(m) : m;
}

function appendRow(v, m) {
  v.rows.push(m);
  if (v.rows.length > MAX_ROWS) {
    var drop = v.rows.length - MAX_ROWS;
    v.rows.splice(0, drop);
    v.start = (v.start || 0) + drop;
  }
}

// A copy of the user's own with its send's status: what the back end keeps for the history when
// the store refuses it (a full disk), and hands back after the stored rows ("unkept").
function keptForHistory(m) {
  return !!m && !!myId() && m.from === myId() && typeof m.id === 'string' && m.id !== '' &&
      typeof m.status === 'number' && Math.floor(m.status) === m.status && m.status >= 0;
}

// The user's own copy the store did not keep, shown in its open chat now as a view opened again
// shows it: after the stored rows, marked unkept (重试 of a failed one stores it first).
function showUnkept(peer, msg) {
  if (!keptForHistory(msg)) return;
  var v = openView(peer);
  if (!v || v.rows.some(function(r) { return r && r.id === msg.id; })) return;
  if ((v.start || 0) + v.rows.length < (v.total || 0)) return;
  var stick = nearBottom(STICK_PX);
  msg.unkept = true;
  appendRow(v, msg);
  v.total = Math.max((v.total || 0) + 1, (v.start || 0) + v.rows.length);
  call('paintVirtual', [stick]);
}

// Stores a message in its chat log and shows it when that chat is open; answers whether
// it was newly stored, null when the store did not keep it (a full disk: the log has told the
// user why; the user's own copy is shown all the same, as the back end keeps it for the history).
function pushMsg(peer, m) {
  var msg = absorb(m);
  var log = chatLog();
  if (!log || typeof log.append !== 'function') return Promise.resolve(false);
  return Promise.resolve(log.append(peer, msg)).then(function(fresh) {
    if (fresh === null) {
      showUnkept(peer, msg);
      return null;
    }
    if (!fresh) return false;
    var v = openView(peer);
    if (v) {
      var atEnd = (v.start || 0) + v.rows.length >= (v.total || 0);
      var stick = nearBottom(STICK_PX);
      return Promise.resolve(typeof log.meta === 'function' ? log.meta(peer) : null)
          .catch(function() { return null; })
          .then(function(meta) {
            var count = meta && typeof meta.count === 'number' ? meta.count : (v.total || 0) + 1;
            v.total = Math.max(v.total || 0, count);
            if (atEnd) {
              appendRow(v, msg);
              call('paintVirtual', [stick]);
            }
            call('renderPanels');
            return true;
          });
    }
    call('renderPanels');
    return true;
  });
}

// `again`: a streamed answer's closing piece handed again (the page before did not store it, or its
// store refused the write).
function onMessage(m, again) {
  if (!m || typeof m !== 'object') return Promise.resolve();
  if (m.typeUrl === AGENT_DELTA_TYPE) return handleAgentDelta(m, again);
  var me = myId();
  var mine = !!me && m.from === me;
  var room = isGroupMsg(m) || isChannelMsg(m);
  var key = room || mine ? m.to : m.from;
  if (!key) return Promise.resolve();
  if (room) ensureRoomDirectory(key, m);
  return pushMsg(key, m).then(function(fresh) {
    var chs = channels();
    if (isChannelMsg(m) && chs && typeof chs.notePost === 'function') chs.notePost(key, m.seq);
    var d = delegate();
    if (fresh && !mine && !isChannelMsg(m) && d && typeof d.onInbound === 'function') {
      try {
        d.onInbound(key, m.from, m, isGroupMsg(m));
      } catch (e) {
        console.error('delegate', e);
      }
    }
    var t = tray();
    var focused = !t || (typeof t.focused === 'function' ? t.focused() : !!t.focused);
    var seen = isOpen(key) && focused;
    if (seen) {
      call('syncRead', [key]);
    } else if (fresh && !mine && Number(m.ts) > (Number(readUpto()[key]) || 0)) {
      var u = unread();
      if (u) u[key] = (u[key] || 0) + 1;
      call('scheduleUnread');
    }
    call('renderPanels');
    if (fresh && !mine && !seen && t && typeof t.onMessage === 'function') t.onMessage(key, m);
  });
}

// Receipts that named no shown message yet: the peer's receipt can overtake the answer of
// the send that tells the view its gram id. Kept briefly, looked up by takeReceipt.
var EARLY_RECEIPTS = new Map();
var EARLY_RECEIPTS_MAX = 200;

function noteEarlyReceipt(ref, conv) {
  EARLY_RECEIPTS.set(ref, conv);
  if (EARLY_RECEIPTS.size > EARLY_RECEIPTS_MAX) EARLY_RECEIPTS.delete(EARLY_RECEIPTS.keys().next().value);
}

function takeReceipt(conv, gram) {
  var ref = String(gram);
  if (EARLY_RECEIPTS.get(ref) !== conv) return false;
  EARLY_RECEIPTS.delete(ref);
  return true;
}

function handleReceipt(ev) {
  var conv = ev.from;
  var gram = ev.ref;
  if (!conv || gram === undefined || gram === null || gram === 0 || gram === '0' || gram === '') return;
  var ref = String(gram);
  var v = openView(conv);
  var matched = false;
  if (v) {
    var me = myId();
    var changed = false;
    v.rows.forEach(function(row) {
      if (row && row.from === me && row.gramId !== undefined && String(row.gramId) === ref) {
        matched = true;
        if ((Number(row.status) || 0) < 2) {
          row.status = 2;
          changed = true;
        }
      }
    });
    if (changed) call('paintVirtual', [false]);
  }
  if (!matched) noteEarlyReceipt(ref, conv);
  // A view being read as this came is drawn from rows stored before its mark.
  var send = window.ImSend;
  if (send && typeof send.noteReceived === 'function') send.noteReceived(conv, ref);
  var log = chatLog();
  if (log && typeof log.mark === 'function') {
    Promise.resolve(log.mark(conv, {gramId: ref}, 2)).catch(function() {});
  }
}

function retitle(key, name, ico) {
  if (window.Tabs && typeof window.Tabs.retitle === 'function') window.Tabs.retitle(key, name, ico);
}

function handleGroupUpdated(ev) {
  return Promise.resolve(call('renderGroupsList')).catch(function() {}).then(function() {
    call('renderPanels');
    var id = ev.groupId;
    if (!id) return;
    var g = groups();
    var known = g && typeof g.byId === 'function' ? g.byId(id) : null;
    var name = (known && known.name) || ev.name || '群';
    retitle('c:' + id, name, 'groups');
    retitle('g:' + id, name, 'groups');
    var v = view();
    if (v && v.id === id) call('renderConversation');
    var panel = document.getElementById('grp-members');
    if (panel && g && typeof g.renderMembersPanel === 'function' && panel.offsetParent !== null) {
      g.renderMembersPanel(id, panel);
    }
  });
}

function knownRoom(registry, id) {
  try {
    return !!(registry && typeof registry.byId === 'function' && registry.byId(id));
  } catch (e) {
    return false;
  }
}

function ensureRoomDirectory(key, m) {
  if (isGroupMsg(m) && !knownRoom(groups(), key))
    pendingGroups.add(key);
  else if (isChannelMsg(m) && !knownRoom(channels(), key))
    pendingChannels.add(key);
  else
    return;
  if (roomTimer) clearTimeout(roomTimer);
  roomTimer = setTimeout(refreshRooms, ROOM_REFRESH_MS);
}

function refreshRooms() {
  roomTimer = null;
  var gids = Array.from(pendingGroups);
  var cids = Array.from(pendingChannels);
  pendingGroups.clear();
  pendingChannels.clear();
  var steps = [];
  if (gids.length)
    steps.push(Promise.resolve().then(function() { return call('renderGroupsList'); }).catch(function() {}));
  if (cids.length)
    steps.push(
        Promise.resolve().then(function() { return call('renderChannelsList'); }).catch(function() {}));
  return Promise.all(steps).then(function() {
    call('renderPanels');
    gids.forEach(function(id) {
      var g = knownRoom(groups(), id) ? groups().byId(id) : null;
      retitle('c:' + id, (g && g.name) || '群', 'groups');
    });
    cids.forEach(function(id) {
      var c = knownRoom(channels(), id) ? channels().byId(id) : null;
      retitle('c:' + id, (c && c.name) || '频道', 'channels');
    });
    var v = view();
    if (v && (gids.indexOf(v.id) >= 0 || cids.indexOf(v.id) >= 0)) call('renderConversation');
  });
}

// ---- streamed model answers ----

// A closing piece handed `again` is stored under its stream id as it stands: a row or a stored
// message of that id is this answer's own, so it is filled in, and a store that has it already
// keeps it once (nothing renamed, nothing counted again).
function handleAgentDelta(m, again) {
  var body;
  try {
    body = m.body === undefined || m.body === null || m.body === '' ?
        {} :
        (typeof m.body === 'string' ? JSON.parse(m.body) : m.body);
  } catch (e) {
    return Promise.resolve();
  }
  if (!body || typeof body !== 'object' || typeof body.streamId !== 'string') return Promise.resolve();
  var sid = body.streamId;
  if (sid.indexOf('delegate:') === 0) {
    var d = delegate();
    if (d && typeof d.onFrame === 'function') d.onFrame(body);
    return Promise.resolve();
  }
  hideModelThinking(sid);
  var send = window.ImSend;
  if (send && typeof send.modelAnswered === 'function') send.modelAnswered(sid, body);
  var peer = m.from;
  var seq = typeof body.seq === 'number' ? body.seq : 0;
  var wireTs = Number(m.ts) || 0;
  var st = STREAMS.get(sid);
  var repeat = !!again && !!body.done && !st;
  if (!st) {
    var localId = sid;
    var v = openView(peer);
    if (!repeat && v && v.rows.some(function(r) { return r && r.id === sid; })) {
      localId = sid + '~' + Date.now();
    }
    st = {peer: peer, text: '', maxSeq: -1, localId: localId, ts: wireTs || Date.now()};
    STREAMS.set(sid, st);
  } else if (!st.ts && wireTs) {
    st.ts = wireTs;
  }
  if (seq < st.maxSeq) return Promise.resolve();
  st.maxSeq = seq;
  if (typeof body.text === 'string') st.text = body.text;
  if (isOpen(peer)) growStreamBubble(st.localId, peer, st.text, st.ts);
  if (!body.done) return Promise.resolve();

  STREAMS.delete(sid);
  // A failure after the start closes the stream with a text that begins with "⚠ ": the models
  // list marks a model whose last answer failed.
  var models = window.LlmModels;
  if (models && typeof models.noteAnswer === 'function')
    models.noteAnswer(peer, st.text.indexOf('⚠ ') !== 0, st.text);
  var final =
      {id: st.localId, from: peer, to: myId(), body: st.text, ts: st.ts || wireTs || Date.now(), typeUrl: ''};
  var log = chatLog();
  if (isOpen(peer)) {
    var vv = openView(peer);
    var row = vv ? vv.rows.find(function(r) { return r && r.id === final.id; }) : null;
    if (row) row.ts = final.ts;
    var msg = absorb(final);
    if (!log || typeof log.append !== 'function') return Promise.resolve();
    return Promise.resolve(log.append(peer, msg)).then(function(fresh) {
      // Stored, or not kept at all (the log has told the user why): only a duplicate id is renamed.
      if (fresh || fresh === null || repeat) return;
      var newId = final.id + '~' + Date.now();
      if (row) row.id = newId;
      final.id = newId;
      return Promise.resolve(log.append(peer, absorb(final)))
          .then(function() { call('paintVirtual', [true]); });
    });
  }
  return pushMsg(peer, final)
      .then(function(fresh) {
        if (fresh) return true;
        // Handed again: refused, or stored already (then not counted again).
        if (repeat) return false;
        final.id = final.id + '~' + Date.now();
        return pushMsg(peer, final);
      })
      .then(function(stored) {
        if (!stored) return;
        var u = unread();
        if (u) u[peer] = (u[peer] || 0) + 1;
        call('scheduleUnread');
        call('renderPanels');
        var t = tray();
        if (t && typeof t.onMessage === 'function') t.onMessage(peer, final);
      });
}

function renderMd(el, text) {
  var c = composer();
  if (c && typeof c.bubbleMd === 'function') {
    var out = c.bubbleMd({text: text});
    el.innerHTML = out && typeof out.html === 'string' ? out.html : '';
  } else {
    el.textContent = text;
  }
}

function growStreamBubble(localId, peer, text, ts) {
  var v = openView(peer);
  if (!v) return;
  var row = v.rows.find(function(r) { return r && r.id === localId; });
  if (!row) {
    var stick = nearBottom(STICK_PX);
    appendRow(
        v, absorb({id: localId, from: peer, to: myId(), body: text, ts: ts || Date.now(), typeUrl: ''}));
    v.total = Math.max(v.total || 0, (v.start || 0) + v.rows.length);
    call('paintVirtual', [stick]);
    return;
  }
  row.body = text;
  row.text = text;
  var stickNow = nearBottom(GROW_STICK_PX);
  var msgEl = null;
  document.querySelectorAll('.im-msg').forEach(function(el) {
    if (el.getAttribute('data-mid') === localId) msgEl = el;
  });
  var bubble = msgEl ? msgEl.querySelector('.im-bubble') : null;
  if (!bubble) {
    call('paintVirtual', [true]);
    return;
  }
  if (bubble.classList.contains('im-bubble--md')) {
    var now = Date.now();
    var last = mdLast.get(localId) || 0;
    if (now - last >= MD_RENDER_MS) {
      mdLast.set(localId, now);
      renderMd(bubble, text);
    } else if (!mdTimers.has(localId)) {
      mdTimers.set(localId, setTimeout(function() {
                     mdTimers.delete(localId);
                     mdLast.set(localId, Date.now());
                     var r = view() && Array.isArray(view().rows) ?
                         view().rows.find(function(x) { return x && x.id === localId; }) :
                         null;
                     var target = null;
                     document.querySelectorAll('.im-msg').forEach(function(el) {
                       if (el.getAttribute('data-mid') === localId) target = el.querySelector('.im-bubble');
                     });
                     if (r && target) renderMd(target, r.text);
                   }, MD_RENDER_MS - (now - last)));
    }
  } else {
    bubble.textContent = text;
  }
  if (stickNow) scrollBottom();
}

// ---- thinking indicator ----

function drawThinking(sid) {
  var th = THINK.get(sid);
  if (!th) return;
  var elapsed = Date.now() - th.start;
  if (elapsed >= THINK_MAX_MS) {
    hideModelThinking(sid);
    return;
  }
  var el = document.getElementById('im-think');
  if (!isOpen(th.peer)) {
    if (el && el.getAttribute('data-sid') === sid) el.remove();
    return;
  }
  var log = logEl();
  if (!log) return;
  var host = log.querySelector('.log-flow') || log;
  if (!el) {
    el = document.createElement('div');
    el.id = 'im-think';
    el.className = 'im-think';
    el.innerHTML =
        '<span class="im-spin"></span><span class="im-think-t">正在思考…</span><span class="im-think-s"></span>';
  }
  el.setAttribute('data-sid', sid);
  var secs = Math.floor(elapsed / 1000);
  el.querySelector('.im-think-s').textContent = secs >= 1 ? secs + 's' : '';
  var stick = nearBottom(THINK_STICK_PX);
  if (el.parentNode !== host || host.lastChild !== el) host.appendChild(el);
  if (stick) scrollBottom();
}

function showModelThinking(peer, sid) {
  hideModelThinking(sid);
  var th = {peer: peer, start: Date.now(), timer: null};
  THINK.set(sid, th);
  th.timer = setInterval(function() { drawThinking(sid); }, THINK_TICK_MS);
  drawThinking(sid);
}

function hideModelThinking(sid) {
  var el = document.getElementById('im-think');
  if (sid === undefined || sid === null) {
    THINK.forEach(function(th) { clearInterval(th.timer); });
    THINK.clear();
    if (el) el.remove();
    return;
  }
  var th = THINK.get(sid);
  if (th) {
    clearInterval(th.timer);
    THINK.delete(sid);
  }
  if (el && el.getAttribute('data-sid') === sid) el.remove();
}

// Messages the application let go unstored past its hold's bounds (a disk that stays full, or a page
// that does not store): said at once, the count so far. The event's total (since the identity's
// connect) is told again to a page that starts later; the same total twice is said once.
var letGo = 0;
function tellLetGo(ev) {
  var count = Number(ev.count);
  var total = Number(ev.total);
  if (isFinite(total) && total >= 0 && Math.floor(total) === total) {
    if (total === letGo) return;
    letGo = total;
  } else {
    // An application that gives no total: its counts add up.
    if (!(count > 0)) return;
    letGo += count;
  }
  if (!(letGo > 0)) return;
  var notice = {
    headline: '有 ' + letGo + ' 条收到的消息未能保存，已丢失',
    detail: (ev.disk_full === true ? '磁盘已满，' : '聊天记录一直没有写入，') +
        '等待写入的消息超过了上限（最多 5000 条、共 64 MiB），最早的已被放弃。' +
        '发送方只会看到 ✓（已到节点），不会看到 ✓✓，请告诉他们重发。' +
        (ev.disk_full === true ? '请尽快释放磁盘空间。' : '')
  };
  if (typeof window.showNotice === 'function') window.showNotice(notice);
  else toast(notice.headline);
}

function onCoreEvent(ev) {
  if (!ev || typeof ev !== 'object') return undefined;
  switch (ev.type) {
    case 'roaming':
      if (typeof window.setReconnecting === 'function') window.setReconnecting(true);
      return undefined;
    case 'reconnecting':
      if (typeof window.setReconnecting === 'function') window.setReconnecting(true);
      toast('连接已断，正在重连…');
      return undefined;
    case 'reconnected':
      if (typeof window.setReconnecting === 'function')
        window.setReconnecting(false);
      else
        window._vxReconnecting = false;
      if (typeof window.paintHomeNode === 'function') window.paintHomeNode();
      toast('已重连');
      // What the node pushed to the connection given up is pulled again.
      if (channels() && typeof channels().catchUp === 'function') channels().catchUp();
      return undefined;
    case 'reconnect_failed':
      if (typeof window.setReconnectFailed === 'function') {
        window.setReconnectFailed(ev.error);
      } else {
        window._vxReconnecting = false;
      }
      return undefined;
    case 'receipt':
      handleReceipt(ev);
      return undefined;
    case 'read':
      call('applyReadMarker', [ev.conversation, ev.readUpToMs]);
      return undefined;
    case 'group_updated':
      return handleGroupUpdated(ev);
    case 'held_let_go':
      tellLetGo(ev);
      return undefined;
    case 'message':
      if (!ev.msg) return undefined;
      return onMessage(ev.msg, ev.again === true).catch(function(e) { console.error('core://event', 'handler', e); });
    default:
      return undefined;
  }
}

window.AGENT_DELTA_TYPE = AGENT_DELTA_TYPE;
window.onCoreEvent = onCoreEvent;
window.pushMsg = pushMsg;
window.showModelThinking = showModelThinking;
window.hideModelThinking = hideModelThinking;
window.ensureRoomDirectory = ensureRoomDirectory;
window.ImEvents = {
  takeReceipt: takeReceipt,
  streams: STREAMS,
  thinking: THINK
};
})();
