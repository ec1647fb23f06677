'use strict';
// The events the application emitted when its hold let texts go on a full disk, as recorded through
// the real connection and inbox pump (tests/app/ipc/disk_full_test.cpp; ctest passes the file in
// TV_HELD_LET_GO_EVENTS and records it before the page test that reads it).
const fs = require('node:fs');
const path = require('node:path');

const FILE = process.env.TV_HELD_LET_GO_EVENTS ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'held_let_go_events.json');

const AGAIN = process.env.TV_HELD_LET_GO_AGAIN ||
    path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'held_let_go_again.json');

// [{type: "held_let_go", count, disk_full, total}, ...]
function heldLetGoEvents() { return JSON.parse(fs.readFileSync(FILE, 'utf8')); }

// What a page that started after texts were let go is told at its im_ready (TV_HELD_LET_GO_AGAIN).
function heldLetGoAgain() { return JSON.parse(fs.readFileSync(AGAIN, 'utf8')); }

module.exports = {heldLetGoEvents, heldLetGoAgain};
