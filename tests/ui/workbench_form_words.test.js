'use strict';
// What the workbench's forms say of what was typed into them: a package pasted into an import form
// that is no JSON is said in Chinese with where it stops (as the connector editor says it), and a
// name the service refuses is named as the form labels the field. The answers are the application's
// recorded ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openView, click, fill, field} = require('./support/workbench_manage');

const msg = (p) => p.panel.querySelector('[data-role="manage-msg"]').textContent;

test('a package that is no JSON is said in Chinese in the expert and the team import forms', async () => {
  const CASES = [
    ['{"format": "zel-expert-bundle/1",}', '第 1 行第 34 列附近有误'],
    ['{"format": "zel-expert-bundle/1"', '内容不完整（缺少结尾的引号或括号）'],
    ['\ufeff{\n  format: 1\n}', '第 2 行第 3 列附近有误'],
    ['', '内容为空']
  ];
  for (const [view, kind, label] of [['experts', 'expert', '专家'], ['teams', 'team', '专家团']]) {
    const p = await openView(view);
    await click('[data-role="' + kind + '-import-open"]')(p);
    for (const [typed, where] of CASES) {
      await fill(field('bundle'), typed)(p);
      await click('[data-role="' + kind + '-import"]')(p);
      assert.equal(msg(p), label + '包不是有效的 JSON：' + where + '，请检查引号、逗号、冒号和括号是否成对', typed);
      assert.doesNotMatch(msg(p), /Unexpected|Expected|JSON at position/);
    }
    assert.equal(p.server.commands('import_' + kind).length, 0, view);
  }
});

test('a sub-agent\'s and an expert\'s refused name is named 标识, as the form labels it', async () => {
  const agents = await openView('agents', {save_agent: replies.answer('save_agent#bad_name')});
  await click('[data-role="agent-new"]')(agents);
  await fill(field('name'), 'Bad-Name')(agents);
  await fill(field('title'), '坏名')(agents);
  await click('[data-role="agent-save"]')(agents);
  const recorded = replies.reply('save_agent#bad_name').error.message;
  assert.match(recorded, /名称「Bad-Name」无效/);
  assert.equal(msg(agents), recorded.replace(/^bad request: 名称/, '标识'));
  assert.match(msg(agents), /^标识「Bad-Name」无效：须 snake_case/);

  const experts = await openView('experts', {save_expert: replies.answer('save_expert#bad_id')});
  await click('[data-role="expert-new"]')(experts);
  await fill(field('id'), 'Bad Id')(experts);
  await fill(field('name'), '坏标识')(experts);
  await fill(field('prompt'), '你好')(experts);
  await click('[data-role="expert-save"]')(experts);
  assert.match(msg(experts), /^标识「Bad Id」无效：小写字母开头/);
});
