#!/usr/bin/env python3
"""A window fully covered by another one stops the log-in view's star field, and starts it again
once it shows: in the real window, with a window of another program (xlogo) mapped over the whole
screen and taken away again. The X server without a compositing manager says how much of a window
shows.

Needs a display, xlogo and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  window_covered.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, WindowRun, checker, report_broken_run  # noqa: E402

SEED = os.path.join(HERE, 'messaging_views_seed.json')

# Waits until the field's motion is as asked for; answers whether it got there.
MOTION = PRELUDE + '''
(async () => {
  await until(() => window.SpaceMotion && $('login-view').style.display === 'block', 'the log-in view');
  await until(() => window.SpaceMotion.running() === %s, 'the motion', 30000);
  done(true);
})().catch((e) => done(String(e)));'''


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'window-covered')
    failures = []
    check = checker(failures)
    cover = None
    try:
        driver = run.start()
        check('the star field moves in the shown window', True, driver.run(MOTION % 'true'))
        cover = subprocess.Popen(['xlogo', '-geometry', '1600x1000+0+0'], stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(artifacts, 'window-covered-xlogo.log'), 'w'))
        check('covered by another window, it stops', True, driver.run(MOTION % 'false'))
        cover.terminate()
        cover.wait()
        cover = None
        check('shown again, it moves again', True, driver.run(MOTION % 'true'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if cover is not None:
            cover.kill()
            cover.wait()
        run.stop()
    print('window covered: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
