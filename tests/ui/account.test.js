'use strict';
// The account view against a fake bridge: the three modes, the submit road and its checks, how
// back-end errors are classified and explained, the domain drop-down, the import panel's
// pairing events, the password dialog and the page's memory of accounts.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {loadPage, plain, UI_DIR} = require('./support/page');

const K1 = '1b'.repeat(32);
const K2 = '2b'.repeat(32);
const NODE = {
  id: '9c'.repeat(32),
  addrs: []
};
const LAST = JSON.stringify({local: 'alice', domain: 'example.org'});

async function accountPage(backend, storage) {
  const page = await loadPage({
    backend: Object.assign({account_domains: () => ({items: [{domain: 'example.org'}]})}, backend || {}),
    storage
  });
  const $ = (id) => page.doc.getElementById(id);
  const toasts = [];
  const show = page.win.toast;
  page.win.toast = (m) => {
    toasts.push(m);
    show(m);
  };
  const fill = (local, domain, pw, pw2) => {
    $('acct-local').value = local;
    const sel = $('acct-domain');
    if (!Array.from(sel.options).some((o) => o.value === domain)) {
      const o = page.doc.createElement('option');
      o.value = domain;
      o.textContent = domain;
      sel.appendChild(o);
    }
    sel.value = domain;
    $('acct-pw').value = pw;
    if (pw2 !== undefined) $('acct-pw2').value = pw2;
  };
  const submit = async () => {
    $('acct-submit').click();
    await page.settle();
  };
  return Object.assign(page, {$, toasts, fill, submit, msg: () => $('acct-msg').textContent});
}

test('the three modes', async () => {
  const page = await accountPage();
  const {$} = page;
  const seen = () => ({
    title: $('acct-title').textContent,
    sub: $('acct-sub').textContent,
    submit: $('acct-submit').textContent,
    swap: $('acct-swap').textContent,
    forgot: !$('acct-forgot').hidden,
    importLink: !$('acct-import-link').hidden,
    pwPh: $('acct-pw').placeholder,
    auto: $('acct-pw').getAttribute('autocomplete'),
    nick: !$('acct-nick-row').hidden,
    confirm: !$('acct-pw2-row').hidden
  });
  const want = {
    login: {
      title: '登录',
      sub: '使用用户名@域名和密码登录 Home Node',
      submit: '登录',
      swap: '没有账号？去注册',
      forgot: true,
      importLink: true,
      pwPh: '至少 8 位',
      auto: 'current-password',
      nick: false,
      confirm: false
    },
    register: {
      title: '注册',
      sub: '在域名对应的 Home Node 上登记名字。口令只以哈希保存在该节点。',
      submit: '注册',
      swap: '已有账号？去登录',
      forgot: false,
      importLink: false,
      pwPh: '至少 8 位',
      auto: 'new-password',
      nick: true,
      confirm: true
    },
    reset: {
      title: '重置密码',
      sub: '本机持有该账号私钥时，可以设置新密码。',
      submit: '设置新密码',
      swap: '已有账号？去登录',
      forgot: false,
      importLink: true,
      pwPh: '新密码，至少 8 位',
      auto: 'new-password',
      nick: false,
      confirm: true
    }
  };
  assert.deepEqual(seen(), want.login);
  $('acct-swap').click();
  assert.deepEqual(seen(), want.register);
  $('acct-swap').click();
  assert.deepEqual(seen(), want.login);
  // "忘记密码" needs both account fields and stays in login mode without them.
  $('acct-forgot').click();
  assert.equal(page.msg(), '请先填写用户名和域名');
  assert.deepEqual(seen(), want.login);
  page.fill('alice', 'example.org', 'secret-pw');
  $('acct-forgot').click();
  assert.deepEqual(seen(), want.reset);
  assert.equal($('acct-pw').value, '');
  $('acct-swap').click();
  assert.deepEqual(seen(), want.login);
  // The import panel closes when register mode hides its link.
  $('acct-import-link').click();
  assert.equal($('acct-import').hidden, false);
  $('acct-swap').click();
  assert.equal($('acct-import').hidden, true);
});

test('the form checks before the back end', async (t) => {
  const cases = [
    ['an empty user part', 'login', ['', 'example.org', '12345678'], '请填写用户名、域名和密码'],
    ['7 characters', 'login', ['alice', 'example.org', '1234567'], '密码至少 8 位'],
    [
      '7 characters in register mode', 'register', ['alice', 'example.org', '1234567', '1234567'],
      '密码至少 8 位'
    ],
    ['confirmation differs', 'register', ['alice', 'example.org', '12345678', '12345679'], '两次密码不一致'],
    [
      'confirmation differs in reset mode', 'reset', ['alice', 'example.org', '12345678', ''],
      '两次密码不一致'
    ]
  ];
  for (const [name, mode, fields, text] of cases) {
    await t.test(name, async () => {
      const page = await accountPage(
          {account_login: () => ({}), account_register: () => ({}), account_reset: () => ''});
      if (mode === 'register') page.$('acct-swap').click();
      page.fill(...fields);
      if (mode === 'reset') page.$('acct-forgot').click();
      page.fill(...fields);
      await page.submit();
      assert.equal(page.msg(), text);
      for (const c of ['account_login', 'account_register', 'account_reset'])
        assert.equal(page.bridge.commands(c).length, 0);
    });
  }
  await t.test('four characters outside the basic plane count as eight', async () => {
    const page = await accountPage({account_login: () => Promise.reject('bad_password')});
    page.fill('alice', 'example.org', '😀😀😀😀');
    await page.submit();
    assert.equal(page.bridge.commands('account_login').length, 1);
    assert.equal(page.msg(), '密码不正确');
  });
});

// The page's title is the window's: after the log-in it names the account, so two installations'
// windows, or two accounts', are told apart; back at the log-in view it is the product's alone.
test('newcomer 6: the window is titled with the logged-in account', async () => {
  const page = await accountPage({
    account_login: () => ({user: K1, name: 'alice@example.org', node: NODE}),
    read_list: () => [],
    roster_list: () => [],
    directory_query: () => []
  });
  page.win.imStart = () => null;
  assert.equal(page.doc.title, 'TILVARON');
  page.fill('alice', 'example.org', 'secret-pw');
  page.$('acct-submit').click();
  await page.clock.tick(1000);
  assert.equal(page.$('main-view').style.display, 'flex');
  assert.equal(page.doc.title, 'TILVARON · alice@example.org');
  page.win.showLoginView();
  assert.equal(page.doc.title, 'TILVARON');
});

test('a log-in enters the main view as the answered identity', async () => {
  const started = [];
  const page = await accountPage(
      {
        account_login: () => ({user: K1, name: 'alice@example.org', node: NODE}),
        read_list: () => [],
        roster_list: () => [],
        directory_query: () => []
      },
      {'vx-pkarr-url': ' https://pk.test/pkarr ', 'vx-relay-urls': ' https://r1 ,, https://r2 '});
  page.win.imStart = (id) => new Promise((resolve) => {
    started.push(id);
    page.win.setTimeout(resolve, 1000);
  });
  page.fill(' Alice ', 'example.org', 'secret-pw');
  page.$('acct-submit').click();
  await page.settle();
  assert.equal(page.$('acct-submit').textContent, '登录中…');
  assert.equal(page.$('acct-submit').disabled, true);
  await page.clock.tick(1000);
  assert.deepEqual(plain(page.bridge.commands('account_login')[0].args), {
    local: 'Alice',
    domain: 'example.org',
    password: 'secret-pw',
    registry: '',
    user: '',
    nickname: '',
    relayUrls: ['https://r1', 'https://r2'],
    pkarrUrl: 'https://pk.test/pkarr',
    dnsOrigin: null
  });
  const ls = (k) => page.win.localStorage.getItem(k);
  assert.deepEqual(JSON.parse(ls('quorvel-account-keys')), {'alice@example.org': K1});
  assert.deepEqual(JSON.parse(ls('quorvel-account-last')), {local: 'alice', domain: 'example.org'});
  assert.equal(page.win.Identity.current(), K1);
  assert.equal(page.win.Identity.nameOf(K1), 'alice@example.org');
  assert.deepEqual(plain(page.win.CURRENT_SVC), {
    id: 'account',
    mode: 'selfhost',
    node: NODE,
    name: 'alice@example.org',
    relayUrls: ['https://r1', 'https://r2'],
    pkarrUrl: 'https://pk.test/pkarr',
    dnsOrigin: ''
  });
  assert.equal(page.$('main-view').style.display, 'flex');
  assert.deepEqual(started, [K1]);
  assert.equal(page.$('acct-pw').value, '');
  assert.equal(page.$('acct-submit').textContent, '登录');
  assert.equal(page.$('acct-submit').disabled, false);
  // A second log-in sends the key this device now remembers.
  page.win.showLoginView();
  page.fill('alice', 'example.org', 'secret-pw');
  await page.submit();
  await page.clock.tick(1000);
  assert.equal(page.bridge.commands('account_login')[1].args.user, K1);
});

test(
    'a log-in names a nameless identity with the name it connected under, as a newcomer sees it',
    async (t) => {
      // [answered nickname, name this device already had, expected name]
      const cases = [
        ['小明', '', '小明'],
        ['', '', 'alice@example.org'],
        ['小明', '本机名', '本机名'],
      ];
      for (const [answered, had, expected] of cases) {
        await t.test(answered + '/' + had, async () => {
          const answer = {user: K1, name: 'alice@example.org', node: NODE};
          if (answered) answer.nickname = answered;
          const page = await accountPage({
            account_login: () => answer,
            read_list: () => [],
            roster_list: () => [],
            directory_query: () => []
          });
          page.win.imStart = () => Promise.resolve();
          if (had) page.win.Identity.setName(K1, had);
          page.fill('alice', 'example.org', 'secret-pw');
          await page.submit();
          assert.equal(page.bridge.commands('account_login')[0].args.nickname, '');
          assert.equal(page.win.Identity.nameOf(K1), expected);
          assert.equal(page.$('tb-user').getAttribute('aria-label').split(' · ')[0], expected);
        });
      }
    });

test('the built-in relay and discovery endpoints are the back end\'s', async () => {
  // The back end's host: the configured value when CTest passes it, else the build's default.
  let host = process.env.TV_RELAY_HOST;
  if (!host) {
    const cmake = fs.readFileSync(path.join(UI_DIR, '..', 'src', 'app', 'CMakeLists.txt'), 'utf8');
    host = /set\(TILVARON_RELAY_HOST "([^"]+)"/.exec(cmake)[1];
  }
  const page = await accountPage({account_register: () => Promise.reject('x')});
  page.$('acct-swap').click();
  page.fill('alice', 'example.org', 'secret-pw', 'secret-pw');
  page.$('acct-nick').value = ' 爱丽丝 ';
  await page.submit();
  assert.deepEqual(plain(page.bridge.commands('account_register')[0].args), {
    local: 'alice',
    domain: 'example.org',
    nickname: '爱丽丝',
    password: 'secret-pw',
    registry: '',
    relayUrls: ['https://' + host + ':8443'],
    pkarrUrl: 'https://' + host + ':8444/pkarr',
    dnsOrigin: null
  });
});

test('errors are classified and explained', async (t) => {
  const rows = [
    ['no_such_user', 'Home Node 上没有这个用户。'],
    ['账号不存在：bob', 'Home Node 上没有这个用户。'],
    ['not_key_owner', '本机没有该账号的私钥。若在其他设备注册过，请先导入那台设备导出的备份串。'],
    ['已在其他设备注册', '本机没有该账号的私钥。若在其他设备注册过，请先导入那台设备导出的备份串。'],
    ['name_taken', '这个用户名已经注册。'],
    ['名字已被占用', '这个用户名已经注册。'],
    ['该账号已注册', '这个用户名已经注册。'],
    ['bad_password', '密码不正确'],
    ['密码不正确！', '密码不正确'],
    ['domain_not_owned', '域名已登记，Home Node 尚未同步，请稍后再试。'],
    ['节点不拥有该域名', '域名已登记，Home Node 尚未同步，请稍后再试。'],
    ['hello refused: device_revoked', '本设备已被吊销。若这是你自己的设备，请点「换了设备？」重新授权本机。'],
    ['x not_admin_device', '本机是普通设备（没有账号私钥），请在管理设备上操作。'],
    ['域名未登记: a.b', '这个域名还没有在注册中心登记，不能用来注册或登录。'],
    ['域名已停用', '这个域名已停用。'],
    ['password_short', '密码至少 8 位'],
    ['same_password', '新密码不能与旧密码相同'],
    ['invalid_name', '用户名或域名不合法'],
    ['no_password', '该账号未设置密码'],
    ['no_store', 'Home Node 暂时无法保存口令'],
    ['call timed out', '请求超时：Home Node 没有及时回应，请稍后重试。'],
    [{message: '尚未连接'}, '尚未连接'],
    ['', '失败']
  ];
  for (const [raw, text] of rows) {
    await t.test(JSON.stringify(raw), async () => {
      const page = await accountPage({account_reset: () => Promise.reject(raw)});
      page.fill('alice', 'example.org', '12345678', '12345678');
      page.$('acct-forgot').click();
      page.fill('alice', 'example.org', '12345678', '12345678');
      await page.submit();
      assert.equal(page.msg(), text);
      assert.equal(page.$('acct-import').hidden, !String(text).startsWith('本机没有该账号的私钥'));
    });
  }
});

test('no such user and a taken name', async (t) => {
  await t.test('log-in asks to register; 注册 switches with the passwords cleared', async () => {
    const page = await accountPage({account_login: () => Promise.reject('no_such_user')});
    page.fill('Bob', 'Example.org', '12345678');
    await page.submit();
    assert.equal(page.$('acct-ask').hidden, false);
    assert.equal(
        page.$('acct-ask-text').textContent, 'Home Node 上没有用户「bob@example.org」。是否现在注册？');
    assert.equal(page.$('acct-ask-yes').textContent, '注册');
    page.$('acct-ask-yes').click();
    await page.settle();
    assert.equal(page.$('acct-title').textContent, '注册');
    assert.equal(page.$('acct-pw').value, '');
    assert.equal(page.$('acct-ask').hidden, true);
  });
  await t.test('取消 stays in log-in mode', async () => {
    const page = await accountPage({account_login: () => Promise.reject('no_such_user')});
    page.fill('bob', 'example.org', '12345678');
    await page.submit();
    page.$('acct-ask-no').click();
    await page.settle();
    assert.equal(page.$('acct-title').textContent, '登录');
    assert.equal(page.$('acct-pw').value, '12345678');
  });
  await t.test('in register mode it is only shown', async () => {
    const page = await accountPage({account_register: () => Promise.reject('no_such_user')});
    page.$('acct-swap').click();
    page.fill('bob', 'example.org', '12345678', '12345678');
    await page.submit();
    assert.equal(page.$('acct-ask').hidden, true);
    assert.equal(page.msg(), 'Home Node 上没有这个用户。');
  });
  await t.test('a taken name in register mode offers to log in', async () => {
    const page = await accountPage({account_register: () => Promise.reject('name_taken')});
    page.$('acct-swap').click();
    page.fill('bob', 'example.org', '12345678', '12345678');
    await page.submit();
    assert.equal(page.$('acct-ask-text').textContent, '用户「bob@example.org」已经存在。是否改为登录？');
    page.$('acct-ask-yes').click();
    await page.settle();
    assert.equal(page.$('acct-title').textContent, '登录');
  });
});

test('a reset stores the owning key and returns to log-in', async () => {
  const page = await accountPage(
      {account_reset: () => K2}, {'quorvel-account-keys': '{"alice@example.org":"' + K1 + '"}'});
  page.fill('alice', 'example.org', 'newpass12', 'newpass12');
  page.$('acct-forgot').click();
  page.fill('alice', 'example.org', 'newpass12', 'newpass12');
  await page.submit();
  assert.equal(page.bridge.commands('account_reset')[0].args.user, K1);
  assert.deepEqual(
      JSON.parse(page.win.localStorage.getItem('quorvel-account-keys')), {'alice@example.org': K2});
  assert.equal(page.$('acct-title').textContent, '登录');
  assert.equal(page.msg(), '新密码已写入 Home Node，请登录。');
});

test('the domain drop-down', async (t) => {
  const options = (page) =>
      Array.from(page.$('acct-domain').options).map((o) => o.value + '=' + o.textContent);
  // The last choice is always the one for a domain typed by hand.
  const OTHER = '__other__=其他域名…';
  await t.test('loaded: lower-cased, empty ones dropped, the remembered one kept selected', async () => {
    const page = await accountPage(
        {account_domains: () => ({items: [{domain: 'A.org'}, {domain: ''}, {}, {domain: '<b>x</b>.org'}]})},
        {'quorvel-account-last': JSON.stringify({local: 'alice', domain: 'old.org'})});
    await page.win.loadAccountDomains();
    assert.deepEqual(options(page), ['a.org=a.org', '<b>x</b>.org=<b>x</b>.org', 'old.org=old.org', OTHER]);
    assert.equal(page.$('acct-domain').value, 'old.org');
    assert.equal(page.$('acct-hint').textContent, '域名已在注册中心登记');
    assert.equal(page.$('acct-local').value, 'alice');
  });
  await t.test('a failed load keeps the remembered domain selected, a press retries', async () => {
    let fail = true;
    const page = await accountPage(
        {
          account_domains: () =>
              (fail ? Promise.reject('offline') : {items: [{domain: 'example.org'}, {domain: 'b.org'}]}),
          account_login: () => Promise.reject('bad_password')
        },
        {'quorvel-account-last': LAST});
    await page.win.loadAccountDomains();
    assert.deepEqual(options(page), ['=域名加载失败，点击重试', 'example.org=example.org', OTHER]);
    assert.equal(page.$('acct-domain').value, 'example.org');
    assert.equal(page.$('acct-hint').textContent, '无法连接注册中心（offline）');
    page.$('acct-pw').value = '12345678';
    await page.submit();
    assert.equal(page.bridge.commands('account_login')[0].args.domain, 'example.org');
    fail = false;
    page.$('acct-domain').dispatchEvent(new page.win.MouseEvent('mousedown'));
    await page.settle();
    assert.deepEqual(options(page), ['example.org=example.org', 'b.org=b.org', OTHER]);
    assert.equal(page.$('acct-domain').value, 'example.org');
  });
  await t.test('no domains at all', async () => {
    const page = await accountPage({account_domains: () => ({items: []})});
    await page.win.loadAccountDomains();
    assert.equal(page.$('acct-hint').textContent, '无法连接注册中心（注册中心暂无可用域名）');
  });
  await t.test('start-up loads them', async () => {
    const page = await accountPage({account_domains: () => ({items: [{domain: 'example.org'}]})});
    assert.equal(page.bridge.commands('account_domains').length, 1);
    assert.deepEqual(plain(page.bridge.commands('account_domains')[0].args), {registry: ''});
    assert.deepEqual(options(page), ['example.org=example.org', OTHER]);
  });
});

test('the import panel', async (t) => {
  const open = async (backend, storage) => {
    const page = await accountPage(
        Object.assign({pair_cancel: () => null, pair_request: () => ({have: false, rid: 'r1'})}, backend),
        storage);
    page.fill('alice', 'example.org', '12345678');
    page.$('acct-import-link').click();
    return page;
  };
  await t.test('a pairing event of another request changes nothing', async () => {
    const page = await open({account_login: () => ({user: K1, name: 'alice@example.org', node: NODE})});
    page.doc.getElementById('pj-request').click();
    await page.settle();
    assert.equal(page.doc.getElementById('pj-text').textContent, '请求已发送，等待旧设备响应…');
    page.bridge.emit(
        'pair://event', {type: 'done', rid: 'r2', name: 'alice@example.org', user: K2, admin: true});
    page.bridge.emit('pair://event', {type: 'sas', rid: 'r2', sas: '111 111'});
    await page.settle();
    assert.equal(page.win.localStorage.getItem('quorvel-account-keys'), null);
    assert.equal(page.doc.getElementById('pj-text').textContent, '请求已发送，等待旧设备响应…');
    assert.equal(page.bridge.commands('account_login').length, 0);
    page.bridge.emit('pair://event', {type: 'sas', rid: 'r1', sas: '123 456'});
    assert.equal(page.doc.getElementById('pj-code').textContent, '123 456');
    // Its own "done" stores the grant and, with a password filled in, logs in.
    page.win.imStart = () => Promise.resolve();
    page.bridge.emit(
        'pair://event', {type: 'done', rid: 'r1', name: 'alice@example.org', user: K1, admin: false});
    await page.settle();
    assert.deepEqual(
        JSON.parse(page.win.localStorage.getItem('quorvel-account-keys')), {'alice@example.org': K1});
    assert.equal(page.bridge.commands('account_login').length, 1);
    assert.equal(page.$('acct-import').hidden, true);
  });
  await t.test('closing the panel cancels a pending pairing', async () => {
    const page = await open({});
    page.doc.getElementById('pj-request').click();
    await page.settle();
    page.$('acct-import-close').click();
    await page.settle();
    assert.equal(page.bridge.commands('pair_cancel').length, 2);
    assert.equal(page.win.PairJoin.pending(), null);
  });
  await t.test('the tabs show one pane each', async () => {
    const page = await open({});
    const visible = () =>
        ['[data-road="push"]', '[data-road="ticket"]', '[data-imp-pane="backup"]', '[data-imp-pane="recovery"]'].map(
            (s) => !page.$('acct-import').querySelector(s).hidden);
    assert.deepEqual(visible(), [true, false, false, false]);
    page.$('acct-import').querySelector('[data-imp="ticket"]').click();
    assert.deepEqual(visible(), [false, true, false, false]);
    page.$('acct-import').querySelector('[data-imp="backup"]').click();
    assert.deepEqual(visible(), [false, false, true, false]);
    page.$('acct-import').querySelector('[data-imp="recovery"]').click();
    assert.deepEqual(visible(), [false, false, false, true]);
  });
  await t.test('a recovery code brings back the identities of the vault set aside', async () => {
    // The answers of recover_set_aside: the number of files sealed again, or the vault's texts.
    const cases = [
      [() => 3, '已找回原有身份，请用账号和密码登录。', 'ok'],
      [() => 0, '没有需要找回的身份：它们已能在本机打开。', 'ok'],
      [() => Promise.reject('恢复码与本机的旧保险库都不匹配'), '恢复码与本机的旧保险库都不匹配', ''],
      [() => Promise.reject('恢复码无效'), '恢复码无效', ''],
    ];
    for (const [answer, shown, ok] of cases) {
      const page = await open({ensure_device: () => null, recover_set_aside: answer});
      page.$('acct-import').querySelector('[data-imp="recovery"]').click();
      page.$('acct-rc-go').click();
      assert.equal(page.msg(), '请输入恢复码');
      assert.equal(page.bridge.commands('recover_set_aside').length, 0);
      page.$('acct-rc-in').value = '  abandon ability able \n';
      page.$('acct-rc-go').click();
      await page.settle();
      assert.deepEqual(plain(page.bridge.commands('recover_set_aside').map((c) => c.args)),
                       [{mnemonic: 'abandon ability able'}]);
      assert.equal(page.msg(), shown);
      assert.equal(page.$('acct-msg').classList.contains('ok') ? 'ok' : '', ok);
      assert.equal(page.$('acct-rc-in').value, ok ? '' : '  abandon ability able \n');
      assert.equal(page.$('acct-rc-go').disabled, false);
      assert.equal(page.bridge.commands('account_login').length, 0);
    }
  });
  await t.test('a backup import logs in when the form is filled', async () => {
    const page = await open({
      ensure_device: () => null,
      import_backup: () => 2,
      account_login: () => Promise.reject('bad_password')
    });
    page.$('acct-import').querySelector('[data-imp="backup"]').click();
    page.$('acct-bk-go').click();
    assert.equal(page.msg(), '请粘贴备份串并输入备份口令');
    page.$('acct-bk-blob').value = ' blob ';
    page.$('acct-bk-pw').value = 'bk';
    page.$('acct-bk-go').click();
    await page.settle();
    assert.deepEqual(plain(page.bridge.commands('import_backup')[0].args), {blob: 'blob', password: 'bk'});
    assert.equal(page.bridge.commands('account_login').length, 1);
    assert.equal(page.$('acct-import').hidden, true);
    assert.equal(page.$('acct-bk-go').textContent, '导入并登录');
  });
});

test('the password dialog', async (t) => {
  const keys = JSON.stringify({'alice@example.org': K1});
  await t.test('refused without a last account', async () => {
    const page = await accountPage({}, {'quorvel-current-user': K1});
    page.win.openAccountPassword();
    assert.deepEqual(page.toasts, ['当前账号不是从登录页进入的，无法修改登录密码']);
    assert.equal(page.$('acct-pw-modal'), null);
  });
  await t.test('refused while another identity is connected', async () => {
    const page = await accountPage(
        {account_passwd: () => null},
        {'quorvel-account-last': LAST, 'quorvel-account-keys': keys, 'quorvel-current-user': K2});
    page.win.openAccountPassword();
    assert.deepEqual(page.toasts, ['当前账号不是从登录页进入的，无法修改登录密码']);
    assert.equal(page.$('acct-pw-modal'), null);
    assert.equal(page.bridge.commands('account_passwd').length, 0);
  });
  await t.test('the last account\'s identity changes its password', async () => {
    let answer = () => Promise.reject('bad_password');
    const page = await accountPage(
        {account_passwd: (a) => answer(a)},
        {'quorvel-account-last': LAST, 'quorvel-account-keys': keys, 'quorvel-current-user': K1});
    // The user menu's entry opens it.
    const m = page.win.openAccountPassword();
    assert.equal(m.querySelector('.acct-pw-name').textContent, 'alice@example.org');
    const field = (k) => m.querySelector('[data-apw="' + k + '"]');
    const msg = () => m.querySelector('.acct-pw-msg').textContent;
    const save = async () => {
      field('save').click();
      await page.settle();
    };
    await save();
    assert.equal(msg(), '请填写旧密码和新密码');
    field('old').value = 'old-pass';
    field('new').value = 'short';
    await save();
    assert.equal(msg(), '密码至少 8 位');
    field('new').value = 'new-pass1';
    field('again').value = 'new-pass2';
    await save();
    assert.equal(msg(), '两次新密码不一致');
    field('again').value = 'new-pass1';
    await save();
    assert.equal(msg(), '密码不正确');
    answer = () => null;
    field('again').dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    await page.settle();
    assert.deepEqual(plain(page.bridge.commands('account_passwd').map((c) => c.args)), [
      {local: 'alice', domain: 'example.org', oldPassword: 'old-pass', password: 'new-pass1'},
      {local: 'alice', domain: 'example.org', oldPassword: 'old-pass', password: 'new-pass1'}
    ]);
    assert.equal(page.$('acct-pw-modal'), null);
    assert.deepEqual(page.toasts, ['登录密码已更新']);
  });
});

test('federation name and id', async (t) => {
  const cases = [
    [
      'a remembered account of the key', {'quorvel-account-keys': JSON.stringify({x: K1, 'a@b.org': K1})}, K1,
      'a@b.org'
    ],
    ['a claimed handle', {['quorvel:handle:' + K1]: 'h@n.org'}, K1, 'h@n.org'],
    ['the last account, not remembered', {'quorvel-account-last': LAST}, K1, 'alice@example.org'],
    [
      'the last account of another key',
      {'quorvel-account-last': LAST, 'quorvel-account-keys': JSON.stringify({'alice@example.org': K2})}, K1,
      ''
    ],
    ['a blank key', {'quorvel-account-last': LAST}, ' ', ''],
    ['unparsable stores', {'quorvel-account-last': '{', 'quorvel-account-keys': '['}, K1, '']
  ];
  for (const [name, storage, key, want] of cases) {
    await t.test(name, async () => {
      const page = await accountPage({}, storage);
      assert.equal(page.win.Account.federationId(key), want);
    });
  }
  await t.test('federation name', async () => {
    const page = await accountPage({}, {'vx-federation': '  '});
    assert.equal(page.win.Account.federationName(), 'quorvel');
    page.win.localStorage.setItem('vx-federation', ' 联邦 ');
    assert.equal(page.win.Account.federationName(), '联邦');
    assert.equal(page.win.Account.lastAccount(), null);
    page.fill(' Bob ', 'Example.ORG', '');
    assert.equal(page.win.Account.fullName(), 'bob@example.org');
  });
});

test('a registration stores the account and enters the main view without a mode change', async () => {
  const page =
      await accountPage({account_register: () => ({user: K1, name: 'alice@example.org', node: NODE})});
  const started = [];
  page.win.imStart = (id) => {
    started.push(id);
    return Promise.resolve();
  };
  page.$('acct-swap').click();
  page.fill('Alice', 'example.org', 'secret-pw', 'secret-pw');
  page.$('acct-nick').value = '爱丽丝';
  await page.submit();
  const ls = (k) => page.win.localStorage.getItem(k);
  assert.deepEqual(JSON.parse(ls('quorvel-account-keys')), {'alice@example.org': K1});
  assert.deepEqual(JSON.parse(ls('quorvel-account-last')), {local: 'alice', domain: 'example.org'});
  assert.equal(page.$('acct-pw').value, '');
  assert.equal(page.$('acct-pw2').value, '');
  assert.equal(page.$('main-view').style.display, 'flex');
  assert.equal(page.win.Identity.current(), K1);
  assert.equal(page.win.Identity.nameOf(K1), '爱丽丝');
  assert.deepEqual(started, [K1]);
  // The session's end lands on the log-in card, empty: no nickname is left for the next log-in.
  page.win.showLoginView();
  assert.equal(page.$('acct-title').textContent, '登录');
  assert.equal(page.$('acct-submit').textContent, '登录');
  assert.equal(page.$('acct-submit').disabled, false);
  assert.equal(page.$('acct-nick-row').hidden, true);
  assert.equal(page.$('acct-pw2-row').hidden, true);
  assert.deepEqual([page.$('acct-nick').value, page.$('acct-local').value], ['', '']);
});

test('the form says only what still holds (newcomer, fifth round)', async (t) => {
  const type = (page, id, value) => {
    page.$(id).value = value;
    page.$(id).dispatchEvent(new page.win.Event('input', {bubbles: true}));
  };
  await t.test('a mismatch named before goes once the two fields agree, not before', async () => {
    const page = await accountPage({account_register: () => new Promise(() => {})});
    page.$('acct-swap').click();
    page.fill('alice', 'example.org', 'secret-pw', 'secret-p');
    await page.submit();
    assert.equal(page.msg(), '两次密码不一致');
    type(page, 'acct-pw2', 'secret-pX');
    assert.equal(page.msg(), '两次密码不一致', 'still different');
    type(page, 'acct-pw2', 'secret-pw');
    assert.equal(page.msg(), '');
    // Another message is not the typing's to clear.
    page.fill('', 'example.org', 'secret-pw', 'secret-pw');
    await page.submit();
    type(page, 'acct-pw', 'secret-pw');
    assert.equal(page.msg(), '请填写用户名、域名和密码');
  });
  await t.test('the password dialog too', async () => {
    const page = await accountPage({}, {
      'quorvel-account-last': LAST,
      'quorvel-account-keys': JSON.stringify({'alice@example.org': K1}),
      'quorvel-current-user': K1
    });
    const m = page.win.openAccountPassword();
    const field = (k) => m.querySelector('[data-apw="' + k + '"]');
    field('old').value = 'old-pass';
    field('new').value = 'new-pass1';
    field('again').value = 'new-pass2';
    field('save').click();
    await page.settle();
    const msg = () => m.querySelector('.acct-pw-msg').textContent;
    assert.equal(msg(), '两次新密码不一致');
    field('again').value = 'new-pass1';
    field('again').dispatchEvent(new page.win.Event('input', {bubbles: true}));
    assert.equal(msg(), '');
  });
  await t.test('the domain hint names the domain, also under an empty user name', async () => {
    const page = await accountPage();
    page.$('acct-local').value = '';
    await page.win.loadAccountDomains();
    assert.equal(page.$('acct-hint').textContent, '域名已在注册中心登记');
    assert.ok(page.$('acct-hint').classList.contains('ok'));
    page.$('acct-domain').dispatchEvent(new page.win.Event('change'));
    assert.equal(page.$('acct-hint').textContent, '域名已在注册中心登记');
  });
});

test('newcomer 7: the register card starts without the last account\'s name', async (t) => {
  const typed = (page, text) => {
    page.$('acct-local').value += text;  // what typing into the field does
    return page.$('acct-local').value;
  };
  await t.test('filled in at the start, then the switch to register', async () => {
    const page = await accountPage({}, {'quorvel-account-last': LAST});
    assert.equal(page.$('acct-local').value, 'alice');  // the log-in card keeps it
    page.$('acct-swap').click();
    assert.equal(page.$('acct-title').textContent, '注册');
    assert.equal(typed(page, 'bob'), 'bob');
    // Back to log-in and on to register again: a name typed meanwhile stays.
    page.$('acct-swap').click();
    page.$('acct-swap').click();
    assert.equal(page.$('acct-local').value, 'bob');
  });
  await t.test('after a forced log-out of an account registered here', async () => {
    const page =
        await accountPage({account_register: () => ({user: K1, name: 'alice@example.org', node: NODE})});
    page.win.imStart = () => Promise.resolve();
    page.$('acct-swap').click();
    page.fill('alice', 'example.org', 'secret-pw', 'secret-pw');
    await page.submit();
    assert.equal(page.$('main-view').style.display, 'flex');
    page.win.showLoginView();  // as the revoked device's log-out shows it
    assert.equal(page.$('acct-title').textContent, '登录');
    assert.equal(typed(page, 'bob'), 'bob');
    assert.equal(page.$('acct-domain').value, 'example.org');
  });
});
