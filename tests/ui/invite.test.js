'use strict';
// Invite links on the page: what opening one writes (storage keys, the node service), the one
// pending target, and the order of the steps after connecting.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const SEED = '5e'.repeat(32);
const GROUP = 'a1'.repeat(32);
const CHANNEL = 'c3'.repeat(32);

function parsed(extra) {
  return Object.assign(
      {
        federation: 'fed',
        seedNode: SEED,
        relayUrls: ['https://r1'],
        pkarrUrl: 'https://pkarr.example',
        groupId: null,
        channelId: null,
        expiresMs: 0
      },
      extra);
}

test('opening a link writes the three keys and the node service', async (t) => {
  await t.test('every value given', async () => {
    const page = await loadPage({backend: {invite_parse: () => parsed({})}});
    const inv = await page.win.Invite.applyLink('  quorvel://invite/x\n');
    assert.equal(inv.seedNode, SEED);
    assert.equal(page.bridge.commands('invite_parse')[0].args.link, 'quorvel://invite/x');
    const ls = page.win.localStorage;
    assert.equal(ls.getItem('vx-relay-urls'), 'https://r1');
    assert.equal(ls.getItem('vx-pkarr-url'), 'https://pkarr.example');
    assert.equal(ls.getItem('vx-federation'), 'fed');
    const svc = page.win.NodeSvc.list().find((s) => s.node === SEED);
    assert.deepEqual(
        [svc.mode, svc.name, plain(svc.relayUrls), svc.pkarrUrl],
        ['selfhost', 'fed 邀请节点', ['https://r1'], 'https://pkarr.example']);
  });

  await t.test('an empty value keeps the key already stored', async () => {
    const storage = {
      'vx-relay-urls': 'https://old',
      'vx-pkarr-url': 'https://old-pkarr',
      'vx-federation': 'old'
    };
    const page = await loadPage(
        {storage, backend: {invite_parse: () => parsed({relayUrls: [], pkarrUrl: '', federation: '   '})}});
    await page.win.Invite.applyLink('quorvel://invite/x');
    for (const [key, value] of Object.entries(storage))
      assert.equal(page.win.localStorage.getItem(key), value);
    const svc = page.win.NodeSvc.list().find((s) => s.node === SEED);
    assert.equal(svc.name, 'quorvel 邀请节点');
  });

  await t.test('without the desktop shell', async () => {
    const page = await loadPage({backend: null});
    await assert.rejects(page.win.Invite.applyLink('quorvel://invite/x'), /仅桌面版可用/);
    await assert.rejects(page.win.Invite.generate({}), /仅桌面版可用/);
  });
});

test('of two links only the second stays pending', async () => {
  let n = 0;
  const page = await loadPage(
      {backend: {invite_parse: () => (++n === 1 ? parsed({groupId: GROUP}) : parsed({channelId: CHANNEL}))}});
  await page.win.Invite.applyLink('quorvel://invite/1');
  await page.win.Invite.applyLink('quorvel://invite/2');
  assert.deepEqual(plain(page.win.Invite.pending()), {groupId: null, channelId: CHANNEL});
});

test('after connecting: the channel first, then the group, each on its own', async (t) => {
  const both = parsed({groupId: GROUP, channelId: CHANNEL});
  const run = async (backend) => {
    const page = await loadPage({
      backend:
          Object.assign({invite_parse: () => both, channel_backfill: () => [], group_list: () => []}, backend)
    });
    const asked = page.win.Invite.openFromPaste();
    const input = page.doc.querySelector('.chn-ask');
    input.value = 'quorvel://invite/x';
    input.dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Enter'}));
    await asked;
    const opened = page.doc.getElementById('vx-toast').textContent;
    const toasts = [];
    const shown = page.win.toast;
    page.win.toast = (m) => {
      toasts.push(m);
      shown(m);
    };
    const done = page.win.Invite.consumePending();
    await page.clock.tick(20000);
    await done;
    const order =
        page.bridge.calls.map((c) => c.cmd).filter((c) => c === 'channel_sub' || c === 'group_join');
    return {page, opened, toasts, order};
  };

  await t.test('both succeed', async () => {
    const r = await run({channel_sub: () => null, group_join: () => null});
    assert.equal(r.opened, '邀请已应用（含群，连接后自动加入）：relay/种子已填好，请照常登录');
    assert.equal(r.order[0], 'channel_sub');
    assert.equal(r.order[r.order.length - 1], 'group_join');
    assert.deepEqual(plain(r.page.bridge.commands('channel_sub')[0].args), {channelId: CHANNEL, name: ''});
    assert.deepEqual(plain(r.page.bridge.commands('group_join')[0].args), {groupId: GROUP});
    assert.ok(r.toasts.includes('已按邀请订阅频道'));
    assert.ok(r.toasts.includes('已按邀请加入群'));
  });

  await t.test('a failed subscription still joins the group', async () => {
    const r = await run({channel_sub: () => Promise.reject('no such channel'), group_join: () => null});
    assert.deepEqual(r.order, ['channel_sub', 'group_join']);
    assert.deepEqual(r.toasts, ['订阅频道失败：no such channel', '已按邀请加入群']);
    assert.equal(r.page.win.Invite.pending(), null);
  });

  await t.test('nothing pending: nothing is called', async () => {
    const page = await loadPage({backend: {}});
    await page.win.Invite.consumePending();
    assert.equal(
        page.bridge.calls.filter((c) => c.cmd === 'channel_sub' || c.cmd === 'group_join').length, 0);
  });
});

test('generating and copying', async (t) => {
  const LINK = 'quorvel://invite/abc';
  await t.test('the arguments and the copied link', async () => {
    const page = await loadPage({backend: {invite_create: () => LINK}});
    let copied = null;
    Object.defineProperty(
        page.win.navigator, 'clipboard',
        {value: {writeText: (t) => Promise.resolve((copied = t))}, configurable: true});
    assert.equal(await page.win.Invite.generateAndCopy({groupId: GROUP}), LINK);
    assert.deepEqual(
        plain(page.bridge.commands('invite_create')[0].args), {groupId: GROUP, channelId: null, ttlSecs: 0});
    assert.equal(copied, LINK);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '邀请链接已复制');
  });
  await t.test('a failed copy shows the link', async () => {
    const page = await loadPage({backend: {invite_create: () => LINK}});
    Object.defineProperty(
        page.win.navigator, 'clipboard',
        {value: {writeText: () => Promise.reject(new Error('denied'))}, configurable: true});
    await page.win.Invite.generateAndCopy({});
    assert.equal(page.doc.getElementById('vx-toast').textContent, '已生成（复制失败，请手动复制）：' + LINK);
  });
  await t.test('a refusal is shown and thrown', async () => {
    const page = await loadPage({backend: {invite_create: () => Promise.reject('尚未连接')}});
    await assert.rejects(page.win.Invite.generateAndCopy({}), (e) => e === '尚未连接');
    assert.equal(page.doc.getElementById('vx-toast').textContent, '生成邀请失败：尚未连接');
  });
});
