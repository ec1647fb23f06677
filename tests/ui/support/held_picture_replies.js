'use strict';
// What Alice's page is given for a picture Bob sent while she was away, after the try-out's node
// restarted: the message as it was handed over, the cache's answer for its part, the node's blob as
// blob_get answered it, and blob_get's failure for a blob the node does not hold. Recorded through
// the real command handlers (tests/app/ipc/held_picture_test.cpp; ctest passes the file in
// TV_HELD_PICTURE_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_HELD_PICTURE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'held_picture_replies.json');

// {user, message, "blob_cached#missing", "blob_get#kept", "blob_get#gone"}
function heldPictureReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {heldPictureReplies};
