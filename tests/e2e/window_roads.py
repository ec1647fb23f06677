#!/usr/bin/env python3
"""The window's own roads out of trouble, in the real window against the fake home node, on a
session bus without a tray host: when the page's web process is killed the page comes back by
itself, connected as before, and the log says why; the program claims "sorvanti" links and a later
start carrying a browser log-in's call-back link hands it over and ends; Control+Q then quits the application (exit
status 0) although 关闭窗口时最小化到托盘 is on and no tray could show a hidden window.

Needs a display, xdotool and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  window_roads.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import (PRELUDE, WindowRun, app_logs, checker, read_report_line, report_broken_run,  # noqa: E402
                        stored_value, wait_for, web_processes)

SEED = os.path.join(HERE, 'messaging_views_seed.json')


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'window-roads')
    failures = []
    check = checker(failures)
    try:
        driver = run.start()
        me = driver.run(PRELUDE + '''
(async () => {
  await until(() => window.VX && window.NodeSvc && window.connectAs, 'the page');
  // The page opens the device's vault as it starts (on a first start it sets it up); asked for it
  // too, the back end answers once that is done. Only a vault that did not open is set up here.
  await inv('ensure_device').catch(() => {});
  if (!(await inv('auth_status')).unlocked) await inv('setup_master', {password: 'tv-e2e-master'});
  const user = await inv('create_identity');
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %s, relayUrls: []});
  await window.connectAs(user, svc, 'e2e 用户');
  await until(() => window.MY_ID === user, 'the messaging start-up');
  window.__beforeCrash = true;
  done(user);
})().catch(fail);''' % json.dumps(run.node_addr))
        check('connected before the crash', 64, len(me or ''))

        # The page's record of the current identity is marked; only a page that came back and
        # found the live connection writes the identity there again. WebDriver loses its session
        # with the web process, so the page is watched through what it stores.
        got = driver.run(PRELUDE + 'localStorage.setItem("quorvel-current-user", "before-crash"); done(true);')
        check('the marker is stored', True,
              got is True and wait_for(lambda: stored_value(run, 'quorvel-current-user') == 'before-crash', 15))
        killed = web_processes(run.app_pid)
        check('the page runs in a web process of its own', True, len(killed) > 0)
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        check('a killed web process comes back with the page, still connected as before', True,
              wait_for(lambda: stored_value(run, 'quorvel-current-user') == me, 60))
        check('a new web process serves the page', True,
              bool(web_processes(run.app_pid)) and not set(web_processes(run.app_pid)) & set(killed))

        # The program claims "sorvanti" links, and a later start with a browser log-in's call-back
        # link hands it to this instance and ends at once.
        entry = os.path.join(run.scratch, 'data', 'applications', 'quorvel-app-link.desktop')
        check('the link handler entry is written', True, wait_for(lambda: os.path.exists(entry), 30))
        if os.path.exists(entry):
            text = open(entry).read()
            check('the entry claims the sorvanti scheme for this program', True,
                  'x-scheme-handler/sorvanti' in text and os.path.realpath(run.app) in text)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(run.scratch, 'data'),
                   XDG_RUNTIME_DIR=os.path.join(run.scratch, 'run'))
        later = subprocess.run([run.app, 'sorvanti://oauth/callback?state=nobody-waits&cookie=sid%3D1'],
                               env=env, capture_output=True, timeout=60)
        check('a later start with a call-back link hands it over and ends (exit status 0)', 0, later.returncode)
        check('the handed-over call-back link reaches the workbench host', True,
              wait_for(lambda: 'a browser log-in call-back' in app_logs(run), 30))

        # Control+Q through the X server, as the keyboard sends it, with no tray host on this bus.
        window = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(run.app_pid)],
                                capture_output=True, text=True, timeout=30).stdout.split()
        check('the window is on the display', True, len(window) > 0)
        if window:
            subprocess.run(['xdotool', 'windowfocus', '--sync', window[0]], timeout=30, check=False)
            subprocess.run(['xdotool', 'key', '--clearmodifiers', 'ctrl+q'], timeout=30, check=False)
        status = read_report_line(run.report_fd, 30)
        check('Control+Q quits with no tray host (exit status 0)', '0', status)
        if status is not None:
            run.app_pid = None
            logs = app_logs(run)
            check('the log names the ended web process and the reload', True,
                  any("the page's web process ended (crashed)" in line and line.endswith('; loading the page again')
                      for line in logs.splitlines()))
            check('the log names the quit key', True, 'quit key pressed' in logs)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('window roads: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
