#!/usr/bin/env python3
"""A picture held for a friend who is away, downloaded after the try-out has started again
(`make run-local`, through scripts/run-local.sh), in the real windows:
- Ann registers; a second installation registers as Bob; Ann goes away (logged out) and Bob sends
  her a picture from his composer: the home node keeps the message, and the picture's bytes;
- Ann logs in again: the message is handed over, its picture waits behind its download button;
- the try-out starts again (both windows end, the node with them; Ann's window alone comes back):
  after her log-in the conversation shows the download button, a click turns it busy at once
  ("下载中…") and it ends in the picture, from the node that kept its bytes across its restart.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  local_run_held_picture.py <build-dir> <run-local.sh> <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from local_run_accounts import REGISTER_AS  # noqa: E402
from local_run_roads import ACCOUNT_FORM, LocalRun  # noqa: E402
from window_run import PRELUDE, checker, open_report, report_broken_run  # noqa: E402

PASSWORD = 'local-pass-1'

# Bob's composer in his conversation with `peer`: a PNG drawn in the page, picked as a picture and
# sent; answers the status of his copy once the node has answered its send (1: kept at the node).
SEND_PICTURE = PRELUDE + '''
const peer = %s;
(async () => {
  window.selectContact(peer);
  await until(() => $('conv-input') && window.ACTIVE === peer, 'the conversation with Ann');
  const c = document.createElement('canvas');
  c.width = 40;
  c.height = 30;
  const g = c.getContext('2d');
  g.fillStyle = '#3a6';
  g.fillRect(0, 0, 40, 30);
  const png = await new Promise(r => c.toBlob(r, 'image/png'));
  const dt = new DataTransfer();
  dt.items.add(new File([png], 'held.png', {type: 'image/png'}));
  const pick = $('conv-pick-image');
  pick.files = dt.files;
  pick.dispatchEvent(new Event('change'));
  await until(() => document.querySelector('#conv-pending .im-chip'), 'the picture chip');
  $('conv-send').click();
  const status = await until(() => {
    const rows = ((window.VIEW && window.VIEW.rows) || []).filter(r => r.from === window.MY_ID && r.kind === 'image');
    const st = rows.length ? rows[rows.length - 1].status : undefined;
    return st !== 0 && st !== undefined ? String(st) : null;
  }, 'the answer to the picture', 60000);
  done(status);
})().catch(fail);'''

# Ann's conversation with `peer` once its picture row is there: whether it shows the download
# button (the picture's bytes are not on this machine).
SHOWS_DOWNLOAD = PRELUDE + '''
const peer = %s;
(async () => {
  await until(() => window.MY_ID && !$('acct-submit').disabled, 'the start-up', 30000);
  await until(() => (window.ChatLog.meta(peer) || {}).count >= 1, 'the picture in the chat log', 45000);
  window.selectContact(peer);
  await until(() => window.ACTIVE === peer && document.querySelector('#conv-log .im-media'), 'the picture row', 30000);
  const dl = await until(() => document.querySelector('#conv-log .im-media [data-act="fetch-media"]'),
                         'the download button', 30000);
  done(dl.querySelector('b').textContent);
})().catch(fail);'''

# The first click on the download button, as soon as it is drawn: what the row reads right after
# it, and how it ends (the picture loaded, or the toast said).
DOWNLOAD = PRELUDE + '''
const peer = %s;
(async () => {
  await until(() => window.MY_ID && !$('acct-submit').disabled, 'the start-up', 30000);
  window.selectContact(peer);
  const dl = await until(() => window.ACTIVE === peer && document.querySelector('#conv-log .im-media [data-act="fetch-media"]'),
                         'the download button', 45000);
  window.__seenToasts.length = 0;
  dl.click();
  const row = () => document.querySelector('#conv-log .im-media');
  const busy = (row() && row().textContent.includes('下载中…')) || false;
  const end = await until(() => {
    const img = document.querySelector('#conv-log .im-media img.im-photo');
    if (img && img.complete && img.naturalWidth > 0) return 'picture ' + img.naturalWidth + 'x' + img.naturalHeight;
    const said = window.__seenToasts.find(t => t.startsWith('下载失败'));
    return said ? 'toast ' + said : null;
  }, 'the picture or a toast', 30000);
  done({busy: busy, end: end});
})().catch(fail);'''


def main():
    build_dir, script, app, wrapper, artifacts = sys.argv[1:6]
    os.makedirs(artifacts, exist_ok=True)
    state = os.path.join(artifacts, 'local-run-held-picture')
    scratch = tempfile.mkdtemp(prefix='tv-heldpicture-')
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
                       os.path.join(artifacts, 'local-run-held-picture-%s.log' % log), fresh=fresh)
        runs.append(run)
        return run, run.start()

    def end(run):
        runs.remove(run)
        return run.stop()

    try:
        first, driver = ann_run('1', fresh=True)
        me = driver.run(ACCOUNT_FORM % ('true', json.dumps(name), json.dumps(PASSWORD)))
        check('Ann registers on the local node', 64, len(me or ''))
        second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                          os.path.join(artifacts, 'local-run-held-picture-second.log'), second=True)
        runs.append(second)
        driver_b = second.start()
        bob_id = driver_b.run(REGISTER_AS % (json.dumps('鲍勃 Bob'), json.dumps(bob), json.dumps('bob-pass-1')))
        check('the second installation registers as Bob', 64, len(bob_id or ''))

        driver.run(PRELUDE + 'window.imDisconnect().then(() => done(true), fail);')
        check('Bob sends Ann a picture while she is away: the node keeps it', '1',
              driver_b.run(SEND_PICTURE % json.dumps(me)))
        check('Ann logs in again', me, driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD))))
        check('the picture kept for her is handed over behind its download button', '下载',
              driver.run(SHOWS_DOWNLOAD % json.dumps(bob_id)))

        # The try-out starts again: both windows end, the node with them; Ann's comes back.
        end(second)
        check('the first run ends with status 0', '0', end(first))
        again, driver = ann_run('2')
        check('Ann logs in after the restart', me,
              driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD))))
        got = driver.run(DOWNLOAD % json.dumps(bob_id))
        check('a click on its download button turns it busy at once and ends in the picture, from the restarted node',
              {'busy': True, 'end': 'picture 40x30'}, got)
        driver.screenshot(os.path.join(artifacts, 'local-run-held-picture.png'))
        check('the second run ends with status 0', '0', end(again))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        for run in reversed(runs):
            run.stop()
        for fd in (report_fd, report_b_fd):
            os.close(fd)
        subprocess.run(['rm', '-rf', scratch], check=False)
    print('local run held picture: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
