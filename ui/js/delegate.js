// Delegated answering: a model chosen per conversation answers incoming messages for the
// user (direct chats: every message from a person; groups: messages that @ the user), sent
// as the user's own message and marked as written by the assistant in the user's copy.
// Rate limits, a pause after many answers in a row and one pending message per conversation
// keep two assistants from answering each other without end. Page global `Delegate`.
(function() {
'use strict';

var RATE_WINDOW_MS = 60000;
var RATE_MAX = 6;
var MIN_GAP_MS = 8000;
var CONSEC_MAX = 8;
var COOL_DOWN_MS = 300000;
var HISTORY = 20;
var BUDGET = 6000;
// An answer without its final frame after this long counts as failed.
var ANSWER_TIMEOUT_MS = 180000;
var STORE_PREFIX = 'vx-delegate:';
var MENTION_END = /^[\s,:：，。!！?？、]/;

var inflight = {};
var pending = {};
var rateLog = {};
var consec = {};
var pausedUntil = {};
var streams = {};  // stream id → {conv, isGroup, timer}
var expired = {};  // stream ids given up on: their late frames are ignored
var followTimers = {};

function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function text(x) { return x === undefined || x === null ? '' : String(x); }
function lower(x) { return text(x).toLowerCase(); }
function fn(name) { return typeof window[name] === 'function' ? window[name] : null; }
function myId() { return window.MY_ID ? String(window.MY_ID) : ''; }
function now() { return Date.now(); }

function kindType(kind) {
  var f = fn('kindType') || (window.ImHelpers && window.ImHelpers.kindType);
  return f ? f(kind) : 'other';
}

// ---- settings ----

function storeKey() { return STORE_PREFIX + myId(); }

function readSettings() {
  try {
    var v = JSON.parse(window.localStorage.getItem(storeKey()) || 'null');
    if (v && typeof v.chats === 'object' && v.chats && !Array.isArray(v.chats)) return v;
  } catch (e) { /* unreadable: no settings */
  }
  return {chats: {}};
}

function writeSettings(v) {
  try {
    window.localStorage.setItem(storeKey(), JSON.stringify(v));
  } catch (e) { /* storage refused */
  }
}

function chatModel(conv) {
  var entry = readSettings().chats[lower(conv)];
  return entry && entry.model && entry.model.entityId ? entry.model : null;
}

function isOn(conv) { return !!chatModel(conv); }

function modelNameFor(conv) {
  var m = chatModel(conv);
  if (!m) return '';
  return m.name || text(m.entityId).slice(0, 8) + '…';
}

function setChatModel(conv, model) {
  var id = lower(conv);
  if (!id) return;
  var s = readSettings();
  if (!model || !model.entityId) {
    delete s.chats[id];
  } else {
    s.chats[id] = {model: {entityId: lower(model.entityId), kind: text(model.kind), name: text(model.name)}};
  }
  writeSettings(s);
}

function clearChat(conv) { setChatModel(conv, null); }

// ---- models ----

function listModels() {
  var x = vx();
  var localIds = {};
  var loadLocal = x ? x.inv('llm_model_list', {}).catch(function() { return []; }) : Promise.resolve([]);
  return loadLocal.then(function(list) {
    var local =
        (Array.isArray(list) ? list : []).filter(function(m) { return m && m.entityId; }).map(function(m) {
          localIds[lower(m.entityId)] = true;
          return {
            entityId: lower(m.entityId),
            name: m.displayName || m.model || '未命名',
            model: text(m.model),
            usable: m.hasKey !== false
          };
        });
    var remote = [];
    try {
      var all = fn('mergedEntities') ? fn('mergedEntities')() : [];
      remote = (Array.isArray(all) ? all : [])
                   .filter(function(
                       e) { return e && e.id && kindType(e.kind) === 'compute' && !localIds[lower(e.id)]; })
                   .map(function(e) {
                     var p = lower(e.presence);
                     return {
                       entityId: lower(e.id),
                       name: e.name || text(e.id).slice(0, 8) + '…',
                       model: text(e.model),
                       usable: p !== '' && p !== 'offline'
                     };
                   });
    } catch (e) {
      remote = [];
    }
    return {local: local, remote: remote};
  });
}

function usableNow(model) {
  var id = lower(model && model.entityId);
  return listModels().then(function(l) {
    var hit = l.local.concat(l.remote).find(function(m) { return m.entityId === id; });
    return !!(hit && hit.usable);
  });
}

// ---- mentions ----

function myNames() {
  var me = myId();
  var names = [];
  var p = window.Profile;
  if (p && typeof p.get === 'function') names.push(text((p.get(me) || {}).displayName).trim());
  var ident = window.Identity;
  if (ident && typeof ident.nameOf === 'function') names.push(text(ident.nameOf(me)).trim());
  return names.filter(function(n, i) { return n && names.indexOf(n) === i; });
}

function mentionsMe(msg) {
  var names = myNames();
  if (!names.length || !msg) return false;
  var body = lower(msg.text || msg.body);
  return names.some(function(name) {
    var tag = '@' + lower(name);
    for (var at = body.indexOf(tag); at >= 0; at = body.indexOf(tag, at + 1)) {
      var rest = body.slice(at + tag.length);
      if (!rest || MENTION_END.test(rest)) return true;
    }
    return false;
  });
}

// ---- the gate ----

function gate(conv) {
  var t = now();
  if ((pausedUntil[conv] || 0) > t) return false;
  var log = (rateLog[conv] || []).filter(function(ts) { return ts > t - RATE_WINDOW_MS; });
  rateLog[conv] = log;
  if (log.length >= RATE_MAX) return false;
  if (log.length && t - log[log.length - 1] < MIN_GAP_MS) return false;
  if ((consec[conv] || 0) >= CONSEC_MAX) {
    pausedUntil[conv] = t + COOL_DOWN_MS;
    consec[conv] = 0;
    return false;
  }
  return true;
}

// How long until the gate could pass without a pause starting: 0 now, -1 when paused or at
// the end of a run of answers.
function gateDelay(conv) {
  var t = now();
  if ((pausedUntil[conv] || 0) > t || (consec[conv] || 0) >= CONSEC_MAX) return -1;
  var log = (rateLog[conv] || []).filter(function(ts) { return ts > t - RATE_WINDOW_MS; });
  var wait = 0;
  if (log.length >= RATE_MAX) wait = log[log.length - RATE_MAX] + RATE_WINDOW_MS - t + 1;
  if (log.length) wait = Math.max(wait, log[log.length - 1] + MIN_GAP_MS - t);
  return Math.max(0, wait);
}

function noteAnswer(conv) {
  (rateLog[conv] || (rateLog[conv] = [])).push(now());
  consec[conv] = (consec[conv] || 0) + 1;
}

function noteHumanSend(conv) {
  var id = lower(conv);
  consec[id] = 0;
  pausedUntil[id] = 0;
}

// ---- context ----

function entityName(id) {
  var f = fn('entityName');
  var n = f ? text(f(id)) : '';
  return n || text(id).slice(0, 8) + '…';
}

function systemPrompt(conv, isGroup) {
  var ident = window.Identity;
  var me = (ident && typeof ident.label === 'function' ? text(ident.label(myId())) : '') || '我';
  var honest = '如果对方问起你是不是本人或是不是程序，如实说明你是代「' + me + '」回复的 AI 助手。';
  if (isGroup) {
    return '你是「' + me + '」在群聊里的 AI 助手。有人 @' + me +
        ' 时代其回复。请用第一人称、简洁自然地直接回复，不要 @ 任何人，不要加前缀或署名。' + honest;
  }
  return '你是「' + me + '」的 AI 助手，正在代替其回复好友「' + entityName(conv) +
      '」。请用第一人称、简洁自然地直接回复，不要加任何前缀或署名。' + honest;
}

function buildContext(conv, isGroup) {
  var log = window.ChatLog;
  var read = log && typeof log.tail === 'function' ? Promise.resolve()
                                                         .then(function() { return log.tail(conv, HISTORY); })
                                                         .catch(function() { return []; }) :
                                                     Promise.resolve([]);
  var me = lower(myId());
  return read.then(function(rows) {
    var list = Array.isArray(rows) ? rows : [];
    var kept = [];
    var used = 0;
    for (var i = list.length - 1; i >= 0; i--) {
      var m = list[i] || {};
      var t = text(m.text || m.body).trim();
      if (!t || (m.kind && m.kind !== 'text')) continue;
      if (used + t.length > BUDGET) break;
      used += t.length;
      var mine = lower(m.from) === me;
      kept.unshift(
          {role: mine ? 'assistant' : 'user', content: isGroup && !mine ? entityName(m.from) + '：' + t : t});
    }
    return [{role: 'system', content: systemPrompt(conv, isGroup)}].concat(kept);
  });
}

// ---- answering ----

function streamId(conv) {
  var c = window.crypto;
  var suffix =
      c && typeof c.randomUUID === 'function' ? c.randomUUID() : now() + Math.random().toString(16).slice(2);
  return 'delegate:' + conv + ':' + suffix;
}

function startAnswer(conv, isGroup, model) {
  inflight[conv] = true;
  return buildContext(conv, isGroup).then(function(messages) {
    var x = vx();
    var sid = streamId(conv);
    var entry = {conv: conv, isGroup: isGroup, timer: null};
    streams[sid] = entry;
    entry.timer = setTimeout(function() { giveUp(sid); }, ANSWER_TIMEOUT_MS);
    if (!x) throw new Error('no shell');
    return x.inv('llm_chat_stream', {target: lower(model.entityId), messages: messages, streamId: sid})
        .catch(function() {
          clearTimeout(entry.timer);
          delete streams[sid];
          inflight[conv] = false;
        });
  });
}

// The answer never finished: it counts as failed, and the stream is cancelled and ignored.
function giveUp(sid) {
  var entry = streams[sid];
  if (!entry) return;
  expired[sid] = true;
  var x = vx();
  if (x) x.inv('llm_chat_cancel', {streamId: sid}).catch(function() {});
  onFrame({streamId: sid, done: true, text: '⚠ 超时', __expired: true});
}

function onInbound(convId, senderId, msg, isGroup) {
  return Promise.resolve()
      .then(function() {
        var conv = lower(convId);
        var sender = lower(senderId);
        var model = chatModel(conv);
        if (!model) return null;
        if (isGroup) {
          if (!mentionsMe(msg)) return null;
        } else {
          var ent = fn('entityById') ? fn('entityById')(sender) : null;
          var t = ent ? kindType(ent.kind) : 'person';
          if (t !== 'person' && t !== 'other') return null;
        }
        if (!gate(conv)) return null;
        if (inflight[conv]) {
          pending[conv] = {sender: sender, message: msg, isGroup: !!isGroup};
          return null;
        }
        // Held while the model is checked, so a second message waits instead of starting a
        // second answer.
        inflight[conv] = true;
        return usableNow(model).then(function(ok) {
          if (!ok) {
            inflight[conv] = false;
            return null;
          }
          return startAnswer(conv, !!isGroup, model);
        });
      })
      .catch(function() {});
}

function setRow(conv, id, gramId, status) {
  var v = window.VIEW;
  if (!v || lower(v.id) !== conv || !Array.isArray(v.rows)) return;
  var row = v.rows.find(function(r) { return r.id === id; });
  if (!row) return;
  if (gramId !== null) row.gramId = gramId;
  row.status = status;
  if (fn('paintVirtual')) fn('paintVirtual')();
}

function deliver(conv, isGroup, answer) {
  var x = vx();
  var log = window.ChatLog;
  var id = 'a' + now();
  var msg = {id: id, from: myId(), to: conv, body: answer, ts: now(), status: 0, byAgent: true};
  if (isGroup) msg.group = true;
  var store = fn('pushMsg') ? fn('pushMsg')(conv, msg) : (log && log.append ? log.append(conv, msg) : null);
  return Promise.resolve(store)
      .catch(function() {})
      .then(function() {
        if (!x) throw new Error('no shell');
        // With the stored copy's id, so that a page that starts again before the answer settles it.
        return isGroup ? x.inv('send_group', {groupId: conv, text: answer, localId: id}) :
                         x.inv('send_to', {target: conv, text: answer, localId: id});
      })
      .then(
          function(gramId) {
            // The friend's receipt may have come before this answer, as for the user's own sends.
            var events = window.ImEvents;
            var received =
                events && typeof events.takeReceipt === 'function' && events.takeReceipt(conv, gramId);
            var status = received ? 2 : 1;
            setRow(conv, id, gramId, status);
            if (log && log.mark) return log.mark(conv, {id: id, gramId: gramId}, status);
            return null;
          },
          function() {
            setRow(conv, id, null, -1);
            if (log && log.mark) return log.mark(conv, {id: id}, -1);
            return null;
          })
      .catch(function() {})
      .then(function() {
        noteAnswer(conv);
        if (fn('renderPanels')) fn('renderPanels')();
      });
}

// The newest message that came in during an answer gets one answer of its own, as soon as
// the gate lets it (an answer just sent holds the gate shut for the minimum gap).
function followUp(conv) {
  var p = pending[conv];
  if (!p || inflight[conv]) return null;
  var model = chatModel(conv);
  if (!model || (p.isGroup && !mentionsMe(p.message))) {
    delete pending[conv];
    return null;
  }
  var wait = gateDelay(conv);
  if (wait > 0) {
    clearTimeout(followTimers[conv]);
    followTimers[conv] = setTimeout(function() { followUp(conv); }, wait);
    return null;
  }
  delete pending[conv];
  if (!gate(conv)) return null;
  inflight[conv] = true;
  return usableNow(model).then(function(ok) {
    if (!ok) {
      inflight[conv] = false;
      return null;
    }
    return startAnswer(conv, p.isGroup, model);
  });
}

function onFrame(f) {
  return Promise.resolve()
      .then(function() {
        if (!f || typeof f.streamId !== 'string' || !f.done) return null;
        var sid = f.streamId;
        if (expired[sid] && !f.__expired) {
          delete expired[sid];
          return null;
        }
        var entry = streams[sid];
        var conv = entry ? entry.conv : lower(sid.split(':')[1]);
        var isGroup = entry ? entry.isGroup : false;
        if (entry) clearTimeout(entry.timer);
        delete streams[sid];
        inflight[conv] = false;
        var answer = text(f.text).trim();
        var sent = !answer || answer.charAt(0) === '⚠' ? Promise.resolve() : deliver(conv, isGroup, answer);
        return sent.then(function() { return followUp(conv); });
      })
      .catch(function() {});
}

function debug(convId) {
  var v = window.VIEW;
  var conv = lower(convId || (v && v.id));
  var groups = window.Groups;
  var isGroup = !!(groups && typeof groups.byId === 'function' && groups.byId(conv));
  var model = chatModel(conv);
  var gateOk = gate(conv);
  var usable = model ? usableNow(model) : Promise.resolve(false);
  return usable.then(function(ok) {
    var out = {
      myId: myId(),
      myNames: myNames(),
      configKey: storeKey(),
      convId: conv,
      isGroup: isGroup,
      model: model,
      modelUsableNow: ok,
      gateOk: gateOk,
      inflight: !!inflight[conv],
      consec: consec[conv] || 0,
      pausedUntilMs: pausedUntil[conv] || 0,
      wouldReply: !!model && ok && gateOk && !inflight[conv]
    };
    console.log('[Delegate.debug]', out);
    return out;
  });
}

window.Delegate = {
  chatModel: chatModel,
  isOn: isOn,
  modelNameFor: modelNameFor,
  setChatModel: setChatModel,
  clearChat: clearChat,
  listModels: listModels,
  mentionsMe: mentionsMe,
  onInbound: onInbound,
  onFrame: onFrame,
  noteHumanSend: noteHumanSend,
  debug: debug
};
})();
