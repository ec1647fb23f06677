// The conversation view: the open direct chat, group or model conversation in the main area
// (channels hand over to ChannelView), its message window paged from the chat log with the
// delivery ticks of own messages (0 sending, 1 at the home node, 2 received, -1 failed).
//
// The messaging state (MY_ID, VIEW, ACTIVE, UNREAD) lives on the window and is looked up at
// every use; opening conversations, read positions and tab hooks belong to the messaging
// controller (im.js, im_views.js); a plain text bubble's drawing and the size limit of a text are im_text.js;
// the sends with their optimistic local copies are im_send.js, and the header's delegated
// answering button and picker im_delegate_answer.js.
(function() {
'use strict';

var OPEN_ROWS = 60;
var HIT_ROWS = 80;  // the rows loaded around a search hit that is not loaded
var PAGE_ROWS = 40;
var MAX_ROWS = 240;
var ROW_ESTIMATE_PX = 88;
var STICK_PX = 80;
var PAGE_TRIGGER_PX = 64;
var SCROLL_UP_PX = 8;
var OVERFLOW_PX = 32;
var CHAT_TYPE_URL = 'quorvel.v1/chat';

if (!window.VIEW) window.VIEW = {id: null, start: 0, total: 0, rows: [], sender: false};
if (!window.UNREAD) window.UNREAD = {};
if (!window.READ_UPTO) window.READ_UPTO = {};
if (window.ACTIVE === undefined) window.ACTIVE = null;

var lastScrollTop = 0;
// The view follows the newest row: it was last drawn or scrolled to the bottom. Rows that grow
// once drawn (a long text laid out, a picture loaded) then keep it there.
var pinned = false;
var paging = false;

function H() { return window.ImHelpers; }
function $(id) { return document.getElementById(id); }
function esc(s) { return H().escapeHtml(s); }
function me() { return window.MY_ID ? String(window.MY_ID) : ''; }
function view() { return window.VIEW; }
function chatLog() { return window.ChatLog || null; }
var toast = window.ImHelpers.toast;
var errText = window.ImHelpers.errText;
var callIf = window.ImHelpers.callIf;
function icon(name, glyph) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : glyph || ''; }
function tr(key, fallback) {
  var v = typeof window.t === 'function' ? window.t(key) : '';
  return v && v !== key ? v : fallback;
}
function byIdOf(registry, id) {
  try {
    return registry && typeof registry.byId === 'function' ? registry.byId(id) : null;
  } catch (e) {
    return null;
  }
}

// 'channel', 'group', 'model' or 'direct'.
function convType(id) {
  if (byIdOf(window.Channels, id)) return 'channel';
  if (byIdOf(window.Groups, id)) return 'group';
  var models = window.LlmModels;
  if (models && typeof models.byEntity === 'function' && models.byEntity(id)) return 'model';
  var ent = typeof window.entityById === 'function' ? window.entityById(id) : null;
  if (ent && H().kindType(ent.kind) === 'compute') return 'model';
  return 'direct';
}

// ---- messages ----

function isRich(m) { return m.typeUrl === CHAT_TYPE_URL || !!m.media; }

// The text a rich message shows without the composer's display.
function richText(m) {
  var d = m.media;
  if (!d) {
    try {
      d = JSON.parse(m.body);
    } catch (e) {
      d = null;
    }
  }
  if (!d || typeof d !== 'object') return m.body || '';
  var label = {image: '[图片]', video: '[视频]', voice: '[语音]', file: '[文件]', card: '[名片]'}[d.kind] ||
      '[消息]';
  var name = typeof d.name === 'string' ? d.name : '';
  if (d.kind !== 'card') name = H().shownFileName(name);
  return label + (name ? ' ' + name : '') + (d.text ? ' ' + d.text : '');
}

// ---- the message window ----

function rowsUnique(rows) {
  var seen = new Set();
  return rows.filter(function(r) {
    if (!r || r.id === undefined || r.id === null) return true;
    var key = String(r.id);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

// A message stored while the rows are read can be missing from them (the read may pass the write)
// and is not put among the rows of the view still shown: the rows are read again while messages
// were stored meanwhile, a few times at most.
var LOAD_AGAIN_MAX = 3;

// Rows read from the chat log with the ticks the sends gave since the read began.
function current(rows) {
  var send = window.ImSend;
  return send && typeof send.current === 'function' ? send.current(rows) : rows;
}

function loadWindow(id, again) {
  var log = chatLog();
  if (!log) return Promise.resolve();
  var before = log.meta(id) || {};
  var count = before.count || 0;
  return Promise.resolve(log.tail(id, OPEN_ROWS)).then(function(rows) {
    if (window.ACTIVE !== id) return;
    var now = log.meta(id) || {};
    if (((now.count || 0) !== count || now.last !== before.last) && (again || 0) < LOAD_AGAIN_MAX)
      return loadWindow(id, (again || 0) + 1);
    var list = current(rowsUnique(Array.isArray(rows) ? rows : []));
    // The user's own copies the store could not keep come last and have no place among the stored
    // rows: the window's start is counted from the stored ones.
    var unkept = list.filter(function(r) { return r && r.unkept === true; }).length;
    var total = Math.max(count, list.length - unkept) + unkept;
    window.VIEW =
        {id: id, start: total - list.length, total: total, rows: list, sender: convType(id) === 'group'};
  });
}

function tickHtml(m, type) {
  if (type === 'channel' || m.from !== me() || typeof m.status !== 'number') return '';
  var st = type === 'group' ? Math.min(m.status, 1) : m.status;
  if (st < 0)
    return '<button class="im-tick im-tick--fail im-retry" type="button" title="发送失败">✗</button>';
  if (st >= 2) return '<span class="im-tick im-tick--read" title="对方已收到">✓✓</span>';
  if (st === 1) return '<span class="im-tick" title="已送达服务器">✓</span>';
  return '<span class="im-tick im-spin" title="发送中"></span>';
}

function bubbleHtml(m, type) {
  var c = window.Composer;
  if (isRich(m)) {
    if (c && typeof c.bubble === 'function') {
      var out = c.bubble(m);
      if (out && typeof out.html === 'string')
        return '<div class="im-bubble' + (out.cls ? ' ' + esc(out.cls) : '') + '">' + out.html + '</div>';
    }
    return '<div class="im-bubble">' + esc(richText(m)) + '</div>';
  }
  if (type === 'model' && m.from !== me()) {
    var html = c && typeof c.bubbleMd === 'function' ?
        (c.bubbleMd(m) || {}).html :
        (window.ChannelMd ? window.ChannelMd.render(m.body) : null);
    if (typeof html === 'string')
      return '<div class="im-bubble im-bubble--md im-bubble--wide">' + html + '</div>';
  }
  return '<div class="im-bubble">' + window.ImText.bubbleHtml(m) + '</div>';
}

// An own message the delegate answered in the user's place.
function agentTagHtml(m) {
  if (m.byAgent !== true || m.from !== me()) return '';
  var label = tr('conv.byAgent', '助手代答');
  return '<span class="im-agent" title="' + esc(label) + '">' + icon('robot') + '<span>' + esc(label) +
      '</span></span>';
}

function rowHtml(m, prev, type, showSender) {
  var out = '';
  if (!prev || !H().sameDay(prev.ts, m.ts)) {
    out += '<div class="im-day"><span>' + esc(H().dayLabel(m.ts)) + '</span></div>';
  }
  var mine = m.from === me();
  var cont = H().continues(prev, m);
  var name = typeof window.entityName === 'function' ? window.entityName(m.from) :
                                                       (mine ? '我' : H().shortId(m.from));
  out += '<div class="im-msg' + (mine ? ' im-msg--mine' : '') + (cont ? ' im-msg--cont' : '') +
      '" data-mid="' + esc(m.id) + '" style="contain-intrinsic-size:auto ' + ROW_ESTIMATE_PX + 'px">';
  if (!cont) {
    out += '<div class="im-head">' +
        (showSender || !mine ? '<span class="im-from">' + esc(name) + '</span>' : '') +
        '<span class="im-clock">' + esc(H().msgClock(m.ts)) + '</span></div>';
  }
  out += '<div class="im-line">' + bubbleHtml(m, type) + tickHtml(m, type) + agentTagHtml(m) + '</div></div>';
  return out;
}

// What the log shows: its flow element and, in order, each row's key, the inputs it was drawn from
// and its nodes. A repaint draws again only the rows whose inputs changed and moves, adds or removes
// nodes; the rest of the log stays as it is.
var painted = null;

function rowKey(m, i) { return m && m.id !== undefined && m.id !== null ? 'i:' + String(m.id) : 'n:' + i; }

// Everything rowHtml reads, so that a row is drawn again exactly when its drawing would change.
function rowSig(m, prev, type, showSender) {
  var H0 = H();
  var name = typeof window.entityName === 'function' ? window.entityName(m.from) : '';
  return [m.from === me(), m.from, m.ts, m.status, m.typeUrl, m.body, m.kind, m.text, m.byAgent,
          m.media ? JSON.stringify(m.media) : '', name, type, showSender,
          // The day line's words are relative (今天, 昨天): a row past midnight is drawn again.
          !prev || !H0.sameDay(prev.ts, m.ts) ? H0.dayLabel(m.ts) : '', !!H0.continues(prev, m)].join('\u0001');
}

function nodesOf(html) {
  var tpl = document.createElement('template');
  tpl.innerHTML = html;
  return Array.prototype.slice.call(tpl.content.childNodes);
}

function paintVirtual(stick) {
  var v = view();
  var log = $('conv-log');
  if (!log || !v || v.id !== window.ACTIVE) return;
  var type = convType(v.id);
  if (type === 'channel') {
    painted = null;
    if (window.ChannelView && typeof window.ChannelView.paint === 'function') window.ChannelView.paint(stick);
    return;
  }
  var near = atBottom(log);
  var rows = rowsUnique(v.rows);
  if (!rows.length) {
    painted = null;
    log.innerHTML = '<div class="im-empty"><b>暂无消息</b><small>在下方输入，按 Enter 发送</small></div>';
    return;
  }
  var reuse = painted && painted.log === log && painted.flow.parentNode === log && painted.id === v.id;
  if (!reuse) {
    log.innerHTML = '<div class="log-flow"></div>';
    painted = {log: log, flow: log.firstChild, id: v.id, rows: []};
    followGrowth(log, painted.flow);
  }
  var flow = painted.flow;
  var before = new Map();
  painted.rows.forEach(function(e) { before.set(e.key, e); });
  var next = [];
  var fresh = [];
  var kept = new Set();
  for (var i = 0; i < rows.length; i++) {
    var key = rowKey(rows[i], i);
    var sig = rowSig(rows[i], rows[i - 1], type, v.sender);
    var entry = before.get(key);
    if (entry && entry.sig === sig) {
      entry.nodes.forEach(function(node) { kept.add(node); });
    } else {
      entry = {key: key, sig: sig, nodes: nodesOf(rowHtml(rows[i], rows[i - 1], type, v.sender))};
      fresh.push.apply(fresh, entry.nodes);
    }
    next.push(entry);
  }
  // Nodes of rows no longer shown or drawn anew, and whatever else the flow held, go; the kept
  // rows stay where they are and the new ones go in between.
  var cursor = flow.firstChild;
  var skipStale = function() {
    while (cursor && !kept.has(cursor)) {
      var stale = cursor;
      cursor = cursor.nextSibling;
      flow.removeChild(stale);
    }
  };
  next.forEach(function(e) {
    e.nodes.forEach(function(node) {
      skipStale();
      if (node === cursor) {
        cursor = cursor.nextSibling;
      } else {
        flow.insertBefore(node, cursor);
      }
    });
  });
  skipStale();
  painted.rows = next;
  var c = window.Composer;
  if (c && typeof c.hydrate === 'function') {
    fresh.forEach(function(node) {
      if (node.nodeType === 1) c.hydrate(node);
    });
  }
  if (stick || near) log.scrollTop = log.scrollHeight;
  lastScrollTop = log.scrollTop;
  pinned = stick || near;
  // A row drawn anew out of view has no height yet: it gets its own once the scroll above brought
  // it into view and the frame after drew it. The view then goes to the end again.
  if (pinned && fresh.length) afterNextDraw(function() { keepAtEnd(log); });
}

function afterNextDraw(fn) {
  if (typeof window.requestAnimationFrame !== 'function') return;
  window.requestAnimationFrame(function() { window.requestAnimationFrame(fn); });
}

function keepAtEnd(log) {
  if (pinned && painted && painted.log === log) {
    log.scrollTop = log.scrollHeight;
    lastScrollTop = log.scrollTop;
  }
}

function atBottom(log) { return log.scrollHeight - log.scrollTop - log.clientHeight <= STICK_PX; }

function followGrowth(log, flow) {
  if (typeof window.ResizeObserver !== 'function') return;
  new window.ResizeObserver(function() {
    if (flow.parentNode === log) keepAtEnd(log);
  }).observe(flow);
}

// Older rows when the reader scrolls near the top; the reading position stays.
function onLogScroll() {
  var log = $('conv-log');
  var v = view();
  if (!log || !v || paging) return;
  var up = lastScrollTop - log.scrollTop > SCROLL_UP_PX;
  lastScrollTop = log.scrollTop;
  // The reader scrolling up lets go of the end; a view cut shorter under it (a row redrawn, not
  // yet of its height) leaves it at the end, still held there.
  if (atBottom(log)) pinned = true;
  else if (up) pinned = false;
  if (!up || log.scrollTop >= PAGE_TRIGGER_PX) return;
  if (log.scrollHeight - log.clientHeight <= OVERFLOW_PX || !(v.start > 0)) return;
  loadOlder();
}

function loadOlder() {
  var v = view();
  var log = chatLog();
  if (!v || !log || paging || !(v.start > 0)) return Promise.resolve(0);
  paging = true;
  var id = v.id;
  return Promise.resolve(log.before(id, v.start, PAGE_ROWS))
      .then(function(older) {
        var w = view();
        if (!w || w.id !== id || !Array.isArray(older) || !older.length) return 0;
        var el = $('conv-log');
        var height = el ? el.scrollHeight : 0;
        var top = el ? el.scrollTop : 0;
        w.rows = rowsUnique(current(older).concat(w.rows));
        w.start = Math.max(0, w.start - older.length);
        if (w.rows.length > MAX_ROWS) w.rows.splice(MAX_ROWS);
        paintVirtual(false);
        if (el) el.scrollTop = top + (el.scrollHeight - height);
        lastScrollTop = el ? el.scrollTop : 0;
        return older.length;
      })
      .finally(function() { paging = false; });
}

// ---- the view ----

function headerHtml(id, type) {
  var ent = typeof window.entityById === 'function' ? window.entityById(id) : null;
  var group = type === 'group' ? byIdOf(window.Groups, id) : null;
  var name = (group && group.name) || (ent && ent.name) || H().shortId(id);
  var sub = '';
  if (group) sub = (Array.isArray(group.members) ? group.members.length : 0) + ' 位成员';
  if (type === 'direct') {
    var word = (window.PRESENCE && window.PRESENCE[id]) || (ent && ent.presence) || '';
    var label = window.Profile && typeof window.Profile.presenceLabel === 'function' ?
        window.Profile.presenceLabel(word) :
        ({online: '在线', away: '离开', busy: '忙碌', dnd: '勿扰'}[word] || '离线');
    sub = label + (ent && ent.statusText ? ' · ' + ent.statusText : '');
  }
  return '<div class="conv-head">' +
      '<span class="conv-av" style="background:' + esc(H().avatarColor(id)) + '">' + esc(name.slice(0, 1)) +
      '</span>' +
      '<div class="conv-title"><b id="conv-name">' + esc(name) + '</b><small id="conv-sub">' + esc(sub) +
      '</small></div>' +
      '<div class="conv-tools">' +
      '<button class="tb-btn" type="button" data-conv="search" title="搜索">⌕</button>' +
      (type === 'group' ? '<button class="tb-btn" type="button" data-conv="members" title="成员">☰</button>' :
                          '') +
      (type === 'direct' ?
           '<button class="tb-btn" type="button" data-conv="profile" title="资料">ⓘ</button>' :
           '') +
      window.ImDelegateAnswer.buttonHtml(id, type) +
      '<button class="tb-btn" type="button" data-conv="copy" title="复制 id">⧉</button>' +
      '</div></div>';
}

function composerHtml() {
  var c = window.Composer;
  if (c && typeof c.markup === 'function') return c.markup();
  return '<div class="conv-compose"><textarea id="conv-input" rows="2"></textarea>' +
      '<button id="conv-send" class="btn-primary" type="button">发送</button></div>';
}

function bindView(id, type) {
  var conv = $('conv');
  conv.querySelectorAll('[data-conv]').forEach(function(btn) {
    btn.addEventListener('click', function() { headerAction(id, type, btn.getAttribute('data-conv'), btn); });
  });
  var log = $('conv-log');
  if (log) {
    log.addEventListener('scroll', onLogScroll);
    log.addEventListener('click', function(ev) {
      var more = ev.target && ev.target.closest ? ev.target.closest('.im-more') : null;
      if (more) {
        var v = view();
        window.ImText.expand(more, v ? v.rows : null);
        return;
      }
      var retry = ev.target && ev.target.closest ? ev.target.closest('.im-retry') : null;
      if (!retry) return;
      var row = retry.closest('.im-msg');
      if (row) window.ImSend.retry(row.getAttribute('data-mid'));
    });
  }
  var c = window.Composer;
  if (c && typeof c.attach === 'function') {
    c.attach(composerHost(id, type));
    return;
  }
  var input = $('conv-input');
  var send = $('conv-send');
  if (send && input) {
    send.addEventListener('click', function() {
      var text = input.value;
      input.value = '';
      window.ImSend.sendMsg(text).catch(function(e) {
        input.value = text;
        toast(errText(e));
      });
    });
    input.addEventListener('keydown', function(ev) {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        send.click();
      }
    });
  }
}

// ---- the composer's host ----

var SEARCH_ROWS = 80;

function entityLabel(id) {
  var name = typeof window.entityName === 'function' ? window.entityName(id) : '';
  return name || H().shortId(id);
}

// Members of the group to mention, without the user.
function mentionList(id) {
  var g = byIdOf(window.Groups, id);
  var members = g && Array.isArray(g.members) ? g.members : [];
  return members.filter(function(m) { return m && m !== me(); }).map(function(m) {
    return {id: m, name: entityLabel(m)};
  });
}

// People whose card can be sent: the merged directory's persons, without the user.
function cardList() {
  var list = typeof window.mergedEntities === 'function' ? window.mergedEntities() || [] : [];
  return list
      .filter(function(e) {
        return e && e.id && e.id !== me() && H().kindType(e.kind || 'person') === 'person';
      })
      .map(function(e) { return {id: e.id, name: e.name || entityLabel(e.id)}; });
}

// Loads the stored rows around a message and shows them.
function revealRow(id, msgId) {
  var log = chatLog();
  if (!log || typeof log.around !== 'function') return Promise.resolve(false);
  return Promise.resolve(log.around(id, msgId, HIT_ROWS)).then(function(win) {
    var v = view();
    if (!v || v.id !== id || !win || !Array.isArray(win.msgs) || !win.msgs.length) return false;
    v.rows = current(rowsUnique(win.msgs));
    v.start = Number(win.start) || 0;
    v.total = Math.max(v.total, v.start + v.rows.length);
    paintVirtual(false);
    return true;
  });
}

function composerHost(id, type) {
  return {
    sendText: window.ImSend.sendMsg,
    // An upload takes a while: its message goes to this conversation even when another is
    // shown by the time it is ready.
    sendRich: function(record) { return window.ImSend.sendRich(record, id); },
    mentions: function() { return type === 'group' ? mentionList(id) : []; },
    cards: function() { return type === 'group' ? [] : cardList(); },
    messages: function() { return view() && view().id === id ? view().rows : []; },
    search: function(q) {
      var log = chatLog();
      return log && typeof log.search === 'function' ? log.search(id, q, SEARCH_ROWS) : [];
    },
    reveal: function(msgId) { return revealRow(id, msgId); }
  };
}

function headerAction(id, type, act, btn) {
  var c = window.Composer;
  if (act === 'search' && c && typeof c.toggleHistory === 'function') c.toggleHistory();
  if (act === 'members' && window.Groups && typeof window.Groups.renderMembersPanel === 'function') {
    var pane = $('grp-members');
    if (pane) {
      pane.hidden = !pane.hidden;
      if (!pane.hidden) window.Groups.renderMembersPanel(id, pane);
    }
  }
  if (act === 'profile') callIf('showEntityDetail', [id]);
  if (act === 'delegate') window.ImDelegateAnswer.open(id, btn);
  if (act === 'copy') {
    var clip = navigator.clipboard;
    var done = clip && clip.writeText ? clip.writeText(id) : Promise.reject(new Error('no clipboard'));
    Promise.resolve(done).then(
        function() { toast((type === 'group' ? '群' : '') + ' id 已复制'); },
        function() { toast('复制失败'); });
  }
}

function renderConversation() {
  var id = window.ACTIVE;
  var conv = $('conv');
  if (!conv || !id) return Promise.resolve();
  window.ImDelegateAnswer.close();
  var type = convType(id);
  if (type === 'channel' && window.ChannelView && typeof window.ChannelView.render === 'function') {
    return Promise.resolve(loadWindow(id)).then(function() { window.ChannelView.render(); });
  }
  var c = window.Composer;
  if (c && typeof c.prepare === 'function') c.prepare(id, type === 'group', false);
  conv.innerHTML = headerHtml(id, type) +
      '<div class="conv-body"><div id="conv-log" class="conv-log"></div>' +
      (type === 'group' ? '<div id="grp-members" class="grp-members" hidden></div>' : '') + '</div>' +
      composerHtml();
  bindView(id, type);
  return loadWindow(id).then(function() {
    if (window.ACTIVE === id) paintVirtual(true);
  });
}

// Shows the conversation: active, unread cleared, read position synchronised.
function drawConversation(id) {
  window.ACTIVE = id;
  if (window.UNREAD[id]) {
    window.UNREAD[id] = 0;
    callIf('scheduleUnread');
  }
  callIf('syncRead', [id]);
  callIf('renderPanels');
  return renderConversation();
}

// Opens the conversation through the messaging controller's tabs when it is there; answers
// once the conversation is drawn.
function openChat(id) {
  if (typeof window.selectContact === 'function') return Promise.resolve(window.selectContact(id));
  return drawConversation(id);
}

window.paintVirtual = paintVirtual;
window.renderConversation = renderConversation;
window.openDelegatePicker = window.ImDelegateAnswer.open;
window.ImConversation = {
  open: openChat,
  draw: drawConversation,
  sendMsg: window.ImSend.sendMsg,
  sendRich: window.ImSend.sendRich,
  retry: window.ImSend.retry,
  loadOlder: loadOlder,
  convType: convType,
  isRich: isRich,
  CHAT_TYPE_URL: CHAT_TYPE_URL,
  openDelegatePicker: window.ImDelegateAnswer.open,
  MAX_ROWS: MAX_ROWS
};
})();
