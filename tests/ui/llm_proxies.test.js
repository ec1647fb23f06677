'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const P = 'b2'.repeat(32);
const Q = 'c3'.repeat(32);

function status(fields) {
  return Object.assign(
      {
        providerId: P,
        displayName: '远端甲',
        listen: '127.0.0.1:18081',
        localToken: 'tok-1',
        baseUrl: 'http://127.0.0.1:18081/v1',
        running: true,
        model: 'qwen',
        timeoutSecs: 120,
        hasGrant: false,
        requests: 3,
        success: 3,
        errors: 0,
        inFlight: 0,
        lastLatencyMs: 0,
        uptimeSecs: 5,
        lastError: ''
      },
      fields);
}

function detail(fields) {
  return Object.assign(
      status(), {
        startedAtMs: 1,
        authFails: 2,
        avgLatencyMs: 40,
        bytesIn: 1023,
        bytesOut: 1536,
        lastErrorAtMs: 0,
        lastOkAtMs: 0,
        recent: []
      },
      fields);
}

const STANDBY = {
  providerId: P,
  running: false,
  localToken: 'house-token',
  timeoutSecs: 120
};

async function setup(state = {}) {
  const s = Object.assign({running: {}, details: {}}, state);
  const page =
      await loadPage(
          {
            backend:
                Object.assign(
                    {
                      llm_proxy_list: () => Object.values(s.running),
                      llm_proxy_status: (a) =>
                          s.running[a.providerId] || Object.assign({}, STANDBY, {providerId: a.providerId}),
                      llm_proxy_detail: (a) => s.details[a.providerId] || detail({providerId: a.providerId}),
                      llm_proxy_start: (a) => {
                        s.running[a.args.providerId] =
                            status({providerId: a.args.providerId, localToken: a.args.localToken});
                        return s.running[a.args.providerId];
                      },
                      llm_proxy_stop: (a) => {
                        delete s.running[a.providerId];
                        return null;
                      },
                      llm_proxy_update: () => null,
                      llm_proxy_clear_stats: () => null,
                      llm_grant_save: (a) => a.grantB64 !== ''
                    },
                    s.backend || {}),
            before: (win) => {
              win.__clip = [];
              Object.defineProperty(
                  win.navigator, 'clipboard',
                  {configurable: true, value: {writeText: (t) => (win.__clip.push(t), Promise.resolve())}});
            }
          });
  const $ = (id) => page.doc.getElementById(id);
  const toast = () => ($('vx-toast') || {}).textContent || '';
  return {page, s, $, toast, win: page.win, doc: page.doc};
}

// The proxy box as the entity detail page draws it.
const BOX = '<div id="ed-proxy-box"><span id="ed-proxy-status">查询中…</span>' +
    '<input id="ed-proxy-listen"><input id="ed-proxy-token" value="kz-dummy-entry"><input id="ed-proxy-grant">' +
    '<button id="ed-grant-save">存</button><button id="ed-proxy-start">启动</button><button id="ed-proxy-stop">停止</button>' +
    '<button id="ed-proxy-manage">管理与监控</button><button id="ed-proxy-copy">复制 BASE_URL</button>' +
    '<div id="ed-proxy-hint"><pre id="ed-proxy-env"></pre></div></div>';

test('proxy box', async (t) => {
  await t.test('stopped, started with the default token and 120 s, then stopped', async () => {
    const ctx = await setup();
    ctx.$('conv').innerHTML = BOX;
    ctx.win.DETAIL_ID = P;
    await ctx.win.bindModelProxyUi(P, {name: '远端甲', model: 'qwen'});
    const shown =
        () => ['ed-proxy-start', 'ed-proxy-stop', 'ed-proxy-copy', 'ed-proxy-manage', 'ed-proxy-hint'].map(
            (id) => !ctx.$(id).hidden);
    assert.equal(ctx.$('ed-proxy-status').textContent, '未启动');
    assert.deepEqual(shown(), [true, false, false, false, false]);
    ctx.$('ed-proxy-token').value = '';
    ctx.$('ed-proxy-start').click();
    await ctx.page.settle();
    assert.deepEqual(plain(ctx.page.bridge.commands('llm_proxy_start')[0].args.args), {
      providerId: P,
      displayName: '远端甲',
      model: 'qwen',
      listen: '',
      localToken: 'house-token',
      grantB64: '',
      timeoutSecs: 120
    });
    assert.equal(ctx.toast(), '代理已启动 127.0.0.1:18081');
    assert.equal(ctx.$('ed-proxy-status').textContent, '运行中 · 127.0.0.1:18081 · 请求 3');
    assert.deepEqual(shown(), [false, true, true, true, true]);
    assert.equal(
        ctx.$('ed-proxy-env').textContent,
        'OPENAI_BASE_URL=http://127.0.0.1:18081/v1\nOPENAI_API_KEY=house-token');
    ctx.$('ed-proxy-copy').click();
    await ctx.page.settle();
    assert.equal(ctx.win.__clip.pop(), ctx.$('ed-proxy-env').textContent);
    assert.equal(ctx.toast(), '已复制环境变量');
    // An event for the shown entity updates the box.
    ctx.s.running[P] = status({errors: 2, lastLatencyMs: 90, localToken: 'house-token'});
    ctx.page.bridge.emit('core://event', {type: 'llm_proxy', event: 'updated', providerId: P});
    await ctx.page.settle();
    assert.equal(ctx.$('ed-proxy-status').textContent, '运行中 · 127.0.0.1:18081 · 请求 3 · 错 2 · 90ms');
    ctx.$('ed-proxy-stop').click();
    await ctx.page.settle();
    assert.equal(ctx.toast(), '代理已停止');
    assert.deepEqual(shown(), [true, false, false, false, false]);
  });

  // The box that the entity detail page itself draws, not a stand-in: it must be found, show its
  // state instead of staying on "查询中…", and show one start button until a proxy runs.
  await t.test('the detail page of a remote model binds its own box', async () => {
    const ctx = await setup();
    ctx.win.CONTACTS = [{id: P, kind: 'compute', name: '远端甲', model: 'qwen', presence: 'online'}];
    ctx.win.showEntityDetail(P);
    await ctx.page.settle();
    const shown =
        () => ['ed-proxy-start', 'ed-proxy-stop', 'ed-proxy-copy', 'ed-proxy-manage', 'ed-proxy-hint'].map(
            (id) => !ctx.$(id).hidden);
    assert.equal(ctx.$('ed-proxy-status').textContent, '未启动');
    assert.deepEqual(shown(), [true, false, false, false, false]);
    assert.deepEqual(plain(ctx.page.bridge.commands('llm_proxy_status')[0].args), {providerId: P});
    assert.equal(ctx.$('ed-proxy-token').value, 'house-token');
    ctx.$('ed-proxy-start').click();
    await ctx.page.settle();
    assert.equal(ctx.page.bridge.commands('llm_proxy_start')[0].args.args.localToken, 'house-token');
    assert.equal(ctx.toast(), '代理已启动 127.0.0.1:18081');
    assert.equal(ctx.$('ed-proxy-status').textContent, '运行中 · 127.0.0.1:18081 · 请求 3');
    assert.deepEqual(shown(), [false, true, true, true, true]);
    assert.deepEqual(
        ['ed-proxy-stop', 'ed-proxy-manage', 'ed-proxy-copy'].map((id) => ctx.$(id).textContent),
        ['停止', '管理与监控', '复制 BASE_URL']);
    ctx.$('ed-proxy-manage').click();
    await ctx.page.settle();
    assert.ok(ctx.doc.getElementById('px-detail-' + P), 'the management page opens');
    // Drawn again (another visit), the box shows the running proxy.
    ctx.win.showEntityDetail(P);
    await ctx.page.settle();
    assert.equal(ctx.$('ed-proxy-status').textContent, '运行中 · 127.0.0.1:18081 · 请求 3');
    assert.deepEqual(shown(), [false, true, true, true, true]);
  });

  await t.test('saving and clearing the grant', async () => {
    const ctx = await setup({
      backend: {
        llm_grant_save: (a) =>
            a.grantB64 === 'bad' ? Promise.reject(new Error('grant base64: x')) : a.grantB64 !== ''
      }
    });
    ctx.$('conv').innerHTML = BOX;
    await ctx.win.bindModelProxyUi(P, {name: 'x'});
    const cases = [
      [' R2FudA== ', 'Grant 已保存（聊天/代理共用）'], ['', 'Grant 已清除'], ['bad', '保存失败：grant base64: x']
    ];
    for (const [grant, notice] of cases) {
      ctx.$('ed-proxy-grant').value = grant;
      ctx.$('ed-grant-save').click();
      await ctx.page.settle();
      assert.equal(ctx.toast(), notice, grant);
    }
    assert.deepEqual(
        ctx.page.bridge.commands('llm_grant_save').map((c) => c.args.grantB64), ['R2FudA==', '', 'bad']);
  });
});

test('proxy list', async () => {
  const ctx = await setup({
    running: {
      [P]: status({inFlight: 2}),
      [Q]: status({
        providerId: Q,
        displayName: '',
        model: 'Llama',
        listen: '127.0.0.1:18082',
        errors: 4,
        success: 0,
        requests: 4,
        lastLatencyMs: 12
      })
    }
  });
  ctx.win.showPanel('proxies');
  await ctx.page.settle();
  const rows = () => Array.from(ctx.doc.querySelectorAll('#px-list .px-row'));
  assert.deepEqual(
      rows().map((r) => r.querySelector('.row-t').textContent), ['远端甲 ● 处理中 2', 'Llama ● 异常']);
  assert.equal(rows()[1].querySelector('.px-line2').textContent, '127.0.0.1:18082 · 请求 4 · 错 4 · 12ms');
  assert.equal(rows()[1].querySelector('.px-line3').textContent, Q.slice(0, 12) + '…');
  const filter = async (q) => {
    ctx.$('px-search').value = q;
    ctx.$('px-search').dispatchEvent(new ctx.win.Event('input'));
    await ctx.page.settle();
    return rows().length;
  };
  for (const [q, n] of [
           ['LLAMA', 1], ['18081', 1], [Q.slice(0, 8).toUpperCase(), 1], ['远端', 1], ['zzz', 0]])
    assert.equal(await filter(q), n, q);
  assert.equal(
      ctx.$('px-list').innerHTML,
      '<div class="list-empty">暂无运行中的模型代理。<br>在「大模型」中选中远端模型并启动；每个模型占用一个端口。</div>');
});

test('management page', async (t) => {
  await t.test('polls every 2000 ms only while shown, and stops with its tab', async () => {
    const ctx = await setup({running: {[P]: status()}});
    ctx.win.openLlmProxyDetail(P);
    await ctx.page.settle();
    const polls = () => ctx.page.bridge.commands('llm_proxy_status').length;
    assert.equal(polls(), 1);
    await ctx.page.clock.tick(2000);
    assert.equal(polls(), 2);
    ctx.win.Tabs.open({key: 'other', title: 'o', render: () => {}});
    await ctx.page.clock.tick(6000);
    assert.equal(polls(), 2);
    ctx.win.Tabs.activate('px:' + P);
    await ctx.page.settle();
    const shownAgain = polls();
    await ctx.page.clock.tick(2000);
    assert.equal(polls(), shownAgain + 1);
    const timers = ctx.page.clock.pending();
    ctx.win.Tabs.close('px:' + P);
    await ctx.page.clock.tick(4000);
    assert.equal(polls(), shownAgain + 1);
    assert.equal(ctx.page.clock.pending(), timers - 1);
  });

  await t.test('monitor figures, formats and the request log newest first', async () => {
    const ctx = await setup({
      running: {[P]: status()},
      details: {
        [P]: detail({
          uptimeSecs: 3725,
          bytesIn: 1023,
          bytesOut: 3 * 1048576,
          lastError: '<b>上游超时</b>',
          hasGrant: true,
          recent: [
            {
              tsMs: 1000,
              path: '/v1/chat/completions',
              ok: true,
              status: 200,
              latencyMs: 5,
              bytesIn: 10,
              bytesOut: 2048,
              error: ''
            },
            {
              tsMs: 3000,
              path: '/v1/models',
              ok: false,
              status: 502,
              latencyMs: 9,
              bytesIn: 0,
              bytesOut: 0,
              error: '<i>bad</i>'
            }
          ]
        })
      }
    });
    ctx.win.openLlmProxyDetail(P);
    await ctx.page.settle();
    const page = ctx.$('px-detail-' + P);
    const cells = Array.from(page.querySelectorAll('.px-cell-v')).map((c) => c.textContent);
    assert.deepEqual(cells, ['127.0.0.1:18081', '3', '3', '0', '0', '0ms', '40ms', '1h 2m']);
    assert.match(page.textContent, /入 1023 B · 出 3\.00 MB · 鉴权失败 2/);
    assert.equal(page.querySelector('.c-danger b'), null, 'an error text is not markup');
    const rows = Array.from(page.querySelectorAll('.px-log tbody tr')).map((r) => r.children[1].textContent);
    assert.deepEqual(rows, ['/v1/models', '/v1/chat/completions']);
    assert.equal(
        page.querySelector('.px-log tbody tr:last-child td:nth-child(5)').textContent, '10 B/2.0 KB');
    assert.equal(page.querySelector('.px-log tbody tr .px-note').textContent, '<i>bad</i>');
    const K = ctx.win.LlmProxyKit;
    assert.deepEqual(
        [0, 59, 60, 3599, 3600, 7322].map(K.duration), ['0s', '59s', '1m 0s', '59m 59s', '1h 0m', '2h 2m']);
    assert.deepEqual(
        [1023, 1024, 1048575, 1048576].map(K.bytes), ['1023 B', '1.0 KB', '1024.0 KB', '1.00 MB']);
    assert.equal(K.clock(0), '—');
    // No requests yet.
    ctx.s.details[P].recent = [];
    await ctx.page.clock.tick(2000);
    assert.match(page.querySelector('.px-mon').textContent, /尚无请求/);
  });

  // A running proxy whose last request failed with `raw`, its detail page open.
  const failedProxy = async (raw) => {
    const ctx = await setup({
      running: {[P]: status()},
      details: {
        [P]: detail({
          lastError: raw,
          recent: [{tsMs: 3000, path: '/v1/chat/completions', ok: false, status: 502, latencyMs: 9,
                    bytesIn: 0, bytesOut: 0, error: raw}]
        })
      }
    });
    ctx.win.openLlmProxyDetail(P);
    await ctx.page.settle();
    return {ctx, page: ctx.$('px-detail-' + P)};
  };

  await t.test('newcomer 5: the proxy\'s failures are shown in Chinese, its own text in the title', async () => {
    const raw = 'p2p infer failed: denied: grant required';
    const {page} = await failedProxy(raw);
    const shown = '通过 P2P 调用模型失败：对方要求出示 Grant，你还没有';
    const last = page.querySelector('.px-mon .c-danger[title]');
    assert.equal(last.textContent, shown);
    assert.equal(last.getAttribute('title'), raw);
    const note = page.querySelector('.px-log tbody tr .px-note');
    assert.equal(note.textContent, shown);
    assert.equal(note.getAttribute('title'), raw);
  });

  // The owner's gateway words a dead upstream in Chinese: the English step before it is still
  // translated, and the cause follows it whole.
  await t.test('newcomer 6: a failure with a Chinese cause is led by the translated step', async () => {
    const {ctx, page} = await failedProxy('p2p infer failed: 提供方的上游模型服务暂时无法连接，请稍后重试或联系提供方');
    const shown = '通过 P2P 调用模型失败：提供方的上游模型服务暂时无法连接，请稍后重试或联系提供方';
    assert.equal(page.querySelector('.px-mon .c-danger[title]').textContent, shown);
    assert.equal(page.querySelector('.px-log tbody tr .px-note').textContent, shown);
    assert.equal(page.textContent.includes('p2p infer failed'), false);
    // A Chinese text with no English step before it stays whole.
    assert.equal(ctx.win.vxErrorText('未连接节点: 尚未连接'), '未连接节点: 尚未连接');
  });

  await t.test('a proxy that stops keeps the text of a focused field', async () => {
    const ctx = await setup({running: {[P]: status()}});
    ctx.win.openLlmProxyDetail(P);
    await ctx.page.settle();
    const page = ctx.$('px-detail-' + P);
    const name = page.querySelector('[name="displayName"]');
    name.focus();
    name.value = '正在输入';
    delete ctx.s.running[P];
    await ctx.page.clock.tick(2000);
    assert.equal(page.querySelector('[name="displayName"]'), name, 'not redrawn');
    assert.equal(name.value, '正在输入');
    assert.match(
        page.querySelector('.px-mon').textContent,
        /代理已停止。可修改下方配置后点击「启动」。/);
    assert.equal(page.querySelector('.px-detail [data-px="start"]').hidden, false);
    assert.equal(page.querySelector('[data-px="save"]').hidden, true);
    // Without focus, a stopped page is drawn whole from the last known settings.
    name.blur();
    ctx.s.running[P] = status();
    await ctx.page.clock.tick(2000);
    delete ctx.s.running[P];
    await ctx.page.clock.tick(2000);
    assert.notEqual(page.querySelector('[name="displayName"]'), name);
    assert.equal(page.querySelector('[name="token"]').value, 'tok-1');
  });

  await t.test('start from a page never started uses the default token and 120 s', async () => {
    const ctx = await setup();
    ctx.win.openLlmProxyDetail(Q);
    await ctx.page.settle();
    const page = ctx.$('px-detail-' + Q);
    assert.equal(page.querySelector('.detail-name').textContent, '代理 · 未命名');
    page.querySelector('.f-actions [data-px="start"]').click();
    await ctx.page.settle();
    const args = plain(ctx.page.bridge.commands('llm_proxy_start')[0].args.args);
    assert.deepEqual([args.localToken, args.timeoutSecs, args.grantB64], ['house-token', 120, '']);
    assert.equal(ctx.toast(), '代理已启动 127.0.0.1:18081');
    assert.equal(page.querySelector('[data-px="save"]').hidden, false);
  });

  await t.test('"保存配置" sends the grant only when typed; "清除"; probe lines', async () => {
    const probes = [{ok: true, latencyMs: 30, bytes: 512}, {ok: false, latencyMs: 8, error: '无授权'}];
    const ctx = await setup({
      running: {[P]: status()},
      backend: {llm_proxy_probe: () => probes.length ? probes.shift() : Promise.reject('尚未连接')}
    });
    ctx.win.openLlmProxyDetail(P);
    await ctx.page.settle();
    const page = ctx.$('px-detail-' + P);
    const click = async (act) => {
      page.querySelector('.f-actions [data-px="' + act + '"], [data-px="' + act + '"]').click();
      await ctx.page.settle();
    };
    page.querySelector('[name="timeout"]').value = '10';
    await click('save');
    page.querySelector('[name="grant"]').value = ' R2FudA== ';
    await click('save');
    const saves = ctx.page.bridge.commands('llm_proxy_update').map((c) => plain(c.args.args));
    assert.deepEqual(
        saves[0],
        {providerId: P, localToken: 'tok-1', timeoutSecs: 10, model: 'qwen', displayName: '远端甲'});
    assert.equal(saves[1].grantB64, 'R2FudA==');
    assert.equal(page.querySelector('[name="grant"]').value, '');
    assert.equal(ctx.toast(), '配置已保存（不停端口）');
    await click('clear-grant');
    assert.deepEqual(
        plain(ctx.page.bridge.commands('llm_proxy_update')[2].args.args), {providerId: P, grantB64: ''});
    assert.equal(ctx.toast(), '已清除 Grant');
    const line =
        () => [page.querySelector('.px-probe').textContent, page.querySelector('.px-probe').className];
    await click('probe');
    assert.deepEqual(line(), ['探测成功 · 30ms · 512 bytes', 'px-probe c-ok']);
    await click('probe');
    assert.deepEqual(line(), ['探测失败 · 8ms · 无授权', 'px-probe c-danger']);
    await click('probe');
    assert.deepEqual(line(), ['尚未连接', 'px-probe c-danger']);
    await click('clear-stats');
    assert.equal(ctx.toast(), '统计已清空');
    await click('stop');
    assert.equal(ctx.toast(), '代理已停止');
    assert.match(page.querySelector('.px-mon').textContent, /代理已停止/);
  });
});

test('the proxy box shows a saved grant after a restart and when a proxy takes it (as a newcomer sees it)', async () => {
  let saved = true;  // a grant saved in an earlier run
  const ctx = await setup({
    backend: {
      // The stand-by record as the application answers it, with the saved grant's flag.
      llm_proxy_status: (a) => ({
        providerId: a.providerId, displayName: '', listen: '', localToken: 'kz-dummy-entry', baseUrl: '',
        running: false, model: '', timeoutSecs: 120, hasGrant: false, requests: 0, success: 0, errors: 0,
        inFlight: 0, lastLatencyMs: 0, uptimeSecs: 0, lastError: '', grantSaved: saved
      }),
      llm_grant_save: (a) => (saved = a.grantB64 !== '')
    }
  });
  ctx.win.CONTACTS = [{id: P, kind: 'compute', name: '远端甲', model: 'qwen', presence: 'online'}];
  ctx.win.showEntityDetail(P);
  await ctx.page.settle();
  const field = ctx.$('ed-proxy-grant');
  assert.equal(field.placeholder, '已存 Grant（聊天即用，代理启动时取用）；粘贴新的可替换');
  assert.equal(field.value, '');
  assert.match(ctx.$('ed-grant-note').textContent, /代理在启动时取用已存的 Grant/);
  // Cleared: the field says again that none is saved.
  ctx.$('ed-grant-save').click();
  await ctx.page.settle();
  assert.equal(ctx.toast(), 'Grant 已清除');
  assert.equal(field.placeholder, '没有可留空；有则粘贴对方签发的 Grant（base64），点「存」后聊天和代理共用');
});

test('a probe that times out shows its causes in Chinese', async (t) => {
  // The probe's answer as llm_proxy_probe words it: the call error, then its own Chinese hint.
  const hint = '（若该模型要求 Grant，请先在代理配置中粘贴 Grant 后重试；否则检查 dovureza 是否在线）';
  const cases = [
    [{ok: false, latencyMs: 35003, error: 'call timed out' + hint}, '探测失败 · 35003ms · 请求超时：节点没有及时应答' + hint],
    [{ok: false, latencyMs: 12, error: 'peer offline'}, '探测失败 · 12ms · 对方不在线'],
    [{ok: false, latencyMs: 8, error: '无授权'}, '探测失败 · 8ms · 无授权'],
  ];
  for (const [answer, shown] of cases) {
    await t.test(answer.error, async () => {
      const ctx = await setup({running: {[P]: status()}, backend: {llm_proxy_probe: () => answer}});
      ctx.win.openLlmProxyDetail(P);
      await ctx.page.settle();
      const page = ctx.$('px-detail-' + P);
      page.querySelector('[data-px="probe"]').click();
      await ctx.page.settle();
      assert.equal(page.querySelector('.px-probe').textContent, shown);
    });
  }
});

// The monitor's times of day stay on one line each, beside a long cause as in the request log.
test('the proxy monitor keeps each time of day on one line', async () => {
  const at = new Date(2026, 0, 10, 12, 3, 11).getTime();
  const ctx = await setup({
    running: {[P]: status()},
    details: {[P]: detail({lastError: 'p2p infer failed: denied: grant required', lastErrorAtMs: at, lastOkAtMs: at,
                            recent: [{tsMs: at, path: '/v1/chat/completions', ok: true, status: 200, latencyMs: 9,
                                      bytesIn: 1, bytesOut: 2, error: ''}]})}
  });
  ctx.win.openLlmProxyDetail(P);
  await ctx.page.settle();
  const page = ctx.$('px-detail-' + P);
  const clock = ctx.win.LlmProxyKit.clock(at);
  const times = Array.from(page.querySelectorAll('.px-time')).map((n) => n.textContent);
  assert.deepEqual(times, [clock, clock, clock], 'the last success, the last error and the log\'s row');
});
