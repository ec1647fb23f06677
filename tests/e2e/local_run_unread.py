#!/usr/bin/env python3
"""A friend's unread messages across restarts of the try-out (`make run-local`, through
scripts/run-local.sh), in the real windows:
- Ann registers; a second installation registers as Bob and writes to her; Ann does not open the
  conversation: 消息 shows it unread, and so does the activity bar;
- the try-out starts again (both windows end, Ann's alone comes back): after her log-in the
  message is still unread;
- while Ann is away (the try-out ended, Bob's installation on its own), Bob writes again: the
  home node keeps the message, Ann's next start hands it over at her log-in, unread, and it stays
  unread after a further restart.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  local_run_unread.py <build-dir> <run-local.sh> <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from local_run_accounts import REGISTER_AS, SEND_TO  # noqa: E402
from local_run_roads import ACCOUNT_FORM, LocalRun  # noqa: E402
from window_run import PRELUDE, checker, open_report, report_broken_run  # noqa: E402

PASSWORD = 'local-pass-1'

# The conversation's row in 消息 once it holds `count` messages, never opened: its unread badge, the
# activity bar's badge and the tray's count.
UNREAD_ROW = PRELUDE + '''
const peer = %s, count = %d;
(async () => {
  await until(() => window.MY_ID && !$('acct-submit').disabled, 'the start-up', 30000);
  const row = await until(() => {
    const meta = window.ChatLog.meta(peer);
    return meta && meta.count === count && document.querySelector('#im-list [data-conv-id="' + peer + '"]');
  }, 'the conversation row', 45000);
  const badge = row.querySelector('.im-unread');
  const act = document.querySelector('#act-im .badge');
  const tray = (window.Tray.buildModel().convos || []).find((c) => c.id === peer);
  done({row: badge ? badge.textContent : '', bar: act ? act.textContent : '',
        tray: tray ? tray.count : null, opened: window.ACTIVE === peer});
})().catch(fail);'''


def main():
    build_dir, script, app, wrapper, artifacts = sys.argv[1:6]
    os.makedirs(artifacts, exist_ok=True)
    state = os.path.join(artifacts, 'local-run-unread')
    scratch = tempfile.mkdtemp(prefix='tv-localunread-')
    report, report_fd = open_report(scratch)
    os.makedirs(os.path.join(scratch, 'second'))
    report_b, report_b_fd = open_report(os.path.join(scratch, 'second'))
    failures = []
    check = checker(failures)
    runs = []
    tag = random.randrange(10000)
    name, bob = 'ann%04d' % tag, 'bob%04d' % tag

    def ann_run(log, fresh=False):
        run = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                       os.path.join(artifacts, 'local-run-unread-%s.log' % log), fresh=fresh)
        runs.append(run)
        driver = run.start()
        return run, driver

    def end(run):
        runs.remove(run)
        return run.stop()

    try:
        first, driver = ann_run('1', fresh=True)
        me = driver.run(ACCOUNT_FORM % ('true', json.dumps(name), json.dumps(PASSWORD)))
        check('Ann registers on the local node', 64, len(me or ''))
        second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                          os.path.join(artifacts, 'local-run-unread-second.log'), second=True)
        runs.append(second)
        driver_b = second.start()
        bob_id = driver_b.run(REGISTER_AS % (json.dumps('鲍勃 Bob'), json.dumps(bob), json.dumps('bob-pass-1')))
        check('the second installation registers as Bob', 64, len(bob_id or ''))
        check('Bob writes to Ann', True, driver_b.run(SEND_TO % (json.dumps(me), json.dumps('你好，我是 Bob'))))
        unread_one = {'row': '1', 'bar': '1', 'tray': 1, 'opened': False}
        check('Ann has not opened it: 消息 shows it unread', unread_one, driver.run(UNREAD_ROW % (json.dumps(bob_id), 1)))

        # The try-out starts again: both windows end, Ann's comes back.
        end(second)
        check('the first run ends with status 0', '0', end(first))
        again, driver = ann_run('2')
        check('Ann logs in after the restart', me, driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD))))
        check('after the restart the message is still unread', unread_one, driver.run(UNREAD_ROW % (json.dumps(bob_id), 1)))

        # Ann away (logged out), Bob on: his message waits at the node, handed over at her log-in.
        second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                          os.path.join(artifacts, 'local-run-unread-second-2.log'), second=True)
        runs.append(second)
        driver_b = second.start()
        check('Bob logs in again', bob_id, driver_b.run(ACCOUNT_FORM % ('false', json.dumps(bob), json.dumps('bob-pass-1'))))
        driver.run(PRELUDE + 'window.imDisconnect().then(() => done(true), fail);')
        check('Bob writes to Ann while she is away', True,
              driver_b.run(SEND_TO % (json.dumps(me), json.dumps('还在吗？'))))
        check('Ann logs in again', me, driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD))))
        unread_two = {'row': '2', 'bar': '2', 'tray': 2, 'opened': False}
        check('the message kept for her is handed over, unread beside the first',
              unread_two, driver.run(UNREAD_ROW % (json.dumps(bob_id), 2)))
        end(second)
        check('the second run ends with status 0', '0', end(again))
        last, driver = ann_run('3')
        check('Ann logs in after the second restart', me,
              driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD))))
        check('and both are still unread', unread_two, driver.run(UNREAD_ROW % (json.dumps(bob_id), 2)))
        driver.screenshot(os.path.join(artifacts, 'local-run-unread.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        for run in reversed(runs):
            run.stop()
        for fd in (report_fd, report_b_fd):
            os.close(fd)
        subprocess.run(['rm', '-rf', scratch], check=False)
    print('local run unread: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
