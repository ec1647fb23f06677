'use strict';
// One installation's accounts one after the other, the page answered as the application answered
// (support/account_replies.js): registered as Bob (a proxy to a remote model opened), 切换账号,
// joined Ann's account through 换了设备？ and signed in as Ann; then 冻结全部 on Ann's key-holding
// installation. What each window shows: only the signed-in account's name, avatar and rows, the
// log-in card after each log-out (empty after 切换账号, the account row filled after a freeze), a
// re-pair pane that opens clean, the key holder's log-in after the freeze, and the security log's
// events with what they stand for.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain, answerDialogs} = require('./support/page');
const {accountReplies} = require('./support/account_replies');
const {modelRowReplies} = require('./support/model_row_replies');

const R = accountReplies();
const ANN = R.ann;
const BOB = R['account_register#bob'].user;
const PASSWORD = 'ann-secret-1';
const REVOKED_NOTICE =
    '本设备已被吊销，已退出登录。\n若这是你自己的设备，请在登录页用「换了设备？」重新授权本机。';

// The page of one installation; `answers` are the recorded replies by command, each a value, a
// list taken one at a time ({take}), {error} for a refusal, or a function answering from them.
// The page's messaging start is left out unless `messaging` is set.
async function installation(answers, {messaging = false} = {}) {
  const queue = {};
  const backend = {};
  Object.keys(answers).forEach((cmd) => {
    if (typeof answers[cmd] === 'function') {
      backend[cmd] = answers[cmd];
      return;
    }
    queue[cmd] = Array.isArray(answers[cmd]) && answers[cmd].some((a) => a && a.take) ?
        answers[cmd].map((a) => a.take) :
        [answers[cmd]];
    backend[cmd] = () => {
      const next = queue[cmd].length > 1 ? queue[cmd].shift() : queue[cmd][0];
      if (next && typeof next === 'object' && 'error' in next && Object.keys(next).length === 1)
        return Promise.reject(next.error);
      return JSON.parse(JSON.stringify(next));
    };
  });
  const page =
      await loadPage({backend: Object.assign({disconnect: () => null, pair_cancel: () => null}, backend)});
  if (!messaging) page.win.imStart = () => Promise.resolve();
  const notices = answerDialogs(page).notices;
  const $ = (id) => page.doc.getElementById(id);
  const fill = (local, password) => {
    $('acct-local').value = local;
    const sel = $('acct-domain');
    if (!Array.from(sel.options).some((o) => o.value === 'fake.test')) {
      const o = page.doc.createElement('option');
      o.value = 'fake.test';
      o.textContent = 'fake.test';
      sel.appendChild(o);
    }
    sel.value = 'fake.test';
    $('acct-pw').value = password;
  };
  const click = async (el) => {
    el.click();
    await page.settle();
  };
  // What the window shows of who is signed in.
  const shown = async () => {
    // The button's name, the words its tooltip shows.
    const chip = $('tb-user').getAttribute('aria-label');
    await click($('tb-user'));
    const menuName = page.doc.querySelector('#user-menu .um-name');
    const seen = {
      status: $('sb-node-text').textContent,
      avatar: $('tb-user-av').firstChild ? $('tb-user-av').firstChild.textContent : '',
      chip,
      menu: menuName ? menuName.textContent : ''
    };
    page.win.UserMenu.close();
    await page.settle();
    return seen;
  };
  // The log-in card as the user finds it.
  const card = () => ({
    title: $('acct-title').textContent,
    nick: $('acct-nick').value,
    nickShown: !$('acct-nick-row').hidden,
    local: $('acct-local').value,
    password: $('acct-pw').value
  });
  // The ids of the model list's remote rows, drawn anew.
  const remoteRows = async () => {
    await page.win.renderLlmModelList();
    await page.settle();
    return Array.from(page.doc.querySelectorAll('#llm-list [data-remote]'))
        .map((r) => r.getAttribute('data-remote'));
  };
  const logOutThroughTheMenu = async () => {
    await click($('tb-user'));
    await click(page.doc.querySelector('#user-menu [data-sub="account"]'));
    await click(page.doc.querySelector('.um-fly .um-new'));
  };
  return Object.assign(page, {$, fill, click, shown, card, notices, remoteRows, logOutThroughTheMenu});
}

const EMPTY_LOGIN_CARD = {
  title: '登录',
  nick: '',
  nickShown: false,
  local: '',
  password: ''
};
// Put out by a freeze, the device lands on the card as after a quit: the account row of the
// account that was signed in, nothing else of it.
const ANNS_LOGIN_CARD = Object.assign({}, EMPTY_LOGIN_CARD, {local: 'ann'});

test(
    'an installation that joins another account shows that account only, and its log-outs land on an empty log-in card',
    async () => {
      let proxies = R['llm_proxy_list#bob'];
      const provider = proxies[0].providerId;
      const page = await installation({
        llm_proxy_list: () => proxies,
        llm_proxy_stop: () => {
          proxies = R['llm_proxy_list#stopped'];
          return R.llm_proxy_stop;
        },
        llm_model_list: R.llm_model_list,
        account_register: R['account_register#bob'],
        pair_ticket: R.pair_ticket,
        account_login:
            [{take: R['account_login#new_device']}, {take: {error: R['account_login#frozen_new_device']}}],
        read_audit: R['read_audit#new_device']
      });
      const {$} = page;
      // Bob's account, registered here with its nickname.
      await page.click($('acct-swap'));
      page.fill('bob', 'bob-secret-1');
      $('acct-pw2').value = 'bob-secret-1';
      $('acct-nick').value = '鲍勃 Bob';
      await page.click($('acct-submit'));
      assert.equal($('main-view').style.display, 'flex');
      assert.equal(page.win.Identity.nameOf(BOB), '鲍勃 Bob');
      // Bob's proxy to a remote model runs, and its row shows.
      assert.deepEqual(plain(await page.remoteRows()), [provider]);

      // 切换账号: the log-in card, empty; Bob's proxy stops with Bob's session.
      await page.logOutThroughTheMenu();
      assert.equal($('login-view').style.display, 'block');
      assert.deepEqual(page.card(), EMPTY_LOGIN_CARD);
      assert.deepEqual(
          plain(page.bridge.commands('llm_proxy_stop').map((c) => c.args)), [{providerId: provider}]);

      // 换了设备？: a migration string, the grant, and the log-in it starts.
      page.fill('ann', PASSWORD);
      await page.click($('acct-import-link'));
      await page.click(page.doc.querySelector('#acct-import [data-imp="ticket"]'));
      await page.click($('pj-make'));
      assert.equal($('pj-ticket').value, R.pair_ticket.ticket);
      page.bridge.emit('pair://event', R.pair_done);
      await page.settle();
      assert.equal($('main-view').style.display, 'flex');
      const login = page.bridge.commands('account_login')[0].args;
      assert.deepEqual(
          plain({local: login.local, user: login.user, nickname: login.nickname}),
          {local: 'ann', user: ANN, nickname: ''});
      // Ann's name (the one her account goes by at the node), Ann's avatar letter, nothing of Bob's.
      assert.equal(page.win.Identity.nameOf(ANN), '安');
      assert.deepEqual(
          plain(await page.shown()),
          {status: '安 · ann@fake.test', avatar: '安', chip: '安 · 点击切换身份 / 编辑资料', menu: '安'});
      assert.deepEqual(plain(await page.remoteRows()), []);
      // What Ann's contacts are given as her profile from here is hers.
      await page.win.Profile.publish();
      assert.deepEqual(plain(page.bridge.commands('update_profile').map((c) => c.args.displayName)), ['安']);

      // Ann's key holder froze every device: this one logs out with the notice, onto the card with
      // Ann's account row.
      page.bridge.emit('device://event', R['device_event#self_revoked']);
      await page.settle();
      assert.deepEqual(plain(page.notices), [REVOKED_NOTICE]);
      assert.equal($('login-view').style.display, 'block');
      assert.deepEqual(page.card(), ANNS_LOGIN_CARD);
      assert.equal($('acct-domain').value, 'fake.test');

      // Without the account's key this device is refused; the re-pair pane then opens clean.
      page.fill('ann', PASSWORD);
      await page.click($('acct-submit'));
      assert.equal(
          $('acct-msg').textContent, '本设备已被吊销。若这是你自己的设备，请点「换了设备？」重新授权本机。');
      await page.click($('acct-import-link'));
      assert.equal($('acct-import').hidden, false);
      assert.deepEqual(
          [$('pj-text').textContent, $('pj-code').textContent, $('pj-ticket').value], ['', '', '']);
    });

test('the key holder freezes every device and signs in again in the same run', async () => {
  const page = await installation({
    account_login: [{take: R['account_login#holder']}, {take: R['account_login#holder_after_freeze']}],
    device_self: R['device_self#holder'],
    device_list: R['device_list#holder'],
    device_freeze: R.device_freeze,
    read_audit: R['read_audit#holder']
  });
  const {$} = page;
  page.fill('ann', PASSWORD);
  await page.click($('acct-submit'));
  assert.equal($('main-view').style.display, 'flex');

  page.win.Devices.open();
  await page.settle();
  $('sec-frz-pw').value = PASSWORD;
  await page.click($('sec-frz-all'));
  const frozen = page.bridge.commands('device_freeze');
  assert.deepEqual(
      plain(frozen.map((c) => [c.args.local, c.args.domain, c.args.password, c.args.device])),
      [['ann', 'fake.test', PASSWORD, '']]);
  assert.equal($('dev-msg').textContent, '已冻结 2 台设备');
  page.bridge.emit('device://event', R['device_event#self_revoked']);
  await page.settle();
  assert.deepEqual(plain(page.notices), [REVOKED_NOTICE]);
  assert.deepEqual(page.card(), ANNS_LOGIN_CARD);
  assert.equal($('acct-domain').value, 'fake.test');

  // The same run, the same password: in again, as a new device of the account.
  page.fill('ann', PASSWORD);
  await page.click($('acct-submit'));
  assert.equal($('acct-msg').textContent, '');
  assert.equal($('main-view').style.display, 'flex');
  assert.equal((await page.shown()).status, '安 · ann@fake.test');
});

test('the security log names what each kept event stands for', async (t) => {
  const cases = [
    ['the key holder', R['read_audit#holder']],
    ['the new device', R['read_audit#new_device']],
  ];
  const LABELS = {
    'device:created': '创建本机设备密钥',
    'device:revoked': '本设备已被吊销',
    'device:freeze': '紧急冻结',
    'pair:grant-cert': '授权新设备（普通设备）',
    'pair:received': '本机已获授权'
  };
  for (const [name, lines] of cases) {
    await t.test(name, async () => {
      const page = await installation({read_audit: lines});
      await page.win.openSecModal();
      await page.settle();
      await page.click(page.doc.querySelector('#sec-modal nav [data-pane="audit"]'));
      const rows =
          Array.from(page.doc.querySelectorAll('#sec-audit-list .sec-audit-row'))
              .map(
                  (r) =>
                      [r.querySelector('.sec-audit-label') ? r.querySelector('.sec-audit-label').textContent :
                                                             null,
                       r.querySelector('.sec-audit-code').textContent]);
      const codes = lines.map((l) => l.slice(l.indexOf(' ') + 1));
      assert.deepEqual(plain(rows), codes.map((c) => [LABELS[c], c]));
    });
  }
  await t.test('a backup import names its count; an unknown event keeps its code alone', async () => {
    const page =
        await installation({read_audit: ['1798550894 backup:import:3', '1798550894 something:else']});
    await page.win.openSecModal();
    await page.settle();
    await page.click(page.doc.querySelector('#sec-modal nav [data-pane="audit"]'));
    const rows =
        Array.from(page.doc.querySelectorAll('#sec-audit-list .sec-audit-ev')).map((e) => e.textContent);
    assert.deepEqual(plain(rows), ['导入备份（3 个身份）backup:import:3', 'something:else']);
  });
});

// The same installation re-paired as Ann after Bob: a remote model that failed Bob's last answer
// is not marked as failing Ann's. The model, its presence and its failed answer are the
// application's, recorded where a served model's upstream went down (support/model_row_replies.js):
// both accounts' directories list it online, and the page's messaging start brings it in.
test('a model row\'s failed answer is the account\'s that asked, not the next account\'s', async () => {
  const M = modelRowReplies();
  const MODEL = M.model;
  const page = await installation({
    llm_proxy_list: () => [],
    llm_model_list: R.llm_model_list,
    account_register: R['account_register#bob'],
    pair_ticket: R.pair_ticket,
    account_login: R['account_login#new_device'],
    directory_query: M.directory_query,
    presence_query: M.presence_query
  }, {messaging: true});
  const {$} = page;
  const row = async () => {
    await page.win.renderLlmModelList();
    await page.settle();
    const r = page.doc.querySelector('#llm-list [data-remote="' + MODEL + '"]');
    return {failing: r.classList.contains('llm-rrow--failing'), line: r.querySelector('.row-s').textContent};
  };
  await page.click($('acct-swap'));
  page.fill('bob', 'bob-secret-1');
  $('acct-pw2').value = 'bob-secret-1';
  await page.click($('acct-submit'));
  assert.deepEqual(plain(await row()), {failing: false, line: 'm · openai'});
  // The model's streamed answer to Bob closed with a failure.
  page.bridge.emit('core://event', M['core_event#failed_answer']);
  await page.settle();
  assert.deepEqual(plain(await row()), {failing: true, line: '最近的回答失败 · m · openai'});

  await page.logOutThroughTheMenu();
  page.fill('ann', PASSWORD);
  await page.click($('acct-import-link'));
  await page.click(page.doc.querySelector('#acct-import [data-imp="ticket"]'));
  await page.click($('pj-make'));
  page.bridge.emit('pair://event', R.pair_done);
  await page.settle();
  assert.equal(page.win.MY_ID, ANN);
  assert.deepEqual(plain(await row()), {failing: false, line: 'm · openai'});
});

// After 切换账号 the next session may be one of the connect form (an identity of this device, no
// account): put out of it, the device finds the log-in card empty, not filled with the account
// that signed in before on this machine.
test('a freeze of a connect-form session after 切换账号 leaves the log-in card empty', async () => {
  const page = await installation({
    account_register: R['account_register#bob'],
    list_identities: () => [ANN],
    connect: () => ANN
  });
  const {$, win} = page;
  await page.click($('acct-swap'));
  page.fill('bob', 'bob-secret-1');
  $('acct-pw2').value = 'bob-secret-1';
  await page.click($('acct-submit'));
  assert.equal($('main-view').style.display, 'flex');
  await page.logOutThroughTheMenu();
  assert.deepEqual(page.card(), EMPTY_LOGIN_CARD);

  await page.click($('login-road'));
  const svc = win.NodeSvc.put({name: '家', mode: 'selfhost', node: R.node, relayUrls: []});
  win.fillConnectServices(svc.id);
  await win.fillConnectUsers(ANN);
  await page.click($('c-submit'));
  assert.equal($('main-view').style.display, 'flex');

  page.bridge.emit('device://event', R['device_event#self_revoked']);
  await page.settle();
  assert.deepEqual(plain(page.notices), [REVOKED_NOTICE]);
  assert.equal($('login-view').style.display, 'block');
  await page.click($('login-road'));
  assert.deepEqual(page.card(), EMPTY_LOGIN_CARD);
});
