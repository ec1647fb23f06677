'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

async function withTabs(keys) {
  const page = await loadPage();
  page.win.__rendered = [];
  page.win.__changes = [];
  page.doc.addEventListener('vx-tab-changed', (e) => page.win.__changes.push(e.detail.key));
  for (const key of keys) {
    page.win.Tabs.open(
        {key, kind: 'chat', title: 'T ' + key, ico: 'chat', render: () => page.win.__rendered.push(key)});
  }
  return page;
}

const strip = (page) => plain(Array.from(page.doc.querySelectorAll('#tabstrip .tab'))
                                  .map((el) => decodeURIComponent(el.getAttribute('data-k'))));

test('closing tabs', async (t) => {
  const cases = [
    // [open tabs, active, close, left, new active]
    [['a', 'b', 'c'], 'b', 'b', ['a', 'c'], 'c'], [['a', 'b', 'c'], 'c', 'c', ['a', 'b'], 'b'],
    [['a', 'b', 'c'], 'c', 'a', ['b', 'c'], 'c'], [['a'], 'a', 'a', [], null]
  ];
  for (const [open, active, close, left, now] of cases) {
    await t.test(`close ${close} of ${open} with ${active} active`, async () => {
      const page = await withTabs(open);
      page.win.Tabs.activate(active);
      page.win.Tabs.close(close);
      assert.deepEqual(strip(page), left);
      assert.equal(page.win.Tabs.active(), now);
      if (!left.length) {
        assert.equal(page.doc.getElementById('tabbar').style.display, 'none');
        assert.ok(page.doc.querySelector('#conv .home'));
        assert.equal(page.win.__changes.at(-1), null);
      }
    });
  }

  await t.test('opening an open key updates it in place', async () => {
    const page = await withTabs(['a', 'b', 'c']);
    page.win.Tabs.open({key: 'a', title: 'renamed'});
    assert.deepEqual(strip(page), ['a', 'b', 'c']);
    assert.equal(page.win.Tabs.active(), 'a');
    assert.equal(page.doc.querySelector('#tabstrip .tab.active .tab-t').textContent, 'renamed');
    assert.equal(page.win.__rendered.at(-1), 'a', 'the kept render routine runs');
  });

  await t.test('a throwing render leaves the tab active', async () => {
    const page = await withTabs(['a']);
    page.win.Tabs.open({
      key: 'bad',
      title: 'x',
      render: () => {
        throw new Error('boom');
      }
    });
    assert.equal(page.win.Tabs.active(), 'bad');
    assert.equal(page.win.__changes.at(-1), 'bad');
  });

  await t.test('remove of an inactive tab renders nothing', async () => {
    const page = await withTabs(['a', 'b']);
    const before = page.win.__rendered.length;
    page.win.Tabs.remove('a');
    assert.deepEqual(strip(page), ['b']);
    assert.equal(page.win.__rendered.length, before);
  });

  await t.test('titles are text', async () => {
    const page = await withTabs([]);
    page.win.Tabs.open({key: 'c:x', title: '<img src=x onerror=alert(1)>'});
    assert.equal(page.doc.querySelector('#tabstrip img'), null);
    assert.equal(page.doc.querySelector('#tabstrip .tab-t').textContent, '<img src=x onerror=alert(1)>');
  });
});

test('tab menu', async (t) => {
  const items = (page) => plain(
      Array.from(page.doc.querySelectorAll('#tab-ctx .tab-ci')).map((b) => [b.textContent, b.disabled]));

  await t.test('entries are disabled where they would do nothing', async () => {
    const page = await withTabs(['a']);
    page.win.Tabs.openMenu('a', 10, 10);
    assert.deepEqual(items(page), [
      ['关闭当前', false], ['关闭其他', true], ['关闭左侧', true], ['关闭右侧', true], ['关闭全部', false]
    ]);
    const three = await withTabs(['a', 'b', 'c']);
    three.win.Tabs.openMenu('c', 10, 10);
    assert.deepEqual(items(three).map((i) => i[1]), [false, false, false, true, false]);
  });

  await t.test('"关闭左侧" keeps the active tab and closes only its left', async () => {
    const page = await withTabs(['a', 'b', 'c', 'd']);
    page.win.Tabs.activate('c');
    page.win.Tabs.openMenu('c', 10, 10);
    page.doc.querySelectorAll('#tab-ctx .tab-ci')[2].click();
    assert.deepEqual(strip(page), ['c', 'd']);
    assert.equal(page.win.Tabs.active(), 'c');
  });

  await t.test('"关闭其他" from an inactive tab makes it active', async () => {
    const page = await withTabs(['a', 'b', 'c']);
    page.win.Tabs.openMenu('a', 10, 10);
    page.doc.querySelectorAll('#tab-ctx .tab-ci')[1].click();
    assert.deepEqual(strip(page), ['a']);
    assert.equal(page.win.Tabs.active(), 'a');
  });

  await t.test('the menu stays 8 pixels inside the window', async () => {
    const page = await withTabs(['a']);
    page.win.Tabs.openMenu('a', 5000, 5000);
    const menu = page.doc.getElementById('tab-ctx');
    assert.ok(parseInt(menu.style.left, 10) <= page.win.innerWidth - 8);
    assert.ok(parseInt(menu.style.top, 10) <= page.win.innerHeight - 8);
    page.win.Tabs.openMenu('a', 0, 0);
    assert.equal(menu.style.left, '8px');
  });
});

test('unread badges and overflow', async (t) => {
  await t.test('badge texts', async () => {
    const page = await withTabs(['c:x', 'c:y', 'n:z', 'c:act']);
    page.run(
        'window.tabUnreadOf = function (k) { return { \'c:x\': 100, \'c:y\': 0, \'n:z\': 5, \'c:act\': 3 }[k]; };');
    page.win.Tabs.activate('c:act');
    const badge = (k) => {
      const el = page.doc.querySelector('#tabstrip .tab[data-k="' + encodeURIComponent(k) + '"] .tab-unread');
      return el ? el.textContent : null;
    };
    assert.deepEqual([badge('c:x'), badge('c:y'), badge('n:z'), badge('c:act')], ['99+', null, null, null]);
  });

  await t.test('the overflow button and list follow the hidden tabs', async () => {
    const page = await loadPage();
    const s = page.doc.getElementById('tabstrip');
    let wide = false;
    Object.defineProperty(s, 'scrollWidth', {get: () => (wide ? 900 : 300)});
    Object.defineProperty(s, 'clientWidth', {get: () => 300});
    s.getBoundingClientRect = () => ({left: 0, right: 300});
    page.win.Tabs.open({key: 'a', title: 'A'});
    assert.ok(!page.doc.getElementById('tab-more').classList.contains('on'));
    wide = true;
    page.win.Tabs.open({key: 'b', title: 'B'});
    page.win.Tabs.open({key: 'c', title: 'C'});
    page.doc.querySelectorAll('#tabstrip .tab').forEach((el, i) => {
      el.getBoundingClientRect = () => ({left: i * 200, right: i * 200 + 200});
    });
    const more = page.doc.getElementById('tab-more');
    assert.ok(more.classList.contains('on'));
    assert.equal(more.title, '未显示的标签');
    more.click();
    const over = page.doc.getElementById('tab-over');
    assert.equal(over.hidden, false);
    assert.deepEqual(
        plain(Array.from(over.querySelectorAll('.tab-mi-t')).map((e) => e.textContent)), ['B', 'C']);
    over.querySelectorAll('.tab-mi')[0].click();
    assert.equal(page.win.Tabs.active(), 'b');
    wide = false;
    page.win.Tabs.open({key: 'a'});
    assert.ok(!more.classList.contains('on'));
    assert.equal(over.hidden, true);
  });
});

test('the group and channel panels hear each tab change', async () => {
  const page = await loadPage();
  const heard = [];
  page.win.Groups = {syncSelection: (key) => heard.push('g ' + key)};
  page.win.Channels = {
    syncSelection: (key) => {
      heard.push('c ' + key);
      throw new Error('panel gone');
    }
  };
  page.win.syncGroupSelection = () => heard.push('old hook');
  page.win.Tabs.open({key: 'c:1', kind: 'chat', title: 'A', ico: 'chat', render: () => {}});
  page.win.Tabs.open({key: 'c:2', kind: 'chat', title: 'B', ico: 'chat', render: () => {}});
  assert.deepEqual(heard, ['g c:1', 'c c:1', 'g c:2', 'c c:2']);
});

// A friend's profile and the chat with them are both titled with the friend's name, as are a
// shared model's chat, page and proxy: while two tabs share a title each says what it holds.
test('newcomer 6: tabs that share a title say what each holds', async () => {
  const page = await withTabs([]);
  const shown = () => plain(Array.from(page.doc.querySelectorAll('#tabstrip .tab'))
                                .map((el) => [el.querySelector('.tab-t').textContent, el.title]));
  const open = (key, kind, title) => page.win.Tabs.open({key, kind, title, ico: 'chat', render: () => {}});
  open('c:L', 'chat', 'Lin');
  assert.deepEqual(shown(), [['Lin', 'Lin']]);
  open('e:L', 'entity', 'Lin');
  assert.deepEqual(shown(), [['Lin · 聊天', 'Lin · 聊天'], ['Lin · 资料', 'Lin · 资料']]);
  page.win.Tabs.close('c:L');
  assert.deepEqual(shown(), [['Lin', 'Lin']]);
  page.win.Tabs.close('e:L');
  open('c:M', 'chat', 'NC6 shared');
  open('llm:1', 'llm-model', 'NC6 shared');
  open('px:M', 'proxy', 'NC6 shared');
  open('llm-mon:1', 'llm-monitor', '监控 · NC6 shared');
  assert.deepEqual(shown().map((s) => s[0]),
                   ['NC6 shared · 聊天', 'NC6 shared · 模型', 'NC6 shared · 代理', '监控 · NC6 shared']);
});
