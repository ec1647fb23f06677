'use strict';
// The status-bar ticker: its stored settings and their one-time switch-off, the scrolling speed,
// the line filled from ticker_feed, the detail tab of an item and its links.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const KEY = 'quorvel-ticker';
const MARK = 'quorvel-ticker-off1';

const FX = {
  id: 'fx',
  title: '汇率',
  label: '汇率  美元/人民币 7.10',
  source: 'ExchangeRate-API',
  url: 'https://fx.test/v6/latest/USD',
  note: 'Thu, 01 Jan 2026',
  rows: [
    {label: '美元/人民币', value: '7.1000', hint: '1 美元', url: 'https://fx.test/v6/latest/USD'},
    {label: '欧元/人民币', value: '7.7174', hint: '', url: ''}
  ]
};
const HEADLINE = {
  id: 'news-0',
  title: '',
  label: '要闻  <b>粗</b> & "引"',
  source: '中国新闻网',
  url: '',
  note: '',
  rows: [{label: '<i>标题</i>', value: '', hint: '', url: ''}]
};

// A page whose settings say `settings` (the switch-off already done) and whose back end answers
// ticker_feed with `answer` (a function of the call's arguments, or a value).
function tickerPage(settings, answer, extra) {
  const storage = {};
  if (settings !== undefined) {
    storage[KEY] = typeof settings === 'string' ? settings : JSON.stringify(settings);
    storage[MARK] = '1';
  }
  return loadPage({
    storage,
    backend: Object.assign(
        {ticker_feed: (args) => (typeof answer === 'function' ? answer(args) : answer), open_https: () => null},
        extra || {})
  });
}

const track = (page) => page.doc.getElementById('tb-marquee-track');
const line = (page) => page.doc.querySelector('#statusbar .tb-marquee');
const stored = (page) => JSON.parse(page.win.localStorage.getItem(KEY));

test('settings and their one-time switch-off', async (t) => {
  await t.test('nothing stored: no request, the line and the settings button stay hidden', async () => {
    const page = await loadPage({backend: {ticker_feed: () => ({items: [FX]})}});
    assert.equal(page.bridge.commands('ticker_feed').length, 0);
    assert.equal(line(page).hidden, true);
    assert.equal(page.doc.getElementById('tb-ticker-cfg').hidden, true);
    assert.equal(page.win.localStorage.getItem(MARK), '1');
    await page.clock.tick(600000);
    assert.equal(page.bridge.commands('ticker_feed').length, 0);
  });

  await t.test('feeds stored before the switch-off end off, the speed kept; later changes count', async () => {
    const page = await loadPage({
      storage: {[KEY]: JSON.stringify({fx: true, weather: true, speed: 8})},
      backend: {ticker_feed: () => ({items: [FX]})}
    });
    assert.deepEqual(plain(stored(page)), {fx: false, weather: false, speed: 8, crypto: false, news: false});
    assert.equal(page.win.localStorage.getItem(MARK), '1');
    assert.equal(page.bridge.commands('ticker_feed').length, 0);
    assert.equal(page.doc.getElementById('tb-ticker-speed').value, '8');
    assert.equal(track(page).style.animationDuration, '30s');

    const box = page.doc.querySelector('#tb-ticker-pop input[data-ticker="crypto"]');
    box.checked = true;
    box.dispatchEvent(new page.win.Event('change', {bubbles: true}));
    await page.clock.tick(0);
    assert.deepEqual(plain(stored(page)), {fx: false, weather: false, speed: 8, crypto: true, news: false});
    assert.deepEqual(plain(page.bridge.commands('ticker_feed')[0].args),
                     {fx: false, crypto: true, news: false, weather: false});
    assert.equal(line(page).hidden, false);
  });

  await t.test('once done, the switch-off does not run again', async () => {
    const page = await tickerPage({fx: true}, {items: [FX]});
    assert.equal(stored(page).fx, true);
    assert.equal(page.bridge.commands('ticker_feed').length, 1);
    assert.equal(page.doc.querySelector('#tb-ticker-pop input[data-ticker="fx"]').checked, true);
  });

  await t.test('settings kept by the back end are brought back before the ticker starts', async () => {
    const page = await loadPage({
      backend: {
        ui_kv_get_all: () => JSON.stringify({[KEY]: JSON.stringify({weather: true, speed: 10}), [MARK]: '1'}),
        ticker_feed: () => ({items: [FX]})
      }
    });
    assert.deepEqual(plain(page.bridge.commands('ticker_feed').map((c) => c.args)),
                     [{fx: false, crypto: false, news: false, weather: true}]);
    assert.equal(track(page).style.animationDuration, '18s');
    assert.ok(!page.bridge.commands('ui_kv_set').some((c) => c.args.key === KEY));
  });

  await t.test('an unreadable record gives the defaults', async () => {
    const page = await tickerPage('{not json', {items: [FX]});
    assert.equal(page.bridge.commands('ticker_feed').length, 0);
    assert.equal(page.doc.getElementById('tb-ticker-speed').value, '5');
  });
});

test('the scrolling speed', async (t) => {
  const cases = [['"abc"', '48s'], [0, '48s'], [15, '18s'], [-3, '72s'], [1, '72s'], [10, '18s'], [5, '48s']];
  for (const [speed, seconds] of cases) {
    await t.test(`speed ${speed} scrolls in ${seconds}`, async () => {
      const page = await tickerPage(`{"fx":true,"speed":${speed}}`, {items: [FX]});
      assert.equal(track(page).style.animationDuration, seconds);
    });
  }

  await t.test('the slider saves and applies its speed without a refresh', async () => {
    const page = await tickerPage({fx: true, speed: 5}, {items: [FX]});
    const slider = page.doc.getElementById('tb-ticker-speed');
    slider.value = '10';
    slider.dispatchEvent(new page.win.Event('input', {bubbles: true}));
    slider.dispatchEvent(new page.win.Event('change', {bubbles: true}));
    await page.clock.tick(0);
    assert.equal(stored(page).speed, 10);
    assert.equal(stored(page).fx, true);
    assert.equal(track(page).style.animationDuration, '18s');
    assert.equal(page.bridge.commands('ticker_feed').length, 1);
  });
});

test('the line', async (t) => {
  await t.test('filled twice from the answer, the copy hidden from assistive technology', async () => {
    const page = await tickerPage({fx: true, news: true}, {items: [FX, HEADLINE]});
    assert.deepEqual(plain(page.bridge.commands('ticker_feed')[0].args),
                     {fx: true, crypto: false, news: true, weather: false});
    assert.equal(line(page).hidden, false);
    const copies = track(page).querySelectorAll('.tb-marquee-copy');
    assert.equal(copies.length, 2);
    assert.equal(copies[0].getAttribute('aria-hidden'), null);
    assert.equal(copies[1].getAttribute('aria-hidden'), 'true');
    assert.equal(copies[0].innerHTML, copies[1].innerHTML);
    const ticks = copies[0].querySelectorAll('.tb-tick');
    assert.deepEqual(Array.from(ticks).map((b) => b.getAttribute('data-tick')), ['fx', 'news-0']);
    assert.equal(copies[0].querySelectorAll('.tb-tick-sep').length, 1);
    assert.equal(copies[0].firstElementChild.className, 'tb-tick');
    // A label holding a tag shows the tag's characters.
    assert.equal(ticks[1].textContent, '要闻  <b>粗</b> & "引"');
    assert.equal(track(page).querySelector('b'), null);
  });

  await t.test('an empty answer or a failure hides the line', async () => {
    for (const answer of [{items: []}, {}, () => Promise.reject('boom')]) {
      const page = await tickerPage({weather: true}, answer);
      assert.equal(page.bridge.commands('ticker_feed').length, 1);
      assert.equal(line(page).hidden, true);
      assert.equal(track(page).innerHTML, '');
      assert.equal(page.doc.getElementById('vx-toast'), null);
    }
  });

  await t.test('refreshed every ten minutes; a later empty answer hides it again', async () => {
    let answer = {items: [FX]};
    const page = await tickerPage({fx: true}, () => answer);
    assert.equal(line(page).hidden, false);
    answer = {items: []};
    await page.clock.tick(599999);
    assert.equal(page.bridge.commands('ticker_feed').length, 1);
    await page.clock.tick(1);
    assert.equal(page.bridge.commands('ticker_feed').length, 2);
    assert.equal(line(page).hidden, true);
  });

  await t.test('the pop-up opens from its button and closes on a click outside', async () => {
    const page = await tickerPage({}, {items: []});
    const pop = page.doc.getElementById('tb-ticker-pop');
    page.doc.getElementById('tb-ticker-cfg').click();
    assert.equal(pop.hidden, false);
    pop.querySelector('label').click();
    assert.equal(pop.hidden, false);
    page.doc.getElementById('conv').click();
    assert.equal(pop.hidden, true);
  });
});

test('the detail tab', async (t) => {
  async function opened(items, extra) {
    let answer = {items};
    const page = await tickerPage({fx: true, news: true}, () => answer, extra);
    const tabs = [];
    const real = page.win.Tabs.open;
    page.win.Tabs.open = (rec) => {
      tabs.push(rec);
      real(rec);
    };
    return {page, tabs, answer: (a) => (answer = a)};
  }
  const click = (page, id) => track(page).querySelector(`.tb-tick[data-tick="${id}"]`).click();

  await t.test('an item opens its tab with its rows; links go to open_https', async () => {
    const {page, tabs} = await opened([FX, HEADLINE]);
    click(page, 'fx');
    assert.equal(tabs.length, 1);
    assert.deepEqual([tabs[0].key, tabs[0].kind, tabs[0].title, tabs[0].ico], ['tick:fx', 'ticker', '汇率', 'ticker']);
    const conv = page.doc.getElementById('conv');
    assert.equal(conv.querySelector('.tk-title').textContent, '汇率');
    assert.equal(conv.querySelector('.tk-src').textContent, 'ExchangeRate-API · Thu, 01 Jan 2026');
    const rows = conv.querySelectorAll('.tk-row');
    assert.equal(rows.length, 2);
    assert.equal(rows[0].querySelector('.tk-row-hint').textContent, '1 美元');
    assert.equal(rows[0].querySelector('.tk-row-val').textContent, '7.1000');
    assert.equal(rows[0].querySelector('button').textContent, '打开');
    assert.equal(rows[1].querySelector('button'), null);
    assert.equal(rows[1].querySelector('.tk-row-hint'), null);
    rows[0].querySelector('button').click();
    conv.querySelector('.tk-src-btn').click();
    assert.deepEqual(plain(page.bridge.commands('open_https').map((c) => c.args.url)),
                     [FX.url, FX.url]);
  });

  await t.test('an item without a title opens "详情" headed by its label, all text escaped', async () => {
    const {page, tabs} = await opened([FX, HEADLINE]);
    click(page, 'news-0');
    assert.equal(tabs[0].title, '详情');
    const conv = page.doc.getElementById('conv');
    assert.equal(conv.querySelector('.tk-title').textContent, HEADLINE.label);
    assert.equal(conv.querySelector('.tk-row-label').textContent, '<i>标题</i>');
    assert.equal(conv.querySelector('.tk-page i'), null);
    assert.equal(conv.querySelector('.tk-src').textContent, '中国新闻网');
    assert.equal(conv.querySelector('button'), null);  // no row link, no source link
  });

  await t.test('a failed opening shows its toast', async () => {
    const {page} = await opened([FX], {open_https: () => Promise.reject('这个地址不能打开')});
    click(page, 'fx');
    page.doc.querySelector('#conv .tk-src-btn').click();
    await page.clock.tick(0);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '打不开链接：这个地址不能打开');
  });

  await t.test('a tab whose item a refresh dropped still shows it', async () => {
    const {page, answer} = await opened([FX]);
    click(page, 'fx');
    answer({items: [HEADLINE]});
    await page.clock.tick(600000);
    page.win.Tabs.activate('tick:fx');
    assert.equal(page.doc.querySelector('#conv .tk-title').textContent, '汇率');
    // An id that the list no longer holds opens nothing.
    assert.equal(track(page).querySelector('.tb-tick[data-tick="fx"]'), null);
  });
});
