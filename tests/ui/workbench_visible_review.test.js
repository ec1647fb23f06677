'use strict';
// A storm of combining marks over a command, from the application's recorded replies: the tool row
// draws the model's arguments by the page's own rule, and past a few marks in a row each is its
// code, so the storm cannot cover the lines around it, and a long run of codes is one piece; the
// card shows the back end's head, each run counted, and the rest of the command in it.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openSessionWith} = require('./support/workbench');

const STACKED = /\p{M}{5}/u;

test('a storm of combining marks is drawn as codes on the tool row and the card', async () => {
  const events = replies.data('get_events#marks').events;
  const p = await openSessionWith(events);
  const row = p.doc.querySelector('.sv-tool-input');
  assert.ok(row, 'the tool row');
  assert.doesNotMatch(row.textContent, STACKED);
  assert.ok(row.textContent.includes('<U+0336><U+0336>'), row.textContent.slice(0, 120));
  assert.ok(row.textContent.includes(' ;touch made_m<U+200B><U+200B>'));
  // Two thousand zero-width spaces in a row are one piece, not a node each: a huge text of them
  // cannot freeze the page.
  assert.ok(row.querySelectorAll('.sv-visible-code').length <= 4, String(row.querySelectorAll('.sv-visible-code').length));

  const waiting = Object.assign({}, replies.data('list_pending_approvals#marks').pending[0]);
  const q = await openSessionWith([], {list_pending_approvals: () => ({pending: [waiting]})});
  const summary = q.doc.querySelector('.sv-approval .sv-card-summary').textContent;
  assert.doesNotMatch(summary, STACKED);
  assert.ok(summary.endsWith('<U+0336>×46 ;touch made_m<U+200B>×2000'), summary);
});
