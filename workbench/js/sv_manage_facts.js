// What a connector, hook or package runs, drawn by the page's rule for outside text on which the
// user decides (window.visibleSpan): the facts of the trust rows, the install and import steps and
// the editors' confirm steps, and the command lines of hooks and connectors as they run.
//
// Published as `SvManageFacts` {outsideTitle, fact, shownArg, commandLine, hookLine, approvalText,
// runFacts, hookFacts, packageFacts, trustFacts, installFacts}; `SvManage` hands them on.
(function() {
'use strict';

var D = window.SvDom;
var visibleText = window.visibleText;

// A step's title around a name a package or market wrote: the name drawn by the rule for outside
// text, so it cannot turn or close the words around it.
function outsideTitle(before, name, after) {
  var h = D.el('h4', 'sv-step-title');
  if (before) h.appendChild(document.createTextNode(before));
  h.appendChild(window.visibleSpan(name));
  if (after) h.appendChild(document.createTextNode(after));
  return h;
}

// A line of the step around a name the package or market wrote (连接器「…」): the name in the rule's
// own span, so that right-to-left letters in it keep their order as they do in the facts below.
function namedHead(before, name, after, attrs) {
  var head = D.el('div', 'sv-run-head', null, attrs);
  head.appendChild(document.createTextNode(before));
  head.appendChild(window.visibleSpan(name));
  head.appendChild(document.createTextNode(after));
  return head;
}

// What a connector, hook or package runs, drawn by the page's rule for outside text on which the
// user decides: each line a label and the text as it runs (window.visibleSpan).
function fact(label, text, key) {
  var line = D.el('div', 'sv-run-fact', null, {'data-fact': key});
  line.appendChild(D.el('span', 'sv-run-label', label));
  line.appendChild(window.visibleSpan(text));
  var said = window.SvVisible.notesLine(text, 'span');
  if (said) line.appendChild(said);
  return line;
}

// One argument as the program receives it: quoted when it is empty or holds blanks, quotes,
// backslashes or characters a shell reads, so that where each argument ends can be seen.
function shownArg(a) {
  a = String(a);
  if (a && !/[\s"'\\$`|&;<>()*?!#~{}\[\]]/.test(a)) return a;
  return '"' + a.replace(/[\\"]/g, function(c) { return '\\' + c; }) + '"';
}

function commandLine(command, args) {
  return [command].concat(Array.isArray(args) ? args : []).map(shownArg).join(' ');
}

// A hook's command as it runs: a command line as written, or a program (a row of type process, or
// one with arguments) with its name and arguments each quoted as the program receives it.
function hookLine(h) {
  var args = Array.isArray(h.args) ? h.args : [];
  return h.type === 'process' || args.length ? commandLine(h.command || '', args) : String(h.command || '');
}

var APPROVAL_WORDS = {
  'never': '不询问：它的工具直接运行，不出审批卡片',
  'on-request': '按需询问：调用它的工具前先问你',
  'always': '每次询问：本会话全部允许也不免去'
};

// The approval mode as the connector will apply it ("on_request" reads as "on-request").
function approvalText(mode) {
  var m = String(mode === undefined || mode === null || mode === '' ? 'on-request' : mode).replace(/_/g, '-');
  return APPROVAL_WORDS[m] ? APPROVAL_WORDS[m] + '（' + m + '）' : m;
}

// run: {type, command, args, env: [names], url, headers: [names]} (env and headers may also be
// objects: their names are shown, never their values). opts: {approval (shown when given, null
// for none), description, own: the label of the description, the words of whoever wrote it}.
function runFacts(run, opts) {
  run = run && typeof run === 'object' ? run : {};
  opts = opts || {};
  var box = D.el('div', 'sv-run-facts', null, {'data-role': 'run-facts'});
  var names = function(v) {
    if (Array.isArray(v)) return v.map(String);
    return v && typeof v === 'object' ? Object.keys(v) : [];
  };
  var http = run.type === 'http';
  box.appendChild(fact('传输：', http ? 'http' : 'stdio', 'transport'));
  if (http) {
    box.appendChild(fact('地址：', run.url || '', 'url'));
    var headers = names(run.headers);
    if (headers.length) box.appendChild(fact('请求头：', headers.join('、'), 'headers'));
  } else {
    box.appendChild(fact('命令：', commandLine(run.command || '', run.args), 'command'));
    var env = names(run.env);
    box.appendChild(fact('环境变量：', env.length ? env.join('、') : '无', 'env'));
  }
  if (opts.approval !== null) box.appendChild(fact('审批：', approvalText(opts.approval), 'approval'));
  if (opts.description) box.appendChild(fact(opts.own || '仓库自述：', opts.description, 'description'));
  return box;
}

// A hook row {event, matcher, command, args, env: [names]} as its line, and the names of its
// environment under it (what a harmless-looking program loads: LD_PRELOAD, BASH_ENV, …).
function hookFacts(box, h) {
  var line = hookLine(h);
  box.appendChild(fact(
      '钩子 ' + visibleText(h.event || '') + (h.matcher ? '（' + visibleText(h.matcher) + '）' : '') + '：', line,
      'hook'));
  var env = Array.isArray(h.env) ? h.env.map(String) : (h.env && typeof h.env === 'object' ? Object.keys(h.env) : []);
  if (env.length) box.appendChild(fact('钩子的环境变量：', env.join('、'), 'hook-env'));
}

// The lines of what a package's connectors, hooks and commands run. pkg: {mcp: [connector rows
// {name, run, approval, description}], hooks, commands: [{name}], skills: [{name}]}; own labels
// the descriptions; more: the caller adds lines of its own (then "none" is not said).
function packageFacts(pkg, own, more) {
  var box = D.el('div', 'sv-run-facts', null, {'data-role': 'package-facts'});
  (pkg.mcp || []).forEach(function(m) {
    box.appendChild(namedHead('连接器「', m.name, '」'));
    box.appendChild(runFacts(m.run || {type: m.type || m.kind, command: m.endpoint, env: m.env},
                             {approval: m.approval, description: m.description, own: own}));
  });
  (pkg.hooks || []).forEach(function(h) { hookFacts(box, h); });
  var listed = function(label, rows, key) {
    var shown = (rows || []).map(function(r) { return r && r.name; }).filter(Boolean);
    if (shown.length) box.appendChild(fact(label, shown.join('、'), key));
  };
  listed('斜杠命令：', pkg.commands, 'commands');
  listed('子代理：', pkg.agents, 'agents');
  listed('技能：', pkg.skills, 'skills');
  if (!box.firstChild && !more) box.appendChild(D.el('div', 'sv-card-note', '不带连接器和钩子'));
  return box;
}

// A workspace trust row's facts: a connector's run, or a plug-in's connectors, hooks, commands,
// sub-agents and skills; the description is the repository's own words. A trust that lapsed
// because a file it runs changed says which file, first.
function trustFacts(c) {
  var own = '仓库自述：';
  var box = c.run ? runFacts(c.run, {approval: c.approval, description: c.description, own: own})
                  : packageFacts({mcp: c.mcp, hooks: c.hooks, commands: c.commands, agents: c.agents,
                                  skills: c.skills}, own);
  if (!c.run && c.description) box.insertBefore(fact(own, c.description, 'description'), box.firstChild);
  if (typeof c.lapse === 'string' && c.lapse) box.insertBefore(fact('', c.lapse, 'lapse'), box.firstChild);
  return box;
}

// What an install or an import brings, from a catalogue entry or a package preview ({type,
// payload: the back end's summary}); catalogue: the entries listed beside it, where the connectors
// an expert depends on are found. The descriptions are the package's own words.
function installFacts(e, catalogue) {
  var p = e && e.payload && typeof e.payload === 'object' ? e.payload : {};
  var own = '包自述：';
  var type = e && e.type;
  if (type === 'connector')
    return runFacts(p.run || p.transport, {approval: p.approval, description: e.description, own: own});
  if (type === 'plugin') return packageFacts(p.components || {}, own);
  if (type === 'expert') {
    var deps = (Array.isArray(p.connectors) ? p.connectors : []).filter(function(dep) {
      return dep && dep.local !== true && typeof dep.name === 'string';
    });
    var box = packageFacts({mcp: p.mcp, skills: p.skills}, own, deps.length > 0);
    deps.forEach(function(dep) {
      var entry = (catalogue || []).filter(function(x) {
        return x && x.type === 'connector' && x.name === dep.name;
      })[0];
      // What the install takes, as the back end found it (also an entry hidden from the list).
      var found = dep.run || entry;
      var taken = found ? '（将从市场安装）' : '（市场中没有，不会安装）';
      box.appendChild(namedHead('依赖的连接器「', dep.name, '」' + taken, {'data-dependency': dep.name}));
      if (dep.run) {
        box.appendChild(runFacts(dep.run, {approval: dep.approval}));
      } else if (entry) {
        box.appendChild(installFacts(entry));
      }
    });
    return box;
  }
  var files = Array.isArray(p.files) ? p.files : [];
  var only = D.el('div', 'sv-run-facts', null, {'data-role': 'package-facts'});
  only.appendChild(fact('文件：', files.join('、') || '无', 'files'));
  return only;
}

window.SvManageFacts = {
  outsideTitle: outsideTitle,
  fact: fact,
  shownArg: shownArg,
  commandLine: commandLine,
  hookLine: hookLine,
  approvalText: approvalText,
  runFacts: runFacts,
  hookFacts: hookFacts,
  packageFacts: packageFacts,
  trustFacts: trustFacts,
  installFacts: installFacts
};
})();
