#!/usr/bin/env python3
"""The user menu's hints and the user button's tooltip in the real window, tried as a careless user
would, against the fake home node. At 800 by 560, 800 by 600 and 1280 by 800 pixels every submenu
is opened by the pointer (xdotool) and each hint its row cuts short is shown whole by the page, in
the window and over no open panel, no element of the menu having a title; the pointer swept fast
across the rows leaves one tooltip, that of the row it stopped on; the pointer leaving the window,
a click elsewhere that closes the menu, and Tab moving the keyboard's focus along the rows leave
no tooltip behind or over a panel. A 500-character hint holding markup is shown whole as text.
Forty openings and closings add no element and no listener. Names with each embedding, override
and isolate mark, a stray pop of an isolate, emoji and zero-width characters keep the tooltip's
words after the name, in their order.

Needs a display, xdotool and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  user_menu_hints.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import (GEOMETRY, PRELUDE, WindowRun, app_window, checker, move_pointer,  # noqa: E402
                        report_broken_run, sign_in_lines)

SEED = os.path.join(HERE, 'newcomer_layout_seed.json')
SIZES = [(800, 560), (800, 600), (1280, 800)]
SUBMENUS = ['status', 'account', 'look', 'app']

MEASURE = PRELUDE + GEOMETRY + '''
const middle = (el) => { const r = box(el); return {x: Math.round((r.left + r.right) / 2), y: Math.round((r.top + r.bottom) / 2)}; };
const panels = () => ($('user-menu').classList.contains('on') ? [$('user-menu')] : [])
                       .concat(Array.from(document.querySelectorAll('.um-fly')));
const hintTip = () => { const t = $('um-hint-tip'); return t && !t.hidden && t.getBoundingClientRect().width ? t : null; };
const shownTips = () => Array.from(document.querySelectorAll('#um-hint-tip, #tb-user-tip'))
                          .filter(t => !t.hidden && t.getBoundingClientRect().width).length;
const cutRows = () => panels().flatMap(p => Array.from(p.querySelectorAll('button')))
                        .filter(r => { const h = r.querySelector('.um-h'); return h && h.scrollWidth > h.clientWidth; });
// The tooltip of the hint shown for `row`: its words, whole, in the window, over no panel.
const tipOf = async (row) => {
  const words = row.querySelector('.um-h').textContent;
  const tip = await until(() => { const t = hintTip(); return t && t.textContent === words ? t : null; },
                          'the tooltip of ' + words.slice(0, 40), 20000);
  await frames();
  const t = box(tip);
  return {whole: tip.scrollWidth <= tip.clientWidth && tip.scrollHeight <= tip.clientHeight,
          inWindow: t.left >= 0 && t.top >= 0 && t.right <= innerWidth && t.bottom <= innerHeight,
          overMenu: panels().filter(p => meets(t, box(p))).length, markup: tip.children.length, tips: shownTips()};
};
'''
CLEAR = {'whole': True, 'inWindow': True, 'overMenu': 0, 'markup': 0, 'tips': 1}


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    failures = []
    check = checker(failures)
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'user-menu-hints')
    try:
        driver = run.start()
        shot = lambda name: driver.screenshot(os.path.join(artifacts, 'user-menu-hints-' + name + '.png'))
        window = app_window(run)

        def pointer(x, y, *then):
            move_pointer(window, x, y, *then)

        def page(script, *args):
            return driver.run(MEASURE + '(async () => {\n' + (script % args if args else script) +
                              '\n})().catch(fail);')

        page(sign_in_lines(run.node_addr, '小明') + '''
  await until(() => $('tb-user').getBoundingClientRect().width, 'the user button');
  done(true);''')

        for width, height in SIZES:
            at = '%d × %d' % (width, height)
            subprocess.run(['xdotool', 'windowsize', '--sync', window, str(width), str(height)], timeout=60,
                           check=False)
            user = page('''
  await until(() => innerWidth === %d && innerHeight === %d, 'the window at %s');
  await frames();
  done(middle($('tb-user')));''', width, height, at)
            pointer(user['x'], user['y'], 'click', '1')
            page("await until(() => $('user-menu').classList.contains('on'), 'the menu'); done(true);")
            shown = {}
            for sub in SUBMENUS:
                row = page('''
  const row = await until(() => document.querySelector('#user-menu [data-sub="%s"]'), 'the row %s');
  done(middle(row));''', sub, sub)
                pointer(row['x'], row['y'], 'click', '1')
                rows = page('''
  await until(() => { const f = document.querySelector('.um-fly'); return f && f.getAttribute('data-open') === '%s' && f.children.length; }, 'the submenu %s');
  await frames();
  done({titled: document.querySelectorAll('#user-menu [title], .um-fly [title]').length,
        cut: cutRows().map(r => Object.assign(middle(r), {words: r.querySelector('.um-h').textContent}))});''', sub, sub)
                check('at %s the submenu %s has no title' % (at, sub), 0, rows['titled'])
                for cut in rows['cut']:
                    pointer(cut['x'], cut['y'])
                    got = page('''
  const row = document.elementFromPoint(%d, %d).closest('button');
  done(await tipOf(row));''', cut['x'], cut['y'])
                    shown[sub + ': ' + cut['words']] = got
                # The pointer swept fast over every row of both panels, stopping on the last cut one.
                if rows['cut']:
                    sweep = page('''
  done(panels().flatMap(p => Array.from(p.querySelectorAll('button'))).map(middle));''')
                    for spot in sweep + [rows['cut'][-1]]:
                        pointer(spot['x'], spot['y'])
                    got = page('''
  const row = document.elementFromPoint(%d, %d).closest('button');
  const seen = await tipOf(row);
  done({tips: seen.tips, elements: document.querySelectorAll('#um-hint-tip').length, overMenu: seen.overMenu});''',
                               rows['cut'][-1]['x'], rows['cut'][-1]['y'])
                    check('at %s a fast sweep over %s\'s rows leaves one tooltip, over no menu' % (at, sub),
                          {'tips': 1, 'elements': 1, 'overMenu': 0}, got)
            if width == 800:
                check('at %s some hint is cut short' % at, True, bool(shown))
            check('at %s every cut hint is shown whole, in the window, over no menu' % at,
                  {k: CLEAR for k in shown}, shown)
            print('  cut at %s: %s' % (at, ', '.join(sorted(shown))))
            if width == 800 and height == 560:
                shot('hints')

            # The pointer on a cut hint of 通知与安全's submenu, then out of the window: no tooltip.
            row = page('''
  const row = document.querySelector('#user-menu [data-sub="app"]');
  if (!document.querySelector('.um-fly[data-open="app"]')) row.click();
  await until(() => document.querySelector('.um-fly[data-open="app"]'), 'the submenu app');
  await frames();
  const cut = cutRows()[0] || document.querySelector('.um-fly .um-sec');
  const h = cut.querySelector('.um-h');
  if (!(h.scrollWidth > h.clientWidth)) h.textContent = h.textContent.repeat(6);
  done(middle(cut));''')
            pointer(row['x'], row['y'])
            page("await until(hintTip, 'the tooltip', 20000); done(true);")
            subprocess.run(['xdotool', 'mousemove', '1590', '990'], timeout=60, check=False)
            got = page('''
  await until(() => !hintTip(), 'the tooltip gone with the pointer', 20000);
  done({tips: shownTips(), menu: $('user-menu').classList.contains('on')});''')
            check('at %s the pointer leaving the window takes the hint\'s tooltip with it' % at,
                  {'tips': 0, 'menu': True}, got)
            # Shown again, then a click elsewhere closes the menu: no tooltip, no panel left.
            pointer(row['x'], row['y'])
            page("await until(hintTip, 'the tooltip', 20000); done(true);")
            pointer(width - 60, height // 2, 'click', '1')
            got = page('''
  await until(() => !$('user-menu').classList.contains('on'), 'the menu closed');
  await frames();
  done({tips: shownTips(), panels: document.querySelectorAll('.um-fly').length});''')
            check('at %s a click elsewhere closes the menu and its tooltip' % at, {'tips': 0, 'panels': 0}, got)

        # The keyboard: Tab along 通知与安全's rows, each cut hint shown clear of the panels.
        pointer(1100, 200)
        page('''
  $('tb-user').click();
  await until(() => $('user-menu').classList.contains('on'), 'the menu');
  document.querySelector('#user-menu [data-sub="app"]').click();
  const f = await until(() => document.querySelector('.um-fly[data-open="app"]'), 'the submenu app');
  Array.from(f.querySelectorAll('.um-h')).forEach(h => { h.textContent = h.textContent.repeat(4); });
  f.querySelector('button').focus();
  done(true);''')
        keyed = {}
        rows = page("done(Array.from(document.querySelectorAll('.um-fly[data-open=\"app\"] .um-t')).map(t => t.textContent));")
        for step, name in enumerate(rows):
            if step:
                subprocess.run(['xdotool', 'windowfocus', '--sync', window, 'key', 'Tab'], timeout=60, check=False)
            got = page('''
  const row = await until(() => { const a = document.activeElement; return a && a.closest && a.closest('.um-fly button') &&
                                   a.querySelector('.um-t').textContent === %s ? a : null; }, 'the row %s focused');
  done(await tipOf(row));''', json.dumps(name), name)
            keyed[name] = got
        check('Tab along the rows shows each cut hint whole, over no menu', {k: CLEAR for k in rows}, keyed)
        subprocess.run(['xdotool', 'windowfocus', '--sync', window, 'key', 'Escape'], timeout=60, check=False)
        got = page('''
  await until(() => !$('user-menu').classList.contains('on'), 'the menu closed by Escape');
  done({tips: shownTips(), panels: document.querySelectorAll('.um-fly').length});''')
        check('Escape closes the menu and its tooltip', {'tips': 0, 'panels': 0}, got)

        # A 500-character hint holding markup: whole, as text, clear of the panels.
        for width, height in [(1280, 800), (800, 560)]:
            subprocess.run(['xdotool', 'windowsize', '--sync', window, str(width), str(height)], timeout=60,
                           check=False)
            page("await until(() => innerWidth === %d && innerHeight === %d, 'the window resized'); await frames(); done(true);",
                 width, height)
            pointer(width - 60, height // 2)
            cut = page('''
  window.__ran = 0;
  $('tb-user').click();
  await until(() => $('user-menu').classList.contains('on'), 'the menu');
  document.querySelector('#user-menu [data-sub="app"]').click();
  const f = await until(() => document.querySelector('.um-fly[data-open="app"]'), 'the submenu app');
  const h = f.querySelector('.um-sec .um-h');
  h.textContent = ('<img src=x onerror="window.__ran=1"><b>粗</b>' + '很长的提示'.repeat(100)).slice(0, 500);
  await frames();
  done(middle(h.closest('button')));''')
            pointer(cut['x'], cut['y'])
            got = page('''
  const row = document.elementFromPoint(%d, %d).closest('button');
  const seen = await tipOf(row);
  done(Object.assign(seen, {ran: window.__ran, length: $('um-hint-tip').textContent.length}));''', cut['x'], cut['y'])
            check('a 500-character hint with markup is shown whole as text, over no menu at %d × %d' % (width, height),
                  dict(CLEAR, ran=0, length=500), got)
            shot('long-hint-%d' % height)
            pointer(width - 60, height // 2, 'click', '1')
            page("await until(() => !$('user-menu').classList.contains('on'), 'the menu closed'); done(true);")

        # Forty openings and closings with every submenu: no element and no listener more.
        got = page('''
  const adds = {n: 0};
  const add = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function() { adds.n++; return add.apply(this, arguments); };
  const cycle = async () => {
    $('tb-user').click();
    await until(() => $('user-menu').classList.contains('on'), 'the menu');
    for (const sub of %s) {
      document.querySelector('#user-menu [data-sub="' + sub + '"]').click();
      const row = await until(() => document.querySelector('.um-fly[data-open="' + sub + '"] button'), 'the submenu ' + sub);
      row.dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));
    }
    document.body.click();
    await until(() => !$('user-menu').classList.contains('on'), 'the menu closed');
  };
  try {
    await cycle();
    await frames();
    const before = {elements: document.querySelectorAll('*').length, adds: adds.n};
    for (let i = 0; i < 40; i++) await cycle();
    await frames();
    done({elements: document.querySelectorAll('*').length - before.elements, adds: adds.n - before.adds,
          panels: document.querySelectorAll('.um-fly').length, tips: document.querySelectorAll('#um-hint-tip, #tb-user-tip').length <= 2});
  } finally {
    EventTarget.prototype.addEventListener = add;
  }''', json.dumps(SUBMENUS))
        check('forty openings and closings add no element and no listener',
              {'elements': 0, 'adds': 0, 'panels': 0, 'tips': True}, got)

        # Names with direction marks: the tooltip's words stay after the name, in their order.
        names = {'U+%04X' % c: chr(c) + '名字 abc' for c in list(range(0x202A, 0x202F)) + list(range(0x2066, 0x206A))}
        names.update({'a stray pop, then an override': '\u2069\u202eevil', 'an isolate left open': '\u05d0\u2067',
                      'a first-strong isolate left open': '\u2068\u05d0 x',
                      'emoji and zero-width characters': '👩‍👩‍👧\u200b\u200c\u200d\ufeff名'})
        got = page('''
  const out = {};
  const me = window.Identity.current();
  for (const [what, nick] of Object.entries(%s)) {
    $('tb-user').blur();
    window.Identity.setName(me, nick);
    window.updateUserChip();
    $('tb-user').focus();
    const tip = await until(() => { const t = $('tb-user-tip'); return t && !t.hidden && t.lastChild && t.lastChild.nodeType === 3 ? t : null; }, 'the tooltip of ' + what, 20000);
    await frames();
    const tail = tip.lastChild;
    const at = (i) => { const r = document.createRange(); r.setStart(tail, i); r.setEnd(tail, i + 1); return r.getBoundingClientRect(); };
    const name = document.createRange();
    name.selectNodeContents(tip.firstChild);
    const n = name.getBoundingClientRect();
    const t = box(tip);
    const dot = at(1);
    out[what] = {inOrder: at(3).left < at(4).left && at(4).left < at(5).left && at(5).left < at(6).left,
                 afterName: dot.left >= n.right - 1 || dot.top >= n.bottom - 1,
                 inWindow: t.left >= 0 && t.top >= 0 && t.right <= innerWidth && t.bottom <= innerHeight};
  }
  $('tb-user').blur();
  window.Identity.setName(me, '小明');
  window.updateUserChip();
  done(out);''', json.dumps(names))
        want = {k: {'inOrder': True, 'afterName': True, 'inWindow': True} for k in names}
        check('a name with direction marks keeps the tooltip\'s words after it, in order', want, got)
        shot('names')
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('user menu hints: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
