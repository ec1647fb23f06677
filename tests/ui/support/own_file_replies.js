'use strict';
// What the sender's page is given for a file sent from its own machine: the upload's answer, the
// cache's answer for the uploaded part, and the send's refusal for someone the node keeps nothing
// for. Recorded through the real command handlers (tests/app/ipc/own_file_test.cpp; ctest passes
// the file in TV_OWN_FILE_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_OWN_FILE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'own_file_replies.json');

// {user, blob_put_ref, "blob_cached#sent", "send_rich#away"}
function ownFileReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {ownFileReplies};
