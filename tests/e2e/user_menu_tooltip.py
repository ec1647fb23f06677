#!/usr/bin/env python3
"""The user button's tooltip in the real window at 800 by 600 pixels, against the fake home node:
the pointer brought onto the avatar (xdotool) shows the page's own tooltip beside the button with
the button's name, and the button has no title (the toolkit's tooltip from one could not be placed
and lay over the menu's last row); a pointer click then opens the menu, and no row of it (通知与安全
the last) lies under the tooltip, each row's middle being the row itself to the pointer. In 通知与安全's submenu a hint its row cuts short
is shown whole by the page beside the panels and over none of them, no element of the menu having
a title; and the tooltip shown by the keyboard's focus stays beside the button when the window is
resized; a 64-character right-to-left name with a direction override and markup is shown whole,
as text, with the words after it.

Needs a display, xdotool and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  user_menu_tooltip.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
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
WIDTH, HEIGHT = 800, 600

MEASURE = PRELUDE + GEOMETRY + '''
const shownTip = () => { const t = $('tb-user-tip'); return t && !t.hidden && t.getBoundingClientRect().width ? t : null; };
'''


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    failures = []
    check = checker(failures)
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'user-menu-tooltip')
    try:
        driver = run.start()
        shot = lambda name: driver.screenshot(os.path.join(artifacts, 'user-menu-tooltip-' + name + '.png'))
        window = app_window(run)
        subprocess.run(['xdotool', 'windowsize', '--sync', window, str(WIDTH), str(HEIGHT)], timeout=60, check=False)

        def pointer(x, y, *then):
            move_pointer(window, x, y, *then)

        user = driver.run(MEASURE + '''
(async () => {
''' + sign_in_lines(run.node_addr, '小明') + '''
  await until(() => window.innerWidth === %d && window.innerHeight === %d, 'the window at %d × %d');
  const btn = await until(() => $('tb-user').getBoundingClientRect().width && $('tb-user'), 'the user button');
  await frames();
  const r = btn.getBoundingClientRect();
  done({x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
        name: btn.getAttribute('aria-label'), title: btn.hasAttribute('title')});
})().catch(fail);''' % (WIDTH, HEIGHT, WIDTH, HEIGHT))
        check('the user button is named and has no title', {'name': '小明 · 点击切换身份 / 编辑资料', 'title': False},
              {'name': user.get('name') if isinstance(user, dict) else user,
               'title': user.get('title') if isinstance(user, dict) else user})

        # The pointer comes onto the avatar from beside it.
        pointer(user['x'] + 200, user['y'] - 100)
        pointer(user['x'], user['y'])
        got = driver.run(MEASURE + '''
(async () => {
  const tip = await until(shownTip, 'the tooltip', 20000);
  await frames();
  const t = box(tip);
  const b = box($('tb-user'));
  done({words: tip.textContent, inWindow: t.left >= 0 && t.top >= 0 && t.right <= innerWidth && t.bottom <= innerHeight,
        beside: t.left >= b.right});
})().catch(fail);''')
        check('at %d × %d the pointer on the avatar shows the page\'s tooltip beside the button' % (WIDTH, HEIGHT),
              {'words': '小明 · 点击切换身份 / 编辑资料', 'inWindow': True, 'beside': True}, got)
        shot('hover')

        # Clicked where the pointer is, the menu opens with the pointer still on the avatar.
        pointer(user['x'], user['y'], 'click', '1')
        got = driver.run(MEASURE + '''
(async () => {
  await until(() => $('user-menu').classList.contains('on'), 'the user menu');
  await frames();
  await frames();
  const tip = shownTip();
  const rows = Array.from($('user-menu').querySelectorAll('.um-subrow'));
  const covered = rows.filter(row => {
    const r = box(row);
    const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    const top = document.elementFromPoint(x, y);
    return (tip && meets(box(tip), r)) || !top || !row.contains(top);
  }).map(row => row.querySelector('.um-t').textContent);
  const last = rows.length ? box(rows[rows.length - 1]) : null;
  done({last: rows.length ? rows[rows.length - 1].querySelector('.um-t').textContent : '',
        lastInWindow: !!last && last.bottom <= innerHeight, covered, title: $('tb-user').hasAttribute('title')});
})().catch(fail);''')
        check('at %d × %d the open menu\'s rows lie clear of the tooltip, 通知与安全 the last' % (WIDTH, HEIGHT),
              {'last': '通知与安全', 'lastInWindow': True, 'covered': [], 'title': False}, got)
        shot('menu')

        # 通知与安全's submenu, opened by the pointer: a hint its row cuts short is shown whole by the
        # page beside the panels, and no element of the menu has a title (the toolkit drew the
        # title's tooltip under the pointer, over the next row).
        got = driver.run(MEASURE + '''
(async () => {
  const r = box(document.querySelector('#user-menu [data-sub="app"]'));
  done({x: Math.round((r.left + r.right) / 2), y: Math.round((r.top + r.bottom) / 2)});
})().catch(fail);''')
        pointer(got['x'], got['y'], 'click', '1')
        hint = driver.run(MEASURE + '''
(async () => {
  const items = await until(() => { const f = document.querySelector('.um-fly'); return f && f.querySelectorAll('.um-item').length && Array.from(f.querySelectorAll('.um-item')); }, 'the submenu');
  await frames();
  const cut = items.find(r => { const h = r.querySelector('.um-h'); return h && h.scrollWidth > h.clientWidth; });
  const titled = Array.from(document.querySelectorAll('#user-menu [title], .um-fly [title]')).length;
  if (!cut) return done({cut: '', titled});
  const r = box(cut.querySelector('.um-h'));
  done({cut: cut.querySelector('.um-h').textContent, titled, x: Math.round((r.left + r.right) / 2), y: Math.round((r.top + r.bottom) / 2)});
})().catch(fail);''')
        check('at %d × %d a hint of the submenu is cut short and no menu element has a title' % (WIDTH, HEIGHT),
              {'cut': True, 'titled': 0}, {'cut': bool(hint.get('cut')), 'titled': hint.get('titled')})
        if hint.get('cut'):
            pointer(hint['x'], hint['y'])
            got = driver.run(MEASURE + '''
(async () => {
  const tip = await until(() => { const t = $('um-hint-tip'); return t && !t.hidden && t.getBoundingClientRect().width ? t : null; }, 'the tooltip of the hint', 20000);
  await frames();
  const t = box(tip);
  const panels = [$('user-menu')].concat(Array.from(document.querySelectorAll('.um-fly')));
  done({words: tip.textContent, whole: tip.scrollWidth <= tip.clientWidth,
        inWindow: t.left >= 0 && t.top >= 0 && t.right <= innerWidth && t.bottom <= innerHeight,
        overMenu: panels.filter(p => meets(t, box(p))).length});
})().catch(fail);''')
            check('at %d × %d the pointer on a cut hint shows it whole, over no menu' % (WIDTH, HEIGHT),
                  {'words': hint['cut'], 'whole': True, 'inWindow': True, 'overMenu': 0}, got)
            shot('hint')

        # The tooltip shown by the keyboard's focus stays beside its button when the window is resized.
        pointer(user['x'] + 400, user['y'] - 300, 'click', '1')
        driver.run(MEASURE + '''
(async () => {
  await until(() => !$('user-menu').classList.contains('on'), 'the menu closed');
  $('tb-user').focus();
  await until(shownTip, 'the tooltip by the focus', 20000);
  done(true);
})().catch(fail);''')
        subprocess.run(['xdotool', 'windowsize', '--sync', window, str(WIDTH), str(HEIGHT - 100)], timeout=60, check=False)
        got = driver.run(MEASURE + '''
(async () => {
  await until(() => window.innerHeight < %d, 'the window resized');
  await frames();
  const tip = shownTip();
  const t = tip ? box(tip) : null;
  const b = box($('tb-user'));
  done({shown: !!tip, beside: !!t && t.left >= b.right && t.top < b.bottom && b.top < t.bottom});
})().catch(fail);''' % HEIGHT)
        check('the tooltip shown by the focus stays beside the button when the window is resized',
              {'shown': True, 'beside': True}, got)

        # A 64-character right-to-left name with a direction override and markup: the tooltip shows
        # all of it and the words after it, as text, in the window.
        nick = '\u202e<b>x</b>' + '\u05e9' * 30 + 'n' * 30
        got = driver.run(MEASURE + '''
(async () => {
  $('tb-user').blur();
  window.Identity.setName(window.Identity.current(), %s);
  window.updateUserChip();
  $('tb-user').focus();
  const tip = await until(shownTip, 'the tooltip of the long name', 20000);
  await frames();
  const t = box(tip);
  const words = tip.textContent;
  const tail = document.createRange();
  tail.selectNodeContents(tip.lastChild);
  const end = tail.getBoundingClientRect();
  done({words: words === $('tb-user').getAttribute('aria-label') && words.endsWith(' · 点击切换身份 / 编辑资料'),
        markup: !!tip.querySelector('b'), whole: tip.scrollWidth <= tip.clientWidth && tip.scrollHeight <= tip.clientHeight,
        inWindow: t.left >= 0 && t.top >= 0 && t.right <= innerWidth && t.bottom <= innerHeight,
        tailInside: end.width > 0 && end.left >= t.left && end.right <= t.right && end.bottom <= t.bottom});
})().catch(fail);''' % json.dumps(nick))
        check('a 64-character right-to-left name is shown whole with the words after it, as text',
              {'words': True, 'markup': False, 'whole': True, 'inWindow': True, 'tailInside': True}, got)
        shot('long-name')
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('user menu tooltip: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
