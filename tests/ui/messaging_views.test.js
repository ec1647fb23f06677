'use strict';
// The messaging controller and its lists: the merged entity list, the directory sections,
// the shared labels, read positions, the start-up after connecting, identity switches, the
// friend added while the node is away, and text from others shown as text.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain, answerDialogs} = require('./support/page');

const ME = 'aa'.repeat(32);
const BOB = 'bb'.repeat(32);
const CAROL = 'cc'.repeat(32);
const DAVE = 'dd'.repeat(32);
const OTHER = 'ee'.repeat(32);

// A home node and local store for the start-up: each answer can be replaced per test.
function backend(over = {}) {
  const catalog = {};
  return Object.assign({
    chat_open: () => JSON.stringify({unread: {}, convos: {}}),
    chat_unread_save: () => null,
    read_list: () => [],
    catalog_load: () => JSON.stringify(catalog),
    catalog_save: (a) => {
      catalog[a.kind] = JSON.parse(a.data);
      return null;
    },
    roster_list: () => [],
    roster_add: (a) => Object.assign({}, a),
    roster_update: () => null,
    roster_remove: () => null,
    directory_query: () => [],
    presence_query: () => ({}),
    profile_load: () => '{}',
    profile_save: () => null,
    update_profile: () => null,
    presence_set: () => null,
    im_ready: () => null,
    read_mark: () => null,
    blob_cached: (a) => a.references.map(() => ''),
    blob_get: () => ''
  }, over);
}

async function started(over, before) {
  const page = await loadPage({backend: backend(over)});
  page.win.Identity.setCurrent(ME);
  if (before) before(page);
  await page.win.imStart(ME);
  await page.settle();
  return page;
}

const cmds = (page) => page.bridge.calls.map((c) => c.cmd);
const toasts = (page) => {
  const el = page.doc.getElementById('vx-toast');
  return el ? el.textContent : '';
};

test('the merged entity list', async (t) => {
  const page = await loadPage({backend: null});
  const merge = (state) => {
    page.win.ADDED = state.added || [];
    page.win.CONTACTS = state.contacts || [];
    page.win.CARDS = state.cards || {};
    page.win.PRESENCE = state.presence || {};
    return plain(page.win.mergedEntities());
  };
  const cases = [
    {
      name: 'an empty directory name keeps the roster name',
      added: [{id: BOB, kind: 'person', name: 'Bob', handle: ''}],
      contacts: [{id: BOB, kind: 'person', name: '', presence: 'online'}],
      want: {id: BOB, name: 'Bob', added: true, presence: 'online'}
    },
    {
      name: 'a name equal to the handle is weak against the roster',
      added: [{id: BOB, kind: 'person', name: 'Bob', handle: 'bob@example.org'}],
      contacts: [{id: BOB, kind: 'person', name: 'bob@example.org', handle: 'bob@example.org'}],
      want: {id: BOB, name: 'Bob', handle: 'bob@example.org', added: true}
    },
    {
      name: 'a strong directory name wins',
      added: [{id: BOB, kind: 'person', name: 'Bob'}],
      contacts: [{id: BOB, kind: 'person', name: 'Robert'}],
      want: {id: BOB, name: 'Robert'}
    },
    {
      name: 'the card of an earlier refresh fills a weak name, the avatar and the handle',
      contacts: [{id: CAROL, kind: 'person', name: ''}],
      cards: {[CAROL]: {id: CAROL, name: 'Carol', avatar: 'b3:' + '1'.repeat(64), handle: 'carol@x.org'}},
      want: {id: CAROL, name: 'Carol', avatar: 'b3:' + '1'.repeat(64), handle: 'carol@x.org'}
    },
    {
      name: 'presence comes from the last query when the entry has none',
      contacts: [{id: DAVE, kind: 'person', name: 'Dave'}],
      presence: {[DAVE]: 'busy'},
      want: {id: DAVE, presence: 'busy'}
    },
    {
      name: 'the directory avatar and handle are kept from the roster when missing',
      added: [{id: BOB, kind: 'person', name: 'Bob', handle: 'bob@h', avatar: 'b3:' + '2'.repeat(64)}],
      contacts: [{id: BOB, kind: 'person', name: 'Bob B'}],
      want: {id: BOB, name: 'Bob B', handle: 'bob@h', avatar: 'b3:' + '2'.repeat(64), added: true}
    }
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const list = merge(c);
      const got = list.find((e) => e.id === c.want.id);
      for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, k);
    });
  }
  await t.test('hand-added first, listed once', () => {
    const list = merge({
      added: [{id: BOB, kind: 'person', name: 'Bob'}],
      contacts: [{id: CAROL, kind: 'person', name: 'Carol'}, {id: BOB, kind: 'person', name: 'Bob'}]
    });
    assert.deepEqual(list.map((e) => e.id), [BOB, CAROL]);
  });
});

test('the directory: friends by domain, then groups; rows as text', async () => {
  const page = await loadPage({backend: null});
  const w = page.win;
  w.MY_ID = ME;
  w.ADDED = [{id: CAROL, kind: 'person', name: 'Carol', handle: 'carol@Example.ORG'}];
  w.CONTACTS = [
    {id: ME, kind: 'person', name: 'me'},
    {id: BOB, kind: 'person', name: 'bob', handle: 'bob@example.org', presence: 'online'},
    {id: CAROL, kind: 'person', name: 'Carol', handle: 'carol@Example.ORG'},
    {id: DAVE, kind: 'person', name: 'dave@', handle: 'dave@'},
    {id: OTHER, kind: 'person', name: '<img src=x onerror="window.__hit=1">', handle: 'x y@a.org',
     avatar: 'javascript:alert(1)', statusText: '<b>hi</b>'},
    {id: '12'.repeat(32), kind: 'model.llm', name: 'model'}
  ];
  w.Groups = {list: () => [{id: '34'.repeat(32), name: '<i>群</i>'}], byId: () => null};
  w.renderEntityList();
  const sections = Array.from(page.doc.querySelectorAll('#entity-list .im-sec')).map((s) => [
    s.querySelector('.im-sec-label').textContent,
    Array.from(s.querySelectorAll('.row-t')).map((r) => r.textContent)
  ]);
  assert.deepEqual(plain(sections), [
    ['example.org', ['bob', 'Carol']],
    ['无域名', ['<img src=x onerror="window.__hit=1">', 'dave@']],
    ['群组', ['<i>群</i>']]
  ]);
  assert.equal(page.doc.querySelector('#entity-list img'), null);
  assert.equal(page.doc.querySelector('#entity-list i'), null);
  const carol = page.doc.querySelector(`[data-entity-id="${CAROL}"] .row-s`).textContent;
  assert.equal(carol, 'carol@Example.ORG · 手动');
  const bobDot = page.doc.querySelector(`[data-entity-id="${BOB}"] .pdot`);
  assert.match(bobDot.getAttribute('style'), /#22c55e/);
  // A search shows the match only; nothing matching at all says so.
  page.doc.getElementById('entity-search-input').value = 'CAROL';
  w.renderEntityList();
  assert.deepEqual(Array.from(page.doc.querySelectorAll('#entity-list .row-t')).map((r) => r.textContent), ['Carol']);
  w.CONTACTS = [];
  w.ADDED = [];
  w.Groups = undefined;
  page.doc.getElementById('entity-search-input').value = '';
  w.renderEntityList();
  assert.equal(page.doc.getElementById('entity-list').textContent, '暂无朋友或群组');
  // The detail page shows everything from others as text.
  w.CONTACTS = [{id: OTHER, kind: 'person', name: '<img src=x>', bio: '<script>x</script>', links: ['<a>', 'b'],
                 avatar: 'javascript:alert(1)'}];
  w.showEntityDetail(OTHER);
  const conv = page.doc.getElementById('conv');
  assert.equal(conv.querySelector('img'), null);
  assert.equal(conv.querySelector('script'), null);
  assert.equal(conv.querySelector('.detail-name').textContent, '<img src=x>');
  assert.match(conv.textContent, /<a> · b/);
  assert.equal(w.__hit, undefined);
});

test('labels, ids and colours', async () => {
  const page = await loadPage({backend: null});
  const w = page.win;
  const now = w.Date.now();
  const at = (...a) => new w.Date(...a).getTime();
  for (const [n, want] of [[0, ''], [-3, ''], ['x', ''], [1, '1'], [99, '99'], [100, '99+'], [12345, '99+']])
    assert.equal(w.formatUnread(n), want, String(n));
  assert.equal(w.dayLabel(now), '今天');
  assert.equal(w.dayLabel(now - 24 * 3600 * 1000), '昨天');
  assert.equal(w.dayLabel(at(2025, 2, 4, 10, 0)), '2025年3月4日');
  assert.equal(w.dayLabel(0), '');
  assert.equal(w.listTime(at(2026, 0, 10, 8, 5)), '08:05');
  assert.equal(w.listTime(at(2026, 0, 9, 8, 5)), '昨天');
  assert.equal(w.listTime(at(2026, 0, 2, 8, 5)), '1/2');
  assert.equal(w.listTime(at(2024, 11, 31, 8, 5)), '2024/12/31');
  assert.equal(w.listTime(NaN), '');
  assert.equal(w.shortId('abcdefghijkl'), 'abcdefghijkl');
  assert.equal(w.shortId(BOB), 'bbbbbbbb…');
  const palette = ['#3987e5', '#1fb182', '#9085e9', '#d55181', '#eb6834', '#22c55e', '#e5b95f'];
  const ref = (s) => {
    let h = 0;
    for (const ch of s) h = (h * 31 + ch.charCodeAt(0)) % 4294967296;
    return palette[h % 7];
  };
  for (const id of ['', 'a', BOB, ME, 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz'])
    assert.equal(w.avatarColor(id), ref(id), id);
  for (const [kind, want] of [['person', 'person'], ['Person', 'person'], ['model.llm', 'compute'], ['compute', 'compute'],
                              ['models', 'other'], ['device.phone', 'device'], ['robot', 'robot'], ['', 'other']])
    assert.equal(w.kindType(kind), want, kind);
  assert.deepEqual(plain(w.typeMeta('x')), {key: 'other', label: '其他', icon: 'file', prefixes: []});
  // The activity bar's badge: none at 0, large above two characters.
  let act = page.doc.getElementById('act-im');
  if (!act) {
    act = page.doc.createElement('button');
    act.id = 'act-im';
    page.doc.body.appendChild(act);
  }
  w.UNREAD = {a: 60, b: 40};
  w.paintActUnread();
  assert.equal(act.querySelector('.badge').textContent, '99+');
  assert.ok(act.querySelector('.badge').classList.contains('badge-lg'));
  w.UNREAD = {a: 0};
  w.paintActUnread();
  assert.equal(act.querySelector('.badge'), null);
});

test('read positions', async (t) => {
  const last = 1767000002000;
  const over = {chat_open: () => JSON.stringify({unread: {[BOB]: 3}, convos: {[BOB]: {count: 3, last: {id: 'm3', ts: last}}}})};

  await t.test('three reads within 400 ms send one read_mark', async () => {
    const page = await started(over);
    page.win.syncRead(BOB);
    await page.clock.tick(150);
    page.win.syncRead(BOB);
    await page.clock.tick(150);
    page.win.syncRead(BOB);
    await page.clock.tick(399);
    assert.equal(page.bridge.commands('read_mark').length, 0);
    await page.clock.tick(1);
    assert.deepEqual(plain(page.bridge.commands('read_mark').map((c) => c.args)), [{conv: BOB, readUpToMs: last}]);
  });

  await t.test('an older marker changes nothing; one at the last message zeroes the count', async () => {
    const page = await started(over);
    const w = page.win;
    assert.equal(w.UNREAD[BOB], 3);
    w.applyReadMarker(BOB, last - 1000);
    w.applyReadMarker(BOB, last - 2000);
    assert.equal(w.UNREAD[BOB], 3);
    assert.equal(w.READ_UPTO[BOB], last - 1000);
    w.applyReadMarker(BOB, String(last));
    assert.equal(w.UNREAD[BOB], 0);
    await page.clock.tick(200);
    assert.deepEqual(plain(JSON.parse(page.bridge.commands('chat_unread_save').pop().args.data)), {[BOB]: 0});
  });

  await t.test('read_list at the last message zeroes the stored count at start-up', async () => {
    const page = await started(Object.assign({read_list: () => [[BOB, last]]}, over));
    assert.equal(page.win.UNREAD[BOB], 0);
    assert.equal(page.win.READ_UPTO[BOB], last);
  });
});

test('the roster at start-up', async (t) => {
  const cached = {added: [{id: BOB, kind: 'person', name: 'Bob (cached)'}, {id: CAROL, kind: 'person', name: 'Carol'}]};
  const withCache = (over) => Object.assign({catalog_load: () => JSON.stringify(cached)}, over);

  await t.test('an empty roster_list keeps the cached list', async () => {
    const page = await started(withCache({roster_list: () => []}));
    assert.deepEqual(plain(page.win.ADDED.map((a) => a.name)), ['Bob (cached)', 'Carol']);
  });
  await t.test('a failed roster_list keeps the cached list', async () => {
    const page = await started(withCache({roster_list: () => Promise.reject('node away')}));
    assert.deepEqual(plain(page.win.ADDED.map((a) => a.name)), ['Bob (cached)', 'Carol']);
  });
  await t.test('the node entry replaces the cached one in place; new ones follow', async () => {
    const page = await started(withCache({
      roster_list: () => [{id: DAVE, kind: 'person', name: 'Dave'}, {id: BOB, kind: 'person', name: 'Bob'}, {name: 'no id'}]
    }));
    assert.deepEqual(plain(page.win.ADDED.map((a) => a.name)), ['Bob', 'Carol', 'Dave']);
  });
});

test('start-up runs in its order and ends with im_ready and the pending invite', async () => {
  const order = [];
  let listeners = 0;
  const page = await started({}, (p) => {
    listeners = (p.bridge.listeners['core://event'] || []).length;
    p.win.Invite = {consumePending: () => order.push('invite')};
    const inv = p.win.__QV__.invoke;
    p.win.__QV__.invoke = (cmd, args) => {
      order.push(cmd);
      return inv(cmd, args);
    };
  });
  const wanted = ['profile_load', 'chat_open', 'read_list', 'catalog_load', 'roster_list', 'update_profile',
                  'presence_set', 'directory_query', 'im_ready', 'invite'];
  assert.deepEqual(order.filter((c) => wanted.includes(c)), wanted);
  assert.equal(page.bridge.listeners['core://event'].length, listeners + 1);
  // The refresh runs every 15 s while connected.
  const before = page.bridge.commands('directory_query').length;
  await page.clock.tick(15000);
  assert.equal(page.bridge.commands('directory_query').length, before + 1);
  // A second start-up keeps the one subscription and replaces the interval.
  await page.win.imStart(ME);
  await page.clock.tick(15000);
  assert.equal(page.bridge.listeners['core://event'].length, listeners + 1);
  assert.equal(page.bridge.commands('directory_query').length, before + 3);
});

test('an identity switch while the chat log opens leaves only the second identity', async () => {
  let release;
  const opened = [];
  const page = await loadPage({
    backend: backend({
      chat_open: (a) => {
        opened.push(a.user);
        if (a.user === ME)
          return new Promise((r) => {
            release = () => r(JSON.stringify({unread: {[BOB]: 7}, convos: {}}));
          });
        return JSON.stringify({unread: {[CAROL]: 2}, convos: {}});
      },
      catalog_load: (a) => JSON.stringify({added: [{id: a.user === ME ? BOB : CAROL, kind: 'person', name: a.user}]})
    })
  });
  const first = page.win.imStart(ME);
  await page.settle();
  const second = page.win.imStart(OTHER);
  await page.settle();
  release();
  await Promise.all([first, second]);
  await page.settle();
  assert.equal(page.win.MY_ID, OTHER);
  assert.deepEqual(plain(page.win.UNREAD), {[CAROL]: 2});
  assert.deepEqual(plain(page.win.ADDED.map((a) => a.id)), [CAROL]);
  assert.equal(page.bridge.commands('im_ready').length, 1);
  assert.deepEqual(plain(page.bridge.commands('catalog_load').map((c) => c.args.user)), [OTHER]);
});

test('a friend added while the node is away is kept and sent again until the node has it', async () => {
  let away = true;
  const node = [];
  const page = await started({
    roster_add: (a) => {
      if (away) return Promise.reject('尚未连接');
      node.push(a);
      return Object.assign({}, a, {remark: 'from node'});
    },
    roster_list: () => node.slice()
  });
  const w = page.win;
  page.doc.getElementById('ent-add-btn').click();
  page.doc.getElementById('ent-add-key').value = '  ' + BOB.toUpperCase() + ' ';
  page.doc.getElementById('ent-add-name').value = ' Bob ';
  page.doc.querySelector('#entity-form [data-ent="add"]').click();
  await page.settle();
  assert.equal(page.doc.getElementById('entity-form').hidden, true);
  assert.equal(page.bridge.commands('roster_add')[0].args.id, BOB);
  assert.ok(page.bridge.commands('roster_add').length === 1);
  assert.equal(toasts(page), '已添加到实体目录');
  assert.equal(w.ADDED[0].pending, true);
  assert.ok(page.doc.querySelector(`#entity-list [data-entity-id="${BOB}"]`));
  // Kept in the list cache with its mark.
  await page.clock.tick(400);
  const saved = JSON.parse(page.bridge.commands('catalog_save').filter((c) => c.args.kind === 'added').pop().args.data);
  assert.equal(saved[0].pending, true);
  // Still away at the next refresh: sent again, still marked.
  await w.imRefresh();
  await page.settle();
  assert.equal(page.bridge.commands('roster_add').length, 2);
  assert.equal(w.ADDED[0].pending, true);
  // The node is back: the next refresh syncs it and the mark goes.
  away = false;
  await page.clock.tick(15000);
  await page.settle();
  assert.equal(page.bridge.commands('roster_add').length, 3);
  assert.equal(node.length, 1);
  assert.equal(w.ADDED[0].pending, undefined);
  assert.equal(w.ADDED[0].remark, 'from node');
  await w.imRefresh();
  await page.settle();
  assert.equal(page.bridge.commands('roster_add').length, 3);
});

test('the offline toast is shown before the added one', async () => {
  const page = await started({roster_add: () => Promise.reject('尚未连接')});
  const seen = [];
  page.win.toast = (m) => seen.push(m);
  await page.win.ImController.addEntity(BOB, 'person', '');
  assert.deepEqual(seen, ['联系人已添加（离线，下次同步）', '已添加到实体目录']);
  assert.equal(page.win.ADDED[0].name, BOB.slice(0, 8));
  // A key that is no key is refused with the hint.
  page.doc.getElementById('ent-add-btn').click();
  page.doc.getElementById('ent-add-key').value = 'xyz';
  page.doc.querySelector('#entity-form [data-ent="add"]').click();
  await page.settle();
  assert.equal(seen.pop(), '请输入 64 位公钥 hex（或含该公钥的节点地址 JSON）');
});

test('the refresh: unchanged directory only refreshes presence; learned handles reach the roster', async () => {
  let dir = [{id: BOB, kind: 'person', name: 'Bob', handle: 'bob@example.org'}];
  const page = await started({
    catalog_load: () => JSON.stringify({added: [{id: BOB, kind: 'person', name: 'Bob', handle: ''}]}),
    directory_query: () => dir,
    presence_query: (a) => Object.fromEntries(a.ids.map((id) => [id, 'online']))
  });
  assert.deepEqual(plain(page.bridge.commands('roster_update').map((c) => c.args)), [{id: BOB, handle: 'bob@example.org'}]);
  assert.equal(page.win.entityById(BOB).presence, 'online');
  let resolved = 0;
  const resolveList = page.win.Profile.resolveList;
  page.win.Profile.resolveList = (list, cb) => {
    resolved++;
    return resolveList(list, cb);
  };
  await page.win.imRefresh();
  assert.equal(resolved, 0);
  dir = [{id: BOB, kind: 'person', name: 'Bobby', handle: 'bob@example.org'}];
  await page.win.imRefresh();
  assert.equal(resolved, 1);
  assert.match(page.doc.getElementById('entity-list').textContent, /Bobby/);
  // A failed query says so only while no directory is known.
  page.win.CONTACTS = [];
  page.win.__QV__.invoke = ((inv) => (cmd, a) => cmd === 'directory_query' ? Promise.reject(new Error('boom')) : inv(cmd, a))(page.win.__QV__.invoke);
  await page.win.imRefresh();
  assert.equal(toasts(page), '目录刷新失败：boom');
});

// A forced log-out ends the page's directory refresh: a query that fails because the connection went
// says nothing of it, and no refresh runs after the log-out.
test('a log-out stops the directory refresh and drops its failure silently', async () => {
  const held = [];
  let holdDirectory = false;
  let releaseDisconnect = null;
  const page = await started({
    directory_query: () => (holdDirectory ? new Promise((resolve, reject) => held.push(reject)) : []),
    disconnect: () => new Promise((resolve) => (releaseDisconnect = resolve))
  });
  answerDialogs(page);
  page.win.CONTACTS = [];
  holdDirectory = true;
  await page.clock.tick(15000);
  assert.equal(held.length, 1, 'the timer refreshes the directory');
  page.bridge.emit('device://event', {event: 'self_revoked'});
  await page.settle();
  assert.equal(page.bridge.commands('disconnect').length, 1);
  held[0]('尚未连接');  // the connection is gone before the disconnect answers
  await page.settle();
  // A refresh asked for while the disconnect is under way (a name claimed, the refresh button)
  // starts no query.
  const during = page.bridge.commands('directory_query').length;
  await page.win.imRefresh();
  assert.equal(page.bridge.commands('directory_query').length, during, 'no refresh during the log-out');
  releaseDisconnect(null);
  await page.settle();
  const queries = page.bridge.commands('directory_query').length;
  await page.clock.tick(60000);
  assert.equal(page.bridge.commands('directory_query').length, queries, 'no refresh after the log-out');
  assert.equal(toasts(page).includes('目录刷新失败'), false, toasts(page));
});

// The node refuses a revoked device's query before the device event reaches the page: the
// refusal says nothing, the log-out notice alone is shown. The texts are the back end's: the
// node's refusal, a call on the connection the node closed, and a call that came after the back
// end had let the connection go.
test('a query refused for a revoked device says nothing before the log-out notice', async () => {
  for (const refusal of ['device_revoked', 'connection lost: closed by peer: device_revoked (code 0)', '尚未连接']) {
    let revoked = false;
    const page = await started({
      directory_query: () => (revoked ? Promise.reject(refusal) : []),
      disconnect: () => null
    });
    const alerts = answerDialogs(page).notices;
    page.win.CONTACTS = [];
    revoked = true;
    // The refusal is answered first, the event comes after it.
    await page.win.imRefresh();
    page.bridge.emit('device://event', {event: 'self_revoked'});
    await page.settle();
    assert.equal(toasts(page).includes('目录刷新失败'), false, refusal + ': ' + toasts(page));
    assert.deepEqual(plain(alerts),
                     ['本设备已被吊销，已退出登录。\n若这是你自己的设备，请在登录页用「换了设备？」重新授权本机。'], refusal);
  }
});

test('newcomer: a contact who logged out stops showing 在线 at the next presence answer', async () => {
  let word = 'online';
  const page = await started({
    // The directory keeps the last word the contact set.
    directory_query: () => [{id: BOB, kind: 'person', name: 'Bob', handle: 'bob@example.org', presence: 'online'}],
    presence_query: (a) => Object.fromEntries(a.ids.map((id) => [id, word]))
  });
  const dot = () => page.doc.querySelector('#entity-list [data-entity-id="' + BOB + '"] .pdot').style.background;
  assert.equal(page.win.entityById(BOB).presence, 'online');
  assert.equal(dot(), 'rgb(34, 197, 94)');
  word = 'offline';  // Bob has gone; the home node's presence time-out ran out
  await page.clock.tick(15000);
  assert.equal(page.win.entityById(BOB).presence, 'offline');
  assert.equal(dot(), 'rgb(148, 163, 184)');
});
