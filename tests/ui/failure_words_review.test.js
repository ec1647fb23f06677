'use strict';
// Failure texts of the workbench's forms tried with inputs a careless user types: the reply's
// heads and the request decoder's words as the application sends them, time-outs no number the
// service takes, a connector tried at an address nothing answers, configurations the editor must
// read, and a team whose members stand for a sub-agent or lack their names. The answers are the
// application's recorded ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openView, click, fill, field} = require('./support/workbench_manage');

const msg = (p) => p.panel.querySelector('[data-role="manage-msg"]').textContent;

// The reply's heads the application writes (the request decoder's "invalid request json: " among
// them), one or stacked, and the decoder's words with a member or a value in Chinese: no English
// head stays, the decoder's cause is said in Chinese, and nothing is left empty.
test('every reply head is dropped and the decoder\'s words read in Chinese', async () => {
  const p = await openView('hooks');
  const text = (m) => p.win.SvDom.errorText(m);
  const recorded = (key) => replies.reply(key).error.message;
  const CASES = [
    [recorded('hooks_save#huge_row'), '值的类型不对（给的是小数 1e20，需要不小于 0 的整数）'],
    [recorded('add_mcp_server#chinese_type'), '配置非法：不支持的取值「网络」'],
    [recorded('add_mcp_server#number'), '配置非法：值的类型不对（给的是整数 5，需要一个对象）'],
    [recorded('add_mcp_server#no_type'), '配置非法：缺少必填项「type」'],
    ['bad request: invalid request json: missing field `名称` at line 2 column 7', '缺少必填项「名称」（第 2 行第 7 列）'],
    ['agent error: not found: session \'s9\'', '会话「s9」不存在或已被删除'],
    ['invalid request json: unknown field `<img src=x onerror=alert(1)>`, expected `a`',
     '不认识的项「<img src=x onerror=alert(1)>」'],
    ['invalid request json: invalid type: string "中文", expected u64 at line 1 column 9',
     '值的类型不对（给的是文字 "中文"，需要不小于 0 的整数）（第 1 行第 9 列）']
  ];
  for (const [raw, said] of CASES) assert.equal(text(raw), said, raw);
  for (const raw of ['bad request: ', 'not found: agent error: ', 'invalid request json: ']) {
    const shown = text(raw);
    assert.ok(shown && /[\u3400-\u9fff]/.test(shown) && !/bad request|not found|agent error|invalid request/.test(shown),
              raw + ' -> ' + shown);
  }
  // A cause in Chinese the decoder's rules do not know stays whole.
  assert.equal(text('bad request: 市场 id「 」不合规'), '市场 id「 」不合规');
});

// Time-outs no number the service takes, in the default and in a row: each is said in the form
// and nothing is saved (a huge one would come back as the decoder's English, a negative or zero
// default was silently saved as 60000).
test('the hook form refuses time-outs the service cannot take', async () => {
  const row = '[data-block="hooks-user"] .sv-hook-row:last-child [data-field="timeoutMs"]';
  const TYPED = [
    ['timeout_ms', '-5'], ['timeout_ms', '0'], ['timeout_ms', '1.5'], ['timeout_ms', '1e20'],
    ['row', '1e20'], ['row', '99999999999999999999'], ['row', '2.5']
  ];
  for (const [where, typed] of TYPED) {
    const p = await openView('hooks', {hooks_save: replies.answer('hooks_save#huge_row')});
    await click('[data-block="hooks-user"] [data-role="hook-row-add"]')(p);
    await fill('[data-block="hooks-user"] .sv-hook-row:last-child [data-field="command"]', 'notify.sh')(p);
    if (where === 'row')
      await fill(row, typed)(p);
    else
      await fill('[data-block="hooks-user"] [data-field="timeout_ms"]', typed)(p);
    await click('[data-block="hooks-user"] [data-role="hooks-save"]')(p);
    assert.equal(p.server.commands('hooks_save').length, 0, where + ' ' + typed);
    assert.match(msg(p), where === 'row' ? /^第 \d+ 行的超时需为不小于 0 的整数/ : /^默认超时需为大于 0 的整数/, typed);
  }
});

// 测试 of a remote connector nothing answers: the cause first, in Chinese, as the row says it;
// the HTTP client's own words are not the message. The try answers with the failure the
// application recorded for the same address when it connected (a try is not recorded).
test('a connector tried at an address nothing answers names its cause in Chinese', async () => {
  const far = replies.data('list_mcp_servers#unreachable').servers.find((s) => s.name === 'far');
  const p = await openView('connectors', {test_mcp_server: () => ({ok: false, error: far.error})});
  await click('[data-role="mcp-new"]')(p);
  await fill(field('config'), JSON.stringify(far.config))(p);
  await click('[data-role="mcp-test"]')(p);
  await click('[data-role="mcp-test-confirm"]')(p);
  assert.equal(p.server.commands('test_mcp_server').length, 1);
  const line = p.panel.querySelector('[data-role="manage-msg"]');
  assert.equal(line.firstChild.textContent, '连接失败：连不上连接器的地址：无法连接服务器，请检查网络与地址');
  // The client's own words stand behind 详细日志 only.
  assert.equal(line.querySelector('details pre').textContent, far.error);
});

// Configurations the editor reads before sending: one saved with a byte-order mark is read as
// its JSON, one nested deeper than the engine reads is said in Chinese, not thrown.
test('the connector editor reads a configuration with a BOM and says why a deep one is refused', async () => {
  const p = await openView('connectors', {add_mcp_server: replies.answer('add_mcp_server#number')});
  await click('[data-role="mcp-new"]')(p);
  await fill(field('name'), 'num')(p);
  await fill(field('config'), '\ufeff5')(p);
  await click('[data-role="mcp-save"]')(p);
  assert.equal(p.server.commands('add_mcp_server').length, 1);
  assert.equal(p.server.commands('add_mcp_server')[0].params.config, 5);
  assert.equal(msg(p), '配置非法：值的类型不对（给的是整数 5，需要一个对象）');
  await fill(field('config'), '['.repeat(200000))(p);
  await click('[data-role="mcp-save"]')(p);
  assert.equal(p.server.commands('add_mcp_server').length, 1);
  assert.match(msg(p), /^配置不是有效的 JSON：/);
});

// 查看 of a team whose member stands for a sub-agent, one with neither name nor title, and one
// whose expert is gone: each is drawn with what it stands for; the team's markup stays text.
test('a team opened names the sub-agent a member stands for and a member without a name', async () => {
  const full = replies.data('get_team#agent_member');
  const p = await openView('teams', {
    list_teams: replies.answer('list_teams#agent_member'),
    get_team: replies.answer('get_team#agent_member')
  });
  await click('[data-key="mixed"] [data-role="team-open"]')(p);
  const detail = p.panel.querySelector('[data-role="team-detail"]');
  assert.equal(detail.textContent,
               '<img src=x onerror=alert(1)>\n主理人：<b>头</b> · 主理人\n成员（2）：\n· 校对 · 复核（子代理「reviewer」）\n· plain\n' +
                   '找不到的成员：幽灵');
  assert.equal(detail.querySelector('img, b'), null);
});

// 添加来源 with a 标识 the service refuses (Chinese and markup, a dot first, capitals, too long) or
// no 地址: said in the form in words, no regular expression, nothing sent; a 标识 the rule takes
// is sent.
test('添加来源 says an odd 标识 and a missing 地址 in words before sending', async () => {
  const p = await openView('market', {add_market_source: replies.answer('add_market_source#odd_id')});
  await click('[data-role="source-new"]')(p);
  const RULE = '「标识」只能以小写字母或数字开头，只用小写字母、数字、点、下划线和短横，最多 128 个字符';
  const TYPED = [
    [replies.request('add_market_source#odd_id').id, 'https://market.example/m.json', RULE],
    ['.x', 'https://market.example/m.json', RULE], ['Mine', 'https://market.example/m.json', RULE],
    ['a'.repeat(129), 'https://market.example/m.json', RULE],
    ['mine', '  ', '请填写「地址」，如 https://…/market.json']
  ];
  for (const [id, url, said] of TYPED) {
    await fill(field('id'), id)(p);
    await fill(field('url'), url)(p);
    await click('[data-role="source-add"]')(p);
    assert.equal(msg(p), said, id + ' ' + url);
    assert.doesNotMatch(msg(p), /\^|\$|relative URL/);
  }
  assert.equal(p.server.commands('add_market_source').length, 0);
  await fill(field('id'), 'a'.repeat(128))(p);
  await fill(field('url'), ' https://market.example/m.json ')(p);
  await click('[data-role="source-add"]')(p);
  assert.equal(p.server.commands('add_market_source').length, 1);
  assert.equal(p.server.commands('add_market_source')[0].params.url, 'https://market.example/m.json');
});

// 选择文件… whose dialog fails: the failure is said, and the next click opens a dialog again.
test('a package dialog that fails lets the next 选择文件… open one', async () => {
  let calls = 0;
  const p = await openView('plugins', {
    pick_plugin_package: () => {
      calls += 1;
      if (calls === 1) throw {code: 'agent_error', message: 'agent error: no desktop portal answered'};
      return {picked: '/home/u/kit.zip'};
    }
  });
  await click('[data-role="plugin-pick"]')(p);
  assert.equal(calls, 1);
  assert.ok(p.panel.querySelector('[data-role="manage-msg"]').classList.contains('sv-bad'));
  assert.doesNotMatch(msg(p), /agent error/);
  await click('[data-role="plugin-pick"]')(p);
  assert.equal(calls, 2);
  assert.equal(p.panel.querySelector('[data-import="plugin"] [data-field="path"]').value, '/home/u/kit.zip');
});

// A number field holding what the browser cannot read as a number ("12-3", "1e", "1e400" typed into
// Chromium's number input leave its value empty and its validity's badInput set): the provider's
// and the hook form's time-outs say so instead of saving as if nothing were typed.
function unreadable(input) {
  input.value = '';
  Object.defineProperty(input, 'validity', {configurable: true, get: () => ({badInput: true, valid: false})});
}

test('a time-out the browser could not read as a number is said, not saved as left empty', async () => {
  for (const where of ['default', 'row']) {
    const p = await openView('hooks');
    await click('[data-block="hooks-user"] [data-role="hook-row-add"]')(p);
    await fill('[data-block="hooks-user"] .sv-hook-row:last-child [data-field="command"]', 'notify.sh')(p);
    unreadable(p.panel.querySelector(where === 'row' ? '[data-block="hooks-user"] .sv-hook-row:last-child [data-field="timeoutMs"]'
                                                      : '[data-block="hooks-user"] [data-field="timeout_ms"]'));
    await click('[data-block="hooks-user"] [data-role="hooks-save"]')(p);
    assert.equal(p.server.commands('hooks_save').length, 0, where);
    assert.match(msg(p), where === 'row' ? /^第 \d+ 行的超时需为不小于 0 的整数/ : /^默认超时需为大于 0 的整数/);
  }
  const p = await openView('settings');
  p.doc.querySelector('[data-role="provider-new"]').click();
  await p.settle();
  const form = p.doc.querySelector('.sv-provider-edit');
  form.querySelector('[data-field="base_url"]').value = 'http://127.0.0.1:9/v1';
  form.querySelector('[data-field="name"]').value = '本地';
  form.querySelector('[data-field="model"]').value = 'm1';
  unreadable(form.querySelector('[data-field="timeout_ms"]'));
  p.doc.querySelector('[data-role="provider-save"]').click();
  await p.settle();
  assert.equal(p.server.commands('set_model_config').length, 0);
  assert.equal(p.doc.querySelector('.sv-set-msg').textContent, '超时时间需在 5000 – 300000 毫秒之间');
});

// 查看 of a team whose stored files cannot be used: why is said, as the application answers it.
test('a team that cannot be used says why when opened', async () => {
  const p = await openView('teams', {list_teams: replies.answer('list_teams#broken'), get_team: replies.answer('get_team#broken')});
  await click('[data-key="broken"] [data-role="team-open"]')(p);
  const shown = p.panel.querySelector('[data-role="team-detail"]').textContent;
  assert.equal(shown, 'broken\n无法使用：' + replies.data('get_team#broken').invalid);
});

// A remote connector whose server answered with a failure status was reached: its row names the
// status in Chinese, not an address that could not be reached; the server's own words stay in the
// log.
test('a remote connector whose server fails is not said to be out of reach', async () => {
  const p = await openView('connectors', {list_mcp_servers: replies.answer('list_mcp_servers#server_failing')});
  const cause = p.panel.querySelector('[data-key="down"] [data-role="mcp-cause"]');
  assert.equal(cause.querySelector('.sv-bad').textContent, '连接器的服务器返回 HTTP 503（服务暂不可用）');
  const down = replies.data('list_mcp_servers#server_failing').servers.find((s) => s.name === 'down');
  assert.equal(cause.querySelector('details pre').textContent, down.error);
});
