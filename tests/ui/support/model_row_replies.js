'use strict';
// A remote model as the consumer's page gets it while its owner's upstream is down: the
// directory's entry, the node's presence and the chat stream's closing event, recorded through the
// real command handlers (tests/app/llm/served_model_e2e_test.cpp; ctest passes the file in
// TV_MODEL_ROW_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_MODEL_ROW_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'model_row_replies.json');

// {model, directory_query, presence_query, "core_event#failed_answer"}
function modelRowReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {modelRowReplies};
