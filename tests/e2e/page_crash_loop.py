#!/usr/bin/env python3
"""A page whose web process dies at every start is not loaded again for ever: the application is
started in the real window with no usable EGL vendor, so WebKit's web process aborts before the page
runs, every time. The window loads the page again a bounded number of times, then stops, says so in
a dialog (页面无法显示) and keeps running; 再试一次 (the dialog's default button) starts one more
bounded round; a quit request still ends the application cleanly.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  page_crash_loop.py <tilvaron> <artifacts-dir>
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_roads import wait_for  # noqa: E402
from window_run import checker, report_broken_run  # noqa: E402

RELOADS = 3  # the window's bound of loads in a row that end soon after their start
RELOAD_LINE = "loading the page again"
STOP_LINE = "not loading it again"
ON_REQUEST_LINE = "loading the page again on request"
DIALOG_TITLE = "页面无法显示"


def logs(scratch):
    text = ""
    folder = os.path.join(scratch, "data", "quorvel-app", "logs")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), errors="replace") as f:
            text += f.read()
    return text


def count(scratch, needle):
    return sum(1 for line in logs(scratch).splitlines() if needle in line and ON_REQUEST_LINE not in line)


def dialog_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", DIALOG_TITLE],
                           capture_output=True, text=True)
    return found.stdout.split()


def main():
    app, artifacts = sys.argv[1:3]
    os.makedirs(artifacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="tv-page-crash-loop-")
    failures = []
    check = checker(failures)
    data, run_dir = os.path.join(scratch, "data"), os.path.join(scratch, "run")
    os.makedirs(data)
    os.makedirs(run_dir, mode=0o700)
    # libglvnd finds no vendor in a file that does not exist: WebKit's web process aborts at start.
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir,
               __EGL_VENDOR_LIBRARY_FILENAMES=os.path.join(scratch, "no-vendor.json"))
    out = open(os.path.join(artifacts, "page-crash-loop-app.log"), "w")
    proc = subprocess.Popen([app], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        check("the window stops loading the page", True, wait_for(lambda: count(scratch, STOP_LINE) >= 1, 90))
        check("after a bounded number of loads", RELOADS, count(scratch, RELOAD_LINE))
        dialogs = []
        check("and says so in a dialog", True, wait_for(lambda: bool(dialogs.extend(dialog_windows()) or dialogs), 30))
        check("the application keeps running under it", None, proc.poll())

        # 再试一次 is the default button: Return on the dialog starts another bounded round.
        if dialogs:
            # Real input (XTEST) to the focused dialog: there is no window manager under Xvfb.
            subprocess.run(["xdotool", "windowfocus", "--sync", dialogs[0], "key", "Return"], check=False)
        check("再试一次 loads the page once more", True,
              wait_for(lambda: ON_REQUEST_LINE in logs(scratch), 30))
        check("and stops again after the same bound", True, wait_for(lambda: count(scratch, STOP_LINE) >= 2, 90))
        check("with the same number of loads", 2 * RELOADS, count(scratch, RELOAD_LINE))

        proc.terminate()
        check("a quit request still ends it cleanly", 0, wait_for(lambda: proc.poll() is not None, 30) and proc.returncode)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        with open(os.path.join(artifacts, "page-crash-loop-logs.txt"), "w") as f:
            f.write(logs(scratch))
        shutil.rmtree(scratch, ignore_errors=True)
    print("page crash loop: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
