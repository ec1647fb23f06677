'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

async function withIdentities(ids, backend, options = {}) {
  const page = await loadPage(Object.assign({backend}, options));
  page.run(`window.Identity = { current: () => ${JSON.stringify(ids[0] || '')}, list: () => Promise.resolve(${
      JSON.stringify(ids)}),
    nameOf: (pk) => ({ p1: '<b>小明</b>' })[pk] || '', label: (pk) => pk };
    window.Profile = { get: () => ({ status: 'busy' }), save: (pk, p) => { window.__status = p.status; } };`);
  page.win.updateUserChip();
  return page;
}

const rows = (page) =>
    plain(Array.from(page.doc.querySelectorAll('#user-menu .um-subrow'))
              .map((r) => [r.getAttribute('data-sub'), (r.querySelector('.um-h') || {}).textContent]));

test('user menu', async (t) => {
  await t.test('account hint by number of identities', async () => {
    const one = await withIdentities(['p1']);
    await one.win.UserMenu.open();
    assert.deepEqual(rows(one)[1], ['account', '资料与设备']);
    one.doc.querySelector('[data-sub="account"]').click();
    assert.equal(one.doc.querySelector('.um-fly .um-others'), null);

    const three = await withIdentities(['p1', 'p2', 'p3']);
    await three.win.UserMenu.open();
    assert.deepEqual(rows(three).map((r) => r[0]), ['status', 'account', 'look', 'app']);
    assert.equal(rows(three)[1][1], '2 个其他');
    assert.equal(rows(three)[0][1], '忙碌');
  });

  await t.test('the button shows the label as text with its identity colour', async () => {
    const page = await withIdentities(['p1']);
    const av = page.doc.getElementById('tb-user-av');
    assert.equal(av.firstChild.textContent, '<');
    assert.equal(page.doc.querySelector('#tb-user-av b'), null);
    assert.equal(page.doc.getElementById('tb-user').getAttribute('aria-label'), '<b>小明</b> · 点击切换身份 / 编辑资料');
    assert.equal(page.win.identityColor('p1'), [
      '#3987e5', '#1fb182', '#9085e9', '#d55181', '#eb6834', '#22c55e', '#e5b95f'
    ][[...'p1'].reduce((h, c) => (Math.imul(h, 31) + c.charCodeAt(0)) >>> 0, 0) % 7]);
    const signedOut = await withIdentities([]);
    assert.equal(signedOut.doc.getElementById('tb-user').getAttribute('aria-label'), '未登录（点击）');
    assert.equal(signedOut.doc.getElementById('tb-user-av').textContent, '?');
  });

  await t.test('status and identity switching', async () => {
    const page = await withIdentities(
        ['p1', 'p2'], {presence_set: () => null, disconnect: () => null, connect: () => 'p2'});
    page.win.CURRENT_SVC = {id: 's', node: 'ab'.repeat(32), mode: 'nat'};
    page.win.setMyStatus('dnd');
    assert.equal(page.win.__status, 'dnd');
    assert.deepEqual(plain(page.bridge.commands('presence_set')[0].args), {status: 'dnd'});
    assert.equal(page.doc.getElementById('vx-toast').textContent, '状态：勿扰');
    await page.win.UserMenu.switchIdentity('p1');
    assert.equal(page.bridge.commands('disconnect').length, 0, 'the current identity: nothing');
    await page.win.UserMenu.switchIdentity('p2');
    await page.settle();
    assert.equal(page.bridge.commands('connect')[0].args.user, 'p2');
  });

  await t.test('a flyout that would pass the right edge opens to the left', async () => {
    const page = await withIdentities(['p1']);
    await page.win.UserMenu.open();
    const menu = page.doc.getElementById('user-menu');
    menu.getBoundingClientRect = () => ({left: 900, right: 1000, top: 500, bottom: 700});
    const row = page.doc.querySelector('[data-sub="look"]');
    row.getBoundingClientRect = () => ({left: 900, right: 1000, top: 600, bottom: 634});
    Object.defineProperty(
        page.win.HTMLElement.prototype, 'offsetWidth',
        {configurable: true, get() { return this.classList.contains('um-fly') ? 232 : 0; }});
    row.click();
    const fly = page.doc.querySelector('.um-fly');
    assert.equal(fly.style.left, (900 - 232 - 6) + 'px');
    assert.equal(fly.style.top, '600px');
    row.click();
    assert.equal(page.doc.querySelector('.um-fly'), null, 'choosing the open row closes it');
  });
});

test('the app flyout promises only what the security dialog does (as a newcomer sees it)', async () => {
  const page = await withIdentities(['p1']);
  await page.win.UserMenu.open();
  page.doc.querySelector('[data-sub="app"]').click();
  const sec = page.doc.querySelector('.um-fly .um-sec');
  assert.ok(sec);
  const text = sec.textContent;
  for (const word of ['自动锁定', '口令']) assert.ok(!text.includes(word), word);
  assert.match(text, /加密备份、恢复码、安全日志/);
});

test('the 通知与安全 row names what its submenu holds (newcomer, fifth round)', async (t) => {
  // No lock exists: the row's hint and the submenu's entries never promise one.
  for (const [name, tray, hint] of [
           ['with a tray', true, '托盘、智能体'], ['without', false, '备份、智能体']]) {
    await t.test(name, async () => {
      const page = await withIdentities(['p1']);
      page.win.Tray = {available: tray, sync: () => {}};
      await page.win.UserMenu.open();
      const row = page.doc.querySelector('#user-menu [data-sub="app"]');
      assert.equal(row.querySelector('.um-h').textContent, hint);
      row.click();
      const entries = Array.from(page.doc.querySelectorAll('.um-fly .um-t')).map((el) => el.textContent);
      assert.ok(entries.includes('智能体设置'));
      assert.equal(tray, entries.includes('通知与托盘'));
      assert.doesNotMatch(page.doc.querySelector('.um-fly').textContent + hint, /锁定/);
    });
  }
});

test('外观 holds the theme alone: no language is offered (fifth round)', async (t) => {
  // An English desktop and a choice stored by an earlier version meet the same menu.
  for (const [name, options] of [['Chinese desktop', {}],
                                 ['English desktop, "en" stored', {language: 'en-US', storage: {'vx-locale': 'en'}}]]) {
    await t.test(name, async () => {
      const page = await withIdentities(['p1'], undefined, options);
      await page.win.UserMenu.open();
      const look = () => page.doc.querySelector('#user-menu [data-sub="look"]');
      assert.equal(look().querySelector('.um-h').textContent, '深色');
      look().click();
      const fly = page.doc.querySelector('.um-fly');
      assert.deepEqual(Array.from(fly.querySelectorAll('.um-t')).map((el) => el.textContent), ['切换为浅色']);
      assert.equal(fly.querySelector('.um-lang'), null);
      assert.doesNotMatch(page.doc.getElementById('user-menu').textContent + fly.textContent, /中文|English|语言/);
      // The one entry left still works, and the row follows it.
      fly.querySelector('.um-theme').click();
      assert.equal(page.doc.documentElement.getAttribute('data-theme'), 'light');
      await page.win.UserMenu.open();
      assert.equal(look().querySelector('.um-h').textContent, '浅色');
      assert.equal(page.win.vxLocale(), 'zh-CN');
    });
  }
});

// The status bar's dot while connected is the own status's colour, as the user button's dot is;
// without a connection it is the muted dot.
test('the status bar dot follows the own status', async (t) => {
  const cases = [
    ['online', 'var(--green)'], ['away', 'var(--gold)'], ['busy', 'var(--orange)'], ['dnd', 'var(--red)']
  ];
  for (const [status, colour] of cases) {
    await t.test(status, async () => {
      const page = await withIdentities(['p1'], {presence_set: () => null});
      page.run(`window.__st = 'online';
        window.Profile = { get: () => ({ status: window.__st }), save: (pk, p) => { window.__st = p.status; } };`);
      page.win.CURRENT_SVC = {id: 's', node: 'ab'.repeat(32), mode: 'nat'};
      page.win.setMyStatus(status);
      const dot = page.doc.getElementById('sb-dot');
      assert.ok(dot.classList.contains('on'));
      assert.equal(dot.style.background, colour);
      assert.equal(page.doc.querySelector('#tb-user-av .pdot').style.background, colour);
      // Without the connection the dot is no status's colour.
      page.win.CURRENT_SVC = null;
      page.win.updateUserChip();
      assert.equal(dot.classList.contains('on'), false);
      assert.equal(dot.style.background, '');
    });
  }
});

// The user button's tooltip is the page's own (the toolkit's, from a title, could not be placed and
// stayed over the open menu's last rows): shown a moment after the pointer or the focus comes, with
// the button's name as its words, and gone with the click that opens the menu.
const tip = (page) => {
  const el = page.doc.getElementById('tb-user-tip');
  return el && !el.hidden ? el.textContent : null;
};
const hover = (page, el, type) => el.dispatchEvent(new page.win.MouseEvent(type, {bubbles: false}));

test('the user button has no title: its own tooltip shows its name a moment after the pointer comes', async (t) => {
  for (const [name, ids, words] of [['signed in', ['p1'], '<b>小明</b> · 点击切换身份 / 编辑资料'],
                                    ['signed out', [], '未登录（点击）']]) {
    await t.test(name, async () => {
      const page = await withIdentities(ids);
      const btn = page.doc.getElementById('tb-user');
      assert.equal(btn.hasAttribute('title'), false);
      assert.equal(btn.getAttribute('aria-label'), words);
      hover(page, btn, 'mouseenter');
      assert.equal(tip(page), null, 'not at once');
      await page.clock.tick(600);
      assert.equal(tip(page), words);
      assert.equal(page.doc.getElementById('tb-user-tip').getAttribute('role'), 'tooltip');
      hover(page, btn, 'mouseleave');
      assert.equal(tip(page), null, 'gone with the pointer');
      // The keyboard's focus shows it too, and its loss takes it away.
      btn.dispatchEvent(new page.win.FocusEvent('focus'));
      await page.clock.tick(600);
      assert.equal(tip(page), words);
      btn.dispatchEvent(new page.win.FocusEvent('blur'));
      assert.equal(tip(page), null);
    });
  }
});

test('the user button\'s tooltip is not shown while its menu is open', async () => {
  const page = await withIdentities(['p1']);
  const btn = page.doc.getElementById('tb-user');
  hover(page, btn, 'mouseenter');
  await page.clock.tick(600);
  assert.equal(tip(page), '<b>小明</b> · 点击切换身份 / 编辑资料');
  btn.click();
  assert.equal(tip(page), null, 'gone with the click');
  await page.settle();
  assert.ok(page.doc.getElementById('user-menu').classList.contains('on'));
  // The pointer leaving and coming back over the open menu's button brings no tooltip.
  hover(page, btn, 'mouseleave');
  hover(page, btn, 'mouseenter');
  await page.clock.tick(600);
  page.win.updateUserChip();
  assert.equal(tip(page), null);
  assert.equal(btn.hasAttribute('title'), false);
  btn.click();
  await page.settle();
  assert.equal(page.doc.getElementById('user-menu').classList.contains('on'), false);
  assert.equal(btn.getAttribute('aria-label'), '<b>小明</b> · 点击切换身份 / 编辑资料', 'the name stays');
  hover(page, btn, 'mouseleave');
  hover(page, btn, 'mouseenter');
  await page.clock.tick(600);
  assert.equal(tip(page), '<b>小明</b> · 点击切换身份 / 编辑资料', 'back once it closed');
});

// The other identities may take a while to be listed (a second window): a tooltip due meanwhile,
// or a redraw of the button, does not bring it over the menu that is coming.
test('the tooltip goes with the click that opens the menu, before its rows come', async () => {
  const page = await withIdentities(['p1', 'p2']);
  page.run(`window.__lists = [];
    window.Identity.list = () => new Promise((resolve) => window.__lists.push(resolve));`);
  const btn = page.doc.getElementById('tb-user');
  hover(page, btn, 'mouseenter');
  await page.clock.tick(200);
  btn.click();
  await page.clock.tick(600);
  assert.equal(tip(page), null, 'the tooltip due at the click');
  page.win.updateUserChip();
  hover(page, btn, 'mouseenter');
  await page.clock.tick(600);
  assert.equal(tip(page), null, 'while the identities are listed');
  page.win.__lists.shift()(['p1', 'p2']);
  await page.settle();
  assert.ok(page.doc.getElementById('user-menu').classList.contains('on'));
  assert.equal(tip(page), null);
  // A second click before the rows came closes it: the late list opens nothing.
  btn.click();
  await page.settle();
  btn.click();
  btn.click();
  page.win.__lists.shift()(['p1', 'p2']);
  await page.settle();
  assert.equal(page.doc.getElementById('user-menu').classList.contains('on'), false);
  hover(page, btn, 'mouseenter');
  await page.clock.tick(600);
  assert.equal(tip(page), '<b>小明</b> · 点击切换身份 / 编辑资料');
});

// However the menu was closed, opening it again and choosing 通知与安全 once shows its submenu.
test('the menu closes on Escape, and 通知与安全 opens with one click after it is opened again', async (t) => {
  const closings = [
    ['Escape', (page) => page.doc.dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))],
    ['the user button', (page) => page.doc.getElementById('tb-user').click()],
    ['a click beside the menu', (page) => page.doc.getElementById('conv').click()],
    ['an entry of the submenu', (page) => page.doc.querySelector('.um-fly .um-update').click()]
  ];
  for (const [name, close] of closings) {
    await t.test(name, async () => {
      const page = await withIdentities(['p1'], {check_update: () => JSON.stringify({ok: true, data: {}})});
      page.win.Tray = {available: true, sync: () => {}, openSettings: () => {}};
      const btn = page.doc.getElementById('tb-user');
      const menu = page.doc.getElementById('user-menu');
      btn.click();
      await page.settle();
      page.doc.querySelector('#user-menu [data-sub="app"]').click();
      assert.ok(page.doc.querySelector('.um-fly .um-sec'));
      close(page);
      await page.settle();
      assert.equal(menu.classList.contains('on'), false, 'closed');
      assert.equal(page.doc.querySelector('.um-fly'), null, 'its submenu too');
      hover(page, btn, 'mouseenter');
      await page.clock.tick(600);
      assert.equal(tip(page), '<b>小明</b> · 点击切换身份 / 编辑资料', 'the tooltip is back');
      hover(page, btn, 'mouseleave');
      btn.click();
      await page.settle();
      page.doc.querySelector('#user-menu [data-sub="app"]').click();
      assert.ok(page.doc.querySelector('.um-fly .um-sec'), 'one click');
      assert.ok(page.doc.querySelector('#user-menu [data-sub="app"]').classList.contains('on'));
    });
  }
});

// A rectangle as getBoundingClientRect answers it.
const rect = (left, top, width, height) => ({left, top, width, height, right: left + width, bottom: top + height,
                                             x: left, y: top});
const placeAt = (el, box) => { el.getBoundingClientRect = () => box; };

// The window resized while the tooltip shows (the button moves with the window's bottom): it stands
// beside the button again, and no wider than the window leaves it.
test('the user button\'s tooltip follows its button when the window is resized', async (t) => {
  for (const [name, show] of [['shown by the pointer', (page, btn) => hover(page, btn, 'mouseenter')],
                              ['shown by the keyboard focus', (page, btn) => btn.dispatchEvent(new page.win.FocusEvent('focus'))]]) {
    await t.test(name, async () => {
      const page = await withIdentities(['p1']);
      const btn = page.doc.getElementById('tb-user');
      placeAt(btn, rect(6, 532, 36, 36));
      show(page, btn);
      await page.clock.tick(600);
      const el = page.doc.getElementById('tb-user-tip');
      assert.equal(tip(page), '<b>小明</b> · 点击切换身份 / 编辑资料');
      assert.deepEqual([el.style.left, el.style.top], ['50px', '550px']);
      placeAt(btn, rect(6, 332, 36, 36));
      page.win.innerWidth = 200;
      page.win.dispatchEvent(new page.win.Event('resize'));
      assert.equal(tip(page), '<b>小明</b> · 点击切换身份 / 编辑资料');
      assert.deepEqual([el.style.left, el.style.top, el.style.maxWidth], ['50px', '350px', '142px']);
    });
  }
});

// A menu row's hint that its row cuts short is shown whole by the page, beside the panel and over no
// menu panel; the toolkit's tooltip from a title lay over the next row.
test('a cut hint of a menu row is shown whole beside its panel, over no menu', async () => {
  const page = await withIdentities(['p1']);
  page.run('window.Tray = {available: true, sync() {}, openSettings() {}};');
  await page.win.UserMenu.open();
  const m = page.doc.getElementById('user-menu');
  placeAt(m, rect(52, 432, 232, 152));
  const app = m.querySelector('[data-sub="app"]');
  placeAt(app, rect(56, 546, 224, 34));
  app.click();
  const fly = page.doc.querySelector('.um-fly');
  placeAt(fly, rect(290, 448, 232, 144));
  assert.deepEqual(Array.from(page.doc.querySelectorAll('#user-menu [title], .um-fly [title]')).map((e) => e.className), [],
                   'no title in the menu');
  const items = Array.from(fly.querySelectorAll('.um-item'));
  const hints = items.map((r) => r.querySelector('.um-h').textContent);
  assert.deepEqual(hints, ['通知、免打扰、快捷键', '加密备份、恢复码、安全日志', '工作台、登录模式、模型来源', '自动更新到最新版本']);
  items.forEach((r, i) => {
    placeAt(r, rect(294, 452 + 34 * i, 224, 34));
    const h = r.querySelector('.um-h');
    Object.defineProperty(h, 'scrollWidth', {value: i === 3 ? 108 : 160});
    Object.defineProperty(h, 'clientWidth', {value: 108});
  });
  const over = (el, type, related) =>
      el.dispatchEvent(new page.win.MouseEvent(type, {bubbles: true, relatedTarget: related || null}));
  const hintTip = () => {
    const el = page.doc.getElementById('um-hint-tip');
    return el && !el.hidden ? [el.textContent, el.style.left, el.style.top] : null;
  };
  over(items[1].querySelector('.um-h'), 'mouseover');
  assert.equal(hintTip(), null, 'not at once');
  await page.clock.tick(600);
  assert.deepEqual(hintTip(), ['加密备份、恢复码、安全日志', '530px', '503px'], 'beside the submenu');
  over(items[1], 'mouseout', items[1].querySelector('.um-h'));
  assert.ok(hintTip(), 'still within the row');
  over(items[1], 'mouseout', items[2]);
  assert.equal(hintTip(), null, 'gone with the pointer');
  // A hint shown whole has no tooltip.
  over(items[3], 'mouseover');
  await page.clock.tick(600);
  assert.equal(hintTip(), null);
  // No room right of the submenu, and the menu stands left of it: above the panels.
  page.win.innerWidth = 530;
  over(items[2], 'mouseover');
  await page.clock.tick(600);
  assert.deepEqual(hintTip(), ['工作台、登录模式、模型来源', '290px', '424px'], 'above the panels');
  page.win.innerWidth = 1024;
  over(items[2], 'mouseover');
  await page.clock.tick(600);
  assert.deepEqual(hintTip(), ['工作台、登录模式、模型来源', '530px', '537px']);
  page.doc.dispatchEvent(new page.win.KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
  assert.equal(hintTip(), null, 'gone with the menu');
});

// A right-to-left name, or one holding a direction override, does not turn the words after it around:
// the name is isolated in the tooltip, whose words stay the button's name.
test('the tooltip isolates a right-to-left name from the words after it', async (t) => {
  for (const [name, nick] of [['right to left', 'שלום עולם'], ['an override mark', '\u202eevil<i>x</i>'],
                              ['64 characters', 'ا'.repeat(32) + 'n'.repeat(32)]]) {
    await t.test(name, async () => {
      const page = await withIdentities(['p1']);
      page.run(`window.Identity.nameOf = () => ${JSON.stringify(nick)};`);
      page.win.updateUserChip();
      const btn = page.doc.getElementById('tb-user');
      btn.dispatchEvent(new page.win.FocusEvent('focus'));
      await page.clock.tick(600);
      const el = page.doc.getElementById('tb-user-tip');
      assert.equal(tip(page), nick + ' · 点击切换身份 / 编辑资料');
      assert.equal(tip(page), btn.getAttribute('aria-label'));
      assert.deepEqual(Array.from(el.children).map((c) => [c.tagName, c.textContent]), [['BDI', nick]]);
      // Redrawn while shown, it stays so.
      page.win.updateUserChip();
      assert.deepEqual(Array.from(el.children).map((c) => [c.tagName, c.textContent]), [['BDI', nick]]);
    });
  }
});

// Each isolate a name opens is closed inside the name, and no isolate mark of the name closes the
// tooltip's own isolate of it: a stray U+2069 (pop directional isolate) closed the <bdi> early and
// the override after it turned " · 点击切换身份 / 编辑资料" around; an open U+2067 or U+2068 kept the
// words inside the name's isolate, before the name. Visible letters are kept as typed.
test('a name\'s isolate marks cannot end or stretch the tooltip\'s isolate of it', async (t) => {
  const unmatched = (s) => {
    let open = 0;
    for (const c of s) {
      if (c >= '\u2066' && c <= '\u2068') open++;
      else if (c === '\u2069' && open-- === 0) return 'a U+2069 with nothing to close';
    }
    return open ? open + ' isolate(s) left open' : '';
  };
  const bidi = /[\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
  const names = [
    ['a stray pop before an override', '\u2069\u202eevil'],
    ['a right-to-left isolate left open', '\u05d0\u2067'],
    ['a first-strong isolate left open', '\u2068\u05d0 x'],
    ['every embedding, override and isolate mark', '\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u2069\u2069'],
    ['pops outnumbering the isolates', 'a\u2066b\u2069\u2069\u2069c'],
    ['balanced isolates', '\u2067\u05e9\u2069 \u2066ok\u2069'],
    ['emoji and zero-width characters', '👩‍👩‍👧\u200b\u200c\u200d\ufeffn'],
  ];
  for (const [name, nick] of names) {
    await t.test(name, async () => {
      const page = await withIdentities(['p1']);
      page.run(`window.Identity.nameOf = () => ${JSON.stringify(nick)};`);
      page.win.updateUserChip();
      const btn = page.doc.getElementById('tb-user');
      btn.dispatchEvent(new page.win.FocusEvent('focus'));
      await page.clock.tick(600);
      const el = page.doc.getElementById('tb-user-tip');
      assert.equal(btn.getAttribute('aria-label'), nick + ' · 点击切换身份 / 编辑资料', 'the name is the button\'s');
      const parts = Array.from(el.childNodes).map((c) => [c.nodeName, c.textContent]);
      assert.deepEqual(parts.map((p) => p[0]), ['BDI', '#text']);
      assert.equal(parts[1][1], ' · 点击切换身份 / 编辑资料');
      assert.equal(unmatched(parts[0][1]), '', 'the isolates of ' + JSON.stringify(parts[0][1]));
      assert.equal(parts[0][1].replace(bidi, ''), nick.replace(bidi, ''), 'the letters as typed');
    });
  }
});
