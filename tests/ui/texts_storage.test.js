'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

// The page is offered in Chinese only: the English pack holds the keyed texts alone, so a page
// switched to it would be half English. Neither an earlier version's stored choice nor the
// browser's language brings it back.
test('language: one language whatever was stored or the browser asks (fifth round)', async (t) => {
  const noLanguage = (win) => Object.defineProperty(win.navigator, 'language', {value: undefined, configurable: true});
  const cases = [
    // [what the case is, browser language, stored vx-locale]
    ['stored "en" from an earlier version', 'zh-CN', 'en'], ['stored "en", English browser', 'en-US', 'en'],
    ['English browser', 'en-US', null], ['English browser, upper case', 'EN', null], ['French browser', 'fr', null],
    ['nothing stored, no browser language', null, null], ['stored language without a pack', 'zh-CN', 'de']
  ];
  for (const [name, language, stored] of cases) {
    await t.test(name, async () => {
      const page = await loadPage({
        language: language || undefined,
        before: language ? undefined : noLanguage,
        storage: stored ? {'vx-locale': stored} : {}
      });
      assert.equal(page.win.vxLocale(), 'zh-CN');
      assert.equal(page.doc.documentElement.lang, 'zh-CN');
      assert.equal(page.doc.querySelector('#panel-im .uname').textContent, '消息');
      assert.equal(page.doc.getElementById('im-search-input').placeholder, '搜索会话');
      assert.equal(page.win.t('presence.dnd'), '勿扰');
    });
  }
});

test('language', async (t) => {
  await t.test('look-ups, placeholders and fallbacks', async () => {
    const page = await loadPage();
    const {t: tr} = page.win;
    assert.equal(tr('no.such.key'), 'no.such.key');
    assert.equal(tr('conv.people', {n: 3}), '3 人');
    assert.equal(tr('presence.dnd'), '勿扰');
  });

  await t.test('switching takes only a language offered; it redraws marked texts and stores the choice',
                async () => {
    const page = await loadPage();
    page.run('window.__redrawn = 0; window.renderPanels = function () { window.__redrawn++; };');
    const stored = () => page.bridge.commands('ui_kv_set').filter((c) => c.args.key === 'vx-locale');
    for (const lang of ['de', 'en']) {
      page.win.vxSetLocale(lang);
      assert.equal(page.win.vxLocale(), 'zh-CN', lang);
    }
    assert.equal(page.doc.getElementById('im-search-input').placeholder, '搜索会话');
    assert.equal(page.win.__redrawn, 0);
    assert.equal(stored().length, 0);
    page.doc.getElementById('im-search-input').placeholder = '';
    page.win.vxSetLocale('zh-CN');
    assert.equal(page.doc.getElementById('im-search-input').placeholder, '搜索会话');
    assert.equal(page.doc.documentElement.lang, 'zh-CN');
    assert.equal(page.win.__redrawn, 1);
    assert.deepEqual(stored().map((c) => c.args.value), ['zh-CN']);
  });

  await t.test('both packs hold the same 78 keys', async () => {
    const page = await loadPage({language: 'en'});
    // every key the page marks resolves to a text
    const marked = Array.from(page.doc.querySelectorAll('[data-i18n],[data-i18n-ph]'))
                       .map((el) => el.getAttribute('data-i18n') || el.getAttribute('data-i18n-ph'));
    for (const key of marked) assert.notEqual(page.win.t(key), key, key);
    const src =
        require('node:fs').readFileSync(require('node:path').join(__dirname, '../../ui/js/i18n.js'), 'utf8');
    const packs = src.split(/\n\s+en: \{/);
    const count = (text) => new Set(text.match(/'([a-z]+\.[A-Za-z]+)':/g)).size;
    assert.equal(count(packs[0]), 78);
    assert.equal(count(packs[1]), 78);
  });
});

test('icons', async () => {
  const page = await loadPage();
  const names = plain(page.win.vxIconNames());
  assert.equal(names.length, 66);
  assert.equal(names[0], 'chat');
  assert.equal(names[65], 'stop');
  assert.match(page.win.vxIcon('close'), /<path d="M7 7l10 10M17 7 7 17"\/>/);
  assert.match(page.win.vxIcon('plus'), /<path d="M5 12h14"\/>|M12 5v14M5 12h14/);
  assert.equal(page.win.vxIcon('nope'), page.win.vxIcon('file'));
  assert.match(
      page.win.vxIcon('chat'),
      /class="vx-ico" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5"/);
  assert.ok(page.doc.querySelector('#tb-side-ico svg.vx-ico'), 'data-ico elements are painted');
});

// Painting again draws each element as its name now asks, as if it had never been painted.
test('icons painted again', async (t) => {
  const cases = [
    {name: 'painted twice holds one drawing', ico: 'send', change: () => {}, want: 'send'},
    {name: 'a new name is drawn', ico: 'send', change: (el) => el.setAttribute('data-ico', 'trash'), want: 'trash'},
    {name: 'emptied, it is drawn again', ico: 'lock', change: (el) => { el.textContent = ''; }, want: 'lock'},
    {name: 'content added beside the drawing goes', ico: 'lock', change: (el) => el.append('x'), want: 'lock'},
    {
      name: 'content put in place of the drawing goes',
      ico: 'lock',
      change: (el) => { el.innerHTML = '<b>x</b>'; },
      want: 'lock'
    },
    {name: 'an unknown name draws the file', ico: 'nope', change: () => {}, want: 'file'}
  ];
  const page = await loadPage();
  const doc = page.doc;
  const drawn = (name) => {
    const ref = doc.createElement('span');
    ref.innerHTML = page.win.vxIcon(name);
    return ref.innerHTML;
  };
  for (const c of cases) {
    await t.test(c.name, () => {
      const box = doc.createElement('div');
      box.innerHTML = '<span data-ico="' + c.ico + '"></span><span data-ico="' + c.ico + '"></span>';
      doc.body.appendChild(box);
      page.win.paintIcons(box);
      const [el, twin] = box.children;
      c.change(el);
      page.win.paintIcons(box);
      assert.equal(el.innerHTML, drawn(c.want));
      assert.equal(el.childNodes.length, 1);
      assert.equal(twin.innerHTML, drawn(c.ico));
      assert.notEqual(el.firstChild, twin.firstChild, 'each element has its own drawing');
      box.remove();
    });
  }
});

test('storage mirror', async (t) => {
  await t.test('durable keys reach the back end; others do not', async () => {
    const page = await loadPage();
    const before = page.bridge.commands('ui_kv_set').length;
    const ls = page.win.localStorage;
    ls.setItem('vx-theme', 'light');
    ls.setItem('quorvel-x', 5);
    ls.setItem('other', 'v');
    ls.removeItem('vx-theme');
    ls.removeItem('other');
    const sent = plain(page.bridge.commands('ui_kv_set').slice(before).map((c) => c.args));
    assert.deepEqual(
        sent,
        [{key: 'vx-theme', value: 'light'}, {key: 'quorvel-x', value: '5'}, {key: 'vx-theme', value: null}]);
    assert.equal(
        Object.prototype.hasOwnProperty.call(ls, 'setItem'), false, 'the storage object itself is untouched');
  });

  await t.test('a corrupt answer leaves storage as it was', async () => {
    const page = await loadPage({backend: {ui_kv_get_all: () => '[1,2'}, storage: {'vx-aside-w': '320'}});
    assert.equal(page.win.localStorage.getItem('vx-aside-w'), '320');
    assert.equal(page.doc.documentElement.style.getPropertyValue('--aside-w'), '320px');
  });

  await t.test('uncaught errors are recorded', async () => {
    const page = await loadPage();
    page.win.dispatchEvent(new page.win.ErrorEvent(
        'error', {message: 'x is undefined', filename: 'quorvel://localhost/js/im.js', lineno: 12}));
    const last = page.bridge.commands('ui_kv_set').pop().args;
    assert.deepEqual(plain(last), {key: 'vx-lasterror', value: 'x is undefined @ im.js:12'});
  });
});

test('list cache', async (t) => {
  await t.test('puts within 400 ms cost one save per changed list', async () => {
    const page = await loadPage({
      backend:
          {catalog_load: () => JSON.stringify({groups: [{id: 'g'}], cards: 'bad'}), catalog_save: () => null}
    });
    const lists = plain(await page.win.ListCache.bind('me'));
    assert.deepEqual(lists.groups, [{id: 'g'}]);
    assert.deepEqual(lists.cards, []);
    page.win.ListCache.put({groups: [{id: 'g1'}]});
    await page.clock.tick(100);
    page.win.ListCache.put({
      groups: [{id: 'g2'}],
      channels:
          [{id: 'c', cover: 'data:image/png;base64,AAAA'}, {id: 'd', cover: 'blob:abc', avatar: 'data:x'}]
    });
    await page.clock.tick(399);
    assert.equal(page.bridge.commands('catalog_save').length, 0);
    await page.clock.tick(1);
    const saves = plain(
        page.bridge.commands('catalog_save').map((c) => [c.args.user, c.args.kind, JSON.parse(c.args.data)]));
    assert.deepEqual(
        saves.sort(),
        [['me', 'channels', [{id: 'c'}, {id: 'd', cover: 'blob:abc'}]], ['me', 'groups', [{id: 'g2'}]]]);
  });

  await t.test('rebinding drops unsaved changes of the previous identity', async () => {
    const page = await loadPage({backend: {catalog_load: () => '', catalog_save: () => null}});
    await page.win.ListCache.bind('a');
    page.win.ListCache.put({added: [{id: 'x'}]});
    await page.win.ListCache.bind('b');
    await page.clock.tick(1000);
    assert.equal(page.bridge.commands('catalog_save').length, 0);
  });

  await t.test('hiding the page saves at once', async () => {
    const page = await loadPage({backend: {catalog_load: () => '{}', catalog_save: () => null}});
    await page.win.ListCache.bind('a');
    page.win.ListCache.put({cards: []});
    page.win.dispatchEvent(new page.win.Event('pagehide'));
    assert.equal(page.bridge.commands('catalog_save').length, 1);
  });
});
