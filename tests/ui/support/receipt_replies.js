'use strict';
// The sender's own store answers and the friend's receipt, as the application answered them: Bob's
// texts to Alice, kept by the home node while she was away and receipted by her application once
// she logged in; what Bob's page reads of the conversation before the receipt's mark is stored, the
// receipt, and the mark's answer. Recorded through the real command handlers
// (tests/app/ipc/away_friend_test.cpp; ctest passes the file in TV_RECEIPT_REPLIES and records it
// before the page tests that read it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_RECEIPT_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'receipt_replies.json');

// {user, conv, "chat_tail#sent", receipt, "chat_mark#received"}
function receiptReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {receiptReplies};
