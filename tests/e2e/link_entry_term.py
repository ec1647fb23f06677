#!/usr/bin/env python3
"""The link handler's desktop entry in the real window: with a FIFO, a link to /dev/zero or a
folder in the place of $XDG_DATA_HOME/applications/quorvel-app-link.desktop, the application
starts, its workbench comes up and answers, the FIFO and the link give way to the entry (the folder
and what it holds stay as they were), and TERM ends the application.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  link_entry_term.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import stat
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, read_report_line, report_broken_run  # noqa: E402
from workbench_run import WorkbenchRun  # noqa: E402

ENTRY = 'quorvel-app-link.desktop'
# The entry is written by a worker after the workbench has started; past this the run has failed.
ENTRY_LIMIT_S = 120


def api(status, request):
    """One request to the workbench's agent, with the token of its address; the reply as a value."""
    url, token = status['url'].split('/?t=')
    call = urllib.request.Request(url + '/api', data=json.dumps(request).encode(), method='POST',
                                  headers={'Content-Type': 'application/json',
                                           'Authorization': 'Bearer ' + token})
    with urllib.request.urlopen(call, timeout=120) as answer:
        return json.loads(answer.read())


def plant(kind, place):
    if kind == 'fifo':
        os.mkfifo(place, 0o600)
    elif kind == 'link to /dev/zero':
        os.symlink('/dev/zero', place)
    else:
        os.makedirs(place)
        with open(os.path.join(place, 'inside.txt'), 'w') as f:
            f.write("the user's own file")


def entry_written(place):
    """Whether the entry is a regular file naming this program's links."""
    if not os.path.lexists(place) or not stat.S_ISREG(os.lstat(place).st_mode):
        return False
    with open(place, encoding='utf-8', errors='replace') as f:
        return 'x-scheme-handler/sorvanti' in f.read()


def one_start(app, wrapper, artifacts, kind, check, failures):
    before = len(failures)
    run = WorkbenchRun(app, wrapper, artifacts, 'link-entry-' + kind.replace(' ', '-').replace('/', ''))
    try:
        apps = os.path.join(run.data_dir(), 'applications')
        os.makedirs(apps, exist_ok=True)
        place = os.path.join(apps, ENTRY)
        plant(kind, place)
        run.start()
        status = run.status()
        check(kind + ': the workbench runs', True, bool(status.get('running')))
        check(kind + ': its agent answers', True, api(status, {'cmd': 'list_workspaces'}).get('ok'))
        if kind == 'folder':
            # The write into a folder's name fails and is logged; the folder is the user's.
            with open(os.path.join(place, 'inside.txt')) as f:
                check(kind + ': the folder keeps what it holds', "the user's own file", f.read())
        else:
            deadline = time.monotonic() + ENTRY_LIMIT_S
            while not entry_written(place) and time.monotonic() < deadline:
                time.sleep(0.1)
            check(kind + ': the entry is written in its place', True, entry_written(place))
        run.driver.watch_end(None)
        try:
            os.kill(run.app_pid, 0)
            alive = True
        except ProcessLookupError:
            alive = False
        check(kind + ': the application still runs', True, alive)
        if not alive:
            run.app_pid = None
            return
        os.kill(run.app_pid, 15)
        ended = read_report_line(run.report_fd, 60)
        check(kind + ': TERM ends the application', True, ended is not None)
        if ended is not None:
            run.app_pid = None
    finally:
        run.stop(failed=len(failures) > before)


def main():
    app, wrapper, artifacts = sys.argv[1:4]
    failures = []
    check = checker(failures)
    try:
        for kind in ('fifo', 'link to /dev/zero', 'folder'):
            one_start(app, wrapper, artifacts, kind, check, failures)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    print('link entry and TERM: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
