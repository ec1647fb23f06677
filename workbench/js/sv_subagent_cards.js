// The approval cards of the sub-agents a session starts, drawn in that session's conversation. A
// sub-agent's call waits under the session id of its sub-task, which the page never opens: its
// events are published with the id of the session that started it as `parent` (a sub-agent's own
// sub-agent names the sub-agent), and the pending list of the session shown holds its waits,
// each marked "subagent" with its sub-task's row. A card names the sub-agent that asks and is
// answered under the sub-task's session id; each sub-task has cards of its own (SvCards), so a
// sub-agent's call and one of the session's own under the same call id are two waits, and what
// its "allow all" reaches is named as that sub-task. The sub-agent's type and the task's
// description (the model's words) are drawn as they are written (SvVisible).
//
// Published as `SvSubagentCards` {create(ctx)}; ctx: {request(cmd, params), sessionId() (the
// session shown), onError(e), onAnswered(), place(card) (puts a card at the log's end)}. create
// answers {learn(bus), onBus(bus), judge(), sync(waits, judged) (answers the session's own
// waits), recheck() (the session's turn ended), reset()}.
(function() {
'use strict';

var D = window.SvDom;
var V = window.SvVisible;

function create(ctx) {
  var tasks = new Map();    // sub-task session id -> {cards, row (its listing row, or null), queue}
  var parents = new Map();  // sub-agent session id -> the session that started it, as its events say
  var shown = 0;            // counts the sessions shown: work begun for an earlier one is dropped

  function taskOf(id) {
    var t = tasks.get(id);
    if (!t) {
      t = {
        cards: window.SvCards.create({
          request: ctx.request,
          sessionId: function() { return id; },
          onError: ctx.onError,
          onAnswered: ctx.onAnswered,
          where: '此子任务'
        }),
        row: null,
        queue: Promise.resolve()
      };
      tasks.set(id, t);
    }
    return t;
  }

  // Whether the sub-agent's session was started from the session shown, directly or through
  // its sub-agents.
  function startedHere(id) {
    var here = ctx.sessionId();
    var hops = 0;
    for (var at = parents.get(id); at && hops < 16; at = parents.get(at), hops++) {
      if (at === here) return true;
    }
    return false;
  }

  // The line under the card's title that says who asks. The sub-agent's name and the task's words
  // are the model's: each drawn by the visible rule and isolated, so nothing in them turns the
  // line's own words around.
  function nameCard(card, row) {
    var line = D.el('div', 'sv-card-agent', '子智能体');
    var words = function(before, text, after) {
      line.appendChild(document.createTextNode(before));
      line.appendChild(V.visibleSpan(text));
      line.appendChild(document.createTextNode(after));
    };
    if (row && row.subagent_type) words('「', row.subagent_type, '」');
    line.appendChild(document.createTextNode('请求批准以下调用'));
    if (row && row.description) words('（子任务：', row.description, '）');
    card.insertBefore(line, card.firstChild ? card.firstChild.nextSibling : null);
    card.setAttribute('data-subtask', row && row.task_id ? row.task_id : '');
  }

  // info: a wait of the sub-task's session ({session_id, call_id, tool, …}).
  function draw(info) {
    var t = taskOf(info.session_id);
    var card = t.cards.approval(info);
    if (!card) return;
    nameCard(card, t.row || {task_id: info.session_id});
    ctx.place(card);
  }

  // The row of the sub-task, asked of the session that started it when not known yet.
  function rowOf(t, id, parent) {
    if (t.row) return Promise.resolve();
    return ctx.request('list_active_subtasks', {session_id: parent}).then(function(d) {
      ((d && d.active) || []).forEach(function(row) {
        if (row && row.task_id === id) t.row = row;
      });
    }, function() { /* the card names no sub-agent type then */ });
  }

  // Each published event of a sub-agent's session names the session that started it.
  function learn(bus) {
    if (bus && bus.parent && bus.session_id) parents.set(bus.session_id, bus.parent);
  }

  // A published event of a sub-agent's session: a wait of a sub-agent started from the session
  // shown is drawn, or closed. The events of one sub-task are taken in their order.
  function onBus(bus) {
    if (!bus || !bus.event || !bus.parent) return;
    learn(bus);
    var ev = bus.event;
    if (ev.kind !== 'approval_requested' && ev.kind !== 'approval_resolved') return;
    if (!startedHere(bus.session_id)) return;
    var id = bus.session_id;
    var at = shown;
    var t = taskOf(id);
    t.queue = t.queue.then(function() {
      if (at !== shown) return undefined;
      if (ev.kind === 'approval_resolved') {
        t.cards.resolved('approval', ev.call_id, ev.approved ? '已允许' : '已拒绝');
        return undefined;
      }
      return rowOf(t, id, bus.parent).then(function() {
        if (at === shown) draw(Object.assign({}, ev, {session_id: id}));
      });
    });
  }

  // The cards drawn now, by sub-task: what a pending list asked for now can judge.
  function judge() {
    var out = new Map();
    tasks.forEach(function(t, id) { out.set(id, t.cards.keys()); });
    return out;
  }

  // The shown session's pending list: the sub-agents' waits not drawn yet are drawn, and the cards
  // `judged` (from judge() before the list was asked for) that the list no longer holds are
  // marked. Answers the session's own waits.
  function sync(waits, judged) {
    var keys = new Map();
    var own = [];
    waits.forEach(function(w) {
      if (!w) return;
      if (!w.subagent || typeof w.session_id !== 'string' || w.session_id === ctx.sessionId()) {
        own.push(w);
        return;
      }
      var t = taskOf(w.session_id);
      if (typeof w.subagent === 'object') t.row = w.subagent;
      // Listed here, it was started from here: its later events are taken here too.
      if (!parents.has(w.session_id)) parents.set(w.session_id, ctx.sessionId());
      if (!keys.has(w.session_id)) keys.set(w.session_id, new Set());
      keys.get(w.session_id).add('approval:' + w.call_id);
      draw(w);
    });
    tasks.forEach(function(t, id) {
      t.cards.expireExcept(keys.get(id) || new Set(), judged.get(id) || new Map());
    });
    return own;
  }

  // The session's turn ended: a wait of a deeper sub-agent may have ended with it without an event
  // (dropped with its own parent's turn). While a card still waits, the pending list judges them.
  function recheck() {
    var open = false;
    tasks.forEach(function(t) {
      t.cards.keys().forEach(function(card) { open = open || !card.classList.contains('sv-card-done'); });
    });
    if (!open) return;
    var at = shown;
    var judged = judge();
    ctx.request('list_pending_approvals', {session_id: ctx.sessionId()}).then(function(d) {
      if (at === shown) sync((d && d.pending) || [], judged);
    }, function() { /* the cards stay as drawn */ });
  }

  function reset() {
    shown++;
    tasks.clear();
  }

  return {learn: learn, onBus: onBus, judge: judge, sync: sync, recheck: recheck, reset: reset};
}

window.SvSubagentCards = {
  create: create
};
})();
