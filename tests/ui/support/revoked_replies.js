'use strict';
// A new device of Ann's account that the key holder revoked, as the application answered: its
// log-in as a new device, the refusal, the log-ins after each of two restarts (each still refused
// as revoked), the durable keys the page had kept (the last account), and the log-in after a new
// grant. Recorded through the real command handlers (tests/app/pairing/account_switch_test.cpp;
// ctest passes the file in TV_REVOKED_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_REVOKED_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'revoked_replies.json');

// {ann, "account_login#new_device", "account_login#revoked", "account_login#revoked_after_restarts":
//  [{error}], "ui_kv_get_all#after_restart", "account_login#granted_again"}
function revokedReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {revokedReplies};
