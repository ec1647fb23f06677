'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const KEY = 'AB'.repeat(32);

test('node-service store', async (t) => {
  await t.test('normal form of a new record', async () => {
    const {win, bridge} = await loadPage();
    const rec = win.NodeSvc.put(
        {name: '  上海 ', node: ' ' + KEY + ' ', mode: '', pkarrUrl: '', dnsOrigin: '  ', contact: ' x '});
    assert.match(rec.id, /^s[0-9a-z]+$/);
    assert.deepEqual(plain(Object.assign({}, rec, {id: 'ID'})), {
      id: 'ID',
      name: '上海',
      mode: 'nat',
      node: KEY,
      relayUrls: [],
      pkarrUrl: null,
      dnsOrigin: null,
      contact: 'x',
      location: '',
      note: ''
    });
    const saved = JSON.parse(bridge.commands('server_save').pop().args.data);
    assert.equal(saved[0].node, KEY, 'the node text keeps its case');
  });

  await t.test('key of a node text', async () => {
    const {win} = await loadPage();
    const cases = [
      [KEY, KEY.toLowerCase()],
      [
        ' ' +
            'cd'.repeat(32) + '\n',
        'cd'.repeat(32)
      ],
      [JSON.stringify({id: KEY, addrs: ['1.2.3.4:5']}), KEY.toLowerCase()],
      [JSON.stringify({addrs: []}), null], [JSON.stringify({id: 'abc'}), null], ['ab'.repeat(31), null],
      ['zz'.repeat(32), null], ['', null]
    ];
    for (const [node, want] of cases) assert.equal(win.NodeSvc.pubkeyOf(node), want, node);
  });

  await t.test('the same service is replaced in place and keeps its id', async () => {
    const {win} = await loadPage();
    const a = win.NodeSvc.put({name: 'a', node: KEY, mode: 'lan'});
    win.NodeSvc.put({name: 'b', node: 'cd'.repeat(32), mode: 'lan'});
    const again = win.NodeSvc.put({name: 'a2', node: KEY, mode: 'lan'});
    assert.equal(again.id, a.id);
    assert.deepEqual(plain(win.NodeSvc.list().map((s) => s.name)), ['b', 'a2']);
    // same node, other mode: a different service
    win.NodeSvc.put({name: 'nat', node: KEY, mode: 'nat'});
    assert.equal(win.NodeSvc.list().length, 3);
    // same id, new node: replaces by id
    win.NodeSvc.put({id: a.id, name: 'moved', node: 'ef'.repeat(32), mode: 'lan'});
    assert.equal(win.NodeSvc.get(a.id).name, 'moved');
    assert.equal(win.NodeSvc.list().length, 3);
  });

  await t.test('at most 50 services are loaded and saved', async () => {
    const stored =
        Array.from({length: 60}, (_, i) => ({id: 'x' + i, node: String(i).padStart(64, '0'), mode: 'nat'}));
    const {win, bridge} = await loadPage({backend: {server_load: () => JSON.stringify(stored)}});
    assert.equal(win.NodeSvc.list().length, 50);
    win.NodeSvc.put({name: 'new', node: 'ab'.repeat(32)});
    const saved = JSON.parse(bridge.commands('server_save').pop().args.data);
    assert.equal(saved.length, 50);
    assert.equal(saved[0].name, 'new');
    assert.equal(saved[49].id, 'x48', 'the 51st dropped from the end');
  });

  await t.test('an unreadable stored list loads as empty', async () => {
    for (const answer of ['{oops', '{"a":1}', null]) {
      const {win} = await loadPage({backend: {server_load: () => answer}});
      assert.deepEqual(plain(win.NodeSvc.list()), []);
    }
  });
});

test('service form and panel', async (t) => {
  async function openForm(page) {
    page.doc.getElementById('ns-new').click();
    return page.doc.getElementById('nodesvc-form');
  }

  await t.test('refuses a node without a key and keeps the form', async () => {
    const page = await loadPage();
    const form = await openForm(page);
    form.querySelector('[name="node"]').value = '{"addrs":[]}';
    form.querySelector('[data-svc="save"]').click();
    assert.equal(
        page.doc.getElementById('vx-toast').textContent,
        '节点需为 64 位公钥 hex 或有效的节点地址 JSON（含 id 与 addrs）：请向节点的提供者要来后粘贴');
    assert.equal(form.hidden, false);
    assert.equal(page.win.NodeSvc.list().length, 0);
  });

  await t.test('self-hosting fields are saved even when hidden', async () => {
    const page = await loadPage();
    const form = await openForm(page);
    const q = (n) => form.querySelector('[name="' + n + '"]');
    q('mode').value = 'selfhost';
    q('mode').dispatchEvent(new page.win.Event('change'));
    assert.equal(form.querySelector('.svc-selfhost').hidden, false);
    q('relayUrls').value = ' https://r1 , ,https://r2 ';
    q('pkarrUrl').value = 'https://pk';
    q('mode').value = 'lan';
    q('mode').dispatchEvent(new page.win.Event('change'));
    assert.equal(form.querySelector('.svc-selfhost').hidden, true);
    q('node').value = KEY;
    form.querySelector('[data-svc="save"]').click();
    const rec = page.win.NodeSvc.list()[0];
    assert.deepEqual(
        plain([rec.mode, rec.relayUrls, rec.pkarrUrl, rec.dnsOrigin]),
        ['lan', ['https://r1', 'https://r2'], 'https://pk', null]);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '已新建节点服务');
    assert.equal(page.doc.getElementById('c-service').value, rec.id, 'the log-in choice is redrawn');
  });

  await t.test('names and contacts from a stored list are shown as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const stored = [{id: 's1', name: evil, node: KEY, mode: 'nat', contact: '"><b>x</b>'}];
    const page = await loadPage({backend: {server_load: () => JSON.stringify(stored)}});
    page.win.renderNodeSvcList();
    const list = page.doc.getElementById('nodesvc-list');
    assert.equal(list.querySelector('img'), null);
    assert.equal(list.querySelector('b'), null);
    assert.equal(list.querySelector('.row-t').textContent, evil);
    assert.equal(page.doc.getElementById('c-service').options[0].textContent.startsWith(evil), true);
    list.querySelector('.ns-row').click();
    const conv = page.doc.getElementById('conv');
    assert.equal(conv.querySelector('img'), null);
    assert.equal(conv.querySelector('.detail-name').textContent, evil);
    assert.equal(page.win.Tabs.active(), 'n:s1');
  });

  await t.test('users of a node are listed as text', async () => {
    const users = [{id: 'ab'.repeat(32), name: '<i>eve</i>', kind: 'user'}];
    const page = await loadPage({
      backend: {
        server_load: () => JSON.stringify([{id: 's1', name: 'n', node: KEY, mode: 'nat'}]),
        node_users: () => users
      }
    });
    page.win.openNodeSvc('s1');
    page.doc.querySelector('#conv [data-nd="users"]').click();
    await page.settle();
    const box = page.doc.querySelector('#conv .ns-users');
    assert.equal(box.querySelector('i'), null);
    assert.equal(box.querySelector('.row-t').textContent, '<i>eve</i>');
    const args = page.bridge.commands('node_users')[0].args;
    assert.deepEqual(plain(args), {mode: 'nat', node: KEY, relayUrls: [], pkarrUrl: null, dnsOrigin: null});
  });
});

test('connecting', async (t) => {
  await t.test('an identity without a nickname connects as "quorvel 用户"', async () => {
    const page = await loadPage({backend: {connect: () => 'me'}});
    page.run(
        `window.Identity = { current: () => 'pk1', list: () => Promise.resolve(['pk1']), label: () => 'pk1…',
      nameOf: () => '', setCurrent: () => {}, setSvc: () => {} };`);
    const svc = page.win.NodeSvc.put({name: 'home', node: KEY, mode: 'nat'});
    await page.win.fillConnectUsers();
    page.win.fillConnectServices(svc.id);
    page.doc.getElementById('connect-form').dispatchEvent(new page.win.Event('submit', {cancelable: true}));
    await page.settle();
    const args = page.bridge.commands('connect')[0].args;
    assert.equal(args.displayName, 'quorvel 用户');
    assert.equal(args.user, 'pk1');
    assert.equal(page.doc.getElementById('main-view').style.display, 'flex');
    assert.equal(page.doc.getElementById('login-view').style.display, 'none');
    assert.ok(page.doc.getElementById('sb-dot').classList.contains('on'));
    assert.equal(page.doc.getElementById('c-submit').textContent, '连接');
  });

  await t.test('a failed connect shows the error under the form', async () => {
    const page = await loadPage({
      backend: {
        connect: () => {
          throw '节点不可达';
        }
      }
    });
    page.run(
        `window.Identity = { current: () => '', list: () => ['pk1'], label: () => 'x', nameOf: () => 'x' };`);
    page.win.NodeSvc.put({node: KEY});
    await page.win.fillConnectUsers();
    page.win.fillConnectServices();
    page.doc.getElementById('connect-form').dispatchEvent(new page.win.Event('submit', {cancelable: true}));
    await page.settle();
    assert.equal(page.doc.getElementById('c-error').textContent, '连接失败：节点不可达');
    assert.equal(page.doc.getElementById('c-submit').disabled, false);
  });
});
