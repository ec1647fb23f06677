'use strict';
// The chat store's own answers to a page that opens a conversation again after the full disk
// refused the user's own copy, recorded through the real command handler
// (tests/app/ipc/unkept_copies_test.cpp; ctest passes the file in TV_CHAT_REPLIES and records it
// before the page tests that read it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_CHAT_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'chat_replies.json');

// {user, conv, "chat_open#unkept", "chat_tail#unkept", "chat_append#full"}
function chatReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {chatReplies};
