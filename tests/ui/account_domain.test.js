'use strict';
// The log-in card's domain typed instead of chosen: the drop-down keeps the registry's catalogue
// and ends with "其他域名…", which shows a field for the domain; what is typed there is classified
// by the registry (`account_suggest`, asked once the typing pauses, only the newest answer drawn)
// and said on the hint line, and it is the domain a log-in sends. The answers are the
// application's own, recorded against the fake registry.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');
const {domainWordsReplies} = require('./support/domain_words_replies');

const OTHER = '其他域名…';
const KNOWN = '域名已在注册中心登记';

// The card with the catalogue answered `domains` and `account_suggest` answered from `suggest`
// (typed text → the reply, a rejection for a text given as {fail}).
async function card(domains, suggest, more = {}) {
  const asked = [];
  const page = await loadPage({
    backend: Object.assign({
      account_domains: () => domains,
      account_suggest: (a) => {
        asked.push(a);
        const r = suggest(a.q);
        return r && r.fail !== undefined ? Promise.reject(r.fail) : r;
      }
    }, more)
  });
  const $ = (id) => page.doc.getElementById(id);
  await page.win.loadAccountDomains();
  await page.settle();
  const choose = async (value) => {
    $('acct-domain').value = value;
    $('acct-domain').dispatchEvent(new page.win.Event('change'));
    await page.settle();
  };
  const type = async (text) => {
    $('acct-domain-other').value = text;
    $('acct-domain-other').dispatchEvent(new page.win.Event('input'));
    await page.settle();
  };
  const hint = () => ({text: $('acct-hint').textContent, ok: $('acct-hint').classList.contains('ok'),
                       err: $('acct-hint').classList.contains('err')});
  return {page, $, asked, choose, type, hint};
}

const labels = (sel) => Array.from(sel.options).map((o) => o.textContent);

test('the drop-down keeps its catalogue and ends with 其他域名…, also when the catalogue failed', async (t) => {
  const r = domainWordsReplies();
  await t.test('listed', async () => {
    const c = await card(r['account_domains#listed'], () => null);
    assert.deepEqual(labels(c.$('acct-domain')), ['fake.test', 'fake-lab.test', 'fakery.test', OTHER]);
    assert.equal(c.$('acct-domain').value, 'fake.test');
    assert.deepEqual(c.hint(), {text: KNOWN, ok: true, err: false});
    assert.equal(c.$('acct-other-row').hidden, true);
    // A listed domain chosen again: the field stays hidden, the hint as before.
    await c.choose('fakery.test');
    assert.equal(c.$('acct-other-row').hidden, true);
    assert.deepEqual(c.hint(), {text: KNOWN, ok: true, err: false});
    assert.equal(c.asked.length, 0);
  });
  await t.test('the catalogue out of reach', async () => {
    const c = await card(Promise.reject(r['account_domains#unreachable']), () => r['account_suggest#exact']);
    assert.deepEqual(labels(c.$('acct-domain')), ['域名加载失败，点击重试', OTHER]);
    assert.match(c.hint().text, /^无法连接注册中心（/);
    await c.choose('__other__');
    assert.equal(c.$('acct-other-row').hidden, false);
    assert.equal(c.page.doc.activeElement, c.$('acct-domain-other'));
  });
});

test('what is typed under 其他域名… is said as the registry classifies it', async (t) => {
  const r = domainWordsReplies();
  const cases = [
    // [reply, typed, hint, tone]
    ['exact', 'fake.test', KNOWN, 'ok'],
    ['list', 'fake', '注册中心列出了这些域名，点一个选用：fake.testfake-lab.testfakery.test', ''],
    ['partial', 'fakx', '请输入完整域名，例如 example.com', ''],
    ['unknown', 'nope.test', '注册中心没有列出这个域名。请检查是否填对，或从列表中选一个已登记的域名。', 'err'],
    ['disabled', 'off.test', '这个域名已停用，不能用来注册或登录。请换一个域名。', 'err'],
    ['unreachable', 'fake.test', null, 'err'],
  ];
  for (const [key, typed, shown, tone] of cases) {
    await t.test(key, async () => {
      const reply = r['account_suggest#' + key];
      const c = await card(r['account_domains#listed'], () => typeof reply === 'string' ? {fail: reply} : reply);
      await c.choose('__other__');
      await c.type(typed);
      assert.equal(c.asked.length, 0, 'asked once the typing pauses');
      await c.page.clock.tick(300);
      assert.deepEqual(plain(c.asked), [{q: typed, registry: ''}]);
      const h = c.hint();
      // A registry out of reach is said as the catalogue's failure is.
      assert.equal(h.text, shown === null ? '无法连接注册中心（连接注册中心失败：连接被拒绝：对方地址上没有服务在运行）' : shown);
      assert.deepEqual([h.ok, h.err], [tone === 'ok', tone === 'err']);
    });
  }
});

test('a candidate of the list fills the field and is classified again', async () => {
  const r = domainWordsReplies();
  const byQ = {'fake': r['account_suggest#list'], 'fake-lab.test': r['account_suggest#exact']};
  const c = await card(r['account_domains#listed'], (q) => byQ[q]);
  await c.choose('__other__');
  await c.type('fake');
  await c.page.clock.tick(300);
  const picks = Array.from(c.$('acct-hint').querySelectorAll('.acct-pick'));
  assert.deepEqual(picks.map((b) => b.textContent), ['fake.test', 'fake-lab.test', 'fakery.test']);
  picks[1].click();
  await c.page.settle();
  assert.equal(c.$('acct-domain-other').value, 'fake-lab.test');
  assert.deepEqual(plain(c.asked).map((a) => a.q), ['fake', 'fake-lab.test']);
  assert.deepEqual(c.hint(), {text: KNOWN, ok: true, err: false});
});

test('typing asks once it pauses, and only the newest answer is drawn', async () => {
  const r = domainWordsReplies();
  const held = [];
  const c = await card(r['account_domains#listed'], () => new Promise((resolve) => held.push(resolve)));
  await c.choose('__other__');
  for (const text of ['o', 'of', 'off', 'off.']) {
    await c.type(text);
    await c.page.clock.tick(100);
  }
  assert.equal(c.asked.length, 0);
  await c.page.clock.tick(300);
  await c.type('off.test');
  await c.page.clock.tick(300);
  assert.deepEqual(plain(c.asked).map((a) => a.q), ['off.', 'off.test']);
  held[1](r['account_suggest#disabled']);
  await c.page.settle();
  held[0](r['account_suggest#partial']);
  await c.page.settle();
  assert.equal(c.hint().text, '这个域名已停用，不能用来注册或登录。请换一个域名。');
  // Back to a listed domain: an answer still on its way is not drawn.
  await c.type('fake.test');
  await c.page.clock.tick(300);
  await c.choose('fake.test');
  held[2](r['account_suggest#unknown']);
  await c.page.settle();
  assert.deepEqual(c.hint(), {text: KNOWN, ok: true, err: false});
  assert.equal(c.$('acct-other-row').hidden, true);
});

test('a log-in sends the typed domain, also when the catalogue did not load', async (t) => {
  const r = domainWordsReplies();
  for (const [name, domains] of [['listed', () => r['account_domains#listed']],
                                 ['catalogue out of reach', () => Promise.reject(r['account_domains#unreachable'])]]) {
    await t.test(name, async () => {
      const c = await card(domains(), () => r['account_suggest#exact'],
                           {account_login: () => r['account_login#typed']});
      await c.choose('__other__');
      c.$('acct-local').value = 'ann';
      await c.type(' fake.test ');
      c.$('acct-pw').value = 'secret-pw-1';
      c.$('acct-submit').click();
      await c.page.settle();
      const sent = c.page.bridge.commands('account_login');
      assert.equal(sent.length, 1);
      assert.deepEqual([sent[0].args.local, sent[0].args.domain], ['ann', 'fake.test']);
      assert.equal(c.page.win.Account.lastAccount().domain, 'fake.test');
    });
  }
});

// The registry's candidates are its own texts: markup in one stays text, and of twenty that match
// the eight it answers are offered.
test('the registry\'s candidates are drawn as text, the eight it answers of twenty', async (t) => {
  const r = domainWordsReplies();
  for (const [key, typed, count] of [['markup', 'onerror', 1], ['twenty', 'many-', 8]]) {
    await t.test(key, async () => {
      const c = await card(r['account_domains#listed'], () => r['account_suggest#' + key]);
      await c.choose('__other__');
      await c.type(typed);
      await c.page.clock.tick(300);
      const picks = Array.from(c.$('acct-hint').querySelectorAll('.acct-pick'));
      assert.equal(picks.length, count);
      assert.deepEqual(picks.map((b) => b.textContent), r['account_suggest#' + key].items.map((it) => it.domain));
      assert.equal(c.$('acct-hint').querySelector('img'), null, 'no element from the answer');
      picks[0].click();
      await c.page.settle();
      assert.equal(c.$('acct-domain-other').value, r['account_suggest#' + key].items[0].domain);
      assert.equal(c.page.doc.querySelector('#account-form img'), null);
    });
  }
});

// Every mode of the card sends the domain typed (trimmed, as typed otherwise).
test('a registration and a reset send the typed domain too', async (t) => {
  const r = domainWordsReplies();
  const fill = async (c) => {
    await c.choose('__other__');
    c.$('acct-local').value = 'ann';
    await c.type(' Fake.Test ');
  };
  await t.test('register', async () => {
    const c = await card(r['account_domains#listed'], () => r['account_suggest#exact'],
                         {account_register: () => r['account_register#typed']});
    await fill(c);
    c.$('acct-swap').click();
    c.$('acct-nick').value = '安';
    c.$('acct-pw').value = c.$('acct-pw2').value = 'secret-pw-1';
    c.$('acct-submit').click();
    await c.page.settle();
    const sent = c.page.bridge.commands('account_register');
    assert.equal(sent.length, 1);
    assert.deepEqual([sent[0].args.local, sent[0].args.domain], ['ann', 'Fake.Test']);
    assert.equal(c.page.win.Account.lastAccount().domain, 'fake.test');
  });
  await t.test('reset', async () => {
    const c = await card(r['account_domains#listed'], () => r['account_suggest#exact'],
                         {account_reset: () => r['account_reset#typed']});
    await fill(c);
    c.$('acct-forgot').click();
    c.$('acct-pw').value = c.$('acct-pw2').value = 'secret-pw-2';
    c.$('acct-submit').click();
    await c.page.settle();
    const sent = c.page.bridge.commands('account_reset');
    assert.equal(sent.length, 1);
    assert.deepEqual([sent[0].args.local, sent[0].args.domain], ['ann', 'Fake.Test']);
  });
});

// The catalogue failed and loads when the drop-down is pressed again: the domain being typed stays
// the one chosen and is asked of the registry again.
test('a catalogue that loads on the second press keeps the typed domain', async () => {
  const r = domainWordsReplies();
  let up = false;
  let calls = 0;
  const c = await card(null, () => r['account_suggest#unknown'], {
    account_domains: () => (++calls, up ? r['account_domains#listed'] : Promise.reject(r['account_domains#unreachable']))
  });
  assert.deepEqual(labels(c.$('acct-domain')), ['域名加载失败，点击重试', OTHER]);
  await c.choose('__other__');
  await c.type('nope.test');
  await c.page.clock.tick(300);
  up = true;
  const before = calls;
  c.$('acct-domain').dispatchEvent(new c.page.win.MouseEvent('mousedown'));
  await c.page.settle();
  assert.equal(calls, before + 1);
  assert.deepEqual(labels(c.$('acct-domain')), ['fake.test', 'fake-lab.test', 'fakery.test', OTHER]);
  assert.equal(c.$('acct-domain').value, '__other__');
  assert.equal(c.$('acct-other-row').hidden, false);
  assert.equal(c.$('acct-domain-other').value, 'nope.test');
  assert.deepEqual(plain(c.asked).map((a) => a.q), ['nope.test', 'nope.test']);
  assert.equal(c.hint().text, '注册中心没有列出这个域名。请检查是否填对，或从列表中选一个已登记的域名。');
  // Loaded once, the drop-down is not asked again.
  c.$('acct-domain').dispatchEvent(new c.page.win.MouseEvent('mousedown'));
  await c.page.settle();
  assert.equal(calls, before + 1);
});

// The last account logged in with a typed domain, after a restart: its domain is the drop-down's
// choice whether or not the catalogue lists it or loads at all, and a log-in sends it.
test('the last account of a typed domain is the card\'s account after a restart', async (t) => {
  const r = domainWordsReplies();
  const last = JSON.stringify({local: 'ann', domain: 'typed.example'});
  for (const [name, domains] of [['listed', () => r['account_domains#listed']],
                                 ['catalogue out of reach', () => Promise.reject(r['account_domains#unreachable'])]]) {
    await t.test(name, async () => {
      const page = await loadPage({
        storage: {'quorvel-account-last': last},
        backend: {account_domains: domains, account_suggest: () => r['account_suggest#unknown'],
                  account_login: () => r['account_login#typed']}
      });
      const $ = (id) => page.doc.getElementById(id);
      await page.win.loadAccountDomains();
      await page.settle();
      assert.equal($('acct-domain').value, 'typed.example');
      assert.equal(labels($('acct-domain')).at(-1), OTHER);
      assert.equal($('acct-other-row').hidden, true);
      assert.equal($('acct-local').value, 'ann');
      $('acct-pw').value = 'secret-pw-1';
      $('acct-submit').click();
      await page.settle();
      const sent = page.bridge.commands('account_login');
      assert.deepEqual([sent[0].args.local, sent[0].args.domain], ['ann', 'typed.example']);
    });
  }
});
