#!/usr/bin/env python3
"""The composer in the real window, driven through WebKitWebDriver, against the fake home node:
in the conversation with the user's own id a text and a PNG drawn in the page (handed to the
picture picker through a DataTransfer) are sent; both bubbles appear, the picture shows from
the blob cache without a download click, and the history search finds the text. A file sent
the same way is saved from its bubble ("已保存到 " and a path holding the same bytes). The
window also offers the microphone recorder that voice notes need.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  composer.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import sys

from window_run import PRELUDE as SHARED_PRELUDE, WindowRun, checker, report_broken_run, sign_in_lines

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = os.path.join(HERE, 'messaging_views_seed.json')
TEXT = 'e2e 你好 composer 文本'
FILE_BYTES = bytes((i * 7 + 3) % 256 for i in range(3000))
# The delivery status of the newest own copy `which` picks in the conversation shown (0 sending,
# 1 at the home node, 2 received, -1 failed; undefined before it is shown), and its word.
PRELUDE = SHARED_PRELUDE + '''
const ownStatus = (which) => {
  const rows = (window.VIEW && window.VIEW.rows) || [];
  const mine = rows.filter(r => r.from === window.MY_ID && String(r.id).startsWith('l') && which(r));
  return mine.length ? mine[mine.length - 1].status : undefined;
};
const sent = (st) => st === '1' || st === '2' ? 'sent' : 'status ' + st;
'''


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'composer')
    downloads = os.path.join(run.scratch, 'home', 'Downloads')
    os.makedirs(downloads)
    # Saved files go to Downloads under HOME: a scratch home keeps them out of the user's.
    run.extra_env = {'HOME': os.path.dirname(downloads)}
    failures = []

    check = checker(failures)

    try:
        driver = run.start()
        got = driver.run(PRELUDE + '''
(async () => {
''' + sign_in_lines(run.node_addr, 'e2e 用户') + '''
  window.selectContact(window.MY_ID);
  await until(() => $('conv-input') && window.ACTIVE === window.MY_ID, 'the own conversation');
  done([typeof window.MediaRecorder, !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia)].join('|'));
})().catch(fail);''')
        check('the own conversation opens and the window offers the recorder', 'function|true', got)

        got = driver.run(PRELUDE + '''
(async () => {
  const input = $('conv-input');
  input.value = %s;
  input.dispatchEvent(new Event('input'));
  $('conv-send').click();
  await until(() => Array.from(document.querySelectorAll('#conv-log .im-msg .im-bubble'))
      .some(b => b.textContent === %s), 'the text bubble');
  // The composer takes no other send while one is on its way: the picture waits for the text's
  // answer (its copy no longer sending, the input cleared).
  const textStatus = await until(() => {
    const st = ownStatus(r => r.body === %s);
    return st !== 0 && st !== undefined && $('conv-input').value === '' ? String(st) : null;
  }, 'the answer to the text');
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 48;
  const g = c.getContext('2d');
  g.fillStyle = '#e33';
  g.fillRect(0, 0, 64, 48);
  const png = await new Promise(r => c.toBlob(r, 'image/png'));
  const dt = new DataTransfer();
  dt.items.add(new File([png], 'dot.png', {type: 'image/png'}));
  const pick = $('conv-pick-image');
  pick.files = dt.files;
  pick.dispatchEvent(new Event('change'));
  const chip = await until(() => document.querySelector('#conv-pending .im-chip b'), 'the picture chip');
  const chipName = chip.textContent;
  $('conv-send').click();
  // The draft's chip goes once the picture's send is answered.
  const pictureStatus = await until(() => {
    const st = ownStatus(r => r.kind === 'image');
    return st !== 0 && st !== undefined ? String(st) : null;
  }, 'the answer to the picture');
  // Nothing is clicked: the picture must show from the cache by itself. The bubble is looked up
  // anew at each look, the view being redrawn as answers and receipts come.
  const size = await until(() => {
    const img = !document.querySelector('#conv-log [data-act="fetch-media"]') &&
        document.querySelector('#conv-log .im-media img.im-photo');
    return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth + 'x' + img.naturalHeight : null;
  }, 'the picture bubble, loaded, without a download button');
  const waiting = document.querySelectorAll('#conv-log [data-act="fetch-media"]').length;
  done([sent(textStatus), chipName, sent(pictureStatus), size, waiting, $('conv-input').value,
        document.querySelectorAll('#conv-pending .im-chip').length].join('|'));
})().catch(fail);''' % (json.dumps(TEXT), json.dumps(TEXT), json.dumps(TEXT)))
        check('a text and a picture made in the page are sent and show as bubbles, the picture from the cache',
              'sent|dot.jpg|sent|64x48|0||0', got)
        driver.screenshot(os.path.join(artifacts, 'composer-sent.png'))

        got = driver.run(PRELUDE + '''
(async () => {
  document.querySelector('.im-composer [data-cx="history"]').click();
  const q = $('conv-history-q');
  q.value = 'COMPOSER';
  q.dispatchEvent(new Event('input'));
  const row = await until(() => Array.from(document.querySelectorAll('#conv-history-list .im-history-row'))
      .find(r => r.textContent.includes(%s)), 'the history row');
  row.click();
  const msg = await until(() => document.querySelector('#conv-log .im-msg.im-flash'), 'the flashed message');
  done(msg.textContent.includes(%s));
})().catch(fail);''' % (json.dumps(TEXT), json.dumps(TEXT)))
        check('the history search finds the text and shows its message', True, got)

        got = driver.run(PRELUDE + '''
(async () => {
  const bytes = new Uint8Array(%s);
  const dt = new DataTransfer();
  dt.items.add(new File([bytes], 'report.bin', {type: 'application/octet-stream'}));
  const pick = $('conv-pick-file');
  pick.files = dt.files;
  pick.dispatchEvent(new Event('change'));
  await until(() => document.querySelector('#conv-pending .im-chip'), 'the file chip');
  $('conv-send').click();
  const status = await until(() => {
    const st = ownStatus(r => r.media && r.media.name === 'report.bin');
    return st !== 0 && st !== undefined ? String(st) : null;
  }, 'the answer to the file');
  if (sent(status) !== 'sent') throw new Error('the file was not sent (status ' + status + ')');
  window.__seenToasts.length = 0;
  // Looked up and clicked in one step: a receipt may still redraw the view, and a bubble taken
  // before it is no longer in the page.
  await until(() => {
    const file = document.querySelector('#conv-log .im-file[data-name="report.bin"]');
    if (file) file.click();
    return file;
  }, 'the file bubble');
  const saved = await until(() => window.__seenToasts.find(t => t.startsWith('已保存到 ')), 'the saved toast');
  done(saved);
})().catch(fail);''' % json.dumps(list(FILE_BYTES)))
        prefix = '已保存到 '
        path = got[len(prefix):] if isinstance(got, str) and got.startswith(prefix) else ''
        check('the saved path lies in Downloads', downloads, os.path.dirname(path), got)
        held = open(path, 'rb').read() if path and os.path.isfile(path) else b''
        check('the saved file holds the bytes sent', '%d bytes, the same' % len(FILE_BYTES),
              '%d bytes, %s' % (len(held), 'the same' if held == FILE_BYTES else 'others'), got if not path else None)
        driver.screenshot(os.path.join(artifacts, 'composer-saved.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('composer: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
