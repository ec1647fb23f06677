'use strict';
// The update check's rejections as the application answered them with its update server
// unreachable: a port where nothing listens, and a name that does not resolve. Recorded through
// the window's command handler (tests/app/ipc/update_check_cause_test.cpp; ctest passes the file
// in TV_UPDATE_CHECK_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_UPDATE_CHECK_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'update_check_replies.json');

// {"check_update#refused", "check_update#unresolved"}
function updateCheckReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

// The same for an update server that answers for itself (404, 500, a 502 in the proxy's words, long
// or in another language) and for TLS failures, recorded into TV_UPDATE_CHECK_MORE_REPLIES by the
// command handler's test of those answers.
const MORE_FILE = process.env.TV_UPDATE_CHECK_MORE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'update_check_more_replies.json');

function updateCheckMoreReplies() { return JSON.parse(fs.readFileSync(MORE_FILE, 'utf8')); }

module.exports = {updateCheckReplies, updateCheckMoreReplies};
