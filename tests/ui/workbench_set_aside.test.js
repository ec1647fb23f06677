'use strict';
// A stored list whose file did not load (providers, sub-agents, workspaces, connectors): the list
// says at its head which file was set aside and under what name, so the emptied list is not taken
// for the user's own. One whose file gives one id to two entries (providers, sub-agents,
// workspaces) shows the first entry once and says which id repeated and where the whole file was
// kept. Answered from the application's recorded replies, the files written before it started.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');
const {openView} = require('./support/workbench_manage');

const noteOf = (box) => {
  const notes = box.querySelectorAll('.sv-set-aside');
  assert.equal(notes.length, 1, 'one note in ' + box.className);
  assert.equal(box.firstChild, notes[0], 'the note heads the list');
  return notes[0].textContent;
};

// The settings view's provider list over the recorded `list_providers` reply.
const providerList = async (reply) => {
  const p = await loadWorkbench({
    server: {
      list_models: replies.answer('list_models#active'),
      list_providers: replies.answer(reply),
      get_model_config: replies.answer('get_model_config#active')
    }
  });
  p.doc.querySelector('.activitybar [data-view="settings"]').click();
  await p.settle();
  return p.doc.querySelector('.sv-providers');
};

test('the provider list says that providers.json was set aside', async () => {
  assert.equal(noteOf(await providerList('list_providers#set_aside')),
               '「providers.json」读不出，已另存为「providers.json.bad」，下面是重新开始的列表');
});

const VIEWS = [
  ['agents', 'list_agents', 'list_agents#set_aside',
   '「agents.json」读不出，已另存为「agents.json.bad」，下面是重新开始的列表'],
  ['workspaces', 'list_workspaces', 'list_workspaces#set_aside',
   '「workspaces.json」读不出，已另存为「workspaces.json.corrupt」，下面是重新开始的列表'],
  // The connectors' file is set aside by the next save; until then it is still in its place.
  ['connectors', 'list_mcp_servers', 'list_mcp_servers#set_aside',
   '「mcp.json」读不出，下面是重新开始的列表；原文件下次保存时另存为「mcp.json.bad」'],
  ['connectors', 'list_mcp_servers', 'list_mcp_servers#set_aside_saved',
   '「mcp.json」读不出，已另存为「mcp.json.bad」，下面是重新开始的列表'],
];

for (const [view, command, reply, said] of VIEWS) {
  test(`the ${view} list says its file was set aside (${reply})`, async () => {
    const p = await openView(view, {[command]: replies.answer(reply)});
    const list = [...p.panel.querySelectorAll('.sv-set-aside')];
    assert.equal(list.length, 1);
    assert.equal(noteOf(list[0].parentNode), said);
  });
}

test('a list whose file loaded says nothing of the kind', async () => {
  for (const view of ['agents', 'workspaces', 'connectors']) {
    const p = await openView(view);
    assert.equal(p.panel.querySelector('.sv-set-aside'), null, view);
  }
});

test('the provider list says which id repeated and lists the first once', async () => {
  const box = await providerList('list_providers#repeated_ids');
  assert.equal(noteOf(box),
               '「providers.json」中「twin」出现了不止一次，只用了第一条；原文件已另存为「providers.json.bad」');
  assert.ok(box.textContent.includes('第一条'));
  assert.ok(!box.textContent.includes('第二条'));
});

const REPEATED_VIEWS = [
  ['agents', 'list_agents', 'list_agents#repeated_ids',
   '「agents.json」中「twin」出现了不止一次，只用了第一条；原文件已另存为「agents.json.bad」'],
  ['workspaces', 'list_workspaces', 'list_workspaces#repeated_ids',
   // A workspace is named by its name, as its row names it, not by the registry's id.
   '「workspaces.json」中「第一条」出现了不止一次，只用了第一条；原文件已另存为「workspaces.json.corrupt」'],
];

for (const [view, command, reply, said] of REPEATED_VIEWS) {
  test(`the ${view} list says which id repeated (${reply})`, async () => {
    const p = await openView(view, {[command]: replies.answer(reply)});
    const list = [...p.panel.querySelectorAll('.sv-set-aside')];
    assert.equal(list.length, 1);
    const box = list[0].parentNode;
    assert.equal(noteOf(box), said);
    assert.ok(box.textContent.includes('第一条'), box.textContent);
    assert.ok(!box.textContent.includes('第二条'), box.textContent);
  });
}
