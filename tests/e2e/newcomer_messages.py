#!/usr/bin/env python3
"""A newcomer's messages in the real window, driven through WebKitWebDriver, against the fake home
node of the try-out (its friend Lin answers every direct message with the same words): a text of
249 KB, much of it one run without spaces, is delivered (✓✓) and comes back from Lin, both drawn
folded, a click showing more; a note to self is drawn once; and a text
over 1 MB is refused at once with its reason and stays in the composer; on a session bus without a
notification service the settings dialog's test button says that notifications cannot be shown
instead of "已发送测试通知".

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  newcomer_messages.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import sys

from window_run import PRELUDE, WindowRun, checker, report_broken_run, sign_in_lines

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = os.path.join(HERE, '..', 'fakes', 'tool', 'local_node_seed.json')
LIN = '51' * 32

# Page lines for the scripts below: opens a conversation and waits until it is drawn, its stored
# rows loaded into the view. The conversation counts as active at once, while the view still
# holds the conversation shown before until its rows have come from the store.
OPEN_CHAT = '''
const openChat = async (id, what) => {
  await window.selectContact(id);
  return until(() => $('conv-input') && window.ACTIVE === id && window.VIEW && window.VIEW.id === id, what);
};
'''


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'newcomer-messages')
    failures = []
    check = checker(failures)
    try:
        driver = run.start()
        got = driver.run(PRELUDE + OPEN_CHAT + '''
(async () => {''' + sign_in_lines(run.node_addr, '新用户') + '''
  await openChat(%s, 'the conversation with Lin');
  // 249 KB: a long run without spaces (a pasted key or log line) and words.
  const text = 'k'.repeat(150000) + ' ' + 'hello world '.repeat(8300).trim();
  const input = $('conv-input');
  input.value = text;
  input.dispatchEvent(new Event('input'));
  $('conv-send').click();
  const mine = () => window.VIEW.rows.find(r => r.body === text && r.from === window.MY_ID);
  await until(() => mine() && mine().status === 2, 'the receipt of the long text', 90000);
  await until(() => window.VIEW.rows.some(r => r.body === text && r.from === %s), 'Lin\\'s echo', 90000);
  // Both are drawn folded; a click shows more of the first.
  const folded = (n) => Array.from(document.querySelectorAll('#conv-log .im-bubble'))
      .filter(b => b.querySelector('.im-more') && b.textContent.indexOf('已显示 ' + n + ' / ' + text.length + ' 字') > 0);
  const two = folded(20000).length;
  folded(20000)[0].querySelector('.im-more').click();
  done([text.length, two, folded(40000).length].join('|'));
})().catch(fail);''' % (json.dumps(LIN), json.dumps(LIN)))
        check('the 249 KB text is delivered, echoed and drawn folded, a click showing more',
              '%d|2|1' % (150001 + len(('hello world ' * 8300).strip())), got)

        got = driver.run(PRELUDE + OPEN_CHAT + '''
(async () => {
  const send = (text) => {
    $('conv-input').value = text;
    $('conv-input').dispatchEvent(new Event('input'));
    $('conv-send').click();
  };
  const note = '给自己的备忘 ' + Date.now();
  await openChat(window.MY_ID, 'the own conversation');
  send(note);
  const mine = () => window.VIEW.rows.find(r => r.body === note && r.from === window.MY_ID);
  await until(() => mine() && mine().status >= 1, 'the note sent');
  // The node hands the note back before it answers its send; Lin's answer to a later text comes
  // after it, so once that is drawn the note's copy has reached the page too.
  await openChat(%s, 'the conversation with Lin');
  const ask = '在吗 ' + Date.now();
  send(ask);
  await until(() => window.VIEW.rows.some(r => r.body === ask && r.from === %s), 'Lin\\'s answer', 30000);
  await openChat(window.MY_ID, 'the own conversation again');
  await until(() => mine(), 'the note in the own conversation');
  done([window.VIEW.rows.filter(r => r.body === note).length, mine().status >= 1].join('|'));
})().catch(fail);''' % ((json.dumps(LIN),) * 2))
        check('a note to self is drawn once', '1|true', got)

        got = driver.run(PRELUDE + OPEN_CHAT + '''
(async () => {
  // Sent from the conversation with Lin: its rows are counted once they are in the view.
  await openChat(%s, 'the conversation with Lin');
  const input = $('conv-input');
  const long = '字'.repeat(400000);
  const before = window.VIEW.rows.length;
  input.value = long;
  input.dispatchEvent(new Event('input'));
  $('conv-send').click();
  const seen = await until(() => window.__seenToasts.find(t => t.indexOf('消息太长') >= 0), 'the refusal');
  done([seen, input.value === long, window.VIEW.id === %s && window.VIEW.rows.length === before].join('|'));
})().catch(fail);''' % (json.dumps(LIN), json.dumps(LIN)))
        check('a text over 1 MB is refused and kept',
              '发送失败：消息太长：一条文字消息最多 1 MB，请分成几条发送，或作为文件发送|true|true', got)

        got = driver.run(PRELUDE + '''
(async () => {
  await window.Tray.openSettings('notify');
  await until(() => $('tray-modal').classList.contains('on'), 'the settings dialog');
  $('tp-test').click();
  const shown = await until(() => $('tp-msg').textContent, 'the test button\\'s answer', 20000);
  done([shown, $('tp-msg').classList.contains('err')].join('|'));
})().catch(fail);''')
        check('without a notification service the test button says so',
              '系统通知无法显示：桌面上没有可用的通知服务（或它没有应答）|true', got)
        driver.screenshot(os.path.join(artifacts, 'newcomer-messages.png'))
    except Exception as e:  # noqa: BLE001 - any break of the run is reported as one failure
        report_broken_run(failures, e)
    finally:
        run.stop()
    print('newcomer_messages: %d failed' % len(failures) if failures else 'newcomer_messages: all passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
