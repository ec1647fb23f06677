// The management views of the workbench (workspaces, skills, hooks, connectors, market, experts,
// memory, account, …): each one is defined by its own module through `SvManage.define` and drawn
// here as one activity-bar entry in the `[data-slot="manage"]` place and one panel in the stage.
// A view named in the element's "setting-hide" list is not drawn. Every panel gets the same small
// kit: requests whose failure shows the server's text in the panel, sections, rows with actions,
// two-click removals and forms in the settings' style. Every text reaches the page as text.
(function() {
'use strict';

var D = window.SvDom;
var defined = [];  // {id, icon, title, build(kit) -> {load(), onBus(bus)?}}

function define(view) {
  if (!defines(view.id)) defined.push(view);
}

function defines(id) {
  return defined.some(function(v) { return v.id === id; });
}

// A promise that never settles: what a failed call answers, after its text was shown, so that
// the caller's success branch simply does not run.
function never() {
  return new Promise(function() {});
}

function makeKit(panel, ctx) {
  var msg = D.el('div', 'sv-set-msg', null, {'aria-live': 'polite', 'data-role': 'manage-msg'});

  // tone: true for a failure, 'warn' for a success that comes with a caution; raw: a program's own
  // text behind 详细日志, when it is not what the line says.
  // The line is brought into sight: it answers what the user did further down the view.
  function say(text, tone, raw) {
    msg.textContent = text || '';
    msg.classList.toggle('sv-bad', tone === true);
    msg.classList.toggle('sv-warn', tone === 'warn');
    if (raw && raw !== text) {
      var more = D.el('details', 'sv-mlog');
      more.appendChild(D.el('summary', null, '详细日志'));
      more.appendChild(D.el('pre', 'sv-card-summary', raw));
      msg.appendChild(more);
    }
    if (!text) return;
    D.reveal(msg);
    // The line stands under the view's row of views: that row comes back into sight with it.
    var head = panel.querySelector('.sv-manage-nav');
    if (head && panel.ownerDocument.defaultView.getComputedStyle(head).display !== 'none') D.reveal(head);
  }
  function fail(e) { say(D.errorText(e), true); }

  // One request: its data, or the server's text in the panel and no answer at all. A refused
  // sign-in also takes the page to its log-in view, unless the request is the account's own
  // (signing in, registering, changing the password), whose refusals are the answer to show.
  function call(cmd, params, accountOwn) {
    return ctx.request(cmd, params || {}).then(null, function(e) {
      fail(e);
      if (e && e.code === 'auth_error' && !accountOwn) ctx.onError(e);
      return never();
    });
  }

  // Like call, for a form's save: a refusal that opens with the program's name of a field says it
  // as the form labels it ({名称: '标识'}: "名称「x」无效…" reads "标识「x」无效…").
  function callForm(cmd, params, labels) {
    return ctx.request(cmd, params || {}).then(null, function(e) {
      var text = D.errorText(e);
      Object.keys(labels).forEach(function(name) {
        var rest = text.slice(name.length);
        if (text.indexOf(name) === 0 && /^[「 ]/.test(rest)) text = labels[name] + rest.replace(/^ /, '');
      });
      say(text, true);
      if (e && e.code === 'auth_error') ctx.onError(e);
      return never();
    });
  }

  // Like call, but the failure is the caller's to show: the promise rejects with it (a refused
  // sign-in still takes the page to its log-in view).
  function attempt(cmd, params) {
    return ctx.request(cmd, params || {}).then(null, function(e) {
      if (e && e.code === 'auth_error') ctx.onError(e);
      throw e;
    });
  }

  function button(label, role, onClick, cls) {
    var b = D.el('button', 'sv-btn' + (cls ? ' ' + cls : ''), label, {type: 'button', 'data-role': role});
    b.addEventListener('click', function(e) {
      e.preventDefault();
      onClick(b);
    });
    return b;
  }

  // A removal asks for a second click, as the sessions' delete does.
  function confirmButton(label, role, onConfirm) {
    var b = button(label, role, function() {
      if (!b.classList.contains('sv-confirm')) {
        b.classList.add('sv-confirm');
        b.textContent = '再点一次确认';
        return;
      }
      b.classList.remove('sv-confirm');
      b.textContent = label;
      onConfirm();
    }, 'sv-danger');
    return b;
  }

  // A titled block with optional buttons in its head; answers the box to fill.
  function section(title, key, headButtons) {
    var box = D.el('div', 'sv-set-section', null, {'data-block': key});
    var head = D.el('div', 'sv-providers-head');
    head.appendChild(D.el('h3', 'sv-h3', title));
    var tools = D.el('span', 'sv-mtools');
    (headButtons || []).forEach(function(b) { tools.appendChild(b); });
    head.appendChild(tools);
    box.appendChild(head);
    var body = D.el('div', 'sv-mbody');
    box.appendChild(body);
    panel.appendChild(box);
    return body;
  }

  // spec: {key, title, sub, more: node under the sub, badges: [text or {text, bad}], actions:
  // [button]}; the row carries data-key. A bad badge is drawn as a failure.
  // The title and the sub may also be nodes (a text drawn by the rule for outside text).
  function row(spec) {
    var r = D.el('div', 'sv-provider sv-mrow', null, {'data-key': spec.key});
    var text = D.el('div', 'sv-mtext');
    text.appendChild(textOrNode('span', 'sv-provider-name', spec.title));
    if (spec.sub) text.appendChild(textOrNode('div', 'sv-provider-url', spec.sub));
    if (spec.more) text.appendChild(spec.more);
    // Badges go under the name: beside the buttons they made the row's tail too wide to stay on
    // one line, and its last button (删除) went to a line of its own.
    var badges = D.el('div', 'sv-mbadges');
    (spec.badges || []).forEach(function(t) {
      if (t && typeof t === 'object') {
        if (t.text) badges.appendChild(D.el('span', 'sv-badge' + (t.bad ? ' sv-badge-bad' : ''), t.text));
      } else if (t) {
        badges.appendChild(D.el('span', 'sv-badge', t));
      }
    });
    if (badges.firstChild) text.appendChild(badges);
    r.appendChild(text);
    // The buttons stay together: where the row is too narrow they take a line of their own.
    var tail = D.el('span', 'sv-mact');
    (spec.actions || []).forEach(function(b) {
      if (b) tail.appendChild(b);
    });
    if (tail.firstChild) r.appendChild(tail);
    return r;
  }

  // Before a form runs or saves what was typed or pasted into it: a step that shows what it runs
  // (facts: lines drawn by the rule for outside text), says so when the rule drew any character of
  // it as its code, and goes on only by its own button; 取消 goes on with nothing. The form clears
  // the holder when it is edited, so the step never stands for another text than the one it shows.
  // step: {title, facts, confirm: the button's words, role, go()}.
  function checkStep(holder, step) {
    var card = D.el('div', 'sv-card sv-approval', null, {'data-role': step.role + '-check'});
    card.appendChild(D.el('div', 'sv-card-title', step.title));
    if (step.facts.querySelector('.sv-visible-code'))
      card.appendChild(D.el('div', 'sv-card-note sv-bad', UNSEEN_FLAG, {'data-role': 'unseen-flag'}));
    card.appendChild(step.facts);
    var acts = D.el('div', 'sv-card-actions');
    acts.appendChild(button(step.confirm, step.role + '-confirm', function() {
      D.clear(holder);
      step.go();
    }, 'sv-primary'));
    acts.appendChild(button('取消', 'check-cancel', function() { D.clear(holder); }));
    card.appendChild(acts);
    say('');
    open(holder, card);
  }

  // Replaces body's rows; items empty shows the empty text.
  function fill(body, items, rowOf, emptyText) {
    D.clear(body);
    (items || []).forEach(function(item) { body.appendChild(row(rowOf(item))); });
    if (!body.firstChild) body.appendChild(D.el('div', 'sv-empty-small', emptyText || '暂无'));
  }

  // fields: [{key, label, type: text|password|number|textarea|checkbox|select, value, options:
  // [[value, label]], placeholder, readonly}]. Answers {element, input(key), values()}; the
  // buttons [label, role, fn(values), cls] sit under it.
  function form(fields, buttons, title) {
    var box = D.el('div', 'sv-provider-edit sv-mform');
    // A title naming an outside name comes as its element (outsideTitle).
    if (title) box.appendChild(typeof title === 'string' ? D.el('h4', null, title) : title);
    var inputs = {};
    fields.forEach(function(f) {
      var r = D.el('label', 'sv-form-row');
      r.appendChild(D.el('span', 'sv-form-label', f.label));
      var input;
      if (f.type === 'textarea') {
        input = D.el('textarea', 'sv-input', null, {rows: f.rows || 4});
      } else if (f.type === 'select') {
        input = D.el('select', 'sv-input');
        (f.options ||
         []).forEach(function(o) { input.appendChild(D.el('option', null, o[1], {value: o[0]})); });
      } else {
        input = D.el(
            'input', f.type === 'checkbox' ? null : 'sv-input', null,
            {type: f.type || 'text', autocomplete: f.type === 'password' ? 'off' : null});
      }
      input.setAttribute('data-field', f.key);
      if (f.placeholder) input.setAttribute('placeholder', f.placeholder);
      if (f.type === 'checkbox')
        input.checked = f.value === true;
      else
        input.value = f.value === undefined || f.value === null ? '' : String(f.value);
      if (f.readonly) input.readOnly = true;
      r.appendChild(input);
      box.appendChild(r);
      inputs[f.key] = input;
    });
    function values() {
      var out = {};
      Object.keys(inputs).forEach(function(
          k) { out[k] = inputs[k].type === 'checkbox' ? inputs[k].checked : inputs[k].value; });
      return out;
    }
    var actions = D.el('div', 'sv-card-actions');
    (buttons || []).forEach(function(b) {
      actions.appendChild(button(b[0], b[1], function() { b[2](values()); }, b[3]));
    });
    box.appendChild(actions);
    return {element: box, input: function(k) { return inputs[k]; }, values: values};
  }

  // The equipment of workspaces (connectors, plug-ins) runs only once trusted, and trust is given
  // to the digests of its entries. groups: [{name, path, rows: [{name, description, enabled,
  // digest, trusted, and what it runs: run and approval (a connector), mcp, hooks and commands
  // (a plug-in)}], pending}]; cmd is the trust request, role the buttons' data-role. Each row
  // shows what it runs, and 全部信任 first lists what every waiting row runs and asks again.
  function trustGroups(body, groups, cmd, role, reload, emptyText) {
    D.clear(body);
    (groups || []).forEach(function(ws) {
      var rows = ws.rows || [];
      if (!rows.length) return;
      var box = D.el('div', 'sv-mspace', null, {'data-ws': ws.path});
      var waiting = rows.filter(function(c) { return !c.trusted; });
      var trust = function(
          digests, on) { call(cmd, {ws_root: ws.path, digests: digests, trust: on}).then(reload); };
      var ask = D.el('div');
      var askAll = function() {
        var card = D.el('div', 'sv-card sv-approval', null, {'data-role': role + '-all-ask'});
        card.appendChild(D.el(
            'div', 'sv-card-title', '信任后以下 ' + waiting.length + ' 项会在你的电脑上运行，请逐项确认：'));
        waiting.forEach(function(c) {
          var named = D.el('div', 'sv-card-note', '「');
          named.appendChild(window.visibleSpan(c.name));
          named.appendChild(document.createTextNode('」'));
          card.appendChild(named);
          card.appendChild(trustFacts(c));
        });
        var acts = D.el('div', 'sv-card-actions');
        acts.appendChild(button('确认全部信任', role + '-all-confirm', function() {
          trust(waiting.map(function(c) { return c.digest; }), true);
        }, 'sv-danger'));
        acts.appendChild(button('取消', 'cancel', function() { D.clear(ask); }));
        card.appendChild(acts);
        open(ask, card);
      };
      box.appendChild(row({
        key: ws.path,
        title: ws.name || ws.path,
        sub: ws.path,
        badges: [ws.pending ? ws.pending + ' 个待信任' : ''],
        actions: [waiting.length ? button('全部信任', role + '-all', askAll) : null]
      }));
      box.appendChild(ask);
      rows.forEach(function(c) {
        box.appendChild(row({
          key: ws.path + '#' + c.name,
          title: visibleText(c.name),
          more: trustFacts(c),
          badges: [c.trusted ? '已信任' : '未信任', c.enabled === false ? '已停用' : ''],
          actions:
              [button(c.trusted ? '撤销信任' : '信任', role, function() { trust([c.digest], !c.trusted); })]
        }));
      });
      body.appendChild(box);
    });
    if (!body.firstChild) body.appendChild(D.el('div', 'sv-empty-small', emptyText));
  }

  // Requests answer in any order, so a view draws only the answer to its latest request of a
  // kind: one `latest()` per kind; calling what it gives when a request is made gives a test,
  // true while no later request of that kind was made, for when its answer arrives.
  function latest() {
    var asked = 0;
    return function() {
      var mine = ++asked;
      return function() { return mine === asked; };
    };
  }

  // Shows one form (or any node) in holder, replacing what was there, in sight.
  function open(holder, node) {
    D.clear(holder);
    if (node) holder.appendChild(node);
    D.reveal(node);
  }

  return {
    request: ctx.request,
    call: call,
    callForm: callForm,
    attempt: attempt,
    say: say,
    fail: fail,
    button: button,
    confirmButton: confirmButton,
    section: section,
    row: row,
    fill: fill,
    form: form,
    trustGroups: trustGroups,
    checkStep: checkStep,
    latest: latest,
    open: open,
    sessionId: ctx.sessionId,
    newSession: ctx.newSession,
    openUrl: ctx.openUrl,
    msg: msg
  };
}

var visibleText = window.visibleText;
var UNSEEN_FLAG = '含不可见或方向控制字符：已显示为其代码，请逐字核对后再确认';

function textOrNode(tag, cls, v) {
  if (v && typeof v === 'object') {
    var box = D.el(tag, cls);
    box.appendChild(v);
    return box;
  }
  return D.el(tag, cls, v);
}

// What connectors, hooks and packages run, drawn by the rule (sv_manage_facts.js).
var F = window.SvManageFacts;
var outsideTitle = F.outsideTitle, fact = F.fact, commandLine = F.commandLine, hookLine = F.hookLine;
var runFacts = F.runFacts, trustFacts = F.trustFacts, installFacts = F.installFacts;

// Text lists typed one per line or separated by commas.
function splitList(text) {
  return String(text || '').split(/[\n,，]/).map(function(s) { return s.trim(); }).filter(Boolean);
}

// An address to hand to the system browser: http and https only.
function webAddress(url) {
  var s = String(url || '');
  return /^https?:\/\//i.test(s) ? s : '';
}

// The values an installer asks for, from a catalogue entry or a package preview (both carry the
// entry's `type` and its summary as `payload`): [{key, label, secret, default}]. A connector entry
// asks for its `auth_inputs`; a plug-in for its `user_config` and, like an expert bundle, for the
// `auth_inputs` of each connector it brings, keyed "<connector>:<key>". An expert entry also asks
// for the inputs of each connector it depends on that is not in the hub yet, as its connector entry
// in `catalogue` (the entries listed beside it, of any market: the install takes the first connector
// entry of that name wherever it is listed) declares them, keyed the same way.
function inputsOf(e, catalogue) {
  var p = e && e.payload && typeof e.payload === 'object' ? e.payload : {};
  var out = [];
  var add = function(decl, prefix, secret) {
    if (!decl || typeof decl.key !== 'string' || !decl.key.trim()) return;
    var key = decl.key.trim();
    out.push({
      key: prefix ? prefix + ':' + key : key,
      label: (prefix ? prefix + '：' : '') + (decl.label || decl.title || key),
      secret: secret || decl.sensitive === true,
      default: decl.default
    });
  };
  var list = function(v) { return Array.isArray(v) ? v : []; };
  var servers = function(rows) {
    list(rows).forEach(function(row) {
      if (row && typeof row.name === 'string')
        list(row.auth_inputs).forEach(function(d) { add(d, row.name, true); });
    });
  };
  var type = e && e.type;
  if (type === 'connector') list(p.auth_inputs).forEach(function(d) { add(d, '', true); });
  if (type === 'plugin') {
    list(p.user_config).forEach(function(d) { add(d, '', false); });
    servers(p.components && p.components.mcp);
  }
  if (type === 'expert') {
    servers(p.mcp);
    list(p.connectors).forEach(function(dep) {
      if (!dep || typeof dep.name !== 'string' || dep.local === true) return;
      var entry = list(catalogue).filter(function(x) {
        return x && x.type === 'connector' && x.name === dep.name;
      })[0];
      var declared = entry && entry.payload && typeof entry.payload === 'object' ? entry.payload.auth_inputs : [];
      list(declared).forEach(function(d) {
        if (!out.some(function(o) { return o.key === dep.name + ':' + (d && d.key); })) add(d, dep.name, true);
      });
    });
  }
  return out;
}

// Those values as form fields; secrets in password fields.
function inputFields(wanted) {
  return wanted.map(function(i) {
    return {
      key: i.key,
      label: i.label || i.title || i.key,
      type: i.secret ? 'password' : 'text',
      value: i.default
    };
  });
}

// ctx: {request, onError, openExternal(url), hidden: Set, sessionId(), newSession(persona), slot, stage,
// onPick(id)}. Answers
// {show(id), hideAll(), onBus(bus), nav(), ids}.
function mount(ctx) {
  var panels = {};
  var views = {};
  var openUrl = function(url) {
    var u = webAddress(url);
    if (u) ctx.openExternal(u).then(null, ctx.onError);
    return u;
  };
  var shown = defined.filter(function(def) { return !ctx.hidden.has(def.id); });

  // Where the activity bar is hidden (inside the window) the views are reached from this row,
  // at the head of the settings and of every view; the row of a view marks that view's button.
  function nav(current) {
    var n = D.el('nav', 'sv-manage-nav');
    shown.forEach(function(def) {
      var on = def.id === current;
      var b = D.el(
          'button', 'sv-btn' + (on ? ' sv-on' : ''), def.title,
          {type: 'button', 'data-goto': def.id, 'aria-current': on ? 'page' : null});
      b.addEventListener('click', function() { ctx.onPick(def.id); });
      n.appendChild(b);
    });
    return n;
  }

  shown.forEach(function(def) {
    var b = D.iconButton(def.icon, null, {title: def.title, 'data-view': def.id});
    b.classList.add('sv-act');
    ctx.slot.appendChild(b);
    var panel = D.el('section', 'sv-settings sv-manage', null, {hidden: true, 'data-manage': def.id});
    panel.appendChild(nav(def.id));
    panel.appendChild(D.el('h2', 'sv-h', def.title));
    var kit = makeKit(panel, {
      request: ctx.request,
      onError: ctx.onError,
      sessionId: ctx.sessionId,
      newSession: ctx.newSession,
      openUrl: openUrl
    });
    panel.appendChild(kit.msg);
    views[def.id] = def.build(kit) || {};
    panels[def.id] = {panel: panel, kit: kit};
    ctx.stage.appendChild(panel);
  });

  function show(id) {
    Object.keys(panels).forEach(function(k) { panels[k].panel.hidden = k !== id; });
    var p = panels[id];
    if (!p) return false;
    p.kit.say('');
    if (views[id].load) views[id].load();
    return true;
  }

  return {
    ids: Object.keys(panels),
    nav: nav,
    has: function(id) { return !!panels[id]; },
    show: show,
    hideAll: function() { show(null); },
    onBus: function(bus) {
      // A log-in that came back to an install the application then refused: said whichever view
      // is open, the install having been started from the market or an import.
      var ev = bus && bus.event;
      if (ev && ev.kind === 'mcp_status_changed' && ev.status === 'install_refused' && ev.error)
        ctx.onError(String(ev.error));
      Object.keys(views).forEach(function(k) {
        if (views[k].onBus && !panels[k].panel.hidden) views[k].onBus(bus);
      });
    }
  };
}

window.SvManage = {
  define: define,
  defines: defines,
  mount: mount,
  splitList: splitList,
  webAddress: webAddress,
  inputsOf: inputsOf,
  inputFields: inputFields,
  runFacts: runFacts,
  installFacts: installFacts,
  fact: fact,
  commandLine: commandLine,
  hookLine: hookLine,
  outsideTitle: outsideTitle
};
})();
