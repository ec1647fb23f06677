// How the conversation of a session draws the events of its log: the user's messages with their
// images and files, the model's messages in Markdown with the tool calls they asked for folded
// under them (each call's result fills the first box of its id still without one among the boxes
// of the latest answer before it that asked under that id, since a server may give two calls one
// id or number its calls afresh in each answer, and a call cut by a restart never gets its result;
// a call the user, a guard or a hook refused shows as refused, not failed),
// reasoning, the cards of approvals, questions and forms and their outcomes, the notes of a
// turn's end, of compaction and of failures, and a changed session title.
//
// Published as `SvChatDraw` {create(ctx)}; ctx: {cards (the conversation's SvCards), title (the
// header's title element), plan (the header's plan-mode box), imageUrl(path) (a promise of an object
// URL for an attached image)}.
// create answers {draw(ev, into), bubble(cls), expire(card) (a card no longer waited on: its call's
// box says so too), release(node), dropDetached(), reset()}.
(function() {
'use strict';

var D = window.SvDom;
// The note a turn that ended otherwise than completed leaves, by its reason.
// The most characters of a tool call's input drawn with its row; a longer one waits for the row
// to be opened.
var LONG_INPUT = 8192;
var END_REASONS = {max_steps: '已达到步数上限，本轮结束', stopped: '本轮已停止', error: '本轮出错结束'};

function create(ctx) {
  // The seq of the newest plan-mode note drawn.
  var planSeq = -1;
  // call id -> the {box, result, state, done, name, order, seq} of each call drawn under that id, in
  // order; seq is that of the event that drew the box, when it has one
  var tools = new Map();
  var drawnCalls = 0;
  // Calls refused before they ran (the user's refusal or a guard's), by id: their result is a
  // refusal, not a failure.
  var refused = new Set();
  var objectUrls = [];    // images of the drawn log, given back when they leave it

  function bubble(cls) { return D.el('div', 'sv-msg ' + cls); }

  function imageNode(ref) {
    var img = D.el('img', 'sv-att-img', null, {alt: ref.path || ''});
    var shown = function(url) {
      objectUrls.push(url);
      img.src = url;
    };
    var failed = function() { img.replaceWith(D.el('span', 'sv-att-chip', '图片无法显示')); };
    ctx.imageUrl(ref.path).then(shown, failed);
    return img;
  }

  function toolBox(call, seq) {
    var box = D.el('details', 'sv-tool', null, {'data-call': call.id});
    var sum = D.el('summary');
    sum.appendChild(D.icon('compute'));
    sum.appendChild(D.el('span', 'sv-tool-name', call.name || '工具'));
    var state = D.el('span', 'sv-tool-state', '运行中');
    sum.appendChild(state);
    box.appendChild(sum);
    var result = D.el('div', 'sv-tool-output', null, {hidden: true});
    box.appendChild(result);
    if (call.input !== undefined && call.input !== null) {
      var input = D.jsonText(call.input);
      var drawInput = function() {
        if (box.querySelector('.sv-tool-input')) return;
        box.insertBefore(window.SvVisible.visibleSpan(input, {tag: 'pre', cls: 'sv-tool-input', lines: true}), result);
      };
      // A long input (a whole file's text) is drawn when its row is first opened: a closed row of
      // a megabyte costs the turn nothing.
      if (input.length <= LONG_INPUT) drawInput();
      else box.addEventListener('toggle', function() { if (box.open) drawInput(); });
    }
    remember(call.id, {box: box, result: result, state: state, done: false, name: call.name, seq: seq});
    return box;
  }

  function remember(id, entry) {
    entry.order = drawnCalls++;
    if (!tools.has(id)) tools.set(id, []);
    tools.get(id).push(entry);
  }

  // The first box drawn under that call id that is still without its result.
  function openBox(id) {
    return (tools.get(id) || []).find(function(entry) { return !entry.done; }) || null;
  }

  // The box an event of that call id at `seq` belongs to: the first still without its result among
  // the boxes of that id drawn from the latest event before it (the answer that asked for the
  // call). A box of an earlier answer left open was cut and takes no later result. Without seqs,
  // the first open box of the id.
  function boxOf(id, seq) {
    if (typeof seq !== 'number') return openBox(id);
    var latest = null;
    (tools.get(id) || []).forEach(function(entry) {
      if (typeof entry.seq === 'number' && entry.seq < seq && (latest === null || entry.seq > latest))
        latest = entry.seq;
    });
    if (latest === null) return openBox(id);
    return (tools.get(id) || []).find(function(entry) { return entry.seq === latest && !entry.done; }) || null;
  }

  // The call a question or a form belongs to: the one of that tool drawn last, without a result.
  function openCallOf(name) {
    var found = null;
    tools.forEach(function(entries, id) {
      entries.forEach(function(entry) {
        if (!entry.done && entry.name === name && (!found || entry.order > found.order))
          found = {id: id, order: entry.order};
      });
    });
    return found && found.id;
  }

  // A waiting card that is no longer waited on (cut by a restart, say): its call will give no
  // result, and its box says so as the card does.
  function expire(card) {
    var key = card.getAttribute('data-card') || '';
    var id = key.indexOf('approval:') === 0 ? key.slice(9) : card.getAttribute('data-call');
    var entry = id ? openBox(id) : null;
    if (!entry) return;
    entry.state.textContent = '已失效';
    entry.box.classList.add('sv-tool-expired');
  }

  // A command's result ({stdout, stderr, exit_code, …}) as its output's lines, each stream on its
  // own, with the exit code and how the run ended; any other result as its JSON text.
  function fillOutput(node, output) {
    D.clear(node);
    var streams = output && typeof output === 'object' && !Array.isArray(output) &&
        (typeof output.stdout === 'string' || typeof output.stderr === 'string');
    if (!streams) {
      node.appendChild(D.el('pre', 'sv-tool-text', D.jsonText(output)));
      return;
    }
    var facts = [];
    if (typeof output.exit_code === 'number') facts.push('退出码 ' + output.exit_code);
    if (output.timed_out === true) facts.push('已超时');
    if (output.cancelled === true) facts.push('已中断');
    if (output.truncated === true) facts.push('输出过长，已截断');
    [output.note, output.error].forEach(function(t) { if (typeof t === 'string' && t) facts.push(t); });
    if (facts.length) node.appendChild(D.el('div', 'sv-tool-meta', facts.join(' · ')));
    [['stdout', '输出'], ['stderr', '错误输出']].forEach(function(s) {
      var text = output[s[0]];
      if (typeof text !== 'string' || !text) return;
      node.appendChild(D.el('div', 'sv-tool-label', s[1]));
      node.appendChild(D.el('pre', 'sv-tool-stream', text.replace(/\n$/, ''), {'data-stream': s[0]}));
    });
    var known = ['ok', 'exit_code', 'stdout', 'stderr', 'truncated', 'timed_out', 'cancelled', 'note', 'error'];
    var rest = {};
    Object.keys(output).forEach(function(k) {
      if (known.indexOf(k) < 0) rest[k] = output[k];
    });
    if (Object.keys(rest).length) node.appendChild(D.el('pre', 'sv-tool-text', D.jsonText(rest)));
    if (!node.firstChild) node.appendChild(D.el('div', 'sv-tool-meta', '没有输出'));
  }

  function toolResult(ev, into) {
    var entry = boxOf(ev.call_id, ev.seq);
    if (!entry) {
      into.appendChild(toolBox({id: ev.call_id, name: '工具结果'}, ev.seq));
      var drawn = tools.get(ev.call_id);
      entry = drawn[drawn.length - 1];
    }
    entry.result.hidden = false;
    fillOutput(entry.result, ev.output);
    var refusal = !ev.ok && (refused.has(ev.call_id) || hookRefusal(ev.output));
    refused.delete(ev.call_id);
    entry.state.textContent = ev.ok ? '完成' : refusal ? '已拒绝' : '失败';
    entry.done = true;
    entry.box.classList.toggle('sv-tool-failed', !ev.ok && !refusal);
    entry.box.classList.toggle('sv-tool-refused', refusal);
  }

  // A PreToolUse hook that refuses a call leaves no event of its own: its refusal is the call's
  // error, "denied by hook: " and the hook's reason.
  function hookRefusal(output) {
    return !!output && typeof output.error === 'string' && output.error.indexOf('denied by hook: ') === 0;
  }

  // The card of the call that asks: the event names it; a log written before it did ties the card
  // to the last open call of that tool.
  function callOwned(card, tool, callId) {
    var id = callId || openCallOf(tool);
    if (id) card.setAttribute('data-call', id);
    return card;
  }

  function note(text, cls) { return D.el('div', 'sv-note' + (cls ? ' ' + cls : ''), text); }

  // Draws one event at the end of `into`; answers nothing.
  function draw(ev, into) {
    switch (ev.kind) {
      case 'user_message': {
        var m = bubble('sv-user');
        m.appendChild(D.el('div', 'sv-text', ev.text || ''));
        (ev.images || []).forEach(function(ref) { m.appendChild(imageNode(ref)); });
        (ev.files ||
         []).forEach(function(f) { m.appendChild(D.el('span', 'sv-att-chip', f.name || f.path)); });
        into.appendChild(m);
        break;
      }
      case 'model_message': {
        var a = bubble('sv-assistant');
        if (ev.text) {
          var md = D.el('div', 'sv-md');
          D.markdown(md, ev.text);
          a.appendChild(md);
        }
        (ev.tool_calls || []).forEach(function(call) { a.appendChild(toolBox(call, ev.seq)); });
        into.appendChild(a);
        break;
      }
      case 'reasoning': {
        var r = D.el('details', 'sv-reason');
        r.appendChild(D.el('summary', null, '思考过程'));
        r.appendChild(D.el('div', 'sv-reason-text', ev.text || ''));
        into.appendChild(r);
        break;
      }
      case 'tool_invoked':
        // A call id that repeats one whose call has its result is a new call.
        if (ev.call && !boxOf(ev.call.id, ev.seq)) into.appendChild(toolBox(ev.call, ev.seq));
        break;
      case 'tool_result':
        toolResult(ev, into);
        break;
      case 'approval_requested':
        var ac = ctx.cards.approval(ev);
        if (ac) into.appendChild(ac);
        break;
      case 'approval_resolved':
        if (!ev.approved) refused.add(ev.call_id);
        ctx.cards.resolved('approval', ev.call_id, ev.approved ? '已允许' : '已拒绝');
        break;
      case 'guard_decision':
        if (ev.decision === 'deny') refused.add(ev.call_id);
        break;
      case 'question_asked':
        var qc = ctx.cards.question(ev);
        if (qc) into.appendChild(callOwned(qc, 'ask_user', ev.call_id));
        break;
      case 'question_resolved':
        ctx.cards.resolved('question', ev.request_id, ev.answered ? '已回答' : '已结束');
        break;
      case 'form_asked':
        var fc = ctx.cards.form(ev);
        if (fc) into.appendChild(callOwned(fc, 'form_card', ev.call_id));
        break;
      case 'form_resolved':
        ctx.cards.formResolved(ev);
        break;
      case 'turn_ended':
        if (END_REASONS[ev.reason]) into.appendChild(note(END_REASONS[ev.reason], 'sv-note-warn'));
        break;
      case 'compacted':
        into.appendChild(note('上下文已压缩'));
        break;
      case 'note':
        // A note that says plan mode changed (whoever changed it: /plan, the box, another client,
        // the plan's approval) sets the header's box to the mode; an older page drawn later does not.
        if (typeof ev.plan_mode === 'boolean' && ctx.plan && !(ev.seq < planSeq)) {
          ctx.plan.checked = ev.plan_mode;
          if (typeof ev.seq === 'number') planSeq = ev.seq;
        }
        // A failed turn's note names its cause in Chinese, the program's text behind a toggle.
        if (/^⚠ 处理出错：/.test(ev.text || ''))
          into.appendChild(D.causeNode(ev.text, 'sv-note sv-note-error'));
        else
          into.appendChild(note(ev.text || ''));
        break;
      case 'session_title_changed':
        ctx.title.textContent = ev.title || ctx.title.textContent;
        break;
      default:
        break;
    }
  }

  // Gives back the images of a node that leaves the log.
  function release(node) {
    if (!node.querySelectorAll) return;
    node.querySelectorAll('img.sv-att-img').forEach(function(img) {
      var at = objectUrls.indexOf(img.src);
      if (at < 0) return;
      URL.revokeObjectURL(img.src);
      objectUrls.splice(at, 1);
    });
  }

  // Forgets the tool calls whose boxes left the log.
  function dropDetached() {
    tools.forEach(function(entries, id) {
      var kept = entries.filter(function(entry) { return entry.box.isConnected; });
      if (kept.length) tools.set(id, kept);
      else tools.delete(id);
    });
  }

  function reset() {
    planSeq = -1;
    objectUrls.forEach(function(u) { URL.revokeObjectURL(u); });
    objectUrls = [];
    tools.clear();
    refused.clear();
  }

  return {draw: draw, bubble: bubble, expire: expire, release: release, dropDetached: dropDetached, reset: reset};
}

window.SvChatDraw = {
  create: create
};
})();
