#!/usr/bin/env python3
"""A full disk in the real window against the fake home node, with a second real client sending:

1. The application's chat store and inbox journal live on a small file system of their own (a
   tmpfs mounted under the data directory: root only; without it the run is skipped), which is
   filled up once both clients are connected.
2. The friend sends texts: none of its copies is ✓✓ while the disk is full (nothing is receipted
   that is not kept), and the user is told in Chinese that the disk is full.
3. The user's own texts sent while full are not sent: they show failed, with 重试, and still do in
   the chat drawn anew (its rows read again from the back end).
4. Space back: every text of the friend is stored once and its copy ✓✓; 重试 sends the user's own,
   which reach the friend and stay in the user's history ✓✓.
5. After a restart each text is there once, nothing is held for the page, and the journal's log
   is given back.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  disk_full.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import ctypes
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from delivery_restart import conversation, journal, log_in_again, query, send_all, sign_in  # noqa: E402
from window_roads import wait_for  # noqa: E402
from window_run import PRELUDE, WindowRun, checker, report_broken_run  # noqa: E402

SEED = os.path.join(HERE, 'page_crash_seed.json')
DISK_FULL = '磁盘空间已满：请删除不需要的文件，腾出空间后重试'
SKIPPED = 77
TEXTS = 10


def mount_small(where, size):
    """A tmpfs of `size` bytes at `where`; False when this process may not mount."""
    libc = ctypes.CDLL(None, use_errno=True)
    os.makedirs(where, exist_ok=True)
    return libc.mount(b'tmpfs', where.encode(), b'tmpfs', 0, ('size=%d' % size).encode()) == 0


def unmount(where):
    ctypes.CDLL(None, use_errno=True).umount2(where.encode(), 2)  # MNT_DETACH


def fill(where):
    fd = os.open(os.path.join(where, '.filler'), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        while os.write(fd, b'x' * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def page_state(driver, peer):
    """The statuses of the user's own copies shown in the chat with `peer`, and the toasts seen."""
    return driver.run(PRELUDE + '''
(async () => {
  if (window.ACTIVE !== %s) await window.ImConversation.open(%s);
  await until(() => window.ACTIVE === %s, 'the chat');
  const mine = window.VIEW.rows.filter((r) => r.from === window.MY_ID);
  done({copies: mine.map((r) => [r.id, r.body, r.status]), toasts: window.__seenToasts});
})().catch(fail);''' % (json.dumps(peer), json.dumps(peer), json.dumps(peer)))


def draw_again(driver, peer):
    """Draws the chat with `peer` anew: its rows are read again from the back end."""
    return driver.run(PRELUDE + '''
(async () => {
  await window.ImConversation.draw(%s);
  done(true);
})().catch(fail);''' % json.dumps(peer))


def retry_failed(driver):
    return driver.run(PRELUDE + '''
(async () => {
  const failed = window.VIEW.rows.filter((r) => r.from === window.MY_ID && r.status === -1).map((r) => r.id);
  for (const id of failed) await window.ImSend.retry(id);
  done(failed.length);
})().catch(fail);''')


def statuses(run, me, peer, bodies):
    mine, _ = conversation(run, me, peer)
    got = {m.get('body'): m.get('status') for m in mine}
    return [got.get(b) for b in bodies]


def kept_here(run, me, peer):
    """The texts of `peer` that the user's side keeps: in the chat store, or held in the journal."""
    _, stored = conversation(run, me, peer)
    kept = {b for _, b in stored}
    path = os.path.join(run.scratch, 'data', 'quorvel-app', 'inbox', me + '.db')
    for (event,) in query(path, "SELECT event FROM held WHERE id NOT LIKE 'receipt/%'"):
        msg = json.loads(event).get('msg', {})
        if msg.get('from') == peer:
            kept.add(msg.get('body'))
    return kept


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    scratch = tempfile.mkdtemp(prefix='tv-disk-full-')
    small = os.path.join(scratch, 'small')
    if not mount_small(small, 4 << 20):
        print('disk full: skipped (mounting a small file system needs root)')
        return SKIPPED
    store = os.path.join(scratch, 'data', 'quorvel-app')
    os.makedirs(store)
    for folder in ('chats', 'inbox'):
        os.makedirs(os.path.join(small, folder))
        os.symlink(os.path.join(small, folder), os.path.join(store, folder))
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'disk-full', scratch=scratch)
    second = None
    failures = []
    check = checker(failures)
    try:
        driver = run.start()
        me = sign_in(driver, run, 'e2e 用户')
        check('connected', 64, len(me or ''))
        second = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'disk-full-b', node_addr=run.node_addr)
        friend_driver = second.start()
        friend = sign_in(friend_driver, second, 'peer-b')
        check('the second client is connected', 64, len(friend or ''))

        fill(small)
        theirs = ['满盘时朋友 %d' % i for i in range(TEXTS)]
        check('the friend sends', True, send_all(friend_driver, me, theirs))
        check('the friend\'s copies reach the node', True,
              wait_for(lambda: all(s in (1, 2) for s in statuses(second, friend, me, theirs)), 60))
        told = wait_for(lambda: DISK_FULL in (page_state(driver, friend) or {}).get('toasts', []), 30)
        check('the user is told in Chinese that the disk is full', True, bool(told))
        # A real file system still takes a write into space a file had already: what it took is
        # kept and may be receipted; nothing else is.
        delivered = [b for b, s in zip(theirs, statuses(second, friend, me, theirs)) if s == 2]
        print('while full: %d of %d copies of the friend ✓✓ (kept here: %d)' %
              (len(delivered), TEXTS, len(kept_here(run, me, friend))))
        check('every copy of the friend ✓✓ while the disk is full is kept here', [],
              [b for b in delivered if b not in kept_here(run, me, friend)])
        mine = ['满盘时我 %d' % i for i in range(3)]
        check('the user sends while full', True, send_all(driver, friend, mine))
        settled = lambda: all(c[2] != 0 for c in page_state(driver, friend)['copies'] if c[1] in mine)
        check('the user\'s own sends while full settle', True, bool(wait_for(settled, 30)))
        own = {c[1]: c[2] for c in page_state(driver, friend)['copies'] if c[1] in mine}
        _, received = conversation(second, friend, me)
        stored_mine = {m.get('body') for m in conversation(run, me, friend)[0]}
        print('own sends while full: %s' % sorted(own.items()))
        check('a send shown failed (重试) did not reach the friend', [],
              [b for b, st in own.items() if st == -1 and b in {x for _, x in received}])
        check('a send that went out is in the user\'s history', [],
              [b for b, st in own.items() if st != -1 and b not in stored_mine])
        draw_again(driver, friend)
        again = {c[1]: c[2] for c in page_state(driver, friend)['copies'] if c[1] in mine}
        check('the chat drawn anew still shows each failed one with 重试',
              sorted(b for b, st in own.items() if st == -1), sorted(b for b, st in again.items() if st == -1))

        os.remove(os.path.join(small, '.filler'))
        check('space back: every copy of the friend is ✓✓', True,
              wait_for(lambda: statuses(second, friend, me, theirs) == [2] * TEXTS, 60))
        once = lambda: sorted(b for _, b in conversation(run, me, friend)[1]) == sorted(theirs)
        wait_for(once, 60)
        _, stored = conversation(run, me, friend)
        check('each text of the friend is stored once', sorted(theirs), sorted(b for _, b in stored))
        check('重试 sends each failed one', len([b for b, st in own.items() if st == -1]), retry_failed(driver))
        check('the user\'s own are in the history ✓✓', True,
              wait_for(lambda: statuses(run, me, friend, mine) == [2] * 3, 60))
        _, received = conversation(second, friend, me)
        check('the friend has each of them once', sorted(mine), sorted(b for _, b in received if b in mine))

        run.kill_app()
        driver = run.start_app()
        check('logged in again after a restart', me, log_in_again(driver, run, me, 'e2e 用户'))
        _, stored = conversation(run, me, friend)
        check('after the restart each text is there once', sorted(theirs), sorted(b for _, b in stored))
        check('nothing is held for the page', True, wait_for(lambda: journal(run, me)[:2] == (0, 0), 60))
        wal = os.path.join(store, 'inbox', me + '.db-wal')
        check('the journal\'s log is given back at rest', True,
              wait_for(lambda: not os.path.exists(wal) or os.path.getsize(wal) == 0, 30))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if second:
            second.stop()
        run.stop()
        unmount(small)
        shutil.rmtree(scratch, ignore_errors=True)
    print('disk full: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
