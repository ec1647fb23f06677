'use strict';
// The composer's slash menu draws every group the application answers: commands, skills,
// sub-agents (a team session's members among them) and connector prompts; picking a sub-agent
// writes "/<name> " into the composer, as a typed delegation reads; a command that needs no model
// turn shows its reply. The menus are the application's recorded answers.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openView} = require('./support/workbench_manage');

async function composer(answer) {
  const p = await openView('workspaces', {list_sessions: replies.answer('list_sessions#after_turns'), list_slash: answer},
                           {session: true});
  p.doc.querySelector('.activitybar [data-view="chat"]').click();
  await p.settle();
  const text = p.doc.querySelector('[data-role="text"]');
  p.type = async (value) => {
    text.value = value;
    text.setSelectionRange(value.length, value.length);
    text.dispatchEvent(new p.win.Event('input'));
    await p.settle();
  };
  p.text = text;
  p.labels = () => [...p.doc.querySelectorAll('[data-role="composer-menu"] .sv-menu-label')].map((n) => n.textContent);
  return p;
}

test('"/" offers the session\'s sub-agents beside its commands and skills, and a pick inserts the name', async () => {
  const menu = replies.data('list_slash');
  assert.ok(menu.subagents.length >= 2, 'the application answers sub-agents');
  const p = await composer(replies.answer('list_slash'));
  await p.type('/');
  const expected = ['commands', 'skills', 'subagents', 'mcp_prompts'].flatMap((g) => menu[g].map((e) => '/' + e.name));
  assert.deepEqual(p.labels(), expected);
  await p.type('/expl');
  assert.deepEqual(p.labels(), ['/explore']);
  const row = p.doc.querySelector('[data-role="composer-menu"] .sv-menu-item');
  assert.match(row.textContent, /只读探索/);
  row.dispatchEvent(new p.win.MouseEvent('mousedown', {bubbles: true, cancelable: true}));
  await p.settle();
  assert.equal(p.text.value, '/explore ');
  assert.equal(p.server.streams.length, 0);
});

test('a team session\'s members are offered as the application lists them', async () => {
  const menu = replies.data('list_slash#team');
  const members = menu.subagents.filter((e) => e.kind === 'member');
  assert.ok(members.length >= 1, 'the application answers the team\'s members');
  const p = await composer(replies.answer('list_slash#team'));
  await p.type('/');
  for (const m of members) assert.ok(p.labels().includes('/' + m.name), m.name);
  await p.type('/' + members[0].name.slice(0, 6));
  assert.ok(p.labels().includes('/' + members[0].name));
});

// A command that needs no model turn answers on the stream ({"kind":"command_reply"} before the
// stream's end, as AgentBridgeServerTest.ACommandThatNeedsNoTurnCarriesItsReplyOnTheStream reads
// it from the application): the reply stays in the conversation once the send has ended.
test('a command that needs no model turn shows its reply, and it stays', async () => {
  const p = await composer(replies.answer('list_slash'));
  await p.type('/plan');
  p.doc.querySelector('[data-role="composer-menu"]').hidden = true;
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  const [stream] = p.server.streams;
  assert.equal(stream.body.text, '/plan');
  stream.feed.event({kind: 'command_reply', text: '已进入计划模式（只调研规划，不改文件）'});
  stream.feed.event({kind: 'stream_done'});
  stream.feed.end();
  await p.settle();
  await p.settle();
  const shown = [...p.doc.querySelectorAll('.sv-items .sv-command-reply')].map((n) => n.textContent.trim());
  assert.deepEqual(shown, ['已进入计划模式（只调研规划，不改文件）']);
  assert.equal(p.doc.querySelector('.sv-live').hidden, true);
});

// Each group stands under its heading, and the wheel over the menu scrolls the menu (not the chat
// behind it); the arrow keys move over the entries only, never onto a heading.
test('the slash menu heads each group and scrolls with the wheel', async () => {
  const menu = replies.data('list_slash');
  const p = await composer(replies.answer('list_slash'));
  await p.type('/');
  const box = p.doc.querySelector('[data-role="composer-menu"]');
  const words = {commands: '命令', skills: '技能', subagents: '子智能体', mcp_prompts: '连接器提示'};
  const expected = Object.keys(words).filter((g) => menu[g].length).map((g) => words[g]);
  assert.deepEqual([...box.querySelectorAll('.sv-menu-head')].map((n) => n.textContent), expected);
  const heads = [...box.children].filter((n) => n.classList.contains('sv-menu-head'));
  assert.equal(box.firstChild, heads[0], 'the first group is headed');

  const wheel = new p.win.WheelEvent('wheel', {deltaY: 60, bubbles: true, cancelable: true});
  box.dispatchEvent(wheel);
  assert.equal(wheel.defaultPrevented, true);
  assert.equal(box.scrollTop, 60);

  p.text.dispatchEvent(new p.win.KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true, cancelable: true}));
  const on = box.querySelector('.sv-on');
  assert.ok(on.classList.contains('sv-menu-item'));
  assert.equal(on.querySelector('.sv-menu-label').textContent, '/' + menu.commands[1].name);
});
