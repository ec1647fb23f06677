#!/usr/bin/env python3
"""The main window's title and its kept size and place, in the real window through WebKitWebDriver
against the fake home node (no window manager runs: the window is sized and moved by the X server
alone, through xdotool):

- at the log-in view the window is titled "TILVARON"; once logged in its title names the
  account ("TILVARON · " and the identity's name), so two installations' windows are told apart;
- moved and resized, the window writes its size and place to window-state.json in the data
  directory, and the next start opens it there, at that size;
- a kept geometry beyond the screen (another monitor's, since unplugged) opens fitted onto it;
- a second installation started while the first one's window stands centred opens beside it,
  not exactly over it.
A screenshot of each start goes to the artifacts directory (window-keep-<step>.png).

Needs a display, xdotool and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  window_keep.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from newcomer_layout import SEED  # noqa: E402
from window_run import PRELUDE, WindowRun, checker, report_broken_run, sign_in_lines  # noqa: E402

# Waits stay far above what the steps take on a loaded machine; each ends as soon as it holds.
WAIT_S = 60


def xdotool(*args):
    return subprocess.run(['xdotool'] + list(args), capture_output=True, text=True, timeout=WAIT_S,
                          check=False).stdout.strip()


def until(test, what):
    end = time.monotonic() + WAIT_S
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > end:
            raise RuntimeError('timed out waiting for ' + what)
        time.sleep(0.05)


def settled(get, want):
    """What `get` answers once it answers `want`, or at the end of the wait what it last answered."""
    end = time.monotonic() + WAIT_S
    while True:
        got = get()
        if got == want or time.monotonic() > end:
            return got
        time.sleep(0.05)


def window_of(pid):
    return until(lambda: (xdotool('search', '--sync', '--onlyvisible', '--pid', str(pid)).split() or [''])[0],
                 'the window')


def geometry(window):
    """[x, y, width, height] of the window, as the X server has it."""
    out = xdotool('getwindowgeometry', '--shell', window)
    values = dict(line.split('=', 1) for line in out.splitlines() if '=' in line)
    return [int(values.get(k, -1)) for k in ('X', 'Y', 'WIDTH', 'HEIGHT')]


def kept(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except OSError:
        return True


SIGN_IN = PRELUDE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block', 'the log-in view');
  const before = document.title;
''' + '%s' + '''
  await until(() => $('main-view').style.display === 'flex', 'the main view');
  done([before, document.title].join('|'));
})().catch(fail);'''


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    failures = []
    check = checker(failures)
    scratch = tempfile.mkdtemp(prefix='tv-window-keep-')
    state = os.path.join(scratch, 'data', 'quorvel-app', 'window-state.json')
    screen_w, screen_h = (int(v) for v in xdotool('getdisplaygeometry').split())
    run = None
    try:
        # First start: the title before and after the log-in; then moved and resized.
        run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'window-keep', scratch=scratch)
        driver = run.start()
        window = window_of(run.app_pid)
        check('the window is titled TILVARON at the log-in view', 'TILVARON',
              settled(lambda: xdotool('getwindowname', window), 'TILVARON'))
        got = driver.run(SIGN_IN % sign_in_lines(run.node_addr, '新用户'))
        check('the page is titled with the account once logged in', 'TILVARON|TILVARON · 新用户', got)
        check('the window follows the page\'s title', 'TILVARON · 新用户',
              settled(lambda: xdotool('getwindowname', window), 'TILVARON · 新用户'))

        # A second installation (a data and runtime directory of its own) while the first window
        # stands at the default place: it opens a step down and to the right of it.
        first = geometry(window)
        other_scratch = tempfile.mkdtemp(prefix='tv-window-keep-other-')
        other = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'window-keep-other', scratch=other_scratch)
        try:
            other.start()
            want = [first[0] + 32, first[1] + 32, first[2], first[3]]
            check('a second installation opens beside the first, not over it', want,
                  settled(lambda: geometry(window_of(other.app_pid)), want))
        finally:
            other.stop()
            subprocess.run(['rm', '-rf', other_scratch], check=False)
        xdotool('windowsize', '--sync', window, '1000', '700')
        xdotool('windowmove', '--sync', window, '40', '50')
        want = {'x': 40, 'y': 50, 'width': 1000, 'height': 700, 'maximized': False}
        check('a move and a resize are kept in window-state.json', want, settled(lambda: kept(state), want))
        pid = run.app_pid
        run.stop()
        run = None
        until(lambda: gone(pid), 'the first run to end')

        # Second start: at the kept place and size.
        run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'window-keep', scratch=scratch)
        driver = run.start()
        window = window_of(run.app_pid)
        check('the next start opens at the kept place and size', [40, 50, 1000, 700],
              settled(lambda: geometry(window), [40, 50, 1000, 700]))
        driver.screenshot(os.path.join(artifacts, 'window-keep-restored.png'))
        pid = run.app_pid
        run.stop()
        run = None
        until(lambda: gone(pid), 'the second run to end')

        # A geometry kept on a monitor that is gone: fitted onto the screen.
        with open(state, 'w') as f:
            json.dump({'x': screen_w + 500, 'y': screen_h + 400, 'width': screen_w + 1000, 'height': 640,
                       'maximized': False}, f)
        run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'window-keep', scratch=scratch)
        driver = run.start()
        window = window_of(run.app_pid)
        want = [0, screen_h - 640, screen_w, 640]
        check('a kept place off the screen opens fitted onto it', want, settled(lambda: geometry(window), want))
        driver.screenshot(os.path.join(artifacts, 'window-keep-fitted.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if run:
            run.stop()
        subprocess.run(['rm', '-rf', scratch], check=False)
    print('window keep: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
