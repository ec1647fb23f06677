'use strict';
// A streamed model answer as the application hands it to the page, recorded through the real
// command handler (tests/app/llm/chat_stream_test.cpp, HeldAnswerTest; ctest passes the file in
// TV_HELD_ANSWER and records it before the page test that reads it): its pieces, the closing piece
// handed again after the full disk refused the page's store, and the store's refusal.
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_HELD_ANSWER ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'held_answer.json');

// {user, conv, pieces: [event…], again: event, "chat_append#full"}
function heldAnswer() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {heldAnswer};
