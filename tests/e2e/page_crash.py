#!/usr/bin/env python3
"""Nothing the node delivered is lost when the page's web process dies, in the real window against
the fake home node: the page starts a run of sends to a friend who answers each at once (the echo
friend of the seed: its receipt, then the message back, which this client acknowledges), and the web
process is killed with sends still going and answers on their way. Once the page has come back by
itself, the chat store (read from its file, as WebDriver loses its session with the web process)
holds every answer the node delivered exactly once, one for every copy that counts as sent, and no
copy stays "sending".

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  page_crash.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import (ECHO_SEED, WindowRun, check_echo_nothing_lost, checker, echo_sends_under_way,  # noqa: E402
                        report_broken_run, stored_value, wait_for, web_processes)

MESSAGES = 60


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, ECHO_SEED, 'page-crash')
    failures = []
    check = checker(failures)
    try:
        driver = run.start()
        me = echo_sends_under_way(run, driver, check, MESSAGES)
        killed = web_processes(run.app_pid)
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        check('the web process is killed while the sends go on', True, len(killed) > 0)
        check('the page comes back, connected as before', True,
              wait_for(lambda: stored_value(run, 'quorvel-current-user') == me, 60))
        check_echo_nothing_lost(run, me, check)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('page crash: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
