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
import glob
import json
import os
import signal
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_roads import app_logs, stored_value, wait_for, web_processes  # noqa: E402
from window_run import PRELUDE, WindowRun, checker, report_broken_run, sign_in_lines  # noqa: E402

SEED = os.path.join(HERE, 'page_crash_seed.json')
FRIEND = 'b0' * 32
MESSAGES = 60


def conversation(run, me):
    """The friend's conversation as stored: (own copies as (body, status), answers as (id, body))."""
    mine, answers = [], []
    for path in glob.glob(os.path.join(run.scratch, 'data', 'quorvel-app', 'chats', '*.db')):
        try:
            db = sqlite3.connect('file:%s?mode=ro' % path, uri=True, timeout=5)
            rows = db.execute('SELECT body FROM msg WHERE conv = ? ORDER BY ord', (FRIEND,)).fetchall()
            db.close()
        except sqlite3.Error:
            continue
        for (text,) in rows:
            m = json.loads(text)
            if m.get('from') == me:
                mine.append((m.get('body'), m.get('status')))
            elif m.get('from') == FRIEND:
                answers.append((m.get('id'), m.get('body')))
    return mine, answers


def settled(run, me):
    """True once no copy is sending and every copy sent has its answer stored."""
    mine, answers = conversation(run, me)
    sent = {body for body, status in mine if isinstance(status, int) and status >= 1}
    return bool(mine) and all(status != 0 for _, status in mine) and sent <= {b for _, b in answers}


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'page-crash')
    failures = []
    check = checker(failures)
    try:
        driver = run.start()
        me = driver.run(PRELUDE + '''
(async () => {''' + sign_in_lines(run.node_addr, 'e2e 用户') + '''
  await until(() => window.MY_ID === user, 'the messaging start-up');
  await window.ImConversation.open('%s');
  await until(() => window.ACTIVE === '%s', 'the chat');
  localStorage.setItem('quorvel-current-user', 'before-crash');
  done(user);
})().catch(fail);''' % (FRIEND, FRIEND))
        check('connected, with the chat open', 64, len(me or ''))
        check('the marker is stored', True, wait_for(lambda: stored_value(run, 'quorvel-current-user') == 'before-crash', 15))

        # Every send starts at once; the script answers once the first answers are shown, with
        # the rest of the sends and their answers still on their way.
        got = driver.run(PRELUDE + '''
(async () => {
  for (let i = 0; i < %d; i++) window.ImConversation.sendMsg('消息 ' + i);
  await until(() => window.VIEW.rows.filter((r) => r.from === '%s').length >= 3, 'the first answers');
  done(true);
})().catch(fail);''' % (MESSAGES, FRIEND))
        check('sends are under way', True, got)
        killed = web_processes(run.app_pid)
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        check('the web process is killed while the sends go on', True, len(killed) > 0)
        check('the page comes back, connected as before', True,
              wait_for(lambda: stored_value(run, 'quorvel-current-user') == me, 60))
        check('every copy is settled and every sent one answered', True, wait_for(lambda: settled(run, me), 60))

        mine, answers = conversation(run, me)
        sending = [body for body, status in mine if status == 0]
        sent = sorted(body for body, status in mine if isinstance(status, int) and status >= 1)
        answered = sorted(body for _, body in answers)
        print('copies %d (sent %d, failed %d), answers %d' %
              (len(mine), len(sent), sum(1 for _, s in mine if s == -1), len(answers)))
        for line in app_logs(run).splitlines():
            if 'handed to it again' in line or 'left sending are settled' in line:
                print(line)
        check('no copy stays sending', [], sending)
        check('each copy is stored once', len(mine), len({body for body, _ in mine}))
        check('the answers are those of the sent copies, each stored once', sent, answered)
        check('the answers have distinct ids', len(answers), len({i for i, _ in answers}))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('page crash: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
