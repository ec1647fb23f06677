// The conversation of one session: its event log drawn from `get_events` (paged backwards by
// `before`), live events of the session as they are published, and the streamed reply of the
// turn the user started (text and reasoning deltas, their resets, retry notices); each event is
// drawn by sv_chat_draw.js (tool calls and their results fold under the model message that asked
// for them). The header's switches (plan mode, the approval policy, the stop of a running turn)
// are sv_chat_head.js's.
(function() {
'use strict';

var D = window.SvDom;
var PAGE = 50;
// Events drawn at most: beyond it live events push the oldest drawn ones out of the page, to be
// loaded again by "加载更早的消息" as any older page is.
var MAX_DRAWN = 200;
// The topic of what the session's page hears about its record on disk (it waits for space, or a
// turn stopped because it could not be kept): a notice drawn where it came, never in the log.
var STORE_TOPIC = 'store';
// How the application's answer to a send begins when the turn ran but its record waits in memory
// for the disk: the same sentence as the store notice of that turn, not a failure of the send.
var HELD_RECORD_LEAD = '会话记录暂未写入磁盘（';

// ctx: {transport, request(cmd, params), onError(e), onTitle(id, title), onTurn(id, active),
// onAnswered() (a card was answered from the keyboard's place: the keyboard goes to the composer)}.
function create(ctx) {
  var root = D.el('section', 'sv-chat');
  var head = D.el('div', 'sv-chat-head');
  var title = D.el('div', 'sv-chat-title', '');
  var switches = window.SvChatHead.create({
    request: ctx.request,
    onError: ctx.onError,
    sessionId: function() { return session; }
  });
  var plan = switches.plan, stop = switches.stop;
  [title].concat(switches.nodes).forEach(function(n) { head.appendChild(n); });
  var log = D.el('div', 'sv-log');
  var more = D.el('button', 'sv-btn sv-more', '加载更早的消息', {type: 'button', hidden: true});
  var items = D.el('div', 'sv-items');
  var live = D.el('div', 'sv-msg sv-assistant sv-live', null, {hidden: true});
  var liveReason = D.el('details', 'sv-reason', null, {open: true, hidden: true});
  liveReason.appendChild(D.el('summary', null, '思考中…'));
  var liveReasonText = D.el('div', 'sv-reason-text');
  liveReason.appendChild(liveReasonText);
  var liveNote = D.el('div', 'sv-live-note');
  var liveText = D.el('div', 'sv-md');
  [liveReason, liveNote, liveText].forEach(function(n) { live.appendChild(n); });
  [more, items, live].forEach(function(n) { log.appendChild(n); });
  var empty = D.el('div', 'sv-empty', '选择左侧的会话，或新建一个会话开始对话');
  root.appendChild(head);
  root.appendChild(log);
  root.appendChild(empty);

  var session = null;  // id of the session shown
  // Where paging back goes on: the log index before which nothing is drawn yet, or null when no
  // drawn event's index is known (paging then starts again from the log's end).
  var start = 0;
  var seen = new Set();
  // The drawn events in log order: {seq, pos, nodes}. `pos` is the event's index in the log as a
  // `get_events` answer gave it, or as its seq places it right after the newest placed event;
  // null when neither is known (a seq-0 notice, or events were missed before it).
  var units = [];
  var newest = null;  // {seq, pos} of the newest event whose index is known
  var opening = null;  // live events that arrived while the session's first page was loading
  var notices = [];  // the texts of the store notices drawn for the shown session
  var busy = false;
  var stream = {text: '', reason: ''};
  var cards = window.SvCards.create({
    request: ctx.request,
    sessionId: function() { return session; },
    onError: ctx.onError,
    onAnswered: ctx.onAnswered
  });
  // The approvals of the sub-agents the session started, drawn at the log's end.
  var subagents = window.SvSubagentCards.create({
    request: ctx.request,
    sessionId: function() { return session; },
    onError: ctx.onError,
    onAnswered: ctx.onAnswered,
    place: function(card) { items.appendChild(card); if (pinned) scrollDown(); }
  });
  var drawer = window.SvChatDraw.create({
    cards: cards,
    title: title,
    plan: plan,
    imageUrl: function(path) { return ctx.transport.attachmentUrl(session, path); }
  });

  function setBusy(on) {
    busy = on;
    stop.disabled = !on;
    root.classList.toggle('sv-busy', on);
    if (session) ctx.onTurn(session, on);
  }

  function atBottom() { return log.scrollHeight - log.scrollTop - log.clientHeight < 40; }
  // Whether the reader is at the log's end: set by each scroll to the end, let go only by the
  // reader scrolling up. A session at its end stays there when its box or its lines change size
  // (the window resized, a panel opened beside it, a picture loaded); a reader who scrolled up
  // keeps the place.
  var pinned = true;
  var lastTop = 0;
  function scrollDown() {
    log.scrollTop = log.scrollHeight;
    pinned = true;
    lastTop = log.scrollTop;
  }
  log.addEventListener('scroll', function() {
    if (atBottom())
      pinned = true;
    else if (log.scrollTop < lastTop)
      pinned = false;
    lastTop = log.scrollTop;
  });
  var sized = typeof window.ResizeObserver === 'function' ? new window.ResizeObserver(function() {
    // To the very end: a box made a little lower or a line grown taller would otherwise hide the
    // last line behind the slack the reader's own scrolling is judged with.
    if (pinned && log.scrollHeight - log.scrollTop - log.clientHeight >= 1) scrollDown();
  }) : null;
  if (sized) [log, items, live].forEach(function(n) { sized.observe(n); });

  // Draws one event at the end of `into` and answers what it drew.
  function drawUnit(ev, into, pos) {
    var last = into.lastChild;
    drawer.draw(ev, into);
    var nodes = [];
    for (var n = last ? last.nextSibling : into.firstChild; n; n = n.nextSibling) nodes.push(n);
    return {seq: ev.seq, pos: pos, nodes: nodes};
  }

  // The log index of a live event: the next one after the newest placed event when its seq follows
  // that event's (each event is one line of the log, written as it is published), else unknown.
  function livePos(ev) {
    if (!newest || typeof ev.seq !== 'number' || ev.seq !== newest.seq + 1) return null;
    newest = {seq: ev.seq, pos: newest.pos + 1};
    return newest.pos;
  }

  // The index of each event of a `get_events` answer asked with `before`. The answer gives the
  // window's first index and the log's length; lines that do not parse are left out of it, so
  // each index is counted from the window's end, which never puts an event before its line.
  function pagePositions(page, before) {
    var events = page.events || [];
    var total = Number(page.total) || 0;
    var end = typeof before === 'number' && before < total ? before : total;
    var first = Math.max(Number(page.start) || 0, end - events.length);
    var out = events.map(function(ev, i) { return first + i; });
    // An empty log: its first event is numbered 1 and takes index 0.
    if (!newest && total === 0) newest = {seq: 0, pos: -1};
    events.forEach(function(ev, i) {
      if (typeof ev.seq !== 'number' || ev.seq <= 0) return;
      // Drawn events that had no index take the one the log gives them.
      units.forEach(function(u) {
        if (u.seq === ev.seq && u.pos === null) u.pos = out[i];
      });
      if (!newest || ev.seq > newest.seq) newest = {seq: ev.seq, pos: out[i]};
    });
    return out;
  }

  // The paging point after the window changed: the smallest known index of a drawn event (no
  // drawn event lies before it unseen), or null when none is known.
  function pagingPoint() {
    var least = null;
    units.forEach(function(u) {
      if (typeof u.pos === 'number' && (least === null || u.pos < least)) least = u.pos;
    });
    return least;
  }

  // Lets go of the oldest drawn events beyond the window: their nodes, their images, their tool
  // entries and their place in `seen`, so that paging back draws them again.
  function trim() {
    if (units.length <= MAX_DRAWN) return;
    var gone = units.splice(0, units.length - MAX_DRAWN);
    gone.forEach(function(u) {
      if (typeof u.seq === 'number') seen.delete(u.seq);
      u.nodes.forEach(function(node) {
        drawer.release(node);
        if (node.parentNode) node.parentNode.removeChild(node);
      });
    });
    drawer.dropDetached();
    start = pagingPoint();
    more.hidden = start === 0;
  }

  function accept(ev) {
    if (!ev || typeof ev !== 'object') return false;
    if (typeof ev.seq === 'number' && ev.seq > 0) {
      if (seen.has(ev.seq)) return false;
      seen.add(ev.seq);
    }
    return true;
  }

  function clearLive() {
    stream.text = '';
    stream.reason = '';
    liveText.textContent = '';
    liveReasonText.textContent = '';
    liveNote.textContent = '';
    liveReason.hidden = true;
    live.hidden = true;
  }

  // What was streamed of an answer that no model message closes (the turn was stopped, or its
  // stream failed) stays in the log as it was drawn, marked; the live box is emptied. Words that
  // arrive after it was kept join the same bubble. A turn that ends otherwise drops its live box:
  // its model messages hold the words, and deltas may reach the page after them.
  var kept = null;  // {bubble, text} of the send going on
  var stopped = false;  // the send going on ended stopped
  function keepStreamed(mark) {
    if (stream.text) {
      if (!kept) {
        kept = {bubble: drawer.bubble('sv-assistant sv-streamed-kept'), text: ''};
        kept.md = D.el('div', 'sv-md');
        kept.bubble.appendChild(kept.md);
        kept.bubble.appendChild(D.el('div', 'sv-kept-mark', mark));
        items.appendChild(kept.bubble);
      }
      kept.text += stream.text;
      D.markdown(kept.md, kept.text);
    }
    clearLive();
  }

  // The stream of the turn this page started.
  function onStream(msg) {
    var follow = atBottom();
    // The command's reply and the stream's end say the plan mode the send left.
    if (typeof msg.plan_mode === 'boolean') plan.checked = msg.plan_mode;
    switch (msg.kind) {
      case 'text_delta':
        stream.text += String(msg.text || '');
        D.markdown(liveText, stream.text);
        liveNote.textContent = '';
        live.hidden = false;
        break;
      case 'text_reset':
        stream.text = '';
        liveText.textContent = '';
        break;
      case 'reasoning_delta':
        stream.reason += String(msg.text || '');
        liveReasonText.textContent = stream.reason;
        liveReason.hidden = false;
        live.hidden = false;
        break;
      case 'reasoning_reset':
        stream.reason = '';
        liveReasonText.textContent = '';
        liveReason.hidden = true;
        break;
      case 'stream_retry':
        liveNote.textContent = '模型调用重试中（第 ' + msg.attempt + ' / ' + msg.max + ' 次）';
        live.hidden = false;
        break;
      case 'command_reply':
        // A command that needed no model turn ("/plan" again, "/compact"): its reply, kept.
        if (typeof msg.text === 'string' && msg.text) {
          var reply = drawer.bubble('sv-assistant sv-command-reply');
          var md = D.el('div', 'sv-md');
          D.markdown(md, msg.text);
          reply.appendChild(md);
          items.appendChild(reply);
        }
        break;
      default:
        break;
    }
    if (follow) scrollDown();
  }

  // A published event of any session: the shown session's are drawn, and its sub-agents' approvals.
  function onBus(bus) {
    if (bus && bus.parent) subagents.learn(bus);
    if (!session || !bus || (bus.session_id !== session && !bus.parent)) return;
    // Until the first page is drawn, live events wait: they follow it.
    if (opening) {
      opening.push(bus);
      return;
    }
    if (bus.parent) {
      subagents.onBus(bus);
      return;
    }
    var ev = bus.event;
    if (bus.topic === STORE_TOPIC) {
      storeNotice(ev);
      return;
    }
    if (!accept(ev)) return;
    var follow = atBottom();
    // The model message closes what was streamed for it.
    if (ev.kind === 'model_message' || ev.kind === 'reasoning') {
      if (ev.kind === 'model_message')
        clearLive();
      else {
        stream.reason = '';
        liveReasonText.textContent = '';
        liveReason.hidden = true;
      }
    }
    if (ev.kind === 'turn_started') setBusy(true);
    if (ev.kind === 'turn_ended') {
      if (ev.reason === 'stopped') {
        stopped = true;
        keepStreamed('（已停止）');
      }
      setBusy(false);
      subagents.recheck();
    }
    units.push(drawUnit(ev, items, livePos(ev)));
    trim();
    if (follow) scrollDown();
  }

  function storeNotice(ev) {
    var follow = atBottom();
    var text = String((ev && ev.text) || '');
    notices.push(text);
    var node = D.el('div', 'sv-note sv-note-warn sv-store-notice', text, {role: 'status'});
    items.appendChild(node);
    units.push({seq: null, pos: null, nodes: [node]});
    trim();
    if (follow) scrollDown();
  }

  function load(sessionId, before) {
    var params = {session_id: sessionId, limit: PAGE};
    if (before !== undefined) params.before = before;
    return ctx.request('get_events', params);
  }

  // Draws the events of a page not drawn yet; answers how many it drew.
  function drawPage(page, prepend, before) {
    var box = D.el('div');
    var at = pagePositions(page, before);
    var drawn = [];
    (page.events || []).forEach(function(ev, i) {
      if (accept(ev)) drawn.push(drawUnit(ev, box, at[i]));
    });
    var frag = document.createDocumentFragment();
    while (box.firstChild) frag.appendChild(box.firstChild);
    if (prepend)
      items.insertBefore(frag, items.firstChild);
    else
      items.appendChild(frag);
    units = prepend ? drawn.concat(units) : units.concat(drawn);
    start = Number(page.start) || 0;
    more.hidden = start <= 0;
    return drawn.length;
  }

  // Marks the cards of the drawn log that no longer wait, and draws waits the window missed.
  // Only cards drawn before the lists were asked for can be judged by them: a wait that began
  // while they were on their way (its card drawn from the live events) is in no list yet.
  function syncPending(sessionId) {
    var judged = cards.keys();
    var judgedSub = subagents.judge();
    var asks = [
      ctx.request('list_pending_approvals', {session_id: sessionId}),
      ctx.request('list_pending_questions', {session_id: sessionId}),
      ctx.request('list_pending_forms', {session_id: sessionId})
    ];
    return Promise.all(asks).then(
        function(lists) {
          if (session !== sessionId) return;
          var keys = new Set();
          var add = function(kind, id, make) {
            keys.add(kind + ':' + id);
            if (!cards.has(kind + ':' + id)) {
              var card = make();
              if (card) items.appendChild(card);
            }
          };
          // The sub-agents' waits are drawn by theirs; the session's own here.
          subagents.sync((lists[0] && lists[0].pending) || [], judgedSub).forEach(function(a) {
            add('approval', a.call_id, function() { return cards.approval(a); });
          });
          ((lists[1] && lists[1].pending) || []).forEach(function(q) {
            add('question', q.request_id, function() { return cards.question(q); });
          });
          ((lists[2] && lists[2].pending) ||
           []).forEach(function(f) { add('form', f.request_id, function() { return cards.form(f); }); });
          cards.expireExcept(keys, judged).forEach(drawer.expire);
        },
        function() { /* the waits stay as drawn */ });
  }

  function reset() {
    D.clear(items);
    kept = null;
    drawer.reset();
    seen.clear();
    units = [];
    newest = null;
    opening = null;
    notices = [];
    cards.reset();
    subagents.reset();
    clearLive();
    start = 0;
    more.hidden = true;
  }

  // Shows a session: meta is its SessionMeta from the list (id, title, plan_mode).
  function open(meta) {
    session = meta.id;
    reset();
    empty.hidden = true;
    log.hidden = false;
    head.hidden = false;
    title.textContent = meta.title || '未命名会话';
    plan.checked = meta.plan_mode === true;
    setBusy(false);
    switches.readPolicy();
    var id = session;
    ctx.request('turn_active', {session_id: id})
        .then(
            function(d) {
              if (session === id && d && d.active) setBusy(true);
            },
            function() {});
    var held = opening = [];
    var drawHeld = function() {
      if (opening !== held) return;
      opening = null;
      held.forEach(onBus);
    };
    return load(id).then(function(page) {
      if (session !== id) return;
      if (page.title) title.textContent = page.title;
      drawPage(page, false);
      drawHeld();
      scrollDown();
      return syncPending(id);
    }, function(e) {
      drawHeld();
      ctx.onError(e);
    });
  }

  function close() {
    session = null;
    reset();
    empty.hidden = false;
    log.hidden = true;
    head.hidden = true;
  }

  // Draws the page before the paging point; a page whose events are all drawn already (the point
  // was not known) leads on to the one before it.
  function loadOlder(id) {
    var before = start === null ? undefined : start;
    return load(id, before).then(function(page) {
      if (session !== id) return;
      var height = log.scrollHeight;
      var drew = drawPage(page, true, before);
      log.scrollTop += log.scrollHeight - height;
      // The reader keeps the place above the page drawn, at the end only if still there.
      pinned = atBottom();
      lastTop = log.scrollTop;
      if (!drew && start > 0) return loadOlder(id);
    });
  }

  more.addEventListener('click', function() {
    var id = session;
    more.disabled = true;
    loadOlder(id).then(
        function() { more.disabled = false; },
        function(e) {
          more.disabled = false;
          ctx.onError(e);
        });
  });


  // After a turn: the latest window of the log, for the events the subscription did not bring
  // (a subscriber of the server that falls behind loses events without notice).
  function catchUp(id) {
    return load(id).then(
        function(page) {
          if (session !== id) return;
          var follow = atBottom();
          var at = pagePositions(page);
          (page.events || []).forEach(function(ev, i) {
            if (accept(ev)) units.push(drawUnit(ev, items, at[i]));
          });
          trim();
          if (follow) scrollDown();
        },
        function() { /* the live events stay as drawn */ });
  }

  // Sends the user's message through the streamed road; the turn's events arrive on the bus.
  function send(text, images, files) {
    var id = session;
    if (!id) return Promise.resolve();
    clearLive();
    kept = null;
    stopped = false;
    setBusy(true);
    live.hidden = false;
    liveNote.textContent = '正在等待模型回复…';
    scrollDown();
    var forward = function(msg) {
      if (session === id) onStream(msg);
    };
    var finish = function(failure) {
      if (session !== id) return undefined;
      // A turn whose record is held ran to its end: its answer is the store's notice, drawn once.
      var held = failure && typeof failure.message === 'string' &&
              failure.message.indexOf(HELD_RECORD_LEAD) === 0 ? failure.message : null;
      if (held) failure = null;
      if (failure || stopped)
        keepStreamed(stopped ? '（已停止）' : '（未完成）');
      else
        clearLive();
      setBusy(false);
      return catchUp(id).then(function() {
        if (session !== id) return;
        if (held && notices.indexOf(held) < 0) storeNotice({text: held});
        if (!failure) return;
        items.appendChild(D.causeNode('发送失败：' + D.errorText(failure), 'sv-note sv-note-error'));
        scrollDown();
      });
    };
    return ctx.transport.send(id, text, images, files, forward)
        .then(function() { return finish(null); }, finish);
  }

  close();
  return {
    element: root,
    open: open,
    close: close,
    onBus: onBus,
    send: send,
    current: function() { return session; },
    busy: function() { return busy; },
    setTitle: function(t) { title.textContent = t; }
  };
}

window.SvChat = {
  create: create,
  STORE_TOPIC: STORE_TOPIC
};
})();
