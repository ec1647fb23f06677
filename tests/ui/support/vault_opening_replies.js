'use strict';
// What the application answered while the start's opening of the device vault waited at the
// desktop keyring's unlock prompt (tests/app/ipc/vault_opening_test.cpp; ctest passes the file in
// TV_VAULT_OPENING_REPLIES and records it before the page test that reads it). Each entry is
// {"ok": value} or {"error": text}.
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_VAULT_OPENING_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'vault_opening_replies.json');

// {"auth_status#prompt_open", "ensure_device#unlocked", "list_identities#unlocked",
//  "connect#unlocked", "ensure_device#locked_meanwhile"}
function vaultOpeningReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

// The recorded answer as the bridge gives it: the value, or a rejection with the text.
function answer(entry) { return 'error' in entry ? Promise.reject(entry.error) : Promise.resolve(entry.ok); }

module.exports = {vaultOpeningReplies, answer};
