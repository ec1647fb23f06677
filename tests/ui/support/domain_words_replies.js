'use strict';
// The account view's domains as the application answered them: the registry's catalogue (and its
// failure), its classification of each kind of typed domain (`account_suggest`: exact, list,
// partial, unknown, disabled, and a registry out of reach) and a log-in with a typed domain.
// Recorded through the real command handlers against the fake registry and home node
// (tests/app/registry/window_domain_words_test.cpp; ctest passes the file in
// TV_DOMAIN_WORDS_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_DOMAIN_WORDS_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'domain_words_replies.json');

// {"account_domains#listed", "account_domains#unreachable", "account_suggest#exact",
//  "account_suggest#list", "account_suggest#partial", "account_suggest#unknown",
//  "account_suggest#disabled", "account_suggest#unreachable", "account_suggest#markup" (a catalogue
//  domain with markup), "account_suggest#twenty" (eight of twenty that match), "account_register#typed",
//  "account_login#typed", "account_reset#typed"}
function domainWordsReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {domainWordsReplies};
