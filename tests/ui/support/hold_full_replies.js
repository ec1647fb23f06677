'use strict';
// The send's refusals as the application answered them: the message after the thousand the home node
// keeps for a friend who is away, and a message for someone it keeps nothing for. Recorded through
// the real command handlers (tests/app/ipc/away_friend_test.cpp; ctest passes the file in
// TV_HOLD_FULL_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_HOLD_FULL_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'hold_full_replies.json');

// {conv, "send_to#full", "send_to#away"}
function holdFullReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {holdFullReplies};
