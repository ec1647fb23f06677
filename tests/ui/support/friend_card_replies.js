'use strict';
// A friend met by chatting across a restart of the try-out while he is away, as the application
// answered: Bob listed by the directory with his name and avatar and writing to Ann, then, after
// the restart, gone from the directory while Ann's catalogue keeps his card and her blob cache
// his face. Recorded through the real command handlers
// (tests/app/ipc/friend_card_replies_test.cpp; ctest passes the file in TV_FRIEND_CARD_REPLIES and
// records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_FRIEND_CARD_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'friend_card_replies.json');

// {ann, bob, "chat_open#first", "catalog_load#first", "directory_query#online", "blob_cached#online",
//  "blob_get#online", "core_event#message", "core_event#later", chat_append,
//  "directory_query#after_restart", "catalog_load#after_restart", "chat_open#after_restart",
//  "blob_cached#after_restart"}
function friendCardReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {friendCardReplies};
