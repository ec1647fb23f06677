#!/usr/bin/env python3
"""Delivery marks and delivered messages outlive either process, in the real window against the
fake home node, with the echo friend of the seed (its receipt, then the message back) and a second
real client (a second application of its own data directory on the same node):

1. Sends to both, each copy ✓✓.
2. The page is frozen right after it sent a run of texts to the echo friend; once the back end has
   the friend's receipts and answers (its journal holds them), the application is killed (SIGKILL).
   Started again and logged in, the chat store holds every answer once and every copy ✓✓, none
   failed (so none is sent twice by 重试).
3. After that restart, sends to both again: each copy ✓✓, the gram ids of a conversation all
   distinct (a receipt marks only the copy it names).
4. The page is frozen after a run of sends, its web process killed once the receipts are in: the
   page that comes back finds every copy ✓✓, and the back end then holds nothing for it.

The chat store and the back end's journal are read from their files. Needs a display and a session
bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  delivery_restart.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import glob
import json
import os
import signal
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_roads import wait_for, web_processes  # noqa: E402
from window_run import PRELUDE, WindowRun, checker, report_broken_run, sign_in_lines  # noqa: E402

SEED = os.path.join(HERE, 'page_crash_seed.json')
ECHO = 'b0' * 32
BURST = 12


def rows(run, sql, args=()):
    """The rows of `sql` over every chat database of the run (read-only)."""
    out = []
    for path in glob.glob(os.path.join(run.scratch, 'data', 'quorvel-app', 'chats', '*.db')):
        out += query(path, sql, args)
    return out


def query(path, sql, args=()):
    try:
        db = sqlite3.connect('file:%s?mode=ro' % path, uri=True, timeout=5)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()
    except sqlite3.Error:
        return []


def conversation(run, me, peer):
    """The stored conversation with `peer`: own copies as dicts, the peer's messages as (id, body)."""
    mine, theirs = [], []
    for (text,) in rows(run, 'SELECT body FROM msg WHERE conv = ? ORDER BY ord', (peer,)):
        m = json.loads(text)
        if m.get('from') == me:
            mine.append(m)
        elif m.get('from') == peer:
            theirs.append((m.get('id'), m.get('body')))
    return mine, theirs


def journal(run, me):
    """What the back end holds for the page of `me`: (held messages, held receipts, kept sends)."""
    path = os.path.join(run.scratch, 'data', 'quorvel-app', 'inbox', me + '.db')
    held = query(path, "SELECT id LIKE 'receipt/%' FROM held")
    sent = query(path, 'SELECT COUNT(*) FROM sent')
    return (sum(1 for (r,) in held if not r), sum(1 for (r,) in held if r), sent[0][0] if sent else 0)


def in_hand(run, me, bodies):
    """(answers, receipts) of the echo friend for `bodies` that the back end has: stored by the page
    already, or held for it in the journal."""
    mine, answers = conversation(run, me, ECHO)
    held_messages, held_receipts, _ = journal(run, me)
    stored = sum(1 for _, b in answers if b in bodies)
    delivered = sum(1 for m in mine if m.get('body') in bodies and m.get('status') == 2)
    return stored + held_messages, delivered + held_receipts


def all_delivered(run, me, peer, bodies):
    """True once every copy of `bodies` is stored ✓✓."""
    mine, _ = conversation(run, me, peer)
    status = {m.get('body'): m.get('status') for m in mine}
    return all(status.get(b) == 2 for b in bodies)


def ticks(run, me, peer, bodies):
    """'n of m' copies of `bodies` at ✓✓, for the record."""
    mine, _ = conversation(run, me, peer)
    status = {m.get('body'): m.get('status') for m in mine}
    return '%d of %d' % (sum(1 for b in bodies if status.get(b) == 2), len(bodies))


def sign_in(driver, run, name):
    return driver.run(PRELUDE + '''
(async () => {''' + sign_in_lines(run.node_addr, name) + '''
  await until(() => window.MY_ID === user, 'the messaging start-up');
  await inv('presence_set', {status: 'online'});
  done(user);
})().catch(fail);''')


def log_in_again(driver, run, user, name):
    """The vault unlocked with its password and `user` connected again, as after a restart."""
    return driver.run(PRELUDE + '''
(async () => {
  await until(() => window.VX && window.NodeSvc && window.connectAs, 'the page');
  // The vault opens as the page starts; asked for it too, the back end answers once that is done.
  await inv('ensure_device').catch(() => {});
  await until(async () => (await inv('auth_status')).masterSet, 'the vault');
  if (!(await inv('auth_status')).unlocked) await inv('unlock', {password: 'tv-e2e-master'});
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %s, relayUrls: []});
  await window.connectAs(%s, svc, %s);
  await until(() => window.MY_ID === %s, 'the messaging start-up');
  done(window.MY_ID);
})().catch(fail);''' % (json.dumps(run.node_addr), json.dumps(user), json.dumps(name), json.dumps(user)))


def send_all(driver, peer, bodies):
    """Opens the chat with `peer` and starts a send of each text; answers once the page has asked
    the back end for every one of them (shown its copy: their answers may still be on their way)."""
    return driver.run(PRELUDE + '''
(async () => {
  await window.ImConversation.open(%s);
  await until(() => window.ACTIVE === %s, 'the chat');
  const bodies = %s;
  for (const b of bodies) window.ImConversation.sendMsg(b);
  // A copy is shown in the same turn as its send is invoked.
  const shown = () => new Set(window.VIEW.rows.filter((r) => r.from === window.MY_ID).map((r) => r.body));
  await until(() => bodies.every((b) => shown().has(b)), 'the sends');
  done(true);
})().catch(fail);''' % (json.dumps(peer), json.dumps(peer), json.dumps(bodies)))


def freeze_page(run):
    frozen = web_processes(run.app_pid)
    for pid in frozen:
        os.kill(pid, signal.SIGSTOP)
    return frozen


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'delivery-restart')
    second = None
    failures = []
    check = checker(failures)
    try:
        driver = run.start()
        me = sign_in(driver, run, 'e2e 用户')
        check('connected', 64, len(me or ''))
        second = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'delivery-restart-b', node_addr=run.node_addr)
        friend = sign_in(second.start(), second, 'peer-b')
        check('the second client is connected', 64, len(friend or ''))

        # 1. Before any restart.
        first = {ECHO: ['回声 %d' % i for i in range(3)], friend: ['朋友 %d' % i for i in range(3)]}
        for peer, bodies in first.items():
            check('sends start', True, send_all(driver, peer, bodies))
        for peer, bodies in first.items():
            check('the first copies to %s are ✓✓' % peer[:4], True,
                  wait_for(lambda: all_delivered(run, me, peer, bodies), 60))

        # 2. Answers held for a frozen page, then the application killed.
        frozen_bodies = ['冻结 %d' % i for i in range(BURST)]
        check('the frozen run starts', True, send_all(driver, ECHO, frozen_bodies))
        freeze_page(run)
        check('the back end has every answer and receipt and every send kept', True,
              wait_for(lambda: min(in_hand(run, me, frozen_bodies)) >= BURST and journal(run, me)[2] >= 6 + BURST, 60))
        print('held before the kill (messages, receipts, sends kept): %s' % (journal(run, me),))
        run.kill_app()
        driver = run.start_app()
        check('logged in again after the kill', me, log_in_again(driver, run, me, 'e2e 用户'))
        done = lambda: all_delivered(run, me, ECHO, frozen_bodies) and \
            len(conversation(run, me, ECHO)[1]) >= len(first[ECHO]) + BURST
        wait_for(done, 60)
        mine, answers = conversation(run, me, ECHO)
        print('after the kill: copies ✓✓ %s, answers stored %d of %d' %
              (ticks(run, me, ECHO, frozen_bodies), len(answers), len(first[ECHO]) + BURST))
        check('every copy the node had is ✓✓', True, all_delivered(run, me, ECHO, frozen_bodies))
        check('no copy failed (nothing for 重试 to send twice)', [], [m['body'] for m in mine if m.get('status') != 2])
        check('each answer is stored once', sorted(first[ECHO] + frozen_bodies), sorted(b for _, b in answers))
        check('each copy is stored once', len(mine), len({m['body'] for m in mine}))

        # 3. Sends after the restart, to the echo friend and to the second client.
        # The second client first: its copies then take the first ids of the new start.
        later = {friend: ['重启后朋友 %d' % i for i in range(10)], ECHO: ['重启后 %d' % i for i in range(10)]}
        for peer, bodies in later.items():
            check('sends after the restart start', True, send_all(driver, peer, bodies))
        for peer, bodies in later.items():
            wait_for(lambda: all_delivered(run, me, peer, bodies), 60)
            print('after the restart, to %s: %s ✓✓' % ('the echo friend' if peer == ECHO else 'the second client',
                                                      ticks(run, me, peer, bodies)))
            check('copies sent after the restart to %s are ✓✓' % peer[:4], True, all_delivered(run, me, peer, bodies))
            check('the copies before the restart stay ✓✓', True, all_delivered(run, me, peer, first[peer]))
            ids = [m.get('gramId') for m in conversation(run, me, peer)[0]]
            check('gram ids of the conversation are all distinct', len(ids), len(set(ids)))

        # 4. Receipts that come while the page is dead.
        dead_bodies = ['页面死时 %d' % i for i in range(BURST)]
        check('the last run starts', True, send_all(driver, ECHO, dead_bodies))
        frozen = freeze_page(run)
        check('the back end has the receipts', True, wait_for(lambda: in_hand(run, me, dead_bodies)[1] >= BURST, 60))
        print('held while the page is frozen (messages, receipts, sends kept): %s' % (journal(run, me),))
        for pid in frozen:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: all_delivered(run, me, ECHO, dead_bodies), 60)
        print('receipts while the page was dead: %s ✓✓' % ticks(run, me, ECHO, dead_bodies))
        check('a receipt that came while the page was dead reaches its copy', True,
              all_delivered(run, me, ECHO, dead_bodies))
        check('once stored, nothing is held for the page any more', True,
              wait_for(lambda: journal(run, me)[:2] == (0, 0), 60))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if second:
            second.stop()
        run.stop()
    print('delivery restart: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
