#!/usr/bin/env python3
"""The workbench's attach button in the real window, on an empty data directory with the agent on
the offline demo model: it opens the window's own attachment dialog ("选择附件"); a text file typed
into that dialog becomes a ready chip without an upload, goes out with the message by its path,
and its text reaches the model (the demo model's answer quotes a line of it).

The dialog is driven with xdotool as real key presses to the focused dialog: its location box
(Ctrl+L) takes the file's path, Enter picks it.
Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  workbench_attach.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, report_broken_run  # noqa: E402
from workbench_run import WB, WorkbenchRun  # noqa: E402

ATTACHED_LINE = '灯塔计划第四阶段'
DIALOG_TITLE = '选择附件'

# A new session, then the attach button; answers at once (the dialog is the window's, modal to
# the user but not to the page).
OPEN_DIALOG = WB + r'''
(async () => {
  await wbMain();
  await wbNewSession();
  await wbClick('[data-role="attach"]', 'the attach button');
  done(true);
})().catch(fail);
'''

# Waits for the picked file's ready chip, sends the message with it and answers what was drawn
# and what the page fetched.
SEND_PICKED = WB + r'''
(async () => {
  const chip = await wbFind('.sv-att-chip.sv-att-ready', 'the picked attachment');
  const name = chip.querySelector('.sv-att-name').textContent;
  await wbType('[data-role="text"]', '请读附件');
  await wbClick('[data-role="send"]');
  const answers = () => Array.from(wbRoot().querySelectorAll('.sv-assistant .sv-md')).map((n) => n.textContent);
  await until(() => answers().some((a) => a.includes('请读附件')), 'the answer', 90000);
  const uploads = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/att/upload')).length;
  done({name, answers: answers(), uploads});
})().catch(fail);
'''


def xdotool(*args, timeout=60):
    return subprocess.run(['xdotool', *args], capture_output=True, text=True, timeout=timeout)


def pick_in_dialog(path):
    """Types `path` into the attachment dialog once it is shown; answers its window id."""
    found = xdotool('search', '--sync', '--onlyvisible', '--name', DIALOG_TITLE)
    windows = found.stdout.split()
    if not windows:
        raise RuntimeError('no window titled %s: %s' % (DIALOG_TITLE, found.stderr))
    window = windows[-1]
    # A dialog still busy showing its folder can lose the first keys (Control+L before the location
    # box is there, letters before it has the focus): while the dialog stays, the path is typed
    # again. Control+L focuses the location box and selects what it holds, which the typing replaces.
    for _ in range(5):
        # Keys go to the focused window as real input: GTK ignores events sent to a window directly.
        xdotool('windowfocus', '--sync', window)
        xdotool('key', 'ctrl+l')
        xdotool('type', '--delay', '20', path)
        # The dialog takes Enter only once it has read the typed path's folder, which nothing
        # outside it shows: Enter is pressed again, while the dialog is still there, until it closes.
        for _ in range(10):
            if not dialog_shown():
                break
            xdotool('key', 'Return')
            for _ in range(50):
                if not dialog_shown():
                    break
        if not dialog_shown():
            return window
    return None


def dialog_shown():
    return bool(xdotool('search', '--onlyvisible', '--name', DIALOG_TITLE).stdout.split())


def attach_run(run, check, scratch):
    path = os.path.join(scratch, 'notes-picked.txt')
    with open(path, 'w') as f:
        f.write(ATTACHED_LINE + '\n')
    run.start()
    run.page(OPEN_DIALOG, 'the attach button')
    check('the attach button opens the window\'s dialog titled 选择附件', True, bool(pick_in_dialog(path)))
    sent = run.page(SEND_PICKED, 'the turn with the picked file')
    check('the picked file shows under its name', 'notes-picked.txt', sent.get('name'))
    check('the picked file is not uploaded', 0, sent.get('uploads'))
    check('the answer quotes a line of the picked file', True,
          any(ATTACHED_LINE in a for a in sent.get('answers') or []))


def main():
    app, wrapper, artifacts = sys.argv[1:4]
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-attach')
    failures = []
    check = checker(failures)
    with tempfile.TemporaryDirectory() as scratch:
        try:
            attach_run(run, check, scratch)
        except Exception as e:  # the run itself broke: report it as a failure
            report_broken_run(failures, e)
            try:
                run.driver.screenshot(os.path.join(artifacts, run.prefix + '-failure.png'))
            except Exception:  # noqa: BLE001 - the screenshot only helps reading the failure
                pass
        finally:
            run.stop()
    print('workbench attach: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
