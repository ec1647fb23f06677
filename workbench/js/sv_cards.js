// The cards by which a running turn waits for the user: a tool call that needs approval
// (`approve`), questions (`answer_question` / `dismiss_question`) and business forms
// (`submit_form` / `dismiss_form`). A card is keyed by its call or request id, so the same wait
// seen in the event log, in the pending lists and live is drawn once; it is closed by the
// matching resolved event or by the user's answer. Some model services number the calls of each
// answer afresh (`call_1` every time): a request under the key of a card already closed is a new
// call and gets a card of its own, which the key then names.
(function() {
'use strict';

var D = window.SvDom;
var V = window.SvVisible;

// An element of `tag` holding `text` drawn by the rule for outside text.
function drawn(tag, cls, text) {
  var node = D.el(tag, cls);
  node.appendChild(V.visibleSpan(text));
  return node;
}

// ctx: {request(cmd, params), sessionId(), onError(e), onAnswered(), where (optional: what an
// approval's "allow all" and "allow the kind" reach, as the buttons name it; "本会话" when absent)}.
function create(ctx) {
  var where = ctx.where || '本会话';
  var cards = new Map();  // "approval:<call_id>", "question:<id>", "form:<id>" -> card element
  var forms = new Map();  // "form:<id>" -> the {request_id, form} its card was drawn from
  // "form:<id>" -> a form_resolved event seen before its card: an older page of the log, loaded
  // later, holds the form_asked event.
  var early = new Map();

  // A card that no longer waits keeps only its moves between a form's sections.
  function settle(card, text) {
    card.classList.add('sv-card-done');
    card.querySelectorAll('button:not([data-tab]):not([data-page]), input, select, textarea')
        .forEach(function(c) { c.disabled = true; });
    var state = card.querySelector('.sv-card-state');
    if (state) state.textContent = text;
  }

  // An answered card's buttons are disabled under the keyboard: what the user types next goes to
  // the composer, unless the keyboard was elsewhere already. Inside the window the workbench is a
  // component of its own, whose host is all the document names as focused.
  function giveBackKeys(card) {
    var doc = card.ownerDocument;
    var at = D.focused(card);
    var host = card.getRootNode ? card.getRootNode().host : null;
    if (ctx.onAnswered && (!at || at === doc.body || at === host || card.contains(at))) ctx.onAnswered();
  }

  // A card closed from elsewhere (answered in another window, its turn ended) disables or redraws
  // its controls under the keyboard, if the keyboard is on one of them: it goes to the composer.
  function keysOff(card) {
    var at = D.focused(card);
    if (ctx.onAnswered && at && card.contains(at)) ctx.onAnswered();
  }

  function send(card, cmd, params, doneText) {
    giveBackKeys(card);
    card.querySelectorAll('button').forEach(function(b) { b.disabled = true; });
    return ctx.request(cmd, params)
        .then(
            function(data) {
              if (data && data.resolved === false) {
                settle(card, '已失效：该请求已不在等待中');
              } else if (data && typeof data.persist_error === 'string' && data.persist_error) {
                // Allowed, but the connector's own setting was not saved: it will ask again.
                settle(card, '已允许（' + where + '同类调用不再询问），但未能设为总是允许：' + data.persist_error);
              } else {
                settle(card, doneText);
              }
              return data;
            },
            function(e) {
              card.querySelectorAll('button').forEach(function(b) { b.disabled = false; });
              ctx.onError(e);
            });
  }

  // A card still waiting under the key: the same wait seen again.
  function waiting(key) {
    var card = cards.get(key);
    return !!card && !card.classList.contains('sv-card-done');
  }

  function shell(key, cls, title) {
    var card = D.el('div', 'sv-card ' + cls, null, {'data-card': key});
    card.appendChild(D.el('div', 'sv-card-title', title));
    cards.set(key, card);
    return card;
  }

  function footer(card) {
    var row = D.el('div', 'sv-card-actions');
    card.appendChild(row);
    card.appendChild(D.el('div', 'sv-card-state'));
    return row;
  }

  function action(row, label, decide, cls, onClick) {
    var b = D.el('button', 'sv-btn' + (cls ? ' ' + cls : ''), label, {type: 'button', 'data-decide': decide});
    b.addEventListener('click', onClick);
    row.appendChild(b);
    return b;
  }

  // The places of the codes and notices the back end made in one of its texts; none in a record
  // from before it said them (every character then reads as written).
  function marksOf(info, name) {
    var marks = info[name + '_marks'];
    return Array.isArray(marks) ? marks : [];
  }

  // {call_id, tool, reason, summary, group, full, summary_marks, full_marks, reason_marks}. What
  // the call runs is drawn as it is: every control, direction, invisible or line-breaking character
  // as its code (the back end's codes and notices in their own style, a typed imitation as typed),
  // the text isolated and left to right character after character, so that nothing in it turns the
  // card's own words or its own order; a cut summary is followed, before the choice, by the whole
  // text, drawn when it is opened.
  function approval(info) {
    var key = 'approval:' + info.call_id;
    if (waiting(key)) return null;
    var title = D.el('div', 'sv-card-title', '需要你的批准：');
    title.appendChild(V.visibleSpan(info.tool || '工具调用'));
    var card = shell(key, 'sv-approval', '');
    card.replaceChild(title, card.firstChild);
    if (info.summary) {
      card.appendChild(V.visibleSpan(info.summary, {tag: 'pre', cls: 'sv-card-summary', marks: marksOf(info, 'summary')}));
    }
    if (info.full) {
      var whole = D.el('details', 'sv-card-full');
      whole.appendChild(D.el('summary', null, '显示全部'));
      var drawWhole = function() {
        if (whole.querySelector('.sv-card-full-text')) return;
        whole.appendChild(V.visibleSpan(
            info.full, {tag: 'pre', cls: 'sv-card-full-text', lines: true, marks: marksOf(info, 'full')}));
      };
      whole.addEventListener('toggle', function() { if (whole.open) drawWhole(); });
      card.appendChild(whole);
    }
    var said = V.notesLine([info.summary, info.full, info.reason]);
    if (said) card.appendChild(said);
    if (info.reason) {
      var note = D.el('div', 'sv-card-note', '原因：');
      note.appendChild(V.visibleSpan(info.reason, {marks: marksOf(info, 'reason')}));
      card.appendChild(note);
    }
    var row = footer(card);
    var decide = function(approved, all, scope, text) {
      return send(
          card, 'approve', {
            call_id: info.call_id,
            approved: approved,
            all: all,
            session_id: ctx.sessionId(),
            note: '',
            scope: scope
          },
          text);
    };
    action(row, '允许', 'allow', 'sv-primary', function() { decide(true, false, '', '已允许'); });
    if (info.group) {
      action(
          row, where + '允许同类', 'group', '',
          function() { decide(true, false, 'group', '已允许（' + where + '同类调用不再询问）'); });
    }
    // A connector's call may be allowed for good: that connector then asks no more approvals.
    if (typeof info.group === 'string' && info.group.indexOf('mcp:') === 0) {
      var server = V.visibleText(info.group.slice(4));
      var always = action(row, '', 'server-always', '', function() {
        decide(true, false, 'server-always', '已允许（连接器「' + server + '」以后不再询问）');
      });
      always.appendChild(document.createTextNode('总是允许连接器「'));
      always.appendChild(V.visibleSpan(server));
      always.appendChild(document.createTextNode('」'));
    }
    // The session's approve-all leaves the high-risk tools and those that ask every time (a
    // connector that asks) to ask again: the words say so.
    var all = action(row, where + '全部允许', 'all', '', function() {
      decide(true, true, '', '已允许（' + where + '其余调用不再询问；高风险操作和连接器要求每次确认的工具仍会询问）');
    });
    all.title = where + '中低风险的调用不再询问；高风险操作和连接器要求每次确认的工具仍会逐次询问';
    action(row, '拒绝', 'deny', 'sv-danger', function() { decide(false, false, '', '已拒绝'); });
    return card;
  }

  // {request_id, questions: [{id, header, question, options: [{label, description}], multiple}]}
  function question(info) {
    var key = 'question:' + info.request_id;
    if (waiting(key)) return null;
    var card = shell(key, 'sv-question', '智能体在提问');
    var readers = (info.questions || []).map(function(q, qi) {
      var box = D.el('div', 'sv-q');
      // The model wrote the question and its options: drawn by the rule, so `保留` and `保留\u200b`
      // read apart and a reversed description reads as it runs.
      if (q.header) box.appendChild(drawn('div', 'sv-q-head', q.header));
      box.appendChild(drawn('div', 'sv-q-text', q.question || ''));
      var name = 'sv-q-' + info.request_id + '-' + qi;
      var inputs = (q.options || []).map(function(opt) {
        var label = D.el('label', 'sv-q-opt');
        var input = D.el('input', null, null, {type: q.multiple ? 'checkbox' : 'radio', name: name});
        input.value = opt.label;
        label.appendChild(input);
        label.appendChild(drawn('span', null, opt.label));
        if (opt.description) label.appendChild(drawn('small', null, opt.description));
        box.appendChild(label);
        return input;
      });
      var other = D.el('input', 'sv-q-other', null, {type: 'text', placeholder: '其他回答（可选）'});
      box.appendChild(other);
      card.appendChild(box);
      return function() {
        var chosen = inputs.filter(function(i) { return i.checked; }).map(function(i) { return i.value; });
        // The plan approval takes typed text as its note, which sends the plan back for revision.
        var typed = other.value.trim();
        if (typed) chosen.push(q.id === 'plan_approval' ? 'user_note:' + typed : typed);
        return chosen;
      };
    });
    var row = footer(card);
    action(row, '回答', 'answer', 'sv-primary', function() {
      var answers = readers.map(function(r) { return r(); });
      send(
          card, 'answer_question',
          {request_id: info.request_id, answers: answers, session_id: ctx.sessionId()}, '已回答');
    });
    action(row, '忽略', 'dismiss', '', function() {
      send(card, 'dismiss_question', {request_id: info.request_id, session_id: ctx.sessionId()}, '已忽略');
    });
    return card;
  }

  var formKit = function(shellOf) {
    return {shell: shellOf, footer: footer, action: action, send: send, sessionId: ctx.sessionId};
  };

  // {request_id, form}: drawn by the form card module.
  function form(info) {
    var key = 'form:' + info.request_id;
    if (waiting(key)) return null;
    forms.set(key, info);
    var card = window.SvFormCard.build(formKit(shell), key, info);
    if (early.has(key)) {
      var ev = early.get(key);
      early.delete(key);
      formResolved(ev);
    }
    return card;
  }

  // A form's resolved event {request_id, answered, values: what came back}: a card still drawn
  // with the model's values is drawn again in place from what the user submitted or sent back,
  // read-only.
  function formResolved(ev) {
    var key = 'form:' + ev.request_id;
    var card = cards.get(key);
    if (!card) early.set(key, ev);
    if (!card || card.classList.contains('sv-card-done')) return;
    keysOff(card);
    var back = ev.values && typeof ev.values === 'object' ? ev.values : {};
    var rejected = back.outcome === 'rejected';
    if (ev.answered && back.values && typeof back.values === 'object' && forms.has(key)) {
      var again = function(k, cls, title) {
        D.clear(card);
        card.appendChild(D.el('div', 'sv-card-title', title));
        return card;
      };
      window.SvFormCard.build(formKit(again), key, Object.assign({}, forms.get(key), {result: back}));
    }
    settle(card, !ev.answered ? '已结束' : (rejected ? '已退回' : '已提交'));
  }

  // A resolved event closes its card: approval_resolved, question_resolved, form_resolved.
  function resolved(kind, id, text) {
    var card = cards.get(kind + ':' + id);
    if (card && !card.classList.contains('sv-card-done')) {
      keysOff(card);
      settle(card, text);
    }
  }

  // After a window of the log was drawn: cards that the agent no longer waits on are marked.
  // `among` (a Map of key to card, from keys()): only those cards are judged, the ones drawn when
  // the pending lists were asked for; a card drawn since, under a new key or an old one (a call
  // id named afresh), is a wait the lists may not hold yet and is left as it is.
  // Answers the cards it marked.
  function expireExcept(pendingKeys, among) {
    var expired = [];
    cards.forEach(function(card, key) {
      if (among && among.get(key) !== card) return;
      if (!pendingKeys.has(key) && !card.classList.contains('sv-card-done')) {
        keysOff(card);
        settle(card, '已失效');
        expired.push(card);
      }
    });
    return expired;
  }

  return {
    approval: approval,
    question: question,
    form: form,
    formResolved: formResolved,
    resolved: resolved,
    expireExcept: expireExcept,
    has: waiting,
    // The cards drawn now, by key: what pending lists asked for now can judge.
    keys: function() { return new Map(cards); },
    reset: function() {
      cards.clear();
      forms.clear();
      early.clear();
    }
  };
}

window.SvCards = {
  create: create
};
})();
