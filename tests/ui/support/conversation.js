'use strict';
// The conversation view on the real page over the fake chat store, signed in as ME.
const {loadPage} = require('./page');
const {fakeStore} = require('./chat_store');

const ME = 'aa'.repeat(32);
const PEER = 'bb'.repeat(32);
const GROUP = 'cc'.repeat(32);
const CHANNEL = 'dd'.repeat(32);

// A promise with its resolve and reject, for answers the test gives when it chooses.
function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return {promise, resolve, reject};
}

// `backend`: more command handlers; `seed`: stored messages by conversation.
async function setup(backend = {}, seed = {}) {
  const store = fakeStore();
  Object.assign(store.convs, seed);
  const page = await loadPage({backend: Object.assign(store.handlers, backend)});
  page.win.MY_ID = ME;
  await page.win.ChatLog.open(ME);
  const ticks = () =>
      Array.from(page.doc.querySelectorAll('#conv-log .im-tick')).map((t) => t.getAttribute('title'));
  const toastText = () => {
    const el = page.doc.getElementById('vx-toast');
    return el ? el.textContent : '';
  };
  return {page, store, win: page.win, ticks, toastText};
}

module.exports = {setup, deferred, ME, PEER, GROUP, CHANNEL};
