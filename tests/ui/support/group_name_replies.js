'use strict';
// The owner's groups and channels named with an 83-character name and a Persian name with its
// U+200C, as the application answered: created, listed (the shown name cleaned, the node's name
// beside it), and listed again after a new topic was written with the node's name. Recorded through
// the real command handlers (tests/app/social/group_name_replies_test.cpp; ctest passes the file in
// TV_GROUP_NAME_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_GROUP_NAME_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'group_name_replies.json');

// {names, groups, channels, my_id, "group_list#before", "channel_list#before", "group_list#after",
//  "channel_list#after"}
function groupNameReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {groupNameReplies};
