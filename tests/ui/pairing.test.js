'use strict';
// The approving device's pairing dialog against a fake pairing back end.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

function request(rid, fields) {
  return Object.assign(
      {type: 'request', rid, device: '新电脑', name: 'alice@example.org', me: 'e'.repeat(64), certOnly: true},
      fields);
}

// pair_approve answers the queued outcomes in turn (undefined = success).
async function pairingPage(init = {}) {
  const s = Object.assign({approve: [], reject: undefined, ticket: undefined}, init);
  const page = await loadPage({
    backend: {
      pair_approve: () => {
        const r = s.approve.shift();
        if (r !== undefined) throw r;
        return null;
      },
      pair_reject: () => {
        if (s.reject !== undefined) throw s.reject;
        return null;
      },
      pair_accept_ticket: () => {
        if (s.ticket instanceof Error || typeof s.ticket === 'string') throw s.ticket;
        return s.ticket;
      },
      device_self: () => ({account: 'e'.repeat(64), device: 'e'.repeat(64), multiDevice: false, admin: true}),
    }
  });
  page.s = s;
  return page;
}

const $ = (page, id) => page.doc.getElementById(id);
const isOn = (page) => $(page, 'pair-modal').classList.contains('on');
const desc = (page) => $(page, 'pair-desc').textContent;
const pairMsg = (page) => [$(page, 'pair-msg').textContent, $(page, 'pair-msg').className];
const args = (page, cmd) => plain(page.bridge.commands(cmd).map((c) => c.args));

async function push(page, payload) {
  page.bridge.emit('pair://event', payload);
  await page.settle();
}

async function typeAndAllow(page, code, how = 'click') {
  $(page, 'pair-sas').value = code;
  if (how === 'enter')
    $(page, 'pair-sas')
        .dispatchEvent(
            new page.win.KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
  else
    $(page, 'pair-allow').click();
  await page.settle();
}

test('showing requests', async (t) => {
  await t.test('descriptions, admin row and the empty-field defaults', async () => {
    const cases = [
      {
        req: request('r1'),
        text:
            '设备「新电脑」请求加入账号 alice@example.org。放行后为它签发设备证书，账号私钥默认留在本机；以后可在「我的设备」里单独吊销。',
        admin: true
      },
      {
        req: request('r2', {certOnly: false}),
        text: '设备「新电脑」请求把账号 alice@example.org 的私钥迁移过去（旧版客户端）。',
        admin: false
      },
      {
        req: request('r3', {device: '', name: ''}),
        text:
            '设备「未知设备」请求加入账号 （未注明）。放行后为它签发设备证书，账号私钥默认留在本机；以后可在「我的设备」里单独吊销。',
        admin: true
      },
    ];
    for (const c of cases) {
      const page = await pairingPage();
      await push(page, c.req);
      assert.ok(isOn(page));
      assert.equal(desc(page), c.text);
      assert.equal($(page, 'pair-admin-row').hidden, !c.admin);
      assert.equal($(page, 'pair-admin').checked, false);
      assert.equal($(page, 'pair-code-row').hidden, true);
      assert.equal(page.doc.activeElement === $(page, 'pair-sas'), false);
      await page.clock.tick(50);
      assert.equal(page.doc.activeElement, $(page, 'pair-sas'));
    }
  });

  await t.test('outside texts are set as text', async () => {
    const page = await pairingPage();
    const evil = '<img src=x onerror="window.__pwned=1">';
    await push(page, request('r1', {device: evil, name: evil}));
    assert.equal(page.doc.querySelector('#pair-modal img'), null);
    assert.ok(desc(page).startsWith('设备「' + evil + '」请求加入账号 ' + evil));
  });

  await t.test('queue: arrival order, duplicates and other event types dropped', async () => {
    const page = await pairingPage();
    await push(page, request('r1', {device: 'A'}));
    await push(page, request('r1', {device: 'A again'}));
    await push(page, request('r2', {device: 'B'}));
    await push(page, request('r2', {device: 'B again'}));
    await push(page, request('r3', {device: 'C'}));
    await push(page, {type: 'sas', rid: 'r9', sas: '123 456'});
    await push(page, {type: 'request', device: 'no rid'});
    const seen = [];
    for (let i = 0; i < 4 && isOn(page); i++) {
      seen.push(desc(page).slice(0, 6));
      $(page, 'pair-deny').click();
      await page.settle();
    }
    assert.deepEqual(seen, ['设备「A」请', '设备「B」请', '设备「C」请']);
    assert.deepEqual(args(page, 'pair_reject'), [{rid: 'r1'}, {rid: 'r2'}, {rid: 'r3'}]);
    assert.equal(isOn(page), false);
  });

  await t.test('Escape does not drop the request on screen', async () => {
    const page = await pairingPage();
    await push(page, request('r1'));
    page.doc.body.dispatchEvent(
        new page.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
    assert.ok(isOn(page));
  });
});

test('allowing', async (t) => {
  const cases = [
    {name: 'code with a blank, member', code: '042 917', sent: {rid: 'r1', sas: '042917', admin: false}},
    {
      name: 'code with a dash, admin ticked, by Enter',
      code: '042-917',
      admin: true,
      how: 'enter',
      sent: {rid: 'r1', sas: '042917', admin: true}
    },
    {
      name: 'legacy request sends admin null',
      req: {certOnly: false},
      code: '042917',
      admin: true,
      sent: {rid: 'r1', sas: '042917', admin: null}
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await pairingPage();
      await push(page, request('r1', c.req));
      $(page, 'pair-admin').checked = !!c.admin;
      await typeAndAllow(page, c.code, c.how);
      assert.deepEqual(args(page, 'pair_approve'), [c.sent]);
      assert.deepEqual(pairMsg(page), ['已发送，新设备即将完成登录。', 'sec-msg ok']);
      assert.equal($(page, 'pair-allow').disabled, true);
      assert.equal($(page, 'pair-deny').disabled, true);
      await page.clock.tick(1199);
      assert.ok(isOn(page));
      await page.clock.tick(1);
      assert.equal(isOn(page), false);
    });
  }

  await t.test('five or seven digits are refused without a call', async () => {
    const page = await pairingPage();
    await push(page, request('r1'));
    for (const code of ['12345', '1234567', '']) {
      await typeAndAllow(page, code);
      assert.deepEqual(pairMsg(page), ['请输入 6 位核对码', 'sec-msg']);
    }
    assert.equal(page.bridge.commands('pair_approve').length, 0);
  });

  await t.test('a wrong code keeps the dialog for another try', async () => {
    const page = await pairingPage({approve: ['核对码不一致']});
    await push(page, request('r1'));
    await typeAndAllow(page, '111111');
    assert.deepEqual(pairMsg(page), ['核对码不一致', 'sec-msg']);
    assert.equal($(page, 'pair-allow').disabled, false);
    await page.clock.tick(5000);
    assert.ok(isOn(page));
    await typeAndAllow(page, '042917');
    assert.deepEqual(args(page, 'pair_approve').map((a) => a.sas), ['111111', '042917']);
    assert.equal(pairMsg(page)[0], '已发送，新设备即将完成登录。');
  });

  await t.test('another failure closes after 1.8 s and shows the next request', async () => {
    const page = await pairingPage({approve: [new Error('迁移请求已过期')]});
    await push(page, request('r1'));
    await push(page, request('r2', {device: '第二台'}));
    await typeAndAllow(page, '042917');
    assert.deepEqual(pairMsg(page), ['迁移请求已过期', 'sec-msg']);
    await page.clock.tick(1799);
    assert.ok(desc(page).startsWith('设备「新电脑」'));
    await page.clock.tick(1);
    assert.ok(isOn(page));
    assert.ok(desc(page).startsWith('设备「第二台」'));
    assert.equal(pairMsg(page)[0], '');
    assert.equal($(page, 'pair-sas').value, '');
  });

  await t.test('denying closes even when the back end is unreachable', async () => {
    const page = await pairingPage({reject: '尚未连接'});
    await push(page, request('r1'));
    $(page, 'pair-deny').click();
    await page.settle();
    assert.equal(isOn(page), false);
    assert.deepEqual(args(page, 'pair_reject'), [{rid: 'r1'}]);
  });
});

test('pasted migration string', async (t) => {
  const openGrant = async (page) => {
    await page.win.Devices.open();
    page.win.dlgShowPane('dev-modal', 'grant');
  };
  const devMsg = (page) => $(page, 'dev-msg').textContent;

  await t.test('accepted: dialog closes, request shows with the code to type on the new device', async () => {
    const page = await pairingPage({ticket: request('r7', {sas: '042 917'})});
    await openGrant(page);
    $(page, 'sec-pair-in').value = '  vxpair1:abc \n';
    $(page, 'sec-pair-go').click();
    await page.settle();
    assert.deepEqual(args(page, 'pair_accept_ticket'), [{ticket: 'vxpair1:abc'}]);
    assert.equal($(page, 'dev-modal').classList.contains('on'), false);
    assert.equal($(page, 'sec-pair-in').value, '');
    assert.ok(isOn(page));
    assert.equal($(page, 'pair-code-row').hidden, false);
    assert.equal($(page, 'pair-code').textContent, '042 917');
    $(page, 'pair-allow').click();
    await page.settle();
    assert.deepEqual(args(page, 'pair_approve'), [{rid: 'r7', sas: '042917', admin: false}]);
  });

  await t.test('refusals', async () => {
    const cases = [
      {name: 'empty', text: '  ', ticket: undefined, msg: '请先粘贴迁移串', calls: 0},
      {name: 'back-end error unchanged', text: 'hello', ticket: '不是迁移串', msg: '不是迁移串', calls: 1},
      {
        name: 'error object',
        text: 'vxpair1:x',
        ticket: new Error('本机不是管理设备'),
        msg: '本机不是管理设备',
        calls: 1
      },
    ];
    for (const c of cases) {
      const page = await pairingPage({ticket: c.ticket});
      await openGrant(page);
      $(page, 'sec-pair-in').value = c.text;
      $(page, 'sec-pair-go').click();
      await page.settle();
      assert.equal(devMsg(page), c.msg, c.name);
      assert.equal(page.bridge.commands('pair_accept_ticket').length, c.calls, c.name);
      assert.ok($(page, 'dev-modal').classList.contains('on'), c.name);
      assert.equal(isOn(page), false, c.name);
    }
  });
});

test('a request that needs an answer brings the window forward (newcomer, fifth round)', async (t) => {
  await t.test('pushed', async () => {
    const page = await pairingPage();
    assert.deepEqual(plain(page.bridge.windowCalls), []);
    await push(page, request('r1'));
    assert.ok(isOn(page));
    assert.deepEqual(plain(page.bridge.windowCalls), ['present']);
    // One already on screen, pushed again: nothing new to answer, the window is left alone.
    await push(page, request('r1'));
    assert.deepEqual(plain(page.bridge.windowCalls), ['present']);
  });
  await t.test('queued: each one when it is shown', async () => {
    const page = await pairingPage();
    await push(page, request('r1'));
    await push(page, request('r2'));
    assert.equal(page.bridge.windowCalls.length, 1);
    $(page, 'pair-deny').click();
    await page.settle();
    assert.equal(desc(page).includes('新电脑'), true);
    assert.deepEqual(plain(page.bridge.windowCalls), ['present', 'present']);
  });
});
