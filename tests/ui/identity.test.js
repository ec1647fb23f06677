'use strict';
// The identity store `Identity`: nicknames, the selected identity, node services and the
// in-memory current user.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const A = 'a1b2c3d4e5f6'.padEnd(64, '0');
const B = 'ffeeddcc'.padEnd(64, '1');

test('identity store', async (t) => {
  await t.test('labels, nicknames and unreadable storage', async () => {
    const page = await loadPage({storage: {'quorvel-identity-names': JSON.stringify({[A]: '  小明 '})}});
    const id = page.win.Identity;
    assert.equal(id.label(A), '小明');
    assert.equal(id.nameOf(A), '小明');
    assert.equal(id.label(B), 'ffeeddcc…');
    assert.equal(id.nameOf(B), '');
    assert.equal(id.label(''), '');
    id.setName(B, '  <b>小红</b>  ');
    assert.equal(id.nameOf(B), '<b>小红</b>');
    assert.deepEqual(
        JSON.parse(page.win.localStorage.getItem('quorvel-identity-names')),
        {[A]: '  小明 ', [B]: '<b>小红</b>'});

    for (const bad of ['not json', '[1,2]', '"text"', 'null']) {
      const p = await loadPage({
        storage: {'quorvel-identity-names': bad, 'quorvel-identity-svc': bad, 'quorvel-current-user': ''}
      });
      assert.equal(p.win.Identity.label(A), 'a1b2c3d4…', bad);
      assert.equal(p.win.Identity.svcOf(A), null, bad);
      assert.equal(p.win.Identity.current(), '', bad);
      p.win.Identity.setName(A, 'x');
      assert.equal(p.win.Identity.nameOf(A), 'x', bad);
    }
  });

  await t.test('list and create go through the vault', async () => {
    let ids = [A];
    const page = await loadPage({
      backend: {
        list_identities: () => {
          if (!ids) throw '未解锁，请先输入主口令';
          return ids;
        },
        create_identity: () => B
      }
    });
    const id = page.win.Identity;
    assert.deepEqual(plain(await id.list()), [A]);
    ids = null;
    assert.deepEqual(plain(await id.list()), []);
    assert.equal(await id.create('  新号 '), B);
    assert.equal(id.nameOf(B), '新号');
    assert.equal(await id.create(), B);
    assert.deepEqual(plain(page.bridge.commands('create_identity').map((c) => c.args)), [{}, {}]);
    const empty = await loadPage({backend: {create_identity: () => A}});
    await empty.win.Identity.create('');
    assert.equal(empty.win.localStorage.getItem('quorvel-identity-names'), null);
  });

  await t.test('a failing create is answered as a failure', async () => {
    const page = await loadPage({
      backend: {
        create_identity: () => {
          throw '未解锁，请先输入主口令';
        }
      }
    });
    await assert.rejects(page.win.Identity.create('x'), (e) => e === '未解锁，请先输入主口令');
    assert.equal(page.win.localStorage.getItem('quorvel-identity-names'), null);
  });

  await t.test('the current user is filled from the profile store', async () => {
    const page = await loadPage({storage: {'quorvel-identity-names': JSON.stringify({[A]: '小明'})}});
    const id = page.win.Identity;
    page.run(`window.Profile = {
      get: (pk) => pk === ${JSON.stringify(A)} ? { displayName: ' 明明 ' } : {},
      extAttrRows: (pk) => pk === ${JSON.stringify(A)} ? [
        { key: 'city', value: '北京', note: '' }, { key: '', value: 'dropped' }, { value: 'no key' },
        { key: 'age', value: 30, note: '周岁' }, { key: 'empty' }
      ] : []
    };`);
    id.setCurrent(A);
    assert.equal(page.win.localStorage.getItem('quorvel-current-user'), A);
    assert.equal(id.current(), A);
    assert.deepEqual(
        plain(id.user),
        {id: A, name: '明明', attrs: {city: '北京', age: '30', empty: ''}, attrNotes: {age: '周岁'}});
    assert.equal(id.attr(' age '), '30');
    assert.equal(id.attr('nothing'), '');
    assert.equal(id.attr('  '), '');
    assert.deepEqual(plain(id.attrRows()), [
      {key: 'city', value: '北京', note: ''}, {key: 'age', value: '30', note: '周岁'},
      {key: 'empty', value: '', note: ''}
    ]);

    // a new nickname of the current identity replaces the shown name
    id.setName(A, '阿明');
    assert.equal(id.user.name, '阿明');
    id.setName(B, '别人');
    assert.equal(id.user.name, '阿明');

    id.setCurrent(B);
    assert.deepEqual(plain(id.user), {id: B, name: '别人', attrs: {}, attrNotes: {}});
    id.setCurrent('');
    assert.equal(id.current(), '');
    assert.deepEqual(plain(id.user), {id: '', name: '', attrs: {}, attrNotes: {}});
    id.hydrateUser(' ' + A + ' ');
    assert.equal(id.user.id, A);
    id.clearUser();
    assert.equal(id.user.id, '');
  });

  await t.test('without a profile store the user carries the label only', async () => {
    const page = await loadPage({storage: {'quorvel-current-user': A}});
    const id = page.win.Identity;
    id.hydrateUser();
    assert.deepEqual(plain(id.user), {id: A, name: 'a1b2c3d4…', attrs: {}, attrNotes: {}});
    page.run('window.Profile = { get: () => { throw new Error("x"); }, extAttrRows: () => null };');
    id.hydrateUser();
    assert.equal(id.user.name, 'a1b2c3d4…');
  });

  await t.test('node service per identity', async () => {
    const page = await loadPage();
    const id = page.win.Identity;
    const svc = {id: 's1', mode: 'nat', node: 'n'};
    id.setSvc(A, svc);
    id.setSvc('', {id: 'ignored'});
    assert.deepEqual(plain(id.svcOf(A)), svc);
    assert.equal(id.svcOf(B), null);
    assert.deepEqual(Object.keys(JSON.parse(page.win.localStorage.getItem('quorvel-identity-svc'))), [A]);
    // durable keys reach the back end's UI-state file
    assert.ok(page.bridge.commands('ui_kv_set').some((c) => c.args.key === 'quorvel-identity-svc'));
  });

  await t.test('the connect form lists identities by nickname, as text', async () => {
    const page = await loadPage({
      backend: {list_identities: () => [A, B]},
      storage: {'quorvel-identity-names': JSON.stringify({[A]: '<img src=x>'})}
    });
    await page.win.fillConnectUsers();
    const options = Array.from(page.doc.getElementById('c-user').options);
    assert.ok(options[0].textContent.startsWith('<img src=x> · '));
    assert.ok(options[1].textContent.startsWith('ffeeddcc… · '));
    assert.equal(page.doc.querySelector('#c-user img'), null);
  });
});
