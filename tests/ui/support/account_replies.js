'use strict';
// One installation's accounts one after the other, as the application answered them: Bob
// registered, the same installation joined Ann's account as a new device and signed in as Ann,
// Ann's key-holding installation froze every device and signed in again, the new device was
// refused, and both security logs. Recorded through the real command handlers
// (tests/app/pairing/account_switch_test.cpp; ctest passes the file in TV_ACCOUNT_REPLIES and
// records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_ACCOUNT_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'account_replies.json');

// {ann, node, "account_login#holder", "account_register#bob", pair_ticket, pair_done,
//  "account_login#new_device", "device_self#holder", "device_list#holder", device_freeze,
//  "device_event#self_revoked", "account_login#holder_after_freeze", "account_login#frozen_new_device",
//  "read_audit#holder", "read_audit#new_device"}
function accountReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {accountReplies};
