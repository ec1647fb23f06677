#!/usr/bin/env python3
"""A channel post and a direct message made while the home node stalls, in two real windows (A
and B, each an application of its own data directory) against the fake home node: the node is
stopped (SIGSTOP) right after A posts to its channel and writes to B, and kept stopped until B's
liveness check has given its connection up (B's page is told "roaming"), then let go (SIGCONT).
After B's reconnect, the node holds the post once (the publisher's retry after its reconnect looks
for its first attempt on the node before it sends the post again), it is in B's store once (and in
A's, the publisher's, once), and the direct message, when A was told it was sent, is in B's store
once.

The chat stores are read from their files. Needs a display and a session bus
(scripts/run-desktop-tests.sh runs it under Xvfb).
  node_stall.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from delivery_restart import rows, sign_in  # noqa: E402
from window_roads import wait_for  # noqa: E402
from window_run import PRELUDE, WindowRun, checker, report_broken_run  # noqa: E402

SEED = os.path.join(HERE, 'page_crash_seed.json')
POST = '停顿中的帖子'
NOTE = '停顿中的私信'
# Past the liveness check's longest way to notice a silent node: a probe every 20 s, its ping's 5 s,
# the supervisor's 0.3 s and its own ping's 5 s.
LIVENESS_LIMIT = 60


def stored(run, conv, body):
    """The ids of the stored messages of `conv` whose body is `body`, in store order."""
    out = []
    for (text,) in rows(run, 'SELECT body FROM msg WHERE conv = ? ORDER BY ord', (conv,)):
        m = json.loads(text)
        if m.get('body') == body:
            out.append(m.get('id'))
    return out


def events(driver):
    return driver.run(PRELUDE + 'done(window.__stallEvents || [])')


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'node-stall-a')
    second = None
    failures = []
    check = checker(failures)
    node_pid = None
    try:
        driver = run.start()
        me = sign_in(driver, run, 'A')
        second = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'node-stall-b', node_addr=run.node_addr)
        other = second.start()
        friend = sign_in(other, second, 'B')
        check('both connected', [64, 64], [len(me or ''), len(friend or '')])
        channel = driver.run(PRELUDE + '''
(async () => { done(await inv('channel_create', {name: '停顿频道', topic: '', avatar: ''})); })().catch(fail);''')
        # B subscribes and lists the channel, and records the connection's events from here on.
        other.run(PRELUDE + '''
(async () => {
  await inv('channel_sub', {channelId: %s, name: '停顿频道'});
  await window.Channels.refresh();
  window.__stallEvents = [];
  const handle = window.onCoreEvent;
  window.onCoreEvent = (ev) => { window.__stallEvents.push(ev && ev.type); return handle(ev); };
  done(true);
})().catch(fail);''' % json.dumps(channel))

        node_pid = run.procs[0].pid
        os.kill(node_pid, signal.SIGSTOP)
        driver.run(PRELUDE + '''
window.__stallSends = {};
inv('channel_publish', {channelId: %s, body: %s}).then(() => { window.__stallSends.post = 'ok'; },
    (e) => { window.__stallSends.post = String(e && e.message || e); });
inv('send_to', {target: %s, text: %s}).then(() => { window.__stallSends.note = 'ok'; },
    (e) => { window.__stallSends.note = String(e && e.message || e); });
done(true);''' % (json.dumps(channel), json.dumps(POST), json.dumps(friend), json.dumps(NOTE)))
        check('B gives its connection up while the node stalls', True,
              wait_for(lambda: 'roaming' in events(other), LIVENESS_LIMIT))
        os.kill(node_pid, signal.SIGCONT)
        node_pid = None
        check('B reconnects', True, wait_for(lambda: 'reconnected' in events(other), 60))
        sent = {}
        wait_for(lambda: sent.update(driver.run(PRELUDE + 'done(window.__stallSends)')) or len(sent) == 2, 60)
        print('A was answered: %s' % sent)
        held = other.run(PRELUDE + '''
(async () => { done(await inv('channel_backfill', {channelId: %s, sinceSeq: 0})); })().catch(fail);''' %
                         json.dumps(channel))
        posts = sorted('%s:%s' % (channel, m['seq']) for m in held if m.get('body') == POST)
        print('posts of the text the node holds: %s' % posts)
        check('the node holds the post once', 1, len(posts))
        wait_for(lambda: sorted(stored(second, channel, POST)) == posts, 60)
        check('the post is in B\'s store once', posts, sorted(stored(second, channel, POST)))
        # The publisher's own store keeps its post too: the node's copy for A went to A's connection given up.
        wait_for(lambda: sorted(stored(run, channel, POST)) == posts, 60)
        check('the post is in A\'s store once', posts, sorted(stored(run, channel, POST)))
        if sent.get('note') == 'ok':
            wait_for(lambda: len(stored(second, me, NOTE)) >= 1, 60)
            check('the direct message is in B\'s store once', 1, len(stored(second, me, NOTE)))
        else:
            print('A was told the direct message failed (%s): B is not expected to hold it' % sent.get('note'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if node_pid:
            os.kill(node_pid, signal.SIGCONT)
        if second:
            second.stop()
        run.stop()
    print('node stall: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
