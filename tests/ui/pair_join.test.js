'use strict';
// The new device's pairing (request to the old device, or a migration string confirmed with the
// old device's code) against a fake pairing back end.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const USER = 'e'.repeat(64);

// The account view's side: form fields and what it was asked to do.
async function joinPage(init = {}) {
  const s = Object.assign(
      {
        rid: 'r1',
        have: false,
        confirm: [],
        fields: {local: ' Alice ', domain: 'example.org ', password: 'pw pw'}
      },
      init);
  let n = 0;
  const page = await loadPage({
    backend: {
      pair_cancel: () => null,
      pair_request: () => {
        if (s.requestError) throw s.requestError;
        if (s.onRequest) s.onRequest();
        return s.have ? {have: true, user: USER} : {rid: s.rid + (n++ ? '-' + n : '')};
      },
      pair_ticket: () => ({rid: s.rid, ticket: 'vxpair1:eyJ2IjoyfQ'}),
      pair_confirm: () => {
        if (s.onConfirm) s.onConfirm();
        const r = s.confirm.shift();
        if (r !== undefined) throw r;
        return null;
      },
    }
  });
  const host = page.doc.createElement('div');
  page.doc.body.appendChild(host);
  page.said = [];
  page.haves = 0;
  page.done = [];
  page.win.PairJoin.mount(host, {
    account: () => s.fields,
    routes: s.routes ? () => s.routes : undefined,
    say: (text) => page.said.push(text),
    onHave: () => page.haves++,
    onDone: (ev) => {
      page.done.push(plain(ev));
      return !!s.logsIn;
    },
  });
  page.s = s;
  return page;
}

const $ = (page, id) => page.doc.getElementById(id);
const statusOf = (page) => [$(page, 'pj-text').textContent, $(page, 'pj-code').textContent];
const args = (page, cmd) => plain(page.bridge.commands(cmd).map((c) => c.args));
const lastSaid = (page) => page.said[page.said.length - 1];

async function click(page, id) {
  $(page, id).click();
  await page.settle();
}

async function emit(page, payload) {
  page.bridge.emit('pair://event', payload);
  await page.settle();
}

test('push road', async (t) => {
  await t.test('request, code, done', async () => {
    const page = await joinPage();
    await click(page, 'pj-request');
    assert.deepEqual(args(page, 'pair_request'), [{
                       local: 'Alice',
                       domain: 'example.org',
                       password: 'pw pw',
                       registry: '',
                       device: '',
                       relayUrls: [],
                       pkarrUrl: null,
                       dnsOrigin: null
                     }]);
    assert.ok(
        page.bridge.calls.findIndex((c) => c.cmd === 'pair_cancel') <
        page.bridge.calls.findIndex((c) => c.cmd === 'pair_request'));
    assert.deepEqual(statusOf(page), ['请求已发送，等待旧设备响应…', '']);
    await emit(page, {type: 'sas', rid: 'other', sas: '999 999'});
    assert.deepEqual(statusOf(page), ['请求已发送，等待旧设备响应…', '']);
    await emit(page, {type: 'sas', rid: 'r1', sas: '042 917'});
    assert.deepEqual(statusOf(page), ['请在旧设备的确认框中输入下面的核对码：', '042 917']);
    assert.equal($(page, 'pj-confirm').hidden, true);
    await emit(page, {type: 'done', rid: 'r1', user: USER, name: 'alice@example.org', admin: false});
    assert.deepEqual(page.done, [{user: USER, name: 'alice@example.org', admin: false}]);
    assert.deepEqual(statusOf(page), ['本机已获授权（普通设备）。请输入密码登录。', '']);
    assert.equal(page.win.PairJoin.pending(), null);
  });

  await t.test('the node is looked for along the page\'s federation, on both roads', async () => {
    const routes = {
      relayUrls: ['https://127.0.0.1:4433'],
      pkarrUrl: 'http://127.0.0.1:4434/pkarr',
      dnsOrigin: ''
    };
    const page = await joinPage({routes});
    await click(page, 'pj-request');
    await click(page, 'pj-make');
    for (const cmd of ['pair_request', 'pair_ticket']) {
      const a = args(page, cmd)[0];
      assert.deepEqual(
          [a.relayUrls, a.pkarrUrl, a.dnsOrigin], [routes.relayUrls, routes.pkarrUrl, null], cmd);
    }
  });

  await t.test('a code reported before the answer arrives is still shown', async () => {
    let page = null;
    page = await joinPage(
        {onRequest: () => page.bridge.emit('pair://event', {type: 'sas', rid: 'r1', sas: '123 456'})});
    await click(page, 'pj-request');
    assert.deepEqual(statusOf(page), ['请在旧设备的确认框中输入下面的核对码：', '123 456']);
  });

  await t.test('this device already holds the account', async () => {
    const page = await joinPage({have: true});
    await click(page, 'pj-request');
    assert.equal(page.haves, 1);
    assert.equal(page.win.PairJoin.pending(), null);
  });

  await t.test('refused in the page or by the back end', async () => {
    const cases = [
      {fields: {local: 'a', domain: '', password: 'x'}, said: '请先填写用户名和域名', calls: 0},
      {fields: {local: 'a', domain: 'b', password: ''}, said: '请先填写密码', calls: 0},
      {
        fields: {local: 'a', domain: 'b', password: 'x'},
        requestError: '用户名或域名不合法',
        said: '用户名或域名不合法',
        calls: 1
      },
      {
        fields: {local: 'a', domain: 'b', password: 'x'},
        requestError:
            'p2p transport error: timed out: nothing arrived from the peer within the idle time-out',
        said: '连接 Home Node 超时：节点没有回应。请确认节点在线，并检查网络和联邦设置（中继、发现服务）。',
        calls: 1
      },
      {
        fields: {local: 'a', domain: 'b', password: 'x'},
        requestError: 'p2p transport error: no path to the node: discovery found no address for it',
        said:
            '找不到 Home Node：发现服务没有它的地址，也没有可用的中继。请检查网络和联邦设置（中继、发现服务）。',
        calls: 1
      },
    ];
    for (const c of cases) {
      const page = await joinPage(c);
      await click(page, 'pj-request');
      assert.equal(lastSaid(page), c.said);
      assert.equal(page.bridge.commands('pair_request').length, c.calls);
      assert.equal($(page, 'pj-request').disabled, false);
    }
  });

  await t.test('closing events', async () => {
    const cases = [
      [{type: 'done', admin: true}, '本机已获授权（管理设备），正在登录…', {logsIn: true}],
      [{type: 'denied'}, '旧设备拒绝了这次迁移。'],
      [{type: 'expired'}, '迁移请求已过期，请重新发起。'],
      [{type: 'failed', error: '设备证书签名无效'}, '迁移失败：设备证书签名无效'],
      [{type: 'failed'}, '迁移失败：未知错误'],
      [{type: 'failed', error: 'call timed out'}, '迁移失败：请求超时：Home Node 没有及时回应，请稍后重试。'],
    ];
    for (const [ev, text, init] of cases) {
      const page = await joinPage(init);
      await click(page, 'pj-request');
      await emit(page, Object.assign({rid: 'r1'}, ev));
      assert.deepEqual(statusOf(page), [text, '']);
      assert.equal(page.win.PairJoin.pending(), null);
      await emit(page, {type: 'sas', rid: 'r1', sas: '111 111'});
      assert.deepEqual(statusOf(page), [text, ''], 'events after the end change nothing');
    }
  });
});

test('migration-string road', async (t) => {
  const start = async (init) => {
    const page = await joinPage(init);
    await click(page, 'pj-make');
    return page;
  };
  const confirmWith = async (page, code) => {
    $(page, 'pj-sas').value = code;
    await click(page, 'pj-confirm-go');
  };

  await t.test('the string is made without a password', async () => {
    const page = await start({fields: {local: 'Alice', domain: 'example.org', password: ''}});
    assert.deepEqual(args(page, 'pair_ticket'), [{
                       local: 'Alice',
                       domain: 'example.org',
                       registry: '',
                       device: '',
                       relayUrls: [],
                       pkarrUrl: null,
                       dnsOrigin: null
                     }]);
    assert.equal($(page, 'pj-ticket').value, 'vxpair1:eyJ2IjoyfQ');
    assert.deepEqual(statusOf(page), ['迁移串已生成，请在 5 分钟内到旧设备粘贴。', '']);
    assert.equal($(page, 'pj-confirm').hidden, true);
  });

  await t.test('an offer asks for the old device\'s code; the right code is confirmed', async () => {
    const page = await start();
    await emit(page, {type: 'offer', rid: 'r1'});
    assert.equal($(page, 'pj-confirm').hidden, false);
    assert.equal(statusOf(page)[0], '旧设备已收到迁移串。请输入旧设备确认框中显示的 6 位核对码：');
    await confirmWith(page, '042 917');
    assert.deepEqual(args(page, 'pair_confirm'), [{sas: '042917'}]);
    assert.deepEqual(statusOf(page), ['核对码一致，请在旧设备上点「允许」。', '042 917']);
    assert.equal($(page, 'pj-confirm').hidden, true);
    await emit(page, {type: 'sas', rid: 'r1', sas: '042 917'});
    assert.deepEqual(statusOf(page), ['核对码一致，请在旧设备上点「允许」。', '042 917']);
    await emit(page, {type: 'done', rid: 'r1', user: USER, name: 'alice@example.org', admin: true});
    assert.equal($(page, 'pj-ticket').value, '');
    assert.deepEqual(statusOf(page), ['本机已获授权（管理设备）。请输入密码登录。', '']);
  });

  await t.test('wrong codes keep the field; the back end\'s text is shown unchanged', async () => {
    const page = await start({confirm: ['核对码不一致']});
    await emit(page, {type: 'offer', rid: 'r1'});
    await confirmWith(page, '12345');
    assert.equal(lastSaid(page), '请输入 6 位核对码');
    assert.equal(page.bridge.commands('pair_confirm').length, 0);
    await confirmWith(page, '111-111');
    assert.equal(lastSaid(page), '核对码不一致');
    assert.equal($(page, 'pj-confirm').hidden, false);
    assert.equal($(page, 'pj-confirm-go').disabled, false);
    await emit(page, {type: 'offer', rid: 'r1'});
    assert.equal($(page, 'pj-sas').value, '111-111', 'a second offer keeps what was typed');
    $(page, 'pj-sas').value = '222222';
    $(page, 'pj-sas')
        .dispatchEvent(
            new page.win.KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
    await page.settle();
    assert.deepEqual(args(page, 'pair_confirm'), [{sas: '111111'}, {sas: '222222'}]);
    assert.equal(statusOf(page)[0], '核对码一致，请在旧设备上点「允许」。');
  });

  // The old device's user clicked 「允许」 before the code was typed here: the back end reports
  // the outcome while it answers the confirmation.
  await t.test('allowed first: the code\'s confirmation ends the pairing', async () => {
    const page = await start();
    await emit(page, {type: 'offer', rid: 'r1'});
    page.s.onConfirm = () => page.bridge.emit(
        'pair://event', {type: 'done', rid: 'r1', user: USER, name: 'alice@example.org', admin: false});
    await confirmWith(page, '042917');
    assert.deepEqual(statusOf(page), ['本机已获授权（普通设备）。请输入密码登录。', '']);
    assert.equal($(page, 'pj-confirm').hidden, true);
    assert.equal(page.win.PairJoin.pending(), null);
    assert.equal(page.done.length, 1);

    const wrong = await start({confirm: ['核对码不一致']});
    await emit(wrong, {type: 'offer', rid: 'r1'});
    wrong.s.onConfirm = () =>
        wrong.bridge.emit('pair://event', {type: 'failed', rid: 'r1', error: '核对码不一致'});
    await confirmWith(wrong, '111111');
    assert.equal(lastSaid(wrong), '核对码不一致');
    assert.deepEqual(statusOf(wrong), ['迁移失败：核对码不一致', '']);
    assert.equal($(wrong, 'pj-confirm').hidden, true);
    assert.equal(wrong.win.PairJoin.pending(), null);
  });

  await t.test('offers on the push road and a code without confirming are not taken', async () => {
    const push = await joinPage();
    await click(push, 'pj-request');
    await emit(push, {type: 'offer', rid: 'r1'});
    assert.equal($(push, 'pj-confirm').hidden, true);
    $(push, 'pj-sas').value = '123456';
    await click(push, 'pj-confirm-go');
    assert.equal(push.bridge.commands('pair_confirm').length, 0);
  });

  await t.test('closing the panel cancels the pairing', async () => {
    const page = await start();
    await emit(page, {type: 'offer', rid: 'r1'});
    await page.win.PairJoin.close();
    assert.equal(page.bridge.commands('pair_cancel').length, 2);
    assert.equal(page.win.PairJoin.pending(), null);
    assert.equal($(page, 'pj-confirm').hidden, true);
    await emit(page, {type: 'expired', rid: 'r1'});
    assert.deepEqual(statusOf(page), ['', '']);
  });

  await t.test('outside texts are set as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const page = await start();
    await emit(page, {type: 'failed', rid: 'r1', error: evil});
    assert.equal(page.doc.querySelector('.pj img'), null);
    assert.equal(statusOf(page)[0], '迁移失败：' + evil);
  });
});
