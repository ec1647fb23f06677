'use strict';
// The owner's channel with an avatar and a cover stored as blobs, as the application answered:
// listed with both blob references, and each reference resolved from the cache. Recorded through
// the real command handlers (tests/app/ipc/channel_picture_replies_test.cpp; ctest passes the file
// in TV_CHANNEL_PICTURE_REPLIES and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_CHANNEL_PICTURE_REPLIES ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'channel_picture_replies.json');

// {channel, avatar, cover, my_id, channel_list, blob_cached: {reference: data URI}}
function channelPictureReplies() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

module.exports = {channelPictureReplies};
