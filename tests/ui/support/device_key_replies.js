'use strict';
// Where the device vault's password is kept, as the application answered the security dialog's
// question: before the vault opened, with a desktop keyring that answers, and with none (the
// owner-only file). Recorded through the real vault commands (tests/app/ipc/device_key_place_test.cpp;
// ctest passes the file in TV_DEVICE_KEY_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_DEVICE_KEY_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'device_key_replies.json');

// {"device_key_place#before", "device_key_place#keyring", "device_key_place#file"}
function deviceKeyReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {deviceKeyReplies};
