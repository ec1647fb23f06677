#!/usr/bin/env python3
"""A page whose web process dies a moment after every start, once the page has run and called the
back end, is not loaded again for ever: the window loads it again a bounded number of times, then
stops and says so in its dialog (页面无法显示). Every way out of that dialog brings the page back or
ends the application, never a window left on a dead page: Escape and the window manager's close
try again as 再试一次 does, and a second start of the application brings the page back.

The application runs in the real window; each web process is killed (SIGKILL) as soon as the page
it runs has made its first call, while the run asks for it.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  page_crash_soon.py <tilvaron> <x_close_request> <artifacts-dir>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from page_crash_loop import (DIALOG_TITLE, ON_REQUEST_LINE, RELOAD_LINE, RELOADS, STOP_LINE, count,  # noqa: E402
                             dialog_windows, logs)
from window_roads import wait_for, web_processes  # noqa: E402
from window_run import checker, report_broken_run  # noqa: E402

CALL_LINE = "first call from the page"  # once per load of the page
CLOSED_LINE = ON_REQUEST_LINE + " (the dialog was closed)"
LATER_START_LINE = ON_REQUEST_LINE + " (a later start of the application)"


def lines(scratch, needle):
    return sum(1 for line in logs(scratch).splitlines() if needle in line)


class Killer(threading.Thread):
    """While `on` is set, kills the application's web process each time a page it loaded has made
    its first call."""

    def __init__(self, app_pid, scratch):
        super().__init__(daemon=True)
        self.app_pid, self.scratch = app_pid, scratch
        self.on = threading.Event()
        self.done = threading.Event()
        self.killed = 0
        self.seen = 0

    def run(self):
        while not self.done.is_set():
            calls = lines(self.scratch, CALL_LINE)
            if self.on.is_set() and calls > self.seen:
                self.seen = calls
                for pid in web_processes(self.app_pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                        self.killed += 1
                    except ProcessLookupError:
                        pass
            elif not self.on.is_set():
                self.seen = calls
            self.done.wait(0.05)


def one_dialog(check, what):
    dialogs = []
    check(f"{what}: the window says so in its dialog ({DIALOG_TITLE})", True,
          wait_for(lambda: bool(dialogs.extend(dialog_windows()) or dialogs), 30))
    return dialogs[0] if dialogs else None


def main():
    app, close_request, artifacts = sys.argv[1:4]
    os.makedirs(artifacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="tv-page-crash-soon-")
    failures = []
    check = checker(failures)
    data, run_dir, config = (os.path.join(scratch, sub) for sub in ("data", "run", "config"))
    for path in (data, run_dir, config):
        os.makedirs(path, mode=0o700)
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir, XDG_CONFIG_HOME=config)
    out = open(os.path.join(artifacts, "page-crash-soon-app.log"), "w")
    proc = subprocess.Popen([app], env=env, stdout=out, stderr=subprocess.STDOUT)
    killer = Killer(proc.pid, scratch)
    killer.on.set()
    killer.start()
    try:
        # 1. Killed after its first call at every start: stopped at the bound, with the dialog.
        check("the window stops loading the page", True, wait_for(lambda: count(scratch, STOP_LINE) >= 1, 120))
        check("after a bounded number of loads", RELOADS, count(scratch, RELOAD_LINE))
        check("each of them ran and called the back end before it was killed", RELOADS + 1, lines(scratch, CALL_LINE))
        check("the application keeps running under the dialog", None, proc.poll())
        dialog = one_dialog(check, "killed after its calls")

        # 2. Escape closes the dialog without a choice: the page is loaded again (and, still killed,
        #    stopped again at the same bound).
        calls = lines(scratch, CALL_LINE)
        if dialog:
            # Real input (XTEST) to the focused dialog: there is no window manager under Xvfb.
            subprocess.run(["xdotool", "windowfocus", "--sync", dialog, "key", "Escape"], check=False)
        check("Escape on the dialog loads the page again", True, wait_for(lambda: CLOSED_LINE in logs(scratch), 30))
        check("and the page comes back and runs", True, wait_for(lambda: lines(scratch, CALL_LINE) > calls, 60))
        check("and stops again after the same bound", True, wait_for(lambda: count(scratch, STOP_LINE) >= 2, 120))
        check("with the same number of loads", 2 * RELOADS, count(scratch, RELOAD_LINE))
        dialog = one_dialog(check, "after Escape")

        # 3. The window manager's close on the dialog does the same.
        calls = lines(scratch, CALL_LINE)
        if dialog:
            subprocess.run([close_request, dialog], check=False)
        check("the window manager's close loads the page again", True,
              wait_for(lambda: lines(scratch, CLOSED_LINE) >= 2, 30))
        check("and the page comes back and runs once more", True,
              wait_for(lambda: lines(scratch, CALL_LINE) > calls, 60))
        check("and stops again", True, wait_for(lambda: count(scratch, STOP_LINE) >= 3, 120))
        dialog = one_dialog(check, "after the close")

        # 4. The page no longer dies: a second start of the application brings it back.
        killer.on.clear()
        calls = lines(scratch, CALL_LINE)
        second = subprocess.run([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        check("a second start hands over and ends", 0, second.returncode)
        check("the second start loads the page again", True,
              wait_for(lambda: LATER_START_LINE in logs(scratch), 30))
        check("and the page runs", True, wait_for(lambda: lines(scratch, CALL_LINE) > calls, 60))
        check("its dialog is gone", True, wait_for(lambda: not dialog_windows(), 30))
        check("without another stop", 3, count(scratch, STOP_LINE))
        check("the application stayed up throughout", None, proc.poll())

        proc.terminate()
        check("a quit request still ends it cleanly", 0, wait_for(lambda: proc.poll() is not None, 30) and proc.returncode)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        killer.done.set()
        killer.join()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        with open(os.path.join(artifacts, "page-crash-soon-logs.txt"), "w") as f:
            f.write(logs(scratch))
        shutil.rmtree(scratch, ignore_errors=True)
    print("page crash soon: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
