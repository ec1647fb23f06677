// Sending in the conversation view: a text or a composer's record goes to the conversation as an
// optimistic local copy, stored in the chat log and shown at once with its delivery tick
// (0 sending, 1 at the home node, 2 received, -1 failed), then to the back end with the copy's id;
// a failed copy can be sent again. A copy the chat log could not keep (a full disk: the log shows
// the back end's cause) is not sent, so that nothing reaches the peer that the user's history
// lacks: it shows failed, and 重试 keeps it first, then sends it. The back end holds such a copy
// for the conversation's history ("unkept", failed), so that a view opened again has it too. A
// channel post is published without a copy, and a model conversation streams the model's answer
// from the recent text history.
//
// Published as `ImSend` {sendMsg, sendRich, retry, current}; the conversation view
// (im_conversation.js) holds the message window these copies are shown in, and brings the rows it
// reads from the chat log up to the ticks given here since (current).
(function() {
'use strict';

var CHANNEL_BODY_PREFIX = 'VXCHAT1 ';

function conv() { return window.ImConversation; }
function me() { return window.MY_ID ? String(window.MY_ID) : ''; }
function view() { return window.VIEW; }
function chatLog() { return window.ChatLog || null; }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
var toast = window.ImHelpers.toast;
var errText = window.ImHelpers.errText;
var callIf = window.ImHelpers.callIf;
function paintVirtual(stick) { window.paintVirtual(stick); }
function convType(id) { return conv().convType(id); }
function isRich(m) { return conv().isRich(m); }

var lastLocal = 0;
// Ids of failed copies the chat log did not keep.
var unkept = {};
// The tick this page last gave each of its recent copies, by id: a read of the chat log already
// on its way as a send's answer came holds the copy as it was stored before (sending), and a view
// drawn from that read takes the tick from here (see current).
var given = new Map();
var GIVEN_KEPT = 500;

function noteGiven(copy) {
  given.delete(copy.id);
  given.set(copy.id, {status: copy.status, gramId: copy.gramId});
  if (given.size > GIVEN_KEPT) given.delete(given.keys().next().value);
}

// The peers' receipts this page was given, by conversation and gram id: a read of the chat log on
// its way when one came can hold its copy as it was stored before the receipt's mark (1).
var received = new Set();

function receivedKey(conv, gramId) { return String(conv) + '\n' + String(gramId); }

function noteReceived(conv, gramId) {
  var key = receivedKey(conv, gramId);
  received.delete(key);
  received.add(key);
  if (received.size > GIVEN_KEPT) received.delete(received.values().next().value);
}

// Rows read from the chat log, with the ticks this page has given its own copies since and the
// receipts it has had since; a receipt the log holds already (2) is kept over the home node's
// answer (1). Answers `rows`.
function current(rows) {
  if (!Array.isArray(rows)) return rows;
  rows.forEach(function(r) {
    if (!r || r.from !== me()) return;
    var known = given.get(r.id);
    if (known && !(r.status === 2 && known.status === 1)) {
      r.status = known.status;
      if (known.gramId !== undefined) r.gramId = known.gramId;
    }
    var gram = r.gramId;
    if ((Number(r.status) || 0) === 1 && gram !== undefined && received.has(receivedKey(r.to, gram)))
      r.status = 2;
  });
  return rows;
}

// "l" and the milliseconds; two copies made within one millisecond still get distinct ids.
function localCopy(id, body, extra) {
  lastLocal = Math.max(Date.now(), lastLocal + 1);
  var copy = {id: 'l' + lastLocal, from: me(), to: id, body: body, ts: Date.now(), status: 0};
  return Object.assign(copy, extra || {});
}

function showRow(id, m) {
  var v = view();
  if (!v || v.id !== id) return;
  if (!v.rows.some(function(r) { return r.id === m.id; })) {
    v.rows.push(m);
    v.total = Math.max(v.total + 1, v.start + v.rows.length);
  }
  paintVirtual(true);
}

// The copy's tick as shown; setStatus stores it too.
function showStatus(id, copy, status, gramId) {
  copy.status = status;
  if (gramId !== undefined) copy.gramId = String(gramId);
  noteGiven(copy);
  var v = view();
  if (v && v.id === id) {
    v.rows.forEach(function(r) {
      if (r.id === copy.id) {
        r.status = status;
        if (gramId !== undefined) r.gramId = copy.gramId;
      }
    });
    paintVirtual(false);
  }
}

function setStatus(id, copy, status, gramId) {
  showStatus(id, copy, status, gramId);
  var log = chatLog();
  if (log) Promise.resolve(log.mark(id, {id: copy.id, gramId: copy.gramId}, status)).catch(function() {});
}

// Sends a stored local copy; answers 0 (no gram id) and failures leave it failed, to retry.
function deliver(id, copy, cmd, args) {
  var x = vx();
  if (!x) {
    setStatus(id, copy, -1);
    return Promise.resolve(false);
  }
  // A send goes out through the home node: its transport failures name it.
  return x.inv(cmd, args, 'homeNode').then(
      function(gram) {
        if (!gram || String(gram) === '0') {
          setStatus(id, copy, -1);
          toast('发送失败：未收到送达回执');
          return false;
        }
        // The peer's receipt may have come before this answer.
        var events = window.ImEvents;
        var received = events && typeof events.takeReceipt === 'function' && events.takeReceipt(id, gram);
        setStatus(id, copy, received ? 2 : 1, gram);
        return true;
      },
      function(e) {
        setStatus(id, copy, -1);
        toast('发送失败：' + errText(e));
        return false;
      });
}

// The copy's id goes along: a page that starts again before the answer learns from the back end
// what became of the send.
function sendArgs(id, type, copy) {
  if (isRich(copy)) return ['send_rich', {target: id, body: copy.body, group: type === 'group', localId: copy.id}];
  if (type === 'group') return ['send_group', {groupId: id, text: copy.body, localId: copy.id}];
  return ['send_to', {target: id, text: copy.body, localId: copy.id}];
}

function sendCopy(id, type, copy) {
  var log = chatLog();
  return Promise.resolve(log ? log.append(id, copy) : true).then(function(stored) {
    showRow(id, copy);
    // The conversation list is drawn from the stored messages: a first message in a group or
    // chat lists it now, not at the next refresh.
    callIf('renderPanels');
    if (stored === null) {
      unkept[copy.id] = true;
      showStatus(id, copy, -1);
      return false;
    }
    var d = window.Delegate;
    if (d && typeof d.noteHumanSend === 'function') d.noteHumanSend(id);
    var call = sendArgs(id, type, copy);
    return deliver(id, copy, call[0], call[1]);
  });
}

function retrySend(localId) {
  var v = view();
  if (!v) return Promise.resolve(false);
  var copy = v.rows.find(function(r) { return r.id === localId; });
  if (!copy || copy.from !== me() || copy.status !== -1) return Promise.resolve(false);
  var id = v.id;
  var type = convType(id);
  var log = chatLog();
  var notKept = unkept[localId] || copy.unkept === true;
  var keep = notKept && log ? log.append(id, Object.assign({}, copy, {status: 0})) : true;
  return Promise.resolve(keep).then(function(stored) {
    if (stored === null) return false;
    delete unkept[localId];
    delete copy.unkept;
    setStatus(id, copy, 0);
    var call = sendArgs(id, type, copy);
    return deliver(id, copy, call[0], call[1]);
  });
}

function publish(id, body) {
  var x = vx();
  if (!x) return Promise.resolve(false);
  return x.inv('channel_publish', {channelId: id, body: body})
      .then(
          function() {
            try {
              localStorage.removeItem('vx.chn.draft.' + id);
            } catch (e) {
              // storage unavailable: no draft was kept
            }
            return true;
          },
          function(e) {
            toast('发送失败：' + errText(e));
            return false;
          });
}

// The user's copies in model conversations whose answer has not begun, by stream id: the first
// piece of the answer ticks the copy as received. A stream that closes at once on a failure (its
// text begins with "⚠ ": a refusal, no output) was no answer: the copy stays at ✓.
var awaited = new Map();

function modelAnswered(sid, piece) {
  var wait = awaited.get(sid);
  if (!wait) return;
  awaited.delete(sid);
  var failed = !!piece && !!piece.done && typeof piece.text === 'string' && piece.text.indexOf('⚠ ') === 0;
  if (!failed) setStatus(wait.id, wait.copy, 2);
}

function sendModel(id, text) {
  var x = vx();
  var copy = localCopy(id, text, {status: 1});
  var log = chatLog();
  return Promise.resolve(log ? log.append(id, copy) : true).then(function() {
    showRow(id, copy);
    callIf('renderPanels');
    var sid = window.crypto && typeof window.crypto.randomUUID === 'function' ?
        window.crypto.randomUUID() :
        's' + Date.now() + Math.random().toString(16).slice(2);
    callIf('showModelThinking', [id, sid]);
    if (!x) return false;
    awaited.set(sid, {id: id, copy: copy});
    return Promise.resolve(log ? log.tail(id, 40) : []).then(function(rows) {
      var messages = modelMessages(id, rows, text);
      return x.inv('llm_chat_stream', {target: id, messages: messages, streamId: sid})
          .then(
              function() { return true; },
              function(e) {
                awaited.delete(sid);
                callIf('hideModelThinking', [sid]);
                toast('发送失败：' + errText(e));
                return false;
              });
    });
  });
}

function modelMessages(id, rows, text) {
  var models = window.LlmModels;
  var local = models && typeof models.byEntity === 'function' ? models.byEntity(id) : null;
  var ctx = (local && Number(local.maxContext)) || 8192;
  var budget = Math.max(2000, ctx * 3 - text.length);
  var kept = [];
  var list = Array.isArray(rows) ? rows.slice(-40) : [];
  for (var i = list.length - 1; i >= 0; i--) {
    var m = list[i];
    if (!m.body || isRich(m) || (m.kind && m.kind !== 'text')) continue;
    if (m.body.length > budget) break;
    budget -= m.body.length;
    kept.unshift({role: m.from === id ? 'assistant' : 'user', content: m.body});
  }
  // The new text is already stored: it is sent once, last.
  if (kept.length && kept[kept.length - 1].role === 'user' && kept[kept.length - 1].content === text)
    kept.pop();
  kept.push({role: 'user', content: text});
  return kept;
}

// Answers whether the text was sent; a text over the limit is refused before anything is
// stored, with the reason, so that the composer keeps it.
function sendMsg(raw) {
  var text = String(raw === null || raw === undefined ? '' : raw).trim();
  var id = window.ACTIVE;
  if (!text || !id) return Promise.resolve(false);
  var refused = window.ImText.refusal(text);
  if (refused) return Promise.reject(new Error(refused));
  var type = convType(id);
  if (type === 'channel') return publish(id, text);
  if (type === 'model') return sendModel(id, text);
  return sendCopy(id, type, localCopy(id, text, type === 'group' ? {group: true} : {}));
}

// `record`: the composer's chat media record (its JSON text is taken as it is), sent to
// `target` or else to the conversation shown. Channels get the composer's channel form of the
// body. Without a conversation it fails, so that the sender can say so.
function sendRich(record, target) {
  var id = target || window.ACTIVE;
  if (!record) return Promise.resolve(false);
  if (!id) return Promise.reject(new Error('没有打开的会话'));
  var c = window.Composer;
  var rec = typeof record === 'string' ? null : record;
  var body = rec ? (c && typeof c.encode === 'function' ? c.encode(rec) : JSON.stringify(rec)) : String(record);
  var type = convType(id);
  if (type === 'channel') {
    return publish(id, rec && c && typeof c.channelBody === 'function' ? c.channelBody(rec) : CHANNEL_BODY_PREFIX + body);
  }
  var extra = {typeUrl: conv().CHAT_TYPE_URL, group: type === 'group'};
  if (rec) {
    // The stored copy keeps the body it was sent with, so a retry sends the same record.
    extra.kind = String(rec.kind || '');
    extra.text = typeof rec.text === 'string' ? rec.text : '';
    extra.media = rec;
  }
  return sendCopy(id, type, localCopy(id, body, extra));
}

window.ImSend = {
  sendMsg: sendMsg,
  sendRich: sendRich,
  retry: retrySend,
  current: current,
  noteReceived: noteReceived,
  modelAnswered: modelAnswered
};
})();
