// How the conversation of a session draws the events of its log: the user's messages with their
// images and files, the model's messages in Markdown with the tool calls they asked for folded
// under them (each call's result fills its box; a call id that repeats one whose call has its
// result is a new call; a call the user, a guard or a hook refused shows as refused, not failed),
// reasoning, the cards of approvals, questions and forms and their outcomes, the notes of a
// turn's end, of compaction and of failures, and a changed session title.
//
// Published as `SvChatDraw` {create(ctx)}; ctx: {cards (the conversation's SvCards), title (the
// header's title element), imageUrl(path) (a promise of an object URL for an attached image)}.
// create answers {draw(ev, into), bubble(cls), expire(card) (a card no longer waited on: its call's
// box says so too), release(node), dropDetached(), reset()}.
(function() {
'use strict';

var D = window.SvDom;
// The note a turn that ended otherwise than completed leaves, by its reason.
var END_REASONS = {max_steps: '已达到步数上限，本轮结束', stopped: '本轮已停止', error: '本轮出错结束'};

function create(ctx) {
  var tools = new Map();  // call id -> {box, result, state, done} of the latest call with that id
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

  function toolBox(call) {
    var box = D.el('details', 'sv-tool', null, {'data-call': call.id});
    var sum = D.el('summary');
    sum.appendChild(D.icon('compute'));
    sum.appendChild(D.el('span', 'sv-tool-name', call.name || '工具'));
    var state = D.el('span', 'sv-tool-state', '运行中');
    sum.appendChild(state);
    box.appendChild(sum);
    if (call.input !== undefined && call.input !== null)
      box.appendChild(window.SvVisible.visibleSpan(D.jsonText(call.input), {tag: 'pre', cls: 'sv-tool-input', lines: true}));
    var result = D.el('div', 'sv-tool-output', null, {hidden: true});
    box.appendChild(result);
    tools.set(call.id, {box: box, result: result, state: state, done: false, name: call.name});
    return box;
  }

  // The call a question or a form belongs to: the one of that tool drawn last, without a result.
  function openCallOf(name) {
    var found = null;
    tools.forEach(function(entry, id) {
      if (!entry.done && entry.name === name) found = id;
    });
    return found;
  }

  // A waiting card that is no longer waited on (cut by a restart, say): its call will give no
  // result, and its box says so as the card does.
  function expire(card) {
    var key = card.getAttribute('data-card') || '';
    var id = key.indexOf('approval:') === 0 ? key.slice(9) : card.getAttribute('data-call');
    var entry = id ? tools.get(id) : null;
    if (!entry || entry.done) return;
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
    var entry = tools.get(ev.call_id);
    if (!entry || entry.done) {
      into.appendChild(toolBox({id: ev.call_id, name: '工具结果'}));
      entry = tools.get(ev.call_id);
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

  function callOwned(card, tool) {
    var id = openCallOf(tool);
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
        (ev.tool_calls || []).forEach(function(call) { a.appendChild(toolBox(call)); });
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
        if (ev.call && (!tools.has(ev.call.id) || tools.get(ev.call.id).done)) into.appendChild(toolBox(ev.call));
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
        if (qc) into.appendChild(callOwned(qc, 'ask_user'));
        break;
      case 'question_resolved':
        ctx.cards.resolved('question', ev.request_id, ev.answered ? '已回答' : '已结束');
        break;
      case 'form_asked':
        var fc = ctx.cards.form(ev);
        if (fc) into.appendChild(callOwned(fc, 'form_card'));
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
    tools.forEach(function(entry, id) {
      if (!entry.box.isConnected) tools.delete(id);
    });
  }

  function reset() {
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
