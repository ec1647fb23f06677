#!/usr/bin/env python3
"""A web process that is killed before it has told the application who it is (its start-up
handshake) does not take the application with it. The real window is started with a small module
preloaded that kills every WebKit web process at start while a flag file exists (SIGKILL before its
main function), once from the first start and once at a reload of a page that had run. Each time
the application stays up, loads the page again a bounded number of times, then stops and says so
in a dialog (页面无法显示); with the flag gone, 再试一次 (the dialog's default button) brings the
page back; a quit request still ends the application cleanly.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  page_launch_crash.py <tilvaron> <web-process-dies-at-start.so> <artifacts-dir>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from page_crash_loop import DIALOG_TITLE, ON_REQUEST_LINE, RELOAD_LINE, RELOADS, STOP_LINE, count, dialog_windows, logs  # noqa: E402
from window_roads import wait_for  # noqa: E402
from window_run import checker, report_broken_run  # noqa: E402

UNSENT_LINE = "ended before it had started"
FIRST_CALL_LINE = "first call from the page"


def web_processes(root):
    """The WebKit web processes among the children of `root`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                program = os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace"))
        except (OSError, IndexError, ValueError):
            continue
        if ppid == root and program == "WebKitWebProcess":
            found.append(int(entry))
    return found


def one_run(app, preload, artifacts, name, at_reload, check):
    scratch = tempfile.mkdtemp(prefix="tv-page-launch-crash-")
    data, run_dir, config = (os.path.join(scratch, sub) for sub in ("data", "run", "config"))
    for path in (data, run_dir, config):
        os.makedirs(path, mode=0o700)
    flag = os.path.join(scratch, "web-process-dies")
    if not at_reload:
        open(flag, "w").close()
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir, XDG_CONFIG_HOME=config,
               LD_PRELOAD=preload, TV_WEB_PROCESS_DIES_FLAG=flag)
    out = open(os.path.join(artifacts, f"page-launch-crash-{name}-app.log"), "w")
    proc = subprocess.Popen([app], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        ended_before = 0
        if at_reload:
            # The page runs first; then every web process dies at start from the next one on.
            check(f"{name}: the page runs", True, wait_for(lambda: FIRST_CALL_LINE in logs(scratch), 90))
            open(flag, "w").close()
            running = web_processes(proc.pid)
            check(f"{name}: its web process is there to end", True, bool(running))
            for pid in running:
                os.kill(pid, signal.SIGKILL)
            ended_before = 1  # that one had started
        wait_for(lambda: count(scratch, STOP_LINE) >= 1 or proc.poll() is not None, 90)
        check(f"{name}: the application stays up", None, proc.poll())
        if proc.poll() is not None:
            return
        check(f"{name}: the window stops loading the page", 1, count(scratch, STOP_LINE))
        check(f"{name}: after a bounded number of loads", RELOADS, count(scratch, RELOAD_LINE))
        check(f"{name}: each web process after that died before it had started", RELOADS + 1 - ended_before,
              count(scratch, UNSENT_LINE))
        dialogs = []
        check(f"{name}: and says so in a dialog ({DIALOG_TITLE})", True,
              wait_for(lambda: bool(dialogs.extend(dialog_windows()) or dialogs), 30))

        # The web process can start again: 再试一次 brings the page back.
        os.remove(flag)
        if dialogs:
            # Real input (XTEST) to the focused dialog: there is no window manager under Xvfb.
            subprocess.run(["xdotool", "windowfocus", "--sync", dialogs[0], "key", "Return"], check=False)
        check(f"{name}: 再试一次 loads the page once more", True, wait_for(lambda: ON_REQUEST_LINE in logs(scratch), 30))
        if not at_reload:
            check(f"{name}: and the page runs", True, wait_for(lambda: FIRST_CALL_LINE in logs(scratch), 90))
        check(f"{name}: without another stop", 1, count(scratch, STOP_LINE))

        proc.terminate()
        check(f"{name}: a quit request still ends it cleanly", 0,
              wait_for(lambda: proc.poll() is not None, 30) and proc.returncode)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(check.failures, e)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        with open(os.path.join(artifacts, f"page-launch-crash-{name}-logs.txt"), "w") as f:
            f.write(logs(scratch))
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    app, preload, artifacts = sys.argv[1:4]
    os.makedirs(artifacts, exist_ok=True)
    failures = []
    check = checker(failures)
    check.failures = failures
    one_run(app, os.path.realpath(preload), artifacts, "first start", False, check)
    one_run(app, os.path.realpath(preload), artifacts, "reload", True, check)
    print("page launch crash: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
