'use strict';
// What the pages send and what the back ends know, name by name. The names the back ends answer
// to are asked of the built request decoder of the workbench and the built IPC command table of
// the window (tv_command_names; ctest passes the file in TV_COMMAND_NAMES); the names the pages
// send are read from their scripts' call helpers (support/sent_names.js). A name a page sends that
// the back end does not know fails, and so does a back-end command no page reaches unless it is
// listed below with why no page sends it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {sentNames, scriptsOf} = require('./support/sent_names');

const ROOT = path.resolve(__dirname, '..', '..');
const FILE = process.env.TV_COMMAND_NAMES || path.join(ROOT, 'build', 'tests', 'command_names.json');

// The workbench page's helpers: the transport's `request` and what forwards to it.
const WORKBENCH_HELPERS = {request: {pos: 0}, call: {pos: 0, objects: ['kit']}, attempt: {pos: 0, objects: ['kit']},
  callForm: {pos: 0, objects: ['kit']}};
// The window's: the bridge's `inv` (and its `invoke` below it) and what forwards to them. The
// workbench page runs inside the window too, where its transport invokes window commands.
const WINDOW_HELPERS = {inv: {pos: 0}, invoke: {pos: 0}};

// Calls whose name the scripts put together or pass through a value, with the names they send:
// each name must hold the call's literal pieces in their order. A listing whose call is no
// longer there (or is read now) fails too.
const COMPOSED = {
  'workbench/js/sv_manage_bundle.js: call(export_+kind': ['export_expert', 'export_team'],
  'workbench/js/sv_manage_bundle.js: request(import_+kind': ['import_expert', 'import_team'],
  'workbench/js/sv_manage_plugins.js: attempt(pick_+kind+_package': ['pick_plugin_package', 'pick_expert_package'],
  'workbench/js/sv_manage_plugins.js: call(import_+kind+_preview': ['import_plugin_preview', 'import_expert_preview'],
  'workbench/js/sv_manage_plugins.js: call(import_+kind+_apply': ['import_plugin_apply', 'import_expert_apply']
};
const WINDOW_COMPOSED = {};

// Workbench decoder commands no page sends by name, and why.
const WORKBENCH_UNREACHED = {
  send: 'sent by the transport\'s stream road (POST /api/stream; send_stream in the window), not by name',
  read_attachment: 'the page reads attachments over GET /api/attachment, which the server answers through it',
  get_session_path: 'no view shows a session\'s folder: a request of the request API only',
  open_assistant_session: 'the messaging side\'s assistant session ("im-assistant"): a request of the request ' +
      'API; no view of the workbench opens it'
};

// Listed commands that a view is being given a call of: the listing holds whether or not it is sent.
const CALLER_COMING = new Set(['account_suggest']);

// Window commands no page script invokes, and why.
const WINDOW_UNREACHED = {
  account_suggest: 'called by the account view\'s typed domain',
  zel_status: 'on the surface without a caller: the workbench starts by zel_start and zel_restart',
  pick_local_directory: 'the folder picker: the workbench page asks the agent for it (pick_local_directory request)',
  pick_plugin_package: 'the package picker: the workbench page asks the agent for it',
  pick_expert_package: 'the package picker: the workbench page asks the agent for it',
  channel_unsub: 'on the surface without a caller: no view leaves a channel',
  group_rename: 'on the surface without a caller: the group view renames through group_set_meta',
  lock: 'nothing locks the vault while the window runs (ui/js/auth.js)',
  name_reverse: 'on the surface without a caller: no view names an entity from its key',
  setup_master: 'the vault is set up and opened at start with the device password only the credential store ' +
      'knows; the page types no master password (ui/js/auth.js)',
  unlock: 'the vault is opened at start with the device password only the credential store knows; the page ' +
      'types no master password (ui/js/auth.js)',
  change_master: 'a changed device password would set the vault aside at the next start: the security dialog ' +
      'offers no master-password pane (ui/js/auth.js)',
  recover: 'a new master password from the recovery code would set the vault aside at the next start: the ' +
      'security dialog restores a set-aside vault by recover_set_aside instead (ui/js/auth.js)'
};

function backEnd() {
  if (!fs.existsSync(FILE)) {
    throw new Error('the command names are missing (' + FILE + '): run this test through ctest, or ' +
        'tv_command_names <file> with TV_COMMAND_NAMES=<file>');
  }
  return JSON.parse(fs.readFileSync(FILE, 'utf8'));
}

// Every name the pages send through these helpers, the composed ones included; fails on a call
// whose name is neither read nor listed in COMPOSED.
function pageNames(files, helpers, composed = {}) {
  const {sent, unresolved} = sentNames(files, helpers, {});
  const names = new Set(sent.keys());
  const unlisted = [];
  const used = new Set();
  for (const site of unresolved) {
    const key = site.file + ': ' + site.text;
    const listed = Object.hasOwn(composed, key) ? composed[key] : null;
    used.add(key);
    if (!listed) {
      unlisted.push(key + ' (line ' + site.line + ')');
      continue;
    }
    const pieces = site.text.slice(site.text.indexOf('(') + 1).split(/[^a-z_]+/).filter((p) => /_/.test(p));
    for (const name of listed) {
      let at = 0;
      for (const piece of pieces) {
        const found = name.indexOf(piece, at);
        assert.ok(found >= 0, key + ': ' + name + ' does not hold ' + piece);
        at = found + piece.length;
      }
      names.add(name);
    }
  }
  assert.deepEqual(unlisted, [], 'calls whose name is not read: list them in COMPOSED');
  assert.deepEqual(Object.keys(composed).filter((k) => !used.has(k)), [], 'listed in COMPOSED but not a call left unread');
  for (const [key, listed] of Object.entries(composed))
    assert.ok(/_/.test(key.slice(key.indexOf('(') + 1)), key + ': no piece of a name to hold ' + listed.join(', ') + ' to');
  return names;
}

function check(kind, known, sent, unreached) {
  const knownSet = new Set(known);
  const unknown = [...sent].filter((n) => !knownSet.has(n)).sort();
  assert.deepEqual(unknown, [], kind + ': names a page sends that the back end does not know');
  const missing = known.filter((n) => !sent.has(n) && !Object.hasOwn(unreached, n)).sort();
  assert.deepEqual(missing, [], kind + ': commands no page reaches, not listed with a reason');
  const stale =
      Object.keys(unreached).filter((n) => !knownSet.has(n) || (sent.has(n) && !CALLER_COMING.has(n))).sort();
  assert.deepEqual(stale, [], kind + ': listed as unreached but sent by a page, or no longer a command');
  for (const [name, why] of Object.entries(unreached)) assert.ok(why.trim().length > 0, name + ': no reason');
}

const workbenchFiles = () => scriptsOf(path.join(ROOT, 'workbench', 'js'));
const windowFiles = () => scriptsOf(path.join(ROOT, 'ui', 'js')).concat(workbenchFiles());

test('every workbench request the page sends is a decoder command, and every command is reached or has its reason',
     () => {
       check('workbench', backEnd().workbench, pageNames(workbenchFiles(), WORKBENCH_HELPERS, COMPOSED),
             WORKBENCH_UNREACHED);
     });

test('every window command the pages invoke is in the command table, and every command is reached or has its reason',
     () => { check('window', backEnd().window, pageNames(windowFiles(), WINDOW_HELPERS, WINDOW_COMPOSED), WINDOW_UNREACHED); });

test('the reader of the scripts finds names through wrappers, ternaries and declared names', () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'sent-names-'));
  const file = path.join(dir, 'a.js');
  fs.writeFileSync(file, [
    '// kit.call(\'in_a_comment\')',
    'function wrap(label, cmd, args) { return ctx.request(cmd, args); }',
    'function outer(cmd) { var f = function(x) { return wrap(1, cmd, x); }; return f; }',
    'wrap(\'l\', on ? \'one_a\' : \'one_b\', {});',
    'outer(\'two\');',
    'var c = big ? \'three_a\' : \'three_b\'; ctx.request(c, {});',
    'var re = /ctx.request(\'not_a_call\')/; kit.call(\'four\' + x);',
    'Object.prototype.hasOwnProperty.call(values, name);',
    'function make(g) { if (g) return [\'five_a\', {}]; return [\'five_b\', {}]; }',
    'function go(g) { var made = make(g); return ctx.request(made[0], made[1]); }'
  ].join('\n'));
  const {sent, unresolved} = sentNames([file], WORKBENCH_HELPERS, {});
  assert.deepEqual([...sent.keys()].sort(), ['five_a', 'five_b', 'one_a', 'one_b', 'three_a', 'three_b', 'two']);
  assert.deepEqual(unresolved.map((u) => u.text), ['call(four+x']);
  fs.rmSync(dir, {recursive: true});
});

// Calls that hide their name from the reader, each with a name the back end does not know: every
// one must be refused as unread or named as unknown, never read as a page that sends nothing new.
const HIDDEN = {
  'a name ending in an underscore': "ctx.request('get_policy_', {});",
  'a name starting with one': "ctx.request('_get_policy', {});",
  'a default after ||': "ctx.request(name || 'get_policy', {});",
  'a ternary with a variable branch': "ctx.request(on ? 'get_policy' : other, {});",
  'a name made by a call': "ctx.request(nameOf('get_policy'), {});",
  'an array joined': "ctx.request(['get', 'policy'].join('_'), {});",
  'a spread list': "ctx.request(...['zz_spread', {}]);",
  'a template literal': 'ctx.request(`get_${what}`, {});',
  'a declared name put together': "var c = 'zz_' + k; ctx.request(c, {});",
  'a declared name assigned again': "var c = 'get_policy'; c = 'zz_again'; ctx.request(c, {});",
  'a parameter of an unnamed function': "['zz_anon'].forEach(function(n) { ctx.request(n, {}); });",
  'a helper kept in an object of handlers': "var h = {go: ctx.request}; h.go('zz_handlers', {});",
  'a forwarder kept in an object of handlers': "var h = {go: function(n) { return ctx.request(n, {}); }}; h.go('zz_h');",
  'a forwarder passed by reference': "function w(n) { return ctx.request(n); } ['zz_ref'].map(w);",
  'a helper bound': "var r = ctx.request.bind(ctx); r('zz_bind', {});",
  'a helper called through call()': "ctx.request.call(ctx, 'zz_call', {});",
  'a helper read by its name in brackets': "ctx['request']('zz_bracket', {});",
  'the kit under another name': "var k = kit; k.call('zz_kit');",
  'two wrappers': "function a(n) { return ctx.request(n); } function b(x, m) { return a(m); } b(1, 'zz_two');",
  'a name made by a function that returns it': "function make() { return ['zz_made', {}]; } var c = make(); ctx.request(c[0]);",
  'a made name one return of which is no list': "function make(t) { if (t) return ['get_policy', {}]; return pick(t); }" +
      ' var c = make(1); ctx.request(c[0], c[1]);',
  'a made name changed after': "function make() { return ['get_policy', {}]; } var c = make(); c[0] = 'zz_set'; ctx.request(c[0]);",
  'a declared name bound again as a callback\'s parameter':
      "var c = 'get_policy'; ['zz_shadow'].forEach(function(c) { ctx.request(c, {}); });",
  'a declared name bound again as an arrow\'s parameter': "var c = 'get_policy'; ['zz_arrow'].forEach(c => ctx.request(c));",
  'a declared name bound again by a catch': "var c = 'get_policy'; try { throw 'zz_catch'; } catch (c) { ctx.request(c); }",
  'a declared name bound again in a pattern': "var c = 'get_policy'; { let [c] = ['zz_pattern']; ctx.request(c); }",
  'a declared name of another function': "var c = 'zz_outer'; function f() { var c = 'get_policy'; } ctx.request(c);",
  'a forwarder\'s parameter changed inside it': "function go(n) { n = 'zz_' + n; return ctx.request(n); } go('get_policy');",
  'a forwarder\'s parameter bound again inside it':
      "function go(n) { ['zz_inner'].forEach((n) => ctx.request(n)); } go('get_policy');",
  'a made name changed in place': "function make() { return ['get_policy', {}]; } var c = make(); c.unshift('zz_unshift');" +
      ' ctx.request(c[0]);',
  'a made list\'s second element': "function make() { return ['get_policy', 'zz_second']; } var c = make(); ctx.request(c[1]);",
  // Two scripts: a forwarder of one made global and called from the other.
  'another script\'s forwarder called as a global': ["function foo(cmd) { return ctx.request(cmd); } window.foo = foo;",
    "foo('zz_global');"],
  'another script\'s forwarder called on window': ["function foo(cmd) { return ctx.request(cmd); } window.foo = foo;",
    "window.foo('zz_window');"]
};

test('a page call whose name the reader cannot see fails the check, as unread or as unknown', () => {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'sent-names-'));
  const known = new Set(['get_policy', 'list_sessions']);
  const passed = [];
  for (const [what, src] of Object.entries(HIDDEN)) {
    const files = [].concat(src).map((text, i) => {
      const file = path.join(dir, 'script' + i + '.js');
      fs.writeFileSync(file, text);
      return file;
    });
    let names = null;
    try {
      names = pageNames(files, WORKBENCH_HELPERS);
    } catch {
      continue;
    }
    if ([...names].every((n) => known.has(n))) passed.push(what + ': read as ' + JSON.stringify([...names]));
  }
  fs.rmSync(dir, {recursive: true});
  assert.deepEqual(passed, []);
});

test('a name the back end dropped, or a page call to a name it never had, fails the check', () => {
  const names = new Set(['get_policy', 'list_sessions']);
  assert.throws(() => check('probe', ['list_sessions'], names, {}), /does not know/);
  assert.throws(() => check('probe', ['get_policy', 'list_sessions'], new Set([...names, 'get_polcy']), {}),
                /does not know/);
  assert.throws(() => check('probe', ['get_policy', 'list_sessions', 'set_policy'], names, {}), /no page reaches/);
  assert.doesNotThrow(() => check('probe', ['get_policy', 'list_sessions'], names, {}));
});
