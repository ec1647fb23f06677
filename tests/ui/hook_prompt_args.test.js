'use strict';
// A workspace hook's trust prompt shows where each argument of its program ends, quoted as the
// trust rows quote them: `sh -c "echo ok" x y`, never `sh -c echo ok x y`. From the application's
// recorded listing of a workspace whose hooks file names a program with arguments.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openView} = require('./support/workbench_manage');

test('the hook trust prompt quotes a program\'s arguments as the trust rows do', async () => {
  const listed = replies.data('hooks_get#pasted').workspaces[0];
  assert.deepEqual(listed.rows[0].args, ['-c', 'echo ok', 'x', 'y']);
  const p = await openView('hooks', {hooks_get: replies.answer('hooks_get#pasted')});
  const prompt = p.panel.querySelector(`[data-trust="${listed.path}"]`);
  assert.ok(prompt, 'the trust prompt');
  const line = prompt.querySelector('pre.sv-card-summary');
  assert.equal(line.textContent, '工具调用前 PreToolUse（shell）：sh -c "echo ok" x y');
  assert.equal(line.getAttribute('dir'), 'ltr');
  // One quoting for both: the trust rows' helper gives the same line.
  assert.equal(p.win.SvManage.hookLine(listed.rows[0]), 'sh -c "echo ok" x y');
  // A hook written as a command line is shown as written.
  assert.equal(p.win.SvManage.hookLine({command: 'echo "a b" | wc', args: []}), 'echo "a b" | wc');
});

// A program run with no arguments is one argument itself: a name holding blanks is quoted, so it
// does not read as a program and its arguments; a command line is still shown as written.
test('a program without arguments is quoted as the trust rows quote it', async () => {
  const p = await openView('hooks', {hooks_get: replies.answer('hooks_get#pasted')});
  const {hookLine, commandLine} = p.win.SvManage;
  assert.equal(hookLine({type: 'process', command: 'sh -c echo ok', args: []}), '"sh -c echo ok"');
  assert.equal(hookLine({type: 'process', command: '/opt/my tool'}), commandLine('/opt/my tool', []));
  assert.equal(hookLine({type: 'process', command: 'notify', args: []}), 'notify');
  assert.equal(hookLine({type: 'command', command: 'sh -c echo ok', args: []}), 'sh -c echo ok');
});
