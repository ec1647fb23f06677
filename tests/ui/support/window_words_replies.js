'use strict';
// The window's rejections as the application answered them: a domain the registry does not know,
// a relay that refuses at once (nothing listens at its port, its certificate is not trusted, or it
// is no relay), a name the node will not issue or has given to another, and the home node gone
// under a live connection. Recorded through the real command handlers
// (tests/app/registry/window_failure_words_test.cpp; ctest passes the file in
// TV_WINDOW_WORDS_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_WINDOW_WORDS_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'window_words_replies.json');

// {"account_login#unknown_domain", "account_login#relay_refused", "connect#relay_refused",
//  "connect#relay_tls", "connect#relay_declined", "name_claim#invalid", "name_claim#taken",
//  "group_create#node_gone", "name_claim#node_gone", "name_resolve#node_gone", "send_to#node_gone"}
function windowWordsReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {windowWordsReplies};
