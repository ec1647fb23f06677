'use strict';
// The roads of the log-in card: the account form first, the connect form behind a link, and the
// connect form alone while the account form offers nothing; then connecting through the form.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const USER = 'a'.repeat(64);
const NODE = 'b'.repeat(64);

function shown(doc) {
  const el = (id) => doc.getElementById(id);
  return {
    connect: el('connect-form').style.display !== 'none',
    account: el('account-form').style.display !== 'none',
    title: el('acct-title').textContent,
    link: el('login-road').hidden ? '' : el('login-road').textContent,
  };
}

test('log-in roads', async (t) => {
  await t.test('without an account form the connect form is the only road', async () => {
    const {doc, win} = await loadPage();
    doc.getElementById('account-form').textContent = '';
    win.showConnectForm(false);
    assert.deepEqual(shown(doc), {connect: true, account: false, title: '连接节点', link: ''});
  });

  await t.test('with an account form it comes first and a link switches between the two', async () => {
    const page = await loadPage();
    const {doc, win} = page;
    doc.getElementById('account-form').appendChild(doc.createElement('input'));
    win.showConnectForm(false);
    assert.deepEqual(
        shown(doc), {connect: false, account: true, title: '登录', link: '用本机身份直接连接节点'});
    doc.getElementById('login-road').click();
    assert.deepEqual(shown(doc), {connect: true, account: false, title: '连接节点', link: '用账号登录'});
    doc.getElementById('login-road').click();
    assert.deepEqual(
        shown(doc), {connect: false, account: true, title: '登录', link: '用本机身份直接连接节点'});
    // Showing the log-in view again keeps the road the user chose.
    doc.getElementById('login-road').click();
    win.showLoginView();
    assert.equal(shown(doc).connect, true);
  });

  await t.test('the form connects with the chosen identity and node service', async () => {
    const calls = [];
    const page = await loadPage({
      backend: {
        list_identities: () => [USER],
        connect: (args) => {
          calls.push(args);
          return USER;
        },
      }
    });
    const {doc, win} = page;
    const svc = win.NodeSvc.put({name: '家', mode: 'lan', node: NODE, relayUrls: []});
    win.fillConnectServices(svc.id);
    await win.fillConnectUsers(USER);
    doc.getElementById('c-submit').click();
    await page.settle();
    assert.equal(calls.length, 1);
    assert.equal(calls[0].user, USER);
    assert.equal(calls[0].node, NODE);
    assert.equal(calls[0].mode, 'lan');
    assert.equal(doc.getElementById('main-view').style.display, 'flex');
    assert.equal(doc.getElementById('login-view').style.display, 'none');
  });
});
