'use strict';
// The window's failures as the application answered them, each in the view that shows it: said in
// Chinese with its cause and, where there is one, what to do. A field left blank says what is
// missing instead of closing or doing nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');
const {installMessaging} = require('./support/messaging');
const {windowWordsReplies} = require('./support/window_words_replies');

const ME = 'ab'.repeat(32);
const NODE = 'b'.repeat(64);
const NODE_TIMED_OUT = '连接 Home Node 超时：节点没有回应。请确认节点在线，并检查网络和联邦设置（中继、发现服务）。';
// The relay's host and port as the recorded refusal names it.
function relayOf(reply) { return /relay server unreachable: (\S+):/.exec(reply)[1]; }
const RELAY_REFUSED = (reply) => '连不上中继服务器「' + relayOf(reply) + '」：对方拒绝连接，请检查中继地址或网络';
const RELAY_UNTRUSTED = (reply) => '连不上中继服务器「' + relayOf(reply) +
    '」：中继服务器的证书无法验证（不受信任、自签名、已过期或与地址不符），请检查中继地址与证书';
const RELAY_DECLINED = (reply) => '连不上中继服务器「' + relayOf(reply) +
    '」：对方不接受中继连接，可能不是中继服务器，请检查中继地址是否正确';
const NODE_CLOSED = '连接已断开：Home Node 关闭了连接，可能已停止运行。请稍后重试；若一直如此，请确认节点在线。';

test('the log-in card names why a log-in failed', async (t) => {
  const replies = windowWordsReplies();
  const cases = [
    ['account_login#unknown_domain', '注册中心找不到这个域名。请检查域名是否填对，或从列表中选一个已登记的域名。'],
    ['account_login#relay_refused', RELAY_REFUSED(replies['account_login#relay_refused'])],
  ];
  for (const [key, shown] of cases) {
    await t.test(key, async () => {
      const page = await loadPage({
        backend: {
          account_domains: () => ({items: [{domain: 'gone.test'}]}),
          account_login: () => Promise.reject(replies[key])
        }
      });
      const $ = (id) => page.doc.getElementById(id);
      $('acct-local').value = 'ann';
      await page.win.loadAccountDomains();
      $('acct-pw').value = 'secret-pw-1';
      $('acct-submit').click();
      await page.settle();
      assert.equal(page.bridge.commands('account_login').length, 1);
      assert.equal($('acct-msg').textContent, shown);
    });
  }
});

test('the connect form names the relay that refused it', async (t) => {
  const replies = windowWordsReplies();
  const cases = [
    ['connect#relay_refused', RELAY_REFUSED],
    ['connect#relay_tls', RELAY_UNTRUSTED],
    ['connect#relay_declined', RELAY_DECLINED],
  ];
  for (const [key, shown] of cases) {
    await t.test(key, async () => {
      const page = await loadPage(
          {backend: {list_identities: () => [ME], connect: () => Promise.reject(replies[key])}});
      const {doc, win} = page;
      const svc = win.NodeSvc.put({name: '家', mode: 'selfhost', node: NODE, relayUrls: ['https://127.0.0.1:9/relay']});
      win.fillConnectServices(svc.id);
      await win.fillConnectUsers(ME);
      doc.getElementById('c-submit').click();
      await page.settle();
      assert.equal(doc.getElementById('c-error').textContent, '连接失败：' + shown(replies[key]));
    });
  }
});

test('with the home node gone, 建群 and a send say so', async (t) => {
  const replies = windowWordsReplies();
  await t.test('建群', async () => {
    const page = await loadPage(
        {backend: {my_id: () => ME, group_list: () => [], group_create: () => Promise.reject(replies['group_create#node_gone'])}});
    page.doc.getElementById('grp-new-btn').click();
    page.doc.querySelector('#grp-modal [data-ask="ok"]').click();
    await page.settle();
    assert.equal(page.doc.getElementById('vx-toast').textContent, '建群失败：' + NODE_CLOSED);
  });
  await t.test('a message', async () => {
    const page = await loadPage({backend: {send_to: () => Promise.reject(replies['send_to#node_gone'])}});
    const im = installMessaging(page);
    im.open('cd'.repeat(32));
    page.doc.getElementById('conv').innerHTML = '<div id="conv-log"></div>';
    assert.equal(await page.win.ImConversation.sendMsg('在吗'), false);
    await page.settle();
    assert.equal(page.doc.getElementById('vx-toast').textContent, '发送失败：' + NODE_TIMED_OUT);
  });
});

test('认领名字 says why a claim failed, and what is missing', async (t) => {
  const replies = windowWordsReplies();
  const cases = [
    ['Ann Lee!', replies['name_claim#invalid'], '认领失败：节点不接受这个名字：请只用 a-z、0-9 和 . - _，最多 63 个字符'],
    ['ann', replies['name_claim#taken'], '认领失败：这个名字已被别人认领，请换一个'],
    ['ann2', replies['name_claim#node_gone'], '认领失败：' + NODE_CLOSED],
    ['   ', null, '请先输入想要的名字'],
  ];
  for (const [typed, answer, shown] of cases) {
    await t.test(JSON.stringify(typed), async () => {
      const page = await loadPage({backend: {name_claim: () => Promise.reject(answer), my_id: () => ME}});
      page.win.Naming.claim();
      page.doc.querySelector('.nm-input').value = typed;
      page.doc.querySelector('[data-nm="claim"]').click();
      await page.settle();
      const msg = page.doc.querySelector('.nm-msg');
      assert.equal(msg.textContent, shown);
      assert.ok(msg.classList.contains('nm-error'));
      assert.ok(page.doc.querySelector('.nm-claim'), 'the dialog stays for another try');
      assert.equal(page.bridge.commands('name_claim').length, answer === null ? 0 : 1);
    });
  }
});

test('a name look-up that failed is not taken for an unknown name', async () => {
  const replies = windowWordsReplies();
  const page = await loadPage({
    backend: {
      name_resolve: (a) => (a.name === 'nobody@fake.test' ? null : Promise.reject(replies['name_resolve#node_gone']))
    }
  });
  assert.equal(await page.win.Naming.resolve('nobody@fake.test'), '');
  await assert.rejects(page.win.Naming.resolve('ann@fake.test'), {message: '查找名字失败：' + NODE_CLOSED});
});

test('订阅频道 confirmed with nothing typed says what to paste and stays open', async () => {
  const page = await loadPage({backend: {channel_sub: () => null}});
  let settled = false;
  const asked = page.win.Channels.subscribeByPaste().then((v) => {
    settled = true;
    return v;
  });
  const input = page.doc.querySelector('.chn-ask');
  input.value = '  ';
  page.doc.querySelector('.chn-overlay [data-ask="ok"]').click();
  await page.settle();
  assert.equal(settled, false);
  const said = page.doc.querySelector('.chn-ask-msg');
  assert.equal(said && !said.hidden ? said.textContent : '', '请先粘贴频道邀请链接或 64 位频道 id');
  assert.equal(page.bridge.commands('channel_sub').length, 0);
  page.doc.querySelector('.chn-overlay [data-ask="no"]').click();
  assert.equal(await asked, false);
  assert.equal(page.doc.querySelector('.chn-overlay'), null);
});

test('添加朋友 explains a key it cannot take in the user\'s words', async () => {
  const page = await loadPage({});
  const toasts = [];
  page.win.toast = (m) => toasts.push(m);
  page.win.ImLists.toggleForm(true);
  page.doc.getElementById('ent-add-key').value = 'not a key';
  assert.equal(await page.win.ImLists.submitForm(), false);
  assert.equal(toasts.length, 1);
  assert.ok(!/VX_NODE_ADDR/.test(toasts[0]), toasts[0]);
  assert.equal(toasts[0], '请输入 64 位公钥 hex（或含该公钥的节点地址 JSON）');
});

// Where the window asks for a node, it names a node address and what to paste, not the program's
// variable for it.
test('the node forms name a node address, not a program variable', async (t) => {
  const PLACEHOLDER = /^(64 位公钥 hex|节点公钥 hex) 或节点地址 JSON$/;
  await t.test('节点服务: the node field and a node it cannot take', async () => {
    const page = await loadPage({});
    page.doc.getElementById('ns-new').click();
    const form = page.doc.getElementById('nodesvc-form');
    const node = form.querySelector('[name="node"]');
    assert.match(node.placeholder, PLACEHOLDER);
    node.value = '{"addrs":[]}';
    form.querySelector('[data-svc="save"]').click();
    const said = page.doc.getElementById('vx-toast').textContent;
    assert.ok(!/VX_NODE_ADDR/.test(said), said);
    assert.equal(said, '节点需为 64 位公钥 hex 或有效的节点地址 JSON（含 id 与 addrs）：请向节点的提供者要来后粘贴');
    assert.equal(form.hidden, false);
  });
  await t.test('a new local model: its Home 节点 field', async () => {
    const page = await loadPage({});
    page.win.LlmModelForm.open();
    await page.settle();
    const home = page.doc.querySelector('#conv .llm-form [name="homeNode"]');
    assert.ok(home, 'the model form');
    assert.match(home.placeholder, PLACEHOLDER);
  });
});

// No text of either page names a program variable: every text the user may read (one with a
// Chinese character, texts joined with + read as one, the markup's words and attributes) is searched for a constant's name, a global of the window, a double-underscore
// name or a shell variable; those the window's own forms name on purpose are listed with why.
test('no text of the pages names a program variable', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const root = path.resolve(__dirname, '..', '..');
  const files = ['ui/index.html', 'workbench/index.html'];
  for (const dir of ['ui/js', 'workbench/js', 'workbench/embed'])
    for (const f of fs.readdirSync(path.join(root, dir))) if (f.endsWith('.js')) files.push(dir + '/' + f);
  const SHOWN_ON_PURPOSE = {
    'BASE_URL': 'the button that copies the proxy\'s OPENAI_BASE_URL line for another program',
    '$HOME': 'the agent\'s working folder left empty is the home folder, as its settings say',
    '${ENV:VAR}': 'the key field takes a reference to an environment variable, as its settings say',
  };
  const {variableNames} = require('./support/page_words');
  const found = [];
  for (const file of files)
    for (const name of variableNames(file, fs.readFileSync(path.join(root, file), 'utf8'), SHOWN_ON_PURPOSE))
      found.push(file + ': ' + name);
  assert.deepEqual(found, []);
});

// The page opened outside the desktop shell says so without the name of the shell's object.
test('a page outside the desktop shell says so in words', async () => {
  const page = await loadPage({backend: null});
  const said = await page.win.VX.inv('app_info').then(() => 'answered', (e) => e.message);
  assert.equal(said, '仅桌面版可用：桌面外壳接口不可用');
});

// The check above reads every way a page puts a text together: a name it misses in any of these
// would pass it unseen.
test('the variable-name check finds a name however the text is written', async (t) => {
  const {variableNames} = require('./support/page_words');
  const cases = [
    ['a quoted text', 'x.js', "toast('请设置 VX_NODE_ADDR');", ['VX_NODE_ADDR']],
    ['a template literal', 'x.js', 'toast(`请设置 VX_NODE_ADDR 后重试`);', ['VX_NODE_ADDR']],
    ['a template literal over two lines', 'x.js', 'toast(`请设置\n  VX_NODE_ADDR`);', ['VX_NODE_ADDR']],
    ['a template literal with a value in it', 'x.js', 'toast(`节点 ${addr} 不可用：window.__QV__`);', ['window.__QV__']],
    ['texts joined with +', 'x.js', "toast('请设置 ' + 'VX_NODE_ADDR');", ['VX_NODE_ADDR']],
    ['texts joined with + around a value', 'x.js', "toast('连接 ' + addr + ' 失败，见 ' + \"TV_LOG_DIR\");", ['TV_LOG_DIR']],
    ['texts joined with + around a call', 'x.js', "toast('连接 ' + short(addr, 8) + ' 失败：' + 'VX_RELAY_URL');", ['VX_RELAY_URL']],
    ['a text added on with +=', 'x.js', "let m = '请设置';\nif (bad) m += ' VX_NODE_ADDR';", ['VX_NODE_ADDR']],
    ['the texts of an array that is joined', 'x.js', "toast(['请设置', 'VX_NODE_ADDR'].join(' '));", ['VX_NODE_ADDR']],
    ['texts of two arguments are not joined', 'x.js', "f('中文' + x, 'MAX_LEN');", []],
    ['texts joined with + over lines', 'x.js', "var m = '桌面外壳（' +\n    'window.__QV__' +\n    '）不可用';", ['window.__QV__']],
    ['a text after a regular expression holding a quote', 'x.js', "s = s.replace(/'/g, ''); toast('缺少 HOME_DIR');", ['HOME_DIR']],
    ['a template inside a template\'s value', 'x.js', 'toast(`${ok ? `已保存 ${name}` : `失败：TV_ERR_CODE`}`);', ['TV_ERR_CODE']],
    ['texts joined inside a template\'s value', 'x.js', "toast(`${ok ? '已完成' : '缺少 ' + 'HOME_DIR'} 。`);", ['HOME_DIR']],
    ['a regular expression holding a quote inside a template\'s value', 'x.js',
      "toast(`${s.replace(/'/g, '')} 文件`); toast('缺少 HOME_DIR');", ['HOME_DIR']],
    ['a division beside texts', 'x.js', "toast(done * 100 / total + '% 已完成 ' + (a + b) / 2 + ' TV_NAME'); x = a[0] / 2 / 3;", ['TV_NAME']],
    ['the words of the markup', 'x.html', '<p class="hint">请先设置 VX_NODE_ADDR 环境变量</p>', ['VX_NODE_ADDR']],
    ['a placeholder of the markup', 'x.html', '<input placeholder="例如 $NODE_ADDR">', ['$NODE_ADDR']],
    ['a comment', 'x.js', "// 读取 VX_NODE_ADDR\n/* 见 window.__QV__ */ toast('好');", []],
    ['a constant used in code beside a text', 'x.js', "if (MAX_LEN < n) toast('太长');", []],
    ['an environment variable named on purpose', 'x.js', "toast('填写 ${ENV:VAR} 引用');", []],
  ];
  for (const [name, file, source, names] of cases)
    await t.test(name, () => assert.deepEqual(variableNames(file, source, {'${ENV:VAR}': 'on purpose'}).sort(), names.sort()));
});
