'use strict';
// What the start's ensure_device answered while the desktop keyring could not be read, by the
// cause: locked, not answering, none running. Recorded through the real vault commands
// (tests/app/ipc/keyring_cause_test.cpp; ctest passes the file in TV_KEYRING_CAUSE_REPLIES and
// records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_KEYRING_CAUSE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'keyring_cause_replies.json');

// {"ensure_device#locked", "ensure_device#unanswered", "ensure_device#no_service"}
function keyringCauseReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

// What device_key_place answered, by the same causes, where the owner-only file keeps the device
// vault password because the system store missed it (recorded by the same test program, in
// TV_KEYRING_PLACE_REPLIES): {"device_key_place#locked", "#unanswered", "#no_service"}
const PLACE_FILE = process.env.TV_KEYRING_PLACE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'keyring_place_replies.json');

function keyringPlaceReplies() { return JSON.parse(fs.readFileSync(PLACE_FILE, 'utf8')); }

module.exports = {keyringCauseReplies, keyringPlaceReplies};
