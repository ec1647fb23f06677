'use strict';
// The groups view against a fake bridge: who may do what on the detail page and in the member
// panel, creating, adding by key, refresh failures, the avatar's size limit, the cached copy,
// the own id of a new identity and the escaping of names.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain, answerDialogs} = require('./support/page');

const OWNER = '0a'.repeat(32);
const ADMIN1 = '1a'.repeat(32);
const ADMIN2 = '2a'.repeat(32);
const MEMBER = '3a'.repeat(32);
const OTHER = '4a'.repeat(32);
const G = 'ab'.repeat(32);
const REF = 'b3:' +
    'cd'.repeat(32);

function group(extra) {
  return Object.assign(
      {
        id: G,
        name: '测试群',
        owner: OWNER,
        members: [OWNER, ADMIN1, ADMIN2, MEMBER],
        admins: [ADMIN1, ADMIN2],
        topic: '',
        avatar: '',
        homeNode: ''
      },
      extra);
}

// A page whose node knows `groups` (an array, or a function answering one) and answers `me`.
async function groupsPage(me, groups, backend) {
  const page = await loadPage({
    backend: Object.assign(
        {my_id: () => me, group_list: () => (typeof groups === 'function' ? groups() : groups)},
        backend || {})
  });
  const toasts = [];
  const show = page.win.toast;
  page.win.toast = (m) => {
    toasts.push(m);
    show(m);
  };
  page.toasts = toasts;
  return page;
}

function targets(root, selector) {
  return Array.from(root.querySelectorAll(selector)).map((b) => b.getAttribute('data-target'));
}

test('role rules of the detail page and the member panel', async (t) => {
  const cases = [
    // me, removable rows, promote/demote rows, the whole-group button
    {
      me: OWNER,
      remove: [ADMIN1, ADMIN2, MEMBER],
      promote: [MEMBER],
      demote: [ADMIN1, ADMIN2],
      end: 'dissolve'
    },
    {me: ADMIN1, remove: [MEMBER], promote: [], demote: [], end: 'leave'},
    {me: MEMBER, remove: [], promote: [], demote: [], end: 'leave'},
    {me: OTHER, remove: [], promote: [], demote: [], end: 'leave'}
  ];
  for (const c of cases) {
    await t.test('as ' + c.me.slice(0, 2), async () => {
      const page = await groupsPage(c.me, [group()]);
      await page.win.renderGroupsList();
      page.win.openGroupDetail(G);
      const conv = page.doc.getElementById('conv');
      assert.deepEqual(targets(conv, '[data-gd="kick"]'), c.remove);
      assert.deepEqual(targets(conv, '[data-gd="promote"]'), c.promote);
      assert.deepEqual(targets(conv, '[data-gd="demote"]'), c.demote);
      const labels = Array.from(conv.querySelectorAll('.ed-actions button')).map((b) => b.textContent);
      assert.equal(labels.includes('解散群'), c.end === 'dissolve');
      assert.equal(labels.includes('退出群'), c.end === 'leave');
      assert.equal(labels.includes('编辑群信息'), c.me === OWNER || c.me === ADMIN1);
      const role = {[OWNER]: '群主', [ADMIN1]: '管理员', [MEMBER]: '成员'}[c.me] || '非成员';
      assert.equal(conv.querySelector('.kv-v').textContent, role);

      const panel = page.doc.createElement('div');
      page.doc.body.appendChild(panel);
      page.win.Groups.renderMembersPanel(G, panel);
      assert.deepEqual(targets(panel, '[data-gp="kick"]'), c.remove);
      assert.deepEqual(targets(panel, '[data-gp="promote"]'), c.promote);
      assert.deepEqual(
          targets(panel, '[data-gp="chat"]'), [OWNER, ADMIN1, ADMIN2, MEMBER].filter((m) => m !== c.me));
      assert.equal(!!panel.querySelector('[data-gp="dissolve"]'), c.end === 'dissolve');
      assert.equal(!!panel.querySelector('[data-gp="leave"]'), c.end === 'leave');
    });
  }
});

test('a kick from the member panel refreshes and recounts the open chat', async () => {
  let g = group();
  const page = await groupsPage(OWNER, () => [g], {
    group_kick: (a) => {
      g = group({members: g.members.filter((m) => m !== a.target)});
      return null;
    }
  });
  await page.win.renderGroupsList();
  const panel = page.doc.createElement('div');
  panel.id = 'grp-members';
  const count = page.doc.createElement('span');
  count.id = 'conv-grp-count';
  page.doc.body.append(panel, count);
  page.win.Groups.renderMembersPanel(G, panel);
  panel.querySelector('[data-gp="kick"][data-target="' + MEMBER + '"]').click();
  await page.settle();
  assert.deepEqual(plain(page.bridge.commands('group_kick')[0].args), {groupId: G, target: MEMBER});
  assert.equal(count.textContent, '3 人');
  assert.equal(panel.querySelector('[data-target="' + MEMBER + '"]'), null);
  assert.deepEqual(page.toasts, ['已移除']);
});

test('an unnamed group', async () => {
  const page = await groupsPage(OWNER, [group({name: ''})]);
  await page.win.renderGroupsList();
  assert.equal(page.doc.querySelector('#groups-list .grp-text b').textContent, '(未命名群)');
  assert.equal(page.doc.querySelector('#groups-list .grp-text small').textContent, '4 人 · 群主');
  page.doc.querySelector('#groups-list [data-grp]').click();
  assert.equal(page.doc.querySelector('#conv .detail-name').textContent, '(未命名群)');
  const tab = page.doc.querySelector('#tabstrip [data-k="' + encodeURIComponent('g:' + G) + '"]');
  assert.equal(tab.title, '群');
  assert.ok(page.doc.querySelector('#groups-list [data-grp]').classList.contains('on'));
});

test('the list box when nothing shows', async (t) => {
  await t.test('no groups', async () => {
    const page = await groupsPage(OWNER, []);
    await page.win.renderGroupsList();
    assert.equal(page.doc.getElementById('groups-list').textContent, '还没有群组。点上方加号新建。');
  });
  await t.test('no match', async () => {
    const page = await groupsPage(OWNER, [group({topic: '周报'})]);
    await page.win.renderGroupsList();
    const search = page.doc.getElementById('grp-search');
    search.value = ' 周报 ';
    search.dispatchEvent(new page.win.Event('input'));
    assert.equal(page.doc.querySelectorAll('#groups-list [data-grp]').length, 1);
    search.value = '无关';
    search.dispatchEvent(new page.win.Event('input'));
    assert.equal(page.doc.getElementById('groups-list').textContent, '没有匹配的群');
  });
});

test('creating a group', async (t) => {
  const create = async (answer) => {
    const page = await groupsPage(OWNER, [], {group_create: () => G});
    page.doc.getElementById('ent-new-group').click();
    const modal = page.doc.getElementById('grp-modal');
    assert.equal(modal.querySelector('.grp-modal-title').textContent, '新建群');
    const input = modal.querySelector('.grp-ask');
    assert.equal(input.placeholder, '群名称');
    answer(page, modal, input);
    await page.settle();
    return page;
  };
  await t.test('an empty name sends 新群', async () => {
    const page = await create((p, m, input) => {
      input.value = '   ';
      m.querySelector('[data-ask="ok"]').click();
    });
    assert.deepEqual(plain(page.bridge.commands('group_create').map((c) => c.args)), [{name: '新群'}]);
    assert.ok(page.toasts.includes('群已创建'));
    assert.equal(page.doc.getElementById('grp-modal'), null);
  });
  await t.test('Enter sends the trimmed name', async () => {
    const page = await create((p, m, input) => {
      input.value = ' 读书会 ';
      input.dispatchEvent(new p.win.KeyboardEvent('keydown', {key: 'Enter'}));
    });
    assert.deepEqual(plain(page.bridge.commands('group_create').map((c) => c.args)), [{name: '读书会'}]);
  });
  for (const [name, how] of [
           ['取消', (p, m) => m.querySelector('[data-ask="no"]').click()],
           [
             'Escape',
             (p, m, input) => input.dispatchEvent(new p.win.KeyboardEvent('keydown', {key: 'Escape'}))
           ],
           ['the background', (p, m) => m.click()]]) {
    await t.test('cancelling with ' + name + ' sends nothing', async () => {
      const page = await create((p, m, input) => {
        input.value = '不要';
        how(p, m, input);
      });
      assert.equal(page.bridge.commands('group_create').length, 0);
      assert.equal(page.doc.getElementById('grp-modal'), null);
    });
  }
  await t.test('a refusal is shown', async () => {
    const page = await groupsPage(OWNER, [], {group_create: () => Promise.reject('群太多')});
    page.doc.getElementById('grp-new-btn').click();
    page.doc.querySelector('#grp-modal [data-ask="ok"]').click();
    await page.settle();
    assert.deepEqual(page.toasts, ['建群失败：群太多']);
  });
});

test('adding a member by key', async (t) => {
  const cases = [
    ['upper case', 'EF'.repeat(32), 'ef'.repeat(32)],
    [
      'lower case with blanks',
      '  ' +
          'ef'.repeat(32) + ' ',
      'ef'.repeat(32)
    ],
    ['a node address', JSON.stringify({id: 'EF'.repeat(32), addrs: []}), 'ef'.repeat(32)],
    ['63 digits', 'e'.repeat(63), null], ['not hex', 'g'.repeat(64), null]
  ];
  for (const [name, typed, sent] of cases) {
    await t.test(name, async () => {
      const page = await groupsPage(OWNER, [group()], {
        directory_query: () => [{id: MEMBER, name: 'In'}, {id: OTHER, name: '<i>Out</i>'}],
        group_add: () => null
      });
      await page.win.renderGroupsList();
      await page.win.Groups.openAddDialog(G);
      const modal = page.doc.getElementById('grp-modal');
      assert.equal(modal.querySelector('.grp-modal-title').textContent, '添加成员到「测试群」');
      // Members are not offered; names are text.
      assert.deepEqual(
          Array.from(modal.querySelectorAll('[data-add]')).map((b) => b.getAttribute('data-add')), [OTHER]);
      assert.equal(modal.querySelector('.grp-add-row b').textContent, '<i>Out</i>');
      modal.querySelector('.grp-add-key').value = typed;
      modal.querySelector('[data-add-key]').click();
      await page.settle();
      const adds = page.bridge.commands('group_add').map((c) => plain(c.args));
      if (sent) {
        assert.deepEqual(adds, [{groupId: G, target: sent}]);
        assert.equal(page.doc.getElementById('grp-modal'), null);
        assert.equal(page.win.Tabs.active(), 'g:' + G);
      } else {
        assert.deepEqual(adds, []);
        assert.deepEqual(page.toasts, ['请输入 64 位公钥 hex']);
      }
    });
  }
  await t.test('a directory row stays open and marks itself added', async () => {
    const page = await groupsPage(
        OWNER, [group()], {directory_query: () => [{id: OTHER, name: 'Out'}], group_add: () => null});
    await page.win.renderGroupsList();
    await page.win.Groups.openAddDialog(G);
    const btn = page.doc.querySelector('#grp-modal [data-add]');
    btn.click();
    await page.settle();
    assert.equal(btn.textContent, '已添加');
    assert.equal(btn.disabled, true);
    assert.ok(page.doc.getElementById('grp-modal'));
    assert.deepEqual(page.toasts, ['已添加']);
  });
  await t.test('a failed directory query gives an empty dialog', async () => {
    const page = await groupsPage(OWNER, [group()], {directory_query: () => Promise.reject('down')});
    await page.win.renderGroupsList();
    await page.win.Groups.openAddDialog(G);
    assert.equal(page.doc.querySelector('#grp-modal .grp-add-list').textContent, '目录里没有可添加的联系人');
  });
});

test('refresh failures', async (t) => {
  await t.test('a failed refresh keeps the shown groups without a toast', async () => {
    let fail = false;
    const page = await groupsPage(OWNER, () => {
      if (fail) throw new Error('timeout');
      return [group()];
    });
    await page.win.renderGroupsList();
    fail = true;
    await page.win.renderGroupsList();
    assert.equal(page.win.Groups.list().length, 1);
    assert.equal(page.doc.querySelectorAll('#groups-list [data-grp]').length, 1);
    assert.deepEqual(page.toasts, []);
  });
  await t.test('with nothing shown it says so', async () => {
    const page = await groupsPage(OWNER, () => {
      throw new Error('timeout');
    });
    await page.win.renderGroupsList();
    assert.deepEqual(page.toasts, ['群列表刷新失败']);
  });
});

test('the own id follows the connected identity', async () => {
  let me = OWNER;
  const page = await groupsPage(null, [group()], {my_id: () => me});
  page.win.MY_ID = OWNER;
  await page.win.renderGroupsList();
  await page.win.renderGroupsList();
  assert.equal(page.bridge.commands('my_id').length, 1);
  assert.equal(page.win.Groups.myRole(page.win.Groups.byId(G)), 'owner');
  assert.equal(page.win.Groups.nameOf(OWNER), '我');
  // Another identity connects: its own id is asked for before roles are drawn.
  me = MEMBER;
  page.win.MY_ID = MEMBER;
  await page.win.renderGroupsList();
  assert.equal(page.bridge.commands('my_id').length, 2);
  assert.equal(page.win.Groups.myRole(page.win.Groups.byId(G)), 'member');
  assert.equal(page.doc.querySelector('#groups-list .grp-text small').textContent, '4 人 · 成员');
  assert.notEqual(page.win.Groups.nameOf(OWNER), '我');
});

test('the cached copy holds blob references only', async () => {
  const pic = 'data:image/png;base64,AAAA';
  const page = await groupsPage(
      OWNER, [group(), group({id: 'cc'.repeat(32), avatar: REF}), group({id: 'dd'.repeat(32), avatar: pic})],
      {blob_cached: () => [pic]});
  const puts = [];
  page.win.ListCache.put = (v) => puts.push(plain(v));
  await page.win.renderGroupsList();
  // The resolved picture shows in the list box ...
  assert.equal(page.win.Groups.byId('cc'.repeat(32)).avatar, pic);
  assert.equal(page.doc.querySelectorAll('#groups-list img.grp-av').length, 2);
  // ... but no data URI ever reaches the cache.
  assert.ok(puts.length >= 1);
  for (const p of puts) {
    for (const g of p.groups) assert.ok(!String(g.avatar || '').startsWith('data:'), JSON.stringify(g));
  }
  assert.equal(puts[puts.length - 1].groups[1].avatar, REF);
});

test('the group avatar', async (t) => {
  const LIMIT = 200 * 1024;
  const big = 'data:image/jpeg;base64,' +
      'A'.repeat(LIMIT + 1 - 'data:image/jpeg;base64,'.length);
  const run = async (redrawnLength) => {
    const page = await groupsPage(
        OWNER, [group()], {blob_put: () => REF, group_set_meta: () => null, blob_cached: () => []});
    const drawn = [];
    // The webview's canvas and image decoding, as far as the redraw uses them.
    page.win.HTMLCanvasElement.prototype.getContext = () => ({fillRect() {}, drawImage() {}});
    page.win.HTMLCanvasElement.prototype.toDataURL = function(type, quality) {
      drawn.push([this.width, this.height, type, quality]);
      return 'data:image/jpeg;base64,' +
          'B'.repeat(redrawnLength - 'data:image/jpeg;base64,'.length);
    };
    page.win.Image = class {
      set src(v) { setTimeout(() => this.onload(), 0); }
    };
    page.win.Profile.openAvatarCrop = () => Promise.resolve(big);
    await page.win.renderGroupsList();
    const done = page.win.Groups.applyAvatar(G, {name: 'x.png'});
    await page.clock.tick(10);
    await done;
    return {page, drawn};
  };
  await t.test('204 801 characters are redrawn at 192 × 192', async () => {
    const {page, drawn} = await run(5000);
    assert.deepEqual(drawn, [[192, 192, 'image/jpeg', 0.72]]);
    const put = plain(page.bridge.commands('blob_put')[0].args);
    assert.equal(put.mime, 'image/jpeg');
    assert.equal(put.dataB64.length, 5000 - 'data:image/jpeg;base64,'.length);
    assert.deepEqual(
        plain(page.bridge.commands('group_set_meta')[0].args),
        {groupId: G, name: '测试群', topic: '', avatar: REF});
    assert.ok(page.toasts.includes('群头像已更新'));
    assert.ok(page.win.Groups.byId(G).avatar.startsWith('data:image/jpeg'));
  });
  await t.test('still too long: nothing is sent', async () => {
    const {page, drawn} = await run(LIMIT + 1);
    assert.equal(drawn.length, 1);
    assert.deepEqual(page.toasts, ['图片太大，请换更简单的图']);
    assert.equal(page.bridge.commands('blob_put').length, 0);
    assert.equal(page.bridge.commands('group_set_meta').length, 0);
  });
  await t.test('only the owner or an admin', async () => {
    const page = await groupsPage(MEMBER, [group()]);
    await page.win.renderGroupsList();
    page.win.Groups.setAvatar(G);
    assert.deepEqual(page.toasts, ['仅群主或管理员可设置头像']);
  });
});

test('names and ids from outside are inserted as text', async () => {
  const evil = '"><b class="x">坏</b>';
  const page = await groupsPage(OWNER, [group({name: evil, topic: evil})]);
  page.win.entityById = (id) =>
      (id === MEMBER ? {id, name: evil, handle: 'a@b.org"><b class="x">h</b>'} : null);
  await page.win.renderGroupsList();
  page.win.openGroupDetail(G);
  const panel = page.doc.createElement('div');
  page.doc.body.appendChild(panel);
  page.win.Groups.renderMembersPanel(G, panel);
  assert.equal(page.doc.querySelectorAll('b.x').length, 0);
  assert.equal(page.doc.querySelector('#groups-list .grp-text b').textContent, evil);
  assert.equal(page.doc.querySelector('#conv .detail-name').textContent, evil);
  const row = Array.from(panel.querySelectorAll('.grp-m')).find((r) => r.textContent.includes('坏'));
  assert.equal(row.title, evil + ' · a@b.org"><b class="x">h</b>');
});

test('leaving closes the tab whatever the answer', async () => {
  const page = await groupsPage(MEMBER, [group()], {group_leave: () => Promise.reject('not member')});
  await page.win.renderGroupsList();
  page.win.openGroupDetail(G);
  const asked = answerDialogs(page, () => true).confirms;
  page.doc.querySelector('#conv [data-gd="leave"]').click();
  await page.settle();
  assert.deepEqual(plain(asked), ['退出该群？']);
  assert.deepEqual(page.toasts, ['操作失败：not member']);
  assert.equal(page.win.Tabs.has('g:' + G), false);
});

// The row's tooltip names the group as the row does: its 64-digit id tells a user nothing.
test('newcomer 6: a group row\'s tooltip names the group, not its id', async () => {
  const page = await groupsPage(MEMBER, [group()]);
  await page.win.renderGroupsList();
  const row = page.doc.querySelector('.grp-item');
  assert.equal(row.title.includes(G), false, row.title);
  assert.match(row.title, / · \d+ 人 · /);
  assert.ok(row.title.startsWith(row.querySelector('b').textContent));
});
