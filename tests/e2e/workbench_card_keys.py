#!/usr/bin/env python3
"""The keyboard after a card is answered with the mouse, in the real window: the workbench on an
empty data directory, its model the fake chat server, which asks for a `shell` call (an approval
under the default policy), an `ask_user` question or a `form_card` form by the words of the
message. Each message is typed into the composer with real key presses and sent with Enter; the
card's button (允许, 拒绝, 回答 after an option picked, 提交) is clicked with the real pointer
(xdotool), and what is typed at once with real key presses lands in the composer. A card closed
from elsewhere while the keyboard is on its 允许 (the call allowed by another client of the agent,
as another window of the session would) gives the keyboard to the composer too.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb) and xdotool.
  workbench_card_keys.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir> <tv_fake_chat_server>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import app_window, checker, move_pointer, report_broken_run  # noqa: E402
from workbench_run import WB, WorkbenchRun, fake_chat_model, quoted  # noqa: E402

QUESTION = {'questions': [{'id': 'scene', 'header': '场景', 'question': '用在哪里？',
                           'options': [{'label': '办公', 'description': '日常办公'},
                                       {'label': '家用', 'description': '家里用'}]}]}
FORM = {'title': '报销单', 'description': '请核对',
        'sections': [{'title': '基本', 'fields': [{'key': 'who', 'label': '报销人', 'type': 'text',
                                                  'value': '张三'}]}]}

# (what the message asks for, the card, what is clicked on it before its button, the button, what
# the card then says). Messages are typed with real keys, so their words are ASCII.
CASES = [
    ('allow', 'please run-shell', '.sv-approval', None, '[data-decide="allow"]', '已允许'),
    ('deny', 'again run-shell', '.sv-approval', None, '[data-decide="deny"]', '已拒绝'),
    ('answer', 'please ask-question', '.sv-question', '.sv-q-opt input', '[data-decide="answer"]', '已回答'),
    ('submit', 'please fill-form', '.sv-form', None, '[data-decide="submit"]', '已提交'),
]

PAGE = WB + r'''
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const composer = () => wbRoot().querySelector('[data-role="text"]');
// The element the keyboard is on, inside the component's shadow root too.
const focused = () => {
  let at = document.activeElement;
  while (at && at.shadowRoot && at.shadowRoot.activeElement) at = at.shadowRoot.activeElement;
  return at ? at.tagName.toLowerCase() + (at.dataset && at.dataset.decide ? '[' + at.dataset.decide + ']' : '') +
      (at.dataset && at.dataset.role ? '[' + at.dataset.role + ']' : '') : 'none';
};
const middle = (el) => {
  el.scrollIntoView({block: 'center'});
  const r = el.getBoundingClientRect();
  return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
};
'''

# The composer's middle, once a message may be sent, the composer emptied.
READY = PAGE + r'''
(async () => {
  await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the send button', 90000);
  composer().value = '';
  composer().dispatchEvent(new Event('input', {bubbles: true}));
  await frames();
  done(middle(composer()));
})().catch(fail);
'''

# The newest card of a kind, once it waits and the message typed is gone from the composer: the
# middles of what is clicked on it.
CARD = PAGE + r'''
(async () => {
  const card = await until(() => {
    const all = wbRoot().querySelectorAll(%(card)s);
    const c = all[all.length - 1];
    return all.length === %(count)d && !c.classList.contains('sv-card-done') ? c : null;
  }, 'card %(count)d of ' + %(card)s, 90000);
  await until(() => composer().value === '', 'the message sent');
  await frames();
  const pick = %(pick)s ? card.querySelector(%(pick)s) : null;
  done({pick: pick ? middle(pick) : null, button: middle(card.querySelector(%(button)s))});
})().catch(fail);
'''

# The newest card of a kind once the page has handled the click on its button (its buttons are
# off): on a busy machine the pointer's click may reach the page after the first keys typed at
# once, and those would be the button's. What is typed after that lands where the page put the keys.
CLICKED = PAGE + r'''
(async () => {
  const all = wbRoot().querySelectorAll(%(card)s);
  const card = all[all.length - 1];
  await until(() => [...card.querySelectorAll('button')].every((b) => b.disabled), 'the click handled', 90000);
  done(true);
})().catch(fail);
'''

# The keyboard on 允许 of the newest approval card, then the call allowed by another client of the
# agent (the window's bridge, as the workbench's own requests go): once the card is closed.
ELSEWHERE = PAGE + r'''
(async () => {
  const all = wbRoot().querySelectorAll('.sv-approval');
  const card = all[all.length - 1];
  card.querySelector('[data-decide="allow"]').focus();
  await frames();
  const session = wbRoot().querySelector('.sv-session.sv-on').getAttribute('data-session');
  const callId = card.getAttribute('data-card').replace(/^approval:/, '');
  await window.VX.inv('agent', {payload: JSON.stringify(
      {cmd: 'approve', call_id: callId, approved: true, all: false, session_id: session, note: '', scope: ''})});
  await until(() => card.classList.contains('sv-card-done'), 'the card closed', 90000);
  await frames();
  done(focused());
})().catch(fail);
'''

# What the composer holds once the typed text is there (or, at the deadline, what it holds and
# where the keyboard is), and the card's state.
TYPED = PAGE + r'''
(async () => {
  const want = %(want)s;
  const got = await until(() => composer().value === want && want, 'the typed text', 20000).catch(() => null);
  const all = wbRoot().querySelectorAll(%(card)s);
  const card = all[all.length - 1];
  const state = await until(() => card.classList.contains('sv-card-done') && card.querySelector('.sv-card-state').textContent,
                            'the card answered', 90000).catch(() => 'not answered');
  done({composer: got || composer().value, focus: focused(), state: state});
})().catch(fail);
'''


def main():
    app, wrapper, artifacts, chat_server = sys.argv[1:5]
    failures = []
    check = checker(failures)
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-card-keys')
    chat, base_url = fake_chat_model(
        run, chat_server, '--tool-call-on', 'run-shell', 'shell', '{"cmd":"echo card-keys"}',
        '--tool-call-on', 'ask-question', 'ask_user', json.dumps(QUESTION, ensure_ascii=False),
        '--tool-call-on', 'fill-form', 'form_card', json.dumps(FORM, ensure_ascii=False), '好的')
    try:
        check('the fake chat server starts', True, base_url.startswith('http://127.0.0.1:'))
        driver = run.start()
        window = app_window(run)
        subprocess.run(['xdotool', 'windowfocus', '--sync', window], timeout=60, check=False)
        # The main view around the workbench (no one is logged in to the mesh), as a user sees it.
        run.page(WB + '''$('login-view').style.display = 'none';
$('main-view').style.display = 'flex';
wbMain().then(wbNewSession).then(() => done(true), fail);''', 'a new session')

        def keys(text):
            subprocess.run(['xdotool', 'type', '--delay', '30', text], timeout=60, check=False)

        counts = {}
        for name, message, card, pick, button, state in CASES:
            counts[card] = counts.get(card, 0) + 1
            at = run.page(READY, 'the composer before ' + name)
            move_pointer(window, at['x'], at['y'], 'click', '1')
            keys(message)
            subprocess.run(['xdotool', 'key', 'Return'], timeout=60, check=False)
            spots = run.page(CARD % {'card': quoted(card), 'count': counts[card], 'pick': quoted(pick),
                                     'button': quoted(button)}, 'the card of ' + name)
            if spots['pick']:
                move_pointer(window, spots['pick']['x'], spots['pick']['y'], 'click', '1')
            move_pointer(window, spots['button']['x'], spots['button']['y'], 'click', '1')
            run.page(CLICKED % {'card': quoted(card)}, 'the click on ' + name)
            want = 'typed-after-' + name
            keys(want)
            got = run.page(TYPED % {'want': quoted(want), 'card': quoted(card)}, 'the keys after ' + name)
            check('%s clicked with the pointer: the keys typed next land in the composer' % name,
                  {'composer': want, 'focus': 'textarea[text]', 'state': state}, got)
            if got.get('composer') != want:
                driver.screenshot(os.path.join(artifacts, 'workbench-card-keys-%s.png' % name))

        counts['.sv-approval'] += 1
        at = run.page(READY, 'the composer before the card closed elsewhere')
        move_pointer(window, at['x'], at['y'], 'click', '1')
        keys('elsewhere run-shell')
        subprocess.run(['xdotool', 'key', 'Return'], timeout=60, check=False)
        run.page(CARD % {'card': quoted('.sv-approval'), 'count': counts['.sv-approval'], 'pick': quoted(None),
                         'button': quoted('[data-decide="allow"]')}, 'the card closed elsewhere')
        run.page(ELSEWHERE, 'the call allowed elsewhere')
        want = 'typed-after-elsewhere'
        keys(want)
        got = run.page(TYPED % {'want': quoted(want), 'card': quoted('.sv-approval')}, 'the keys after elsewhere')
        check('a card allowed elsewhere with the keyboard on its 允许: the keys typed next land in the composer',
              {'composer': want, 'focus': 'textarea[text]', 'state': '已允许'}, got)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
        try:
            run.driver.screenshot(os.path.join(artifacts, 'workbench-card-keys-failure.png'))
        except Exception:  # noqa: BLE001 - the screenshot only helps reading the failure
            pass
    finally:
        run.stop(failed=bool(failures))
        chat.terminate()
        chat.wait()
    print('workbench card keys: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
