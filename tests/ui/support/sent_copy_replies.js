'use strict';
// The chat store's and the send's own answers to the page of a delegate's answer on a full disk:
// its copy refused by the store, sent all the same, received by the friend, the receipt's mark that
// finds no stored copy (false), and the conversation's newest page as a page that opens it again is
// handed it. Recorded through the real command
// handler (tests/app/ipc/unkept_copies_test.cpp; ctest passes the file in TV_SENT_COPY_REPLIES and
// records it before the page tests that read it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_SENT_COPY_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'sent_copy_replies.json');

// {user, conv, "chat_append#full", send_to, receipt, "chat_mark#unkept", "chat_tail#sent"}
function sentCopyReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {sentCopyReplies};
