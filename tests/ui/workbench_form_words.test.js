'use strict';
// What the workbench's forms say of what was typed into them: a package pasted into an import form
// that is no JSON is said in Chinese with where it stops (as the connector editor says it), a name
// the service refuses is named as the form labels the field, and a connector whose answer was cut
// short is said to have been reached. The answers are the application's recorded ones.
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

// A remote connector that was reached but whose answer stopped short: its row and the editor's
// 测试 name a cut answer, not an address out of reach; the client's own words stay behind 详细日志.
test('a connector whose answer is cut short is said to have been reached', async () => {
  const CUT = '连上了连接器的地址，但它的应答中途断了、没有收全，请稍后重试；一直如此请检查连接器服务';
  const p = await openView('connectors', {list_mcp_servers: replies.answer('list_mcp_servers#answer_cut'),
                                          test_mcp_server: replies.answer('test_mcp_server#answer_cut')});
  const row = replies.data('list_mcp_servers#answer_cut').servers.find((s) => s.name === 'cut');
  assert.match(row.error, /transfer closed/);
  const cause = p.panel.querySelector('[data-key="cut"] [data-role="mcp-cause"]');
  assert.equal(cause.querySelector('.sv-bad').textContent, CUT);
  assert.equal(cause.querySelector('details pre').textContent, row.error);
  assert.doesNotMatch(cause.querySelector('.sv-bad').textContent, /连不上/);

  await click('[data-role="mcp-new"]')(p);
  await fill(field('name'), 'cut2')(p);
  await fill(field('config'), JSON.stringify(replies.request('test_mcp_server#answer_cut').config))(p);
  await click('[data-role="mcp-test"]')(p);
  await click('[data-role="mcp-test-confirm"]')(p);
  assert.ok(msg(p).startsWith('连接失败：' + CUT + '详细日志'), msg(p));
});
