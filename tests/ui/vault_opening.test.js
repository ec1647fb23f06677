'use strict';
// 连接 pressed while the start's opening of the device vault waits for the person at the desktop
// keyring's unlock prompt, the page answered as the application answered
// (support/vault_opening_replies.js): the back end answers the start, the list of identities and
// the log-in once the opening has ended, and the log-in view waits with them: nothing is said
// meanwhile, the identity logs in once the person has answered, and the view lists it. A start
// that did not open (a lock meanwhile) is said on the cause line, and nothing is asked again.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {vaultOpeningReplies, answer} = require('./support/vault_opening_replies');

const R = vaultOpeningReplies();
const NODE = 'b'.repeat(64);

// A back end whose start waits at the prompt until the test answers for the person with `ended`;
// the list and the log-in wait for the opening under way, as the application's do.
function promptingBackend(ended) {
  let person = null;
  const opened = new Promise((resolve) => { person = resolve; });
  const afterOpening = (entry) => opened.then(() => answer(entry));
  let starting = true;
  const backend = {
    ensure_device: () => {
      if (!starting) return answer(ended);
      starting = false;
      return afterOpening(ended);
    },
    list_identities: () => afterOpening(R['list_identities#unlocked']),
    connect: () => afterOpening(R['connect#unlocked']),
    auth_status: () => answer(R['auth_status#prompt_open']),
  };
  return {backend, answerPrompt: () => person()};
}

async function startedAtThePrompt(ended) {
  const {backend, answerPrompt} = promptingBackend(ended);
  const page = await loadPage({backend});
  await page.settle();
  const $ = (id) => page.doc.getElementById(id);
  const svc = page.win.NodeSvc.put({name: '家', mode: 'lan', node: NODE, relayUrls: []});
  page.win.fillConnectServices(svc.id);
  return Object.assign(page, {$, answerPrompt});
}

test('连接 during the unlock prompt logs in once the person answers, and the view lists the identity', async () => {
  const user = R['list_identities#unlocked'].ok[0];
  assert.equal(R['connect#unlocked'].ok, user, 'the application logs in as the identity it lists');
  const page = await startedAtThePrompt(R['ensure_device#unlocked']);
  const {$} = page;
  $('c-submit').click();
  await page.settle();
  $('c-submit').click();
  await page.settle();
  assert.equal($('c-error').textContent, '', 'nothing is said while the prompt is open');
  assert.equal(page.bridge.commands('connect').length, 0, 'the log-in waits for the opening');
  page.answerPrompt();
  await page.settle();
  await page.settle();
  const connects = page.bridge.commands('connect');
  assert.equal(connects.length, 1, 'one log-in');
  assert.equal(connects[0].args.user, user);
  assert.equal($('c-error').textContent, '');
  assert.equal(page.bridge.commands('ensure_device').length, 1, 'the person is asked once');
  assert.equal($('main-view').style.display, 'flex');
  assert.ok(Array.from($('c-user').options).some((o) => o.value === user), 'the view lists the identity');
});

test('连接 during the prompt of an opening that a lock ended says why, and asks nothing again', async () => {
  const ended = R['ensure_device#locked_meanwhile'];
  assert.ok(ended.error, 'the application answers the start with the locked vault\'s text');
  const page = await startedAtThePrompt(ended);
  const {$} = page;
  $('c-submit').click();
  await page.settle();
  page.answerPrompt();
  await page.settle();
  await page.settle();
  // The back end's words speak of a master-password pane the window has none of: the line says
  // what opens the vault here.
  assert.equal(ended.error, '未解锁，请先输入主口令');
  assert.equal($('login-cause').textContent, '设备保管库已锁定：再次登录或连接时会重新打开它（系统钥匙串可能会再次请你解锁）');
  assert.equal($('login-cause').hidden, false);
  assert.equal($('c-error').textContent, '');
  assert.equal(page.bridge.commands('ensure_device').length, 1, 'nothing is asked again');
  assert.equal(page.bridge.commands('connect').length, 0);

  // The next press opens the vault again, and logs in once it opened.
  $('c-submit').click();
  await page.settle();
  await page.settle();
  assert.equal(page.bridge.commands('ensure_device').length, 2, 'the press opens the vault again');
});
