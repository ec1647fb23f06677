#!/usr/bin/env python3
"""What the log-in view loads before the page's first call, in the real window through
WebKitWebDriver, against the fake home node:

- the style sheets marked for later (those of the views after log-in) and the page's later
  scripts are fetched only after the back end logged the page's first call, the log-in view's own
  sheets before it;
- those later sheets change nothing the log-in view shows: the view, its connect form with the
  node-service form, the keyring's cause line, the import panel with the code it shows, a toast, the page's own dialog and
  the start-up notice have the same computed style with
  the later sheets switched off as with them on;
- once logged in, the main view is styled by them (the status bar's layout comes only from one).

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  login_sheets.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, WindowRun, app_logs, checker, report_broken_run, sign_in_lines, wait_for  # noqa: E402

SEED = os.path.join(HERE, 'newcomer_layout_seed.json')
# The back end's log, at trace level for the page's files: each file the page asks for, and its
# first call, in the order they came.
LOG = 'info,quorvel_app_lib::shell::scheme=trace'
FIRST_CALL = 'first call from the page'
ASKED = re.compile(r'page file asked path=/(\S+)')

# The page's style sheets and scripts, once the later sheets have loaded and the start modules
# are there.
FETCHES = PRELUDE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block' && window.Views.started(), 'the log-in view');
  const later = Array.from(document.querySelectorAll('link[data-later]'));
  await until(() => later.every((l) => l.sheet), 'the later style sheets');
  done({later: later.map((l) => l.getAttribute('href')),
        own: Array.from(document.querySelectorAll('link[rel=stylesheet]:not([data-later])'))
            .map((l) => l.getAttribute('href')),
        startScripts: window.Views.startScripts, viewScripts: window.Views.scripts,
        viewScriptsIn: window.Views.scripts.filter((s) => document.querySelector('script[src="' + s + '"]'))});
})().catch(fail);'''

# The computed style of every element drawn outside the main view, with the later sheets on and
# then off; answers the differences (at most 20) and how many elements were compared. Animations
# and the star field's motion are held meanwhile, so that only the sheets can change a value.
SAME_WITHOUT_LATER = PRELUDE + '''
(async () => {
  const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  // What the log-in view can show at once: the connect form with its node-service form, the
  // keyring's cause line, the import panel with its code, a toast, the page's own dialog and the
  // start-up notice.
  $('login-road').click();
  await until(() => $('connect-form').style.display !== 'none', 'the connect form');
  $('c-newsvc').click();
  await until(() => $('svc-form-box').querySelector('.svc-form'), 'the node-service form');
  $('login-road').click();
  await until(() => $('connect-form').style.display === 'none', 'the account form');
  window.setVaultError('系统钥匙串已锁定');
  $('acct-import-link').click();
  await until(() => !$('acct-import').hidden && $('pj-request'), 'the import panel', 30000);
  $('pj-code').textContent = '123 456';
  window.toast('已保存');
  window.vxTell('提示', '第一行\\n第二行');
  window.showNotice({headline: '标题', detail: '细节', hint: '提示'});
  await frames();
  await new Promise(r => setTimeout(r, 400));
  if (window.SpaceMotion) window.SpaceMotion.stop();
  document.getAnimations().forEach((a) => a.pause());
  await frames();
  const main = $('main-view');
  const els = Array.from(document.body.querySelectorAll('*')).filter((el) => !main.contains(el));
  const snap = () => els.map((el) => {
    const cs = getComputedStyle(el);
    const out = {};
    for (let i = 0; i < cs.length; i++) out[cs[i]] = cs.getPropertyValue(cs[i]);
    return out;
  });
  const later = Array.from(document.querySelectorAll('link[data-later]'));
  const on = snap();
  later.forEach((l) => { l.sheet.disabled = true; });
  const off = snap();
  later.forEach((l) => { l.sheet.disabled = false; });
  document.getAnimations().forEach((a) => a.play());
  if (window.SpaceMotion) window.SpaceMotion.start();
  const diffs = [];
  els.forEach((el, i) => {
    for (const k of Object.keys(on[i])) {
      if (on[i][k] !== off[i][k] && diffs.length < 20) {
        const name = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
            (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\\s+/).join('.') : '');
        diffs.push(name + ' ' + k + ': ' + on[i][k] + ' / ' + off[i][k]);
      }
    }
  });
  // Closed again: the notice, the dialog, the password dialog and the import panel.
  $('app-notice').remove();
  document.querySelectorAll('.chn-overlay').forEach((el) => el.remove());
  $('acct-import-close').click();
  window.setVaultError('');
  done({diffs, compared: els.length});
})().catch(fail);'''


def asked_around_first_call(run):
    """The page's files asked before its first call and those asked after it, or None before the
    first call is logged."""
    before, after, seen = [], [], False
    for line in app_logs(run).splitlines():
        if line.endswith(FIRST_CALL):
            seen = True
        m = ASKED.search(line)
        if m:
            (after if seen else before).append(m.group(1))
    return (before, after) if seen else None


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    failures = []
    check = checker(failures)
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'login-sheets', env={'TILVARON_LOG': LOG})
    try:
        driver = run.start()
        got = driver.run(FETCHES)
        if not isinstance(got, dict):
            raise RuntimeError('the log-in view: %s' % got)
        check('the first call is logged', True, wait_for(lambda: asked_around_first_call(run) is not None, 30))
        before, after = asked_around_first_call(run) or ([], [])
        check('the sheets marked for later are the views\' own',
              ['css/im.css', 'css/channel.css', 'css/security.css', 'css/devices.css', 'css/llm.css',
               'css/composer.css', 'css/ticker.css', 'css/groups.css'], got['later'])
        check('the log-in view\'s own sheets are asked for before the first call', [],
              [s for s in got['own'] if s not in before])
        check('the later sheets and the start modules are asked for after the first call, not before', [],
              [s + (' (before it)' if s in before else ' (never)') for s in got['later'] + got['startScripts']
               if s in before or s not in after])
        check('no script of the views after log-in is asked for before the first call', [],
              [s for s in got['viewScripts'] if s in before])
        check('no script of the views after log-in is in the page at the log-in view', [], got['viewScriptsIn'])

        got = driver.run(SAME_WITHOUT_LATER)
        check('the later sheets change nothing the log-in view shows',
              [], got.get('diffs') if isinstance(got, dict) else got)
        check('the log-in view\'s elements were compared', True, isinstance(got, dict) and got['compared'] > 100)

        got = driver.run(PRELUDE + '''
(async () => {''' + sign_in_lines(run.node_addr, 'e2e 用户') + '''
  await until(() => $('main-view').style.display === 'flex', 'the main view');
  const bar = getComputedStyle($('statusbar'));
  const later = Array.from(document.querySelectorAll('link[data-later]'));
  done([bar.display, bar.height, later.every((l) => l.sheet && l.sheet.cssRules.length > 0)].join('|'));
})().catch(fail);''')
        check('logged in, the main view is styled by the later sheets (the status bar a 24-pixel flex row)',
              'flex|24px|true', got)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('login sheets: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
