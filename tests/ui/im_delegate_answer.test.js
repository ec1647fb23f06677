'use strict';
// Delegated answering in the conversation view (js/im_delegate_answer): the header button and its
// picker of the model that answers for the user.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {setup, ME, PEER, GROUP, CHANNEL} = require('./support/conversation');

const MODEL_OK = 'a1'.repeat(32);
const MODEL_NOKEY = 'a2'.repeat(32);
const REMOTE_ON = 'b1'.repeat(32);
const REMOTE_OFF = 'b2'.repeat(32);
const REMOTE_CHOSEN = 'b3'.repeat(32);

async function delegateSetup(models, entities, backend = {}) {
  const ctx = await setup(Object.assign({llm_model_list: () => models || []}, backend));
  const list = entities || [];
  ctx.win.mergedEntities = () => list;
  ctx.win.entityById = (id) => list.find((e) => e.id === id) || null;
  ctx.win.Groups = {byId: (id) => (id === GROUP ? {id: GROUP, name: '群一', members: [ME, PEER]} : null)};
  const button = () => ctx.page.doc.querySelector('#conv .conv-dlg');
  const open = async () => {
    const el = await ctx.win.openDelegatePicker(ctx.win.ACTIVE, button());
    await ctx.page.settle();
    return el;
  };
  const rows = () => Array.from(ctx.page.doc.querySelectorAll('#dlg-pick .dlg-row')).map((b) => ({
    text: b.textContent,
    disabled: b.disabled,
    on: b.classList.contains('on')
  }));
  return Object.assign(ctx, {button, open, rows});
}

test('the delegate button shows for direct chats and groups only, marked while on', async () => {
  const model = {id: REMOTE_ON, name: '远端', kind: 'model', presence: 'online'};
  const ctx = await delegateSetup([], [model], {
    my_id: () => ME,
    channel_list: () => [{id: CHANNEL, name: '频道一', owner: ME, pubPolicy: 1, keyed: false}],
    channel_sub: () => null,
    channel_backfill: () => []
  });
  const {win} = ctx;
  const cases = [
    [PEER, '会话助手'],
    [GROUP, '群助手（仅答 @我）'],
    [REMOTE_ON, null]  // a model conversation
  ];
  for (const [id, title] of cases) {
    await win.ImConversation.open(id);
    const b = ctx.button();
    assert.equal(b ? b.getAttribute('title') : null, title, id);
    if (b) assert.equal(b.classList.contains('on'), false);
  }
  win.Delegate.setChatModel(PEER, {entityId: MODEL_OK, kind: 'local', name: 'm'});
  await win.ImConversation.open(PEER);
  assert.equal(ctx.button().classList.contains('on'), true);
  assert.equal(ctx.button().getAttribute('aria-pressed'), 'true');

  // Channels draw their own header, without the button.
  await win.Channels.refresh();
  await win.ImConversation.open(CHANNEL);
  assert.ok(ctx.page.doc.getElementById('chn-view'));
  assert.equal(ctx.button(), null);

  // Without the delegate module the view still opens, with no button.
  delete win.Delegate;
  await win.ImConversation.open(PEER);
  assert.equal(ctx.button(), null);
  assert.ok(ctx.page.doc.getElementById('conv-log'));
  assert.equal(await win.openDelegatePicker(PEER, null), null);
});

test('the picker lists local and remote models with their states; unusable ones are disabled unless chosen',
     async () => {
       const ctx = await delegateSetup(
           [
             {entityId: MODEL_OK, displayName: '本机 <b>模型</b>', model: 'qwen', hasKey: true},
             {entityId: MODEL_NOKEY, displayName: '无钥', model: 'gpt', hasKey: false}
           ],
           [
             {id: PEER, name: '对方', kind: 'person', presence: 'online'},
             {id: REMOTE_ON, name: '<img src=x onerror=alert(1)>', kind: 'model', model: 'llama', presence: 'online'},
             {id: REMOTE_OFF, name: '离线的', kind: 'compute.gpu', model: 'mix', presence: 'offline'},
             {id: REMOTE_CHOSEN, name: '选中的', kind: 'model', model: '', presence: ''}
           ]);
       const {win, page} = ctx;
       win.Delegate.setChatModel(PEER, {entityId: REMOTE_CHOSEN, kind: 'remote', name: '选中的'});
       await win.ImConversation.open(PEER);
       await ctx.open();
       const pick = page.doc.getElementById('dlg-pick');
       assert.deepEqual(
           Array.from(pick.querySelectorAll('.dlg-sec')).map((e) => e.textContent), ['本地模型', '远端模型']);
       assert.equal(pick.querySelector('img'), null);
       assert.equal(pick.querySelector('b'), null);
       assert.equal(pick.querySelector('.dlg-hint'), null);  // the @-hint is for groups
       assert.deepEqual(ctx.rows(), [
         {text: '关闭代答', disabled: false, on: false},
         {text: '本机 <b>模型</b>可用 · qwen', disabled: false, on: false},
         {text: '无钥缺密钥 · gpt', disabled: true, on: false},
         {text: '<img src=x onerror=alert(1)>在线 · llama', disabled: false, on: false},
         {text: '离线的离线 · mix', disabled: true, on: false},
         {text: '选中的离线', disabled: false, on: true}
       ]);
       // A second click on the same button closes it.
       assert.equal(await win.openDelegatePicker(PEER, ctx.button()), null);
       assert.equal(page.doc.getElementById('dlg-pick'), null);
     });

test('choosing a model turns the conversation on; "关闭代答" turns it off', async () => {
  const ctx = await delegateSetup(
      [{entityId: MODEL_OK.toUpperCase(), displayName: '助手', model: 'qwen', hasKey: true}], []);
  const {win, page, toastText} = ctx;
  await win.ImConversation.open(PEER);
  ctx.button().click();
  await page.settle();
  const pick = () => page.doc.getElementById('dlg-pick');
  pick().querySelectorAll('.dlg-row')[1].click();
  assert.equal(pick(), null);
  assert.deepEqual(plain(win.Delegate.chatModel(PEER)), {entityId: MODEL_OK, kind: 'local', name: '助手'});
  assert.equal(toastText(), '本会话代答模型：助手');
  assert.equal(ctx.button().classList.contains('on'), true);

  await ctx.open();
  assert.deepEqual(ctx.rows().map((r) => r.on), [false, true]);
  pick().querySelectorAll('.dlg-row')[0].click();
  assert.equal(win.Delegate.isOn(PEER), false);
  assert.equal(toastText(), '已关闭本会话代答');
  assert.equal(ctx.button().classList.contains('on'), false);
  assert.equal(win.localStorage.getItem('vx-delegate:' + ME).includes(PEER), false);
});

test('a group picker carries the @ hint; no model at all says where to add one', async () => {
  const ctx = await delegateSetup([], [{id: PEER, name: '对方', kind: 'person'}]);
  await ctx.win.ImConversation.open(GROUP);
  await ctx.open();
  const hints = Array.from(ctx.page.doc.querySelectorAll('#dlg-pick .dlg-hint')).map((e) => e.textContent);
  assert.deepEqual(hints, ['群助手仅回复 @ 你的消息', '暂无可用模型。请先在「大模型」里添加。']);
  assert.deepEqual(ctx.rows().map((r) => r.text), ['关闭代答']);
  assert.equal(ctx.page.doc.querySelectorAll('#dlg-pick .dlg-sec').length, 0);
});
