'use strict';
// The agent application's own replies to the page's requests, recorded by the test build
// (tests/app/agent_host/page_replies_main.cpp over page_requests.json; ctest passes the file in
// TV_PAGE_REPLIES). The fake workbench server answers with them, and every answer a test writes by
// hand must have their shape: a member the application does not send, or a value of another kind,
// is a drift, and a file with a drift fails. Commands a fresh application cannot answer are listed
// in UNRECORDED with the reason; their hand-written answers are not checked.
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_PAGE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'page_replies.json');

// Hand-written only: what a fresh application on an empty data directory, offline, cannot answer.
const UNRECORDED = {
  pick_local_directory: 'a desktop folder dialog',
  pick_plugin_package: 'a desktop file dialog',
  pick_expert_package: 'a desktop file dialog',
  reveal_workspace_path: 'opens the desktop file manager',
  open_memory_with: 'starts a desktop application',
  mcp_connect: 'starts the connector',
  mcp_disconnect: 'needs a connected connector',
  mcp_auth_start: 'a remote log-in',
  mcp_auth_callback: 'a remote log-in',
  ws_plugin_trust: 'a workspace that brings plug-ins',
  set_plugin_config: 'an installed plug-in',
  team_readiness: 'a team',
  export_team: 'a team',
  duplicate_team: 'a team',
  remove_team: 'a team',
  create_workspace: 'the managed workspaces folder',
  set_skill_enabled: 'an installed skill',
  delete_skill: 'an installed skill',
  enable_all_workspace_skills: 'a workspace with skills',
  compact: 'a model that answers',
  commands_toggle: 'recorded commands are saved once',
  commands_delete: 'recorded commands are saved once',
  update_mcp_server: 'recorded connectors are saved once',
  dismiss_question: 'a question asked by a model',
  agent: 'not a command: the window bridge\'s own test answer'
};

// Members whose keys are data (names, or a tool's own input and output), not part of the shape;
// "[]" stands for any item of a list.
const KEYED_BY_DATA = new Set([
  'list_agents.plugin', 'get_events.events[].output', 'get_events.events[].tool_calls[].input',
  // A question's answers, by the ids of its questions.
  'get_events.events[].answers',
  'get_events.events[].call.input', 'list_market_entries.entries[].payload',
  // A form card's pre-filled values, its rows' cells and cascade groups, and what came back.
  'get_events.events[].form.sections[].fields[].value', 'get_events.events[].form.sections[].table.rows',
  'get_events.events[].form.sections[].table.columns[].options_map', 'get_events.events[].values',
  'list_pending_forms.pending[].form.sections[].fields[].value',
  'list_pending_forms.pending[].form.sections[].table.rows',
  'list_pending_forms.pending[].form.sections[].table.columns[].options_map'
]);

// Members a fresh application never sends, which hand answers may carry, each with what brings it.
const HAND_MADE = {
  'list_experts.experts[].market': 'an expert installed from a market',
  'get_expert.market': 'an expert installed from a market',
  'install_market_entry.auth_pending': 'a market connector that needs a log-in',
  'install_market_entry.authorization_url': 'a market connector that needs a log-in',
  'list_market_entries.markets[].error': 'a market source that could not be read',
  'list_market_entries.markets[].note': 'a market source that could not be read',
  'add_local_workspace.note': 'a folder this process cannot write in',
  'list_mcp_servers.servers[].config.oauth': 'a remote connector configured with its OAuth client',
  'test_mcp_server.tools_count': 'a connector that starts',
  'test_model_config.latency_ms': 'a provider that answers'
};

let recorded = null;
function load() {
  if (recorded) return recorded;
  if (!fs.existsSync(FILE)) {
    throw new Error(
        'the recorded replies are missing (' + FILE + '): run the page tests through ctest, or ' +
        'tv_page_replies tests/ui/support/page_requests.json <file> with TV_PAGE_REPLIES=<file>');
  }
  recorded = JSON.parse(fs.readFileSync(FILE, 'utf8'));
  return recorded;
}

const copy = (v) => JSON.parse(JSON.stringify(v));

// The reply envelope recorded under `key` ("command" or "command#case").
function reply(key) {
  const r = load()[key];
  if (!r) throw new Error('no recorded reply ' + key);
  return copy(r.reply);
}

// The request recorded under `key`, as it was sent.
function request(key) {
  const r = load()[key];
  if (!r) throw new Error('no recorded request ' + key);
  return copy(r.request);
}

// The recorded data of `key`; the recorded error is thrown as the fake server's refusal.
function data(key) {
  const r = reply(key);
  if (!r.ok) throw r.error;
  return r.data;
}

// The bus event recorded with the step `key` (a "login_link" step): the envelope the page's
// subscription carries.
function event(key) {
  const r = load()[key];
  if (!r || !r.event) throw new Error('no recorded event ' + key);
  return copy(r.event);
}

// A handler of the fake server answering as recorded.
const answer = (key) => () => data(key);

const plainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const kind = (v) => (Array.isArray(v) ? 'array' : v === null ? 'null' : typeof v);

// Every successful answer of a command put together: objects merged member by member, lists
// joined, so that a hand answer may take any member the application sends in one of them.
function union(a, b) {
  if (a === undefined || a === null) return b;
  if (b === undefined || b === null) return a;
  if (Array.isArray(a) && Array.isArray(b)) return a.concat(b);
  if (plainObject(a) && plainObject(b)) {
    const out = Object.assign({}, a);
    for (const k of Object.keys(b)) out[k] = union(a[k], b[k]);
    return out;
  }
  return a;
}

const shapes = new Map();
function shapeOf(cmd) {
  if (!shapes.has(cmd)) {
    let shape;
    let seen = false;
    for (const [key, r] of Object.entries(load())) {
      if (key.split('#')[0] !== cmd) continue;
      seen = true;
      if (r.reply.ok) shape = union(shape, r.reply.data);
    }
    shapes.set(cmd, {seen, shape});
  }
  return shapes.get(cmd);
}

// An item of a list is held against every recorded item put together; an item with a "kind" (an
// event) only against the recorded items of its kind, and not at all when none was recorded.
function conform(hand, rec, where, out) {
  if (hand === null || hand === undefined || rec === null || rec === undefined) return;
  const path = where.replace(/\[\d+\]/g, '[]');
  if (KEYED_BY_DATA.has(path)) return;
  if (kind(hand) !== kind(rec)) {
    out.push(where + ': ' + kind(hand) + ' where the application answers ' + kind(rec));
    return;
  }
  if (Array.isArray(hand)) {
    hand.forEach((h, i) => {
      const kinded =
          plainObject(h) && typeof h.kind === 'string' && rec.some((x) => plainObject(x) && 'kind' in x);
      const pool = kinded ? rec.filter((x) => plainObject(x) && x.kind === h.kind) : rec;
      if (pool.length) conform(h, pool.reduce(union), where + '[' + i + ']', out);
    });
    return;
  }
  if (!plainObject(hand) || !Object.keys(rec).length) return;
  for (const k of Object.keys(hand)) {
    if (path + '.' + k in HAND_MADE) continue;
    if (!(k in rec))
      out.push(where + '.' + k + ': the application sends no such member');
    else
      conform(hand[k], rec[k], where + '.' + k, out);
  }
}

const drifts = [];
process.on('exit', () => {
  if (!drifts.length) return;
  console.error('answers of the fake server that the application does not give:\n  ' + drifts.join('\n  '));
  process.exitCode = 1;
});

// The drifts of a hand-written answer of `cmd` (none for a command marked UNRECORDED); each is
// also kept, and fails the file at its end.
function check(cmd, hand) {
  const {seen, shape} = shapeOf(cmd);
  const out = [];
  if (!seen) {
    if (!(cmd in UNRECORDED))
      out.push(cmd + ': no recorded reply, and not marked as one a fresh application cannot give');
  } else {
    conform(hand, shape, cmd, out);
  }
  drifts.push(...out);
  return out;
}

// Whether a reply was recorded for the command.
const has = (cmd) => shapeOf(cmd).seen;

module.exports = {
  reply,
  request,
  data,
  event,
  answer,
  check,
  has,
  UNRECORDED
};
