'use strict';
// The workbench page's statuses as the application's own replies bring them: a folder the
// desktop could not open, a read-only folder added, a tool call the user refused, a project
// without an index, and the hook events named in Chinese beside the name the file keeps.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');
const {openView, click, fill, field} = require('./support/workbench_manage');

const WS_DEFAULT = replies.data('list_workspaces#fresh').current;

test('newcomer 7: a folder the desktop could not open is a failure in Chinese, not 已打开', async () => {
  const p = await openView('workspaces', {
    list_workspaces: () => ({workspaces: [WS_DEFAULT], current: WS_DEFAULT}),
    // The application, with no file manager on the desktop (xdg-open exits 3).
    open_workspace_folder: replies.answer('open_workspace_folder#no_file_manager')
  });
  p.win.vxSetLocale('zh-CN');
  await click('[data-key="default"] [data-role="ws-open"]')(p);
  const msg = p.panel.querySelector('[data-role="manage-msg"]');
  assert.equal(msg.textContent, '无法打开文件浏览器：系统里没有可用的文件管理器（xdg-open 退出码 3）');
  assert.ok(msg.classList.contains('sv-bad'));
  assert.ok(!msg.textContent.includes('已打开'));
});

// The green line names the opened workspace as its row does, by its name: the id is the
// registry's ("local-1798567288609822478-0").
test('newcomer 9: 打开文件夹 names the workspace it opened by its name', async () => {
  const listed = replies.data('list_workspaces');
  const local = listed.workspaces.find((w) => w.kind === 'local');
  const p = await openView('workspaces', {
    list_workspaces: () => listed,
    open_workspace_folder: ({id}) => ({opened: id})
  });
  await click('[data-key="' + local.id + '"] [data-role="ws-open"]')(p);
  const msg = p.panel.querySelector('[data-role="manage-msg"]');
  assert.equal(msg.textContent, '已打开：' + local.name);
  assert.ok(!msg.classList.contains('sv-bad'));
});

test('newcomer 7: a read-only folder is added with a caution, not drawn as a success', async () => {
  const NOTE = '已添加，但该文件夹只读：智能体只能读取，不能在这里创建或修改文件';
  const added = replies.data('add_local_workspace');
  let note = NOTE;
  const p = await openView('workspaces', {add_local_workspace: () => Object.assign({}, added, note ? {note} : {})});
  const msg = () => p.panel.querySelector('[data-role="manage-msg"]');
  const add = async () => {
    await click('[data-role="ws-add-local"]')(p);
    await fill(field('path'), '/home/u/proj')(p);
    await click('[data-role="ws-add"]')(p);
  };
  await add();
  assert.equal(msg().textContent, NOTE);
  assert.ok(msg().classList.contains('sv-warn'));
  assert.ok(!msg().classList.contains('sv-bad'));
  // A writable folder afterwards leaves no caution behind.
  note = '';
  await add();
  assert.equal(msg().textContent, '');
  assert.ok(!msg().classList.contains('sv-warn'));
});

// The caution is the added folder's: 切换到此 another workspace, or 移除 one, leaves it behind. The
// application's answers were recorded in the same run as the folder's addition: the switch back to
// the default workspace, then the removal of the folder added.
test('the read-only caution goes with a switch to another workspace or a removal', async (t) => {
  const NOTE = '已添加，但该文件夹只读：智能体只能读取，不能在这里创建或修改文件';
  const added = replies.data('add_local_workspace');
  const selected = replies.request('select_workspace').id;
  const removed = added.current.id;
  for (const [name, act] of [
           ['切换到此', (p) => click('[data-key="' + selected + '"] [data-role="ws-select"]')(p)],
           ['移除', async (p) => {
             const remove = '[data-key="' + removed + '"] [data-role="ws-remove"]';
             await click(remove)(p);
             await click(remove)(p);
           }]]) {
    await t.test(name, async () => {
      const asked = [];
      const p = await openView('workspaces', {
        list_workspaces: () => added,
        add_local_workspace: () => Object.assign({}, added, {note: NOTE}),
        select_workspace: ({id}) => {
          asked.push(['select_workspace', id]);
          return replies.data('select_workspace');
        },
        remove_workspace: ({id}) => {
          asked.push(['remove_workspace', id]);
          return replies.data('remove_workspace');
        }
      });
      const msg = () => p.panel.querySelector('[data-role="manage-msg"]');
      await click('[data-role="ws-add-local"]')(p);
      await fill(field('path'), '/home/u/proj')(p);
      await click('[data-role="ws-add"]')(p);
      assert.equal(msg().textContent, NOTE);
      await act(p);
      assert.deepEqual(asked, [name === '移除' ? ['remove_workspace', removed] : ['select_workspace', selected]]);
      assert.equal(msg().textContent, '');
      assert.ok(!msg().classList.contains('sv-warn'));
    });
  }
});

test('newcomer 7: a tool call the user refused shows as refused, not failed', async () => {
  const log = replies.data('get_events#refused').events;
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 'f4', title: '清理', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => ({events: log, total: log.length, start: 0, title: null})
    }
  });
  p.doc.querySelector('[data-session="f4"] .sv-session-name').click();
  await p.settle();
  const box = p.doc.querySelector('.sv-items .sv-tool[data-call="call-refused"]');
  assert.equal(box.querySelector('.sv-tool-state').textContent, '已拒绝');
  assert.ok(box.classList.contains('sv-tool-refused'));
  assert.ok(!box.classList.contains('sv-tool-failed'));
  // A call that ran and failed is still a failure.
  const failed = log.map((e) => (e.kind === 'approval_resolved' ? Object.assign({}, e, {approved: true}) : e));
  const q = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 'f4', title: '清理', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => ({events: failed, total: failed.length, start: 0, title: null})
    }
  });
  q.doc.querySelector('[data-session="f4"] .sv-session-name').click();
  await q.settle();
  const ran = q.doc.querySelector('.sv-items .sv-tool[data-call="call-refused"]');
  assert.equal(ran.querySelector('.sv-tool-state').textContent, '失败');
  assert.ok(ran.classList.contains('sv-tool-failed'));
});

test('newcomer 7: 索引 of a project without MEMORY.md answers where the entry is read', async () => {
  const p = await openView('memory', {
    list_memory_projects: replies.answer('list_memory_projects#entries'),
    list_memory_entries: replies.answer('list_memory_entries'),
    read_memory_entry: replies.answer('read_memory_entry#no_index')
  });
  await click('[data-key="default"] [data-role="memory-index"]')(p);
  const reader = p.panel.querySelector('[data-role="memory-entry"]');
  assert.equal(reader.hidden, false);
  assert.equal(reader.querySelector('h4').textContent, 'MEMORY.md');
  const note = reader.querySelector('[data-role="memory-entry-note"]');
  assert.equal(note.textContent, '这个项目还没有索引 MEMORY.md：提炼出新的记忆后会自动生成');
  assert.ok(!note.classList.contains('sv-bad'));
  // Another failure is the application's text, drawn as one.
  const q = await openView('memory', {
    list_memory_projects: replies.answer('list_memory_projects#entries'),
    list_memory_entries: replies.answer('list_memory_entries'),
    // The application over an index of more than 5 MiB.
    read_memory_entry: replies.answer('read_memory_entry#too_large')
  });
  await click('[data-key="default"] [data-role="memory-index"]')(q);
  const failure = q.panel.querySelector('[data-role="memory-entry-note"]');
  assert.equal(failure.textContent, '记忆内容超过 5 MiB 预览上限，无法展示');
  assert.ok(failure.classList.contains('sv-bad'));
});

test('newcomer 7: hook events are named in Chinese beside the name the file keeps', async () => {
  const p = await openView('hooks');
  const select = p.panel.querySelector('[data-block="hooks-user"] .sv-hook-row [data-field="event"]');
  const options = Array.from(select.options).map((o) => [o.value, o.textContent]);
  assert.deepEqual(options, [
    ['PreToolUse', '工具调用前 PreToolUse'], ['PostToolUse', '工具调用后 PostToolUse'],
    ['PostToolUseFailure', '工具调用失败后 PostToolUseFailure'], ['PermissionRequest', '请求审批时 PermissionRequest'],
    ['UserPromptSubmit', '提交消息时 UserPromptSubmit'], ['SessionStart', '会话开始时 SessionStart'],
    ['Stop', '本轮结束时 Stop']
  ]);
  assert.equal(select.value, 'Stop');
  // What is saved is the name the file keeps.
  await click('[data-block="hooks-user"] [data-role="hooks-save"]')(p);
  await click('[data-block="hooks-user"] [data-role="hooks-save-confirm"]')(p);
  assert.equal(p.server.commands('hooks_save')[0].params.hooks[0].event, 'Stop');
});
