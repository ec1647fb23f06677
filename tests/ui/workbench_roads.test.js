'use strict';
// The workbench page on a newcomer's fifth look: a provider made the one in use from the settings,
// the picker over every provider's models, numbers shown as typed, a call id that repeats in a
// later answer, an answer stopped while it streamed, the composer without a session, the turn's
// failures in Chinese and the figure after a compaction. The settings answer with the replies
// recorded from the application.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {loadWorkbench} = require('./support/workbench');
const replies = require('./support/page_replies');

const TS = '2026-01-10T12:00:00.000000000Z';
const ev = (seq, kind, fields) => Object.assign({seq, ts: TS, kind}, fields);

// The settings of a fresh application, answering as it did before and after the switch.
async function settingsPage() {
  let active = false;
  let picked = null;
  const p = await loadWorkbench({
    server: {
      list_models: () => replies.data(picked ? 'list_models#picked' : active ? 'list_models#active' : 'list_models#fresh'),
      list_providers: () => replies.data(active ? 'list_providers#active' : 'list_providers'),
      set_active_provider: () => {
        active = true;
        return replies.data('set_active_provider');
      },
      set_model: (params) => {
        picked = params.model;
        return replies.data('set_model');
      },
      get_model_config: () => replies.data('get_model_config#provider')
    }
  });
  p.doc.querySelector('.activitybar [data-view="settings"]').click();
  await p.settle();
  return p;
}

const pick = (p) => p.doc.querySelector('[data-role="model-pick"]');
const chosen = (p) => pick(p).options[pick(p).selectedIndex];

test('a provider is made the one in use from its row, and the picker offers every provider\'s models (fifth look)', async () => {
  const p = await settingsPage();
  const rows = [...p.doc.querySelectorAll('.sv-provider')];
  assert.ok(rows.length > 0);
  assert.ok(rows.every((r) => r.querySelector('[data-role="provider-use"]')), 'no provider is in use yet');
  // Before: the offline demo model in use, every provider's models offered under its name.
  assert.equal(p.doc.querySelector('.sv-set-current').textContent, '当前：demo（离线演示）');
  assert.equal(chosen(p).value, 'demo');
  const groups = [...pick(p).querySelectorAll('optgroup')].map((g) => g.label);
  assert.ok(groups.includes('Vasko 网关'), groups.join(','));
  const vasko = [...pick(p).querySelectorAll('option[data-provider="builtin-vasko"]')].map((o) => o.value);
  assert.deepEqual(vasko, replies.data('list_providers').providers.find((x) => x.id === 'builtin-vasko')
      .candidates.map((c) => c.model));

  p.doc.querySelector('[data-provider="builtin-vasko"] [data-role="provider-use"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('set_active_provider')[0].params), {cmd: 'set_active_provider', id: 'builtin-vasko'});
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '已切换到「Vasko 网关」');
  assert.equal(p.doc.querySelector('.sv-set-current').textContent, '当前：vasko/glm-5.3-flash（Vasko 网关）');
  assert.equal(p.doc.querySelector('[data-provider="builtin-vasko"] .sv-badge').textContent, '使用中');
  assert.equal(p.doc.querySelector('[data-provider="builtin-vasko"] [data-role="provider-use"]'), null);
  assert.deepEqual([chosen(p).value, chosen(p).getAttribute('data-provider')], ['vasko/glm-5.3-flash', 'builtin-vasko']);

  // Another model of that provider: set_model names the provider too.
  const other = pick(p).querySelector('option[data-provider="builtin-vasko"][value="tencent/glm-5.3-flash"]');
  other.selected = true;
  pick(p).dispatchEvent(new p.win.Event('change'));
  await p.settle();
  assert.deepEqual(plain(p.server.commands('set_model')[0].params),
                   {cmd: 'set_model', model: 'tencent/glm-5.3-flash', provider_id: 'builtin-vasko'});
  assert.equal(p.doc.querySelector('.sv-set-current').textContent, '当前：tencent/glm-5.3-flash（Vasko 网关）');
  assert.equal(chosen(p).value, 'tencent/glm-5.3-flash');
});

test('编辑 shows the temperature as it was typed (fifth look)', async () => {
  const p = await settingsPage();
  assert.equal(replies.data('get_model_config#provider').temperature, 0.20000000298023224);
  p.doc.querySelector('[data-provider="builtin-vasko"] [data-role="provider-edit"]').click();
  await p.settle();
  assert.equal(p.doc.querySelector('.sv-provider-edit [data-field="temperature"]').value, '0.2');
});

// A session s1 whose log holds `log`.
async function sessionPage(log, handlers) {
  const p = await loadWorkbench({
    server: Object.assign(
        {
          list_sessions: () => ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
          get_events: () => ({events: log, total: log.length, start: 0, title: '会话一'})
        },
        handlers || {})
  });
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  return p;
}

const CALL = {id: 'call_1', name: 'shell', input: {cmd: 'echo 你好'}};
const ASKED = {call_id: 'call_1', tool: 'shell', reason: 'needs approval', summary: 'echo 你好', group: null};

test('call_1 of a later answer gets its own card, box and result (fifth look)', async () => {
  // The first answer's call, allowed and run, as the log holds it.
  const log = [
    ev(1, 'user_message', {text: '第一次'}), ev(2, 'model_message', {text: null, tool_calls: [CALL]}),
    ev(3, 'tool_invoked', {call: CALL}), ev(4, 'approval_requested', ASKED),
    ev(5, 'approval_resolved', {call_id: 'call_1', approved: true, by: 'user'}),
    ev(6, 'tool_result', {call_id: 'call_1', ok: true, output: {stdout: '你好 1'}}),
    ev(7, 'model_message', {text: '第一次完成', tool_calls: []})
  ];
  const pending = [];
  const p = await sessionPage(log, {
    list_pending_approvals: () => ({pending: pending}),
    approve: (r) => ({resolved: true, call_id: r.call_id, approved: r.approved, all: r.all, persist_error: null})
  });
  const bus = (e) => p.server.publish({session_id: 's1', parent: null, event: e});
  bus(ev(8, 'user_message', {text: '第二次'}));
  bus(ev(9, 'model_message', {text: null, tool_calls: [CALL]}));
  bus(ev(10, 'tool_invoked', {call: CALL}));
  bus(ev(11, 'approval_requested', ASKED));
  await p.settle();
  const cards = [...p.doc.querySelectorAll('.sv-approval')];
  assert.equal(cards.length, 2);
  assert.ok(cards[0].classList.contains('sv-card-done'));
  assert.ok(!cards[1].classList.contains('sv-card-done'));
  cards[1].querySelector('[data-decide="allow"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('approve').map((c) => c.params.call_id)), ['call_1']);
  bus(ev(12, 'approval_resolved', {call_id: 'call_1', approved: true, by: 'user'}));
  bus(ev(13, 'tool_result', {call_id: 'call_1', ok: true, output: {stdout: '你好 2'}}));
  await p.settle();
  const boxes = [...p.doc.querySelectorAll('.sv-tool')];
  assert.deepEqual(boxes.map((b) => b.querySelector('.sv-tool-output [data-stream="stdout"]').textContent), ['你好 1', '你好 2']);
  assert.deepEqual(boxes.map((b) => b.querySelector('.sv-tool-state').textContent), ['完成', '完成']);
  assert.deepEqual(cards.map((c) => c.querySelector('.sv-card-state').textContent), ['已允许', '已允许']);

  // Opened again while the later call waits: the pending list brings no second copy of its card.
  pending.push(Object.assign({session_id: 's1'}, ASKED));
  log.push(ev(8, 'user_message', {text: '第二次'}), ev(9, 'model_message', {text: null, tool_calls: [CALL]}),
           ev(10, 'approval_requested', ASKED));
  const again = await sessionPage(log, {list_pending_approvals: () => ({pending: pending})});
  const shown = [...again.doc.querySelectorAll('.sv-approval')];
  assert.deepEqual(shown.map((c) => c.classList.contains('sv-card-done')), [true, false]);
});

test('停止 keeps what was streamed, marked stopped (fifth look)', async () => {
  const p = await sessionPage([], {cancel_session: () => replies.data('cancel_session')});
  p.doc.querySelector('[data-role="text"]').value = '请慢慢说';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  const [stream] = p.server.streams;
  p.server.publish({session_id: 's1', parent: null, event: ev(1, 'turn_started', {turn: 1})});
  stream.feed.event({kind: 'text_delta', text: '这是已经流出的'});
  stream.feed.event({kind: 'text_delta', text: '一部分回答'});
  await p.settle();
  p.doc.querySelector('[data-role="stop"]').click();
  await p.settle();
  assert.equal(p.server.commands('cancel_session').length, 1);
  p.server.publish({session_id: 's1', parent: null,
                    event: ev(2, 'turn_ended', {turn: 1, reason: 'stopped', steps: 0, usage: null})});
  stream.feed.event({kind: 'stream_done'});
  stream.feed.end();
  await p.settle();
  const kept = p.doc.querySelector('.sv-streamed-kept');
  assert.ok(kept, 'the streamed words stay');
  assert.equal(kept.querySelector('.sv-md').textContent.trim(), '这是已经流出的一部分回答');
  assert.equal(kept.querySelector('.sv-kept-mark').textContent, '（已停止）');
  assert.equal(p.doc.querySelector('.sv-live').hidden, true);
  assert.equal(p.doc.querySelectorAll('.sv-streamed-kept').length, 1);
  assert.equal(p.doc.querySelector('.sv-items').lastElementChild.textContent, '本轮已停止');
});

test('typing and Enter without an open session says to pick one (fifth look)', async () => {
  const p = await loadWorkbench({server: {list_sessions: () => replies.data('list_sessions#empty')}});
  const text = p.doc.querySelector('[data-role="text"]');
  text.value = '你好';
  text.dispatchEvent(new p.win.KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
  await p.settle();
  const hint = p.doc.querySelector('[data-role="compose-hint"]');
  assert.equal(hint.hidden, false);
  assert.equal(hint.textContent, '请先在左侧选择一个会话，或点「新建会话」');
  assert.equal(p.server.streams.length, 0);
  text.dispatchEvent(new p.win.Event('input', {bubbles: true}));
  assert.equal(hint.hidden, true);
});

test('the session open before a restart of the workbench is open again (fifth look)', async () => {
  const handlers = {
    list_sessions: () => ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'},
                                      {id: 's2', title: '会话二', updated_at: '2026-01-08T00:00:00Z'}]}),
    get_events: () => ({events: [], total: 0, start: 0, title: null})
  };
  const p = await loadWorkbench({server: handlers});
  p.doc.querySelector('[data-session="s2"] .sv-session-name').click();
  await p.settle();
  // The same page's storage, a new workbench on it.
  const stored = p.win.localStorage.getItem('sv.openSession');
  const again = await loadWorkbench({server: handlers, before: (win) => win.localStorage.setItem('sv.openSession', stored)});
  assert.equal(again.doc.querySelector('.sv-session.sv-on').dataset.session, 's2');
  assert.equal(again.doc.querySelector('.sv-chat-head').hidden, false);
});

test('a failed turn\'s note names its cause in Chinese, the raw text behind 详情 (fifth look)', async () => {
  const RAW = 'error sending request for url (http://127.0.0.1:9/v1/chat/completions)';
  const cases = [
    ['⚠ 处理出错：model error: 连不上模型服务。请检查网络 / VPN，以及 Base URL 是否填对（原文：' + RAW + '）',
     '⚠ 处理出错：连不上模型服务。请检查网络 / VPN，以及 Base URL 是否填对', RAW],
    ['⚠ 处理出错：model error: p2p infer failed: denied: grant required',
     '⚠ 处理出错：没有授权：该模型开启了 Grant 准入，请向模型提供方索取针对你公钥的 Grant 后重试',
     'p2p infer failed: denied: grant required'],
    ['⚠ 处理出错：model error: p2p infer failed: mesh closed', '⚠ 处理出错：通过网络调用共享模型失败',
     'p2p infer failed: mesh closed'],
    ['⚠ 处理出错：model error: something odd', '⚠ 处理出错：模型调用失败', 'something odd'],
    ['上下文已整理', '上下文已整理', null]
  ];
  const p = await sessionPage(cases.map((c, i) => ev(i + 1, 'note', {text: c[0]})));
  const notes = [...p.doc.querySelectorAll('.sv-items > .sv-note')];
  assert.deepEqual(notes.map((n) => (n.querySelector('.sv-cause') || n).textContent), cases.map((c) => c[1]));
  assert.deepEqual(notes.map((n) => { const pre = n.querySelector('.sv-cause-raw pre'); return pre ? pre.textContent : null; }),
                   cases.map((c) => c[2]));
});

test('the approval policies are offered in Chinese (fifth look)', async () => {
  const p = await sessionPage([]);
  const options = [...p.doc.querySelectorAll('[data-role="policy"] option')].map((o) => [o.value, o.textContent]);
  assert.deepEqual(options, [['', '审批策略…'], ['never', '一律拒绝'], ['on-request', '按需询问'],
                             ['unless-trusted', '除只读外询问'], ['auto', '自动判断'], ['full', '全部放行']]);
});

test('after a compaction the context figure is read again (fifth look)', async () => {
  let used = 8800;
  const p = await sessionPage([], {
    get_context_usage: () => Object.assign(replies.data('get_context_usage'), {used: used, pct: used / 9800})
  });
  const before = p.server.commands('get_context_usage').length;
  used = 1200;
  p.server.publish({session_id: 's1', parent: null,
                    event: ev(5, 'compacted', {cut_seq: 4, summary: '摘要', reason: 'manual'})});
  await p.settle();
  assert.equal(p.server.commands('get_context_usage').length, before + 1);
  assert.match(p.doc.querySelector('.sv-context-usage').textContent, /（1200 \//);
});

test('asked for English, the window stays Chinese and the workbench names causes in Chinese (fifth look)',
     async () => {
  const {openView, click, fill, field} = require('./support/workbench_manage');
  const p = await openView('workspaces', {
    add_local_workspace: () => {
      throw {code: 'bad_request', message: 'bad request: 本地目录不存在或无法访问：No such file or directory (os error 2)'};
    }
  });
  p.win.vxSetLocale('en');
  assert.equal(p.win.vxLocale(), 'zh-CN');
  await click('[data-role="ws-add-local"]')(p);
  await fill(field('path'), '/home/u/missing')(p);
  await click('[data-role="ws-add"]')(p);
  assert.equal(p.panel.querySelector('[data-role="manage-msg"]').textContent, '本地目录不存在或无法访问：找不到这个路径');
});

test('a read-only folder is added with the word that the agent cannot write there (fifth look)', async () => {
  const {openView, click, fill, field} = require('./support/workbench_manage');
  const listing = replies.data('add_local_workspace');
  const p = await openView('workspaces', {
    add_local_workspace: () => Object.assign({}, listing, {note: '已添加，但该文件夹只读：智能体只能读取，不能在这里创建或修改文件'})
  });
  await click('[data-role="ws-add-local"]')(p);
  await fill(field('path'), '/home/u/proj')(p);
  await click('[data-role="ws-add"]')(p);
  const msg = p.panel.querySelector('[data-role="manage-msg"]');
  assert.equal(msg.textContent, '已添加，但该文件夹只读：智能体只能读取，不能在这里创建或修改文件');
  assert.ok(!msg.classList.contains('sv-bad'));
});

test('words that reach the page after their model message leave nothing behind (fifth look)', async () => {
  const p = await sessionPage([]);
  p.doc.querySelector('[data-role="text"]').value = '你好';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  const [stream] = p.server.streams;
  const bus = (e) => p.server.publish({session_id: 's1', parent: null, event: e});
  bus(ev(1, 'turn_started', {turn: 1}));
  bus(ev(2, 'model_message', {text: '回答来自 m-two', tool_calls: []}));
  bus(ev(3, 'turn_ended', {turn: 1, reason: 'completed', steps: 1, usage: null}));
  await p.settle();
  stream.feed.event({kind: 'text_delta', text: '回答来自 '});
  stream.feed.event({kind: 'text_delta', text: 'm-two'});
  stream.feed.event({kind: 'stream_done'});
  stream.feed.end();
  await p.settle();
  assert.equal(p.doc.querySelectorAll('.sv-streamed-kept').length, 0);
  assert.deepEqual([...p.doc.querySelectorAll('.sv-assistant:not(.sv-live) .sv-md')].map((n) => n.textContent.trim()),
                   ['回答来自 m-two']);
  assert.equal(p.doc.querySelector('.sv-live').hidden, true);
});
