'use strict';
// A connector's loopback log-in that ended without a token, as the application answered it: the
// connector list before and after, and the status event it published, for a refused code exchange
// ("refused"), a refusal in the browser ("denied") and a callback that never came ("timed_out").
// Recorded through the agent application's request dispatcher
// (tests/agent/app/protocol/dispatch_login_test.cpp; ctest passes the file in
// TV_CONNECTOR_LOGIN_REPLIES and records it before the page test that reads it).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {openView} = require('./workbench_manage');

const FILE = process.env.TV_CONNECTOR_LOGIN_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'connector_login_replies.json');

// {"list_mcp_servers#before_<case>", "list_mcp_servers#<case>", "event#<case>"}
function connectorLoginReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

// The same for texts of the authorisation server's own (a token answer with a secret in it, a
// refusal whose description carries markup), recorded into TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES by
// the dispatcher test of those answers.
const OUTSIDE_FILE = process.env.TV_CONNECTOR_LOGIN_OUTSIDE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'connector_login_outside_replies.json');

function connectorLoginOutsideReplies() { return JSON.parse(fs.readFileSync(OUTSIDE_FILE, 'utf8')); }

// The connectors view open on the row of case `key` of `replies` as it stood before, then the
// case's status event published and the page settled: the view and a getter of the row.
async function rowAfterLoginEvent(replies, key) {
  let list = replies['list_mcp_servers#before_' + key];
  const p = await openView('connectors', {list_mcp_servers: () => list});
  const row = () => p.panel.querySelector('[data-key="remote"]');
  assert.ok(row(), 'no row for the connector');
  list = replies['list_mcp_servers#' + key];
  p.server.publish(replies['event#' + key]);
  await p.settle();
  return {p, row};
}

module.exports = {connectorLoginReplies, connectorLoginOutsideReplies, rowAfterLoginEvent};
