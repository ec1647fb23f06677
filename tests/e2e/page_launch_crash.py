#!/usr/bin/env python3
"""A web process that is killed before it has told the application who it is (its start-up
handshake) does not take the application with it. The real window is started with a small module
preloaded that kills every WebKit web process at start while a flag file exists (SIGKILL before its
main function), once from the first start and once at a reload of a page that had run. Each time
the application stays up, loads the page again a bounded number of times, then stops and says so
in a dialog (页面无法显示); with the flag gone, 再试一次 (the dialog's default button) brings the
page back; a quit request still ends the application cleanly.

The reload is shown once more with sends in flight and answers arriving: the page, signed in
against the fake home node, starts a run of sends to the echo friend, and with the first answers
shown the running web process is killed with the flag in place. Once 再试一次 has brought the page
back, the chat store (read from its file) holds every answer the node delivered exactly once, one
for every copy that counts as sent, and no copy stays "sending".

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  page_launch_crash.py <tilvaron> <web-process-dies-at-start.so> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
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
from window_run import (ECHO_SEED, WindowRun, check_echo_nothing_lost, checker, echo_sends_under_way,  # noqa: E402
                        report_broken_run, stored_value, wait_for, web_processes)

UNSENT_LINE = "ended before it had started"
FIRST_CALL_LINE = "first call from the page"
SENDS = 60


def end_with_flag(app_pid, flag, name, check):
    """Creates the flag, so that every web process from the next one on dies at start, and kills
    the running one."""
    open(flag, "w").close()
    running = web_processes(app_pid)
    check(f"{name}: its web process is there to end", True, bool(running))
    for pid in running:
        os.kill(pid, signal.SIGKILL)


def bound_then_retry(scratch, flag, name, ended_before, ended, check):
    """With web processes dying at start: the application stays up, loads the page again a bounded
    number of times, stops and says so in a dialog; then, the flag removed, 再试一次 loads the page
    once more. `ended_before` is how many of the web processes that ended had started; `ended`
    tells whether the application has ended. Answers whether it is still up."""
    wait_for(lambda: count(scratch, STOP_LINE) >= 1 or ended(), 90)
    check(f"{name}: the application stays up", False, ended())
    if ended():
        return False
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
    check(f"{name}: 再试一次 loads the page once more", True,
          wait_for(lambda: ON_REQUEST_LINE in logs(scratch), 30))
    return True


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
            end_with_flag(proc.pid, flag, name, check)
            ended_before = 1  # that one had started
        if not bound_then_retry(scratch, flag, name, ended_before, lambda: proc.poll() is not None, check):
            return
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


def run_with_sends(app, preload, fake_node, wrapper, artifacts, check):
    """The reload with sends to the echo friend going and its answers arriving."""
    name = "reload with sends"
    run = WindowRun(app, fake_node, wrapper, artifacts, ECHO_SEED, "page-launch-crash-sends")
    flag = os.path.join(run.scratch, "web-process-dies")
    run.extra_env = {"LD_PRELOAD": preload, "TV_WEB_PROCESS_DIES_FLAG": flag}
    try:
        driver = run.start()
        me = echo_sends_under_way(run, driver, check, SENDS)
        end_with_flag(run.app_pid, flag, name, check)
        if not bound_then_retry(run.scratch, flag, name, 1, run.app_ended, check):
            return
        check(f"{name}: the page comes back, connected as before", True,
              wait_for(lambda: stored_value(run, "quorvel-current-user") == me, 60))
        check_echo_nothing_lost(run, me, check)
        check(f"{name}: without another stop", 1, count(run.scratch, STOP_LINE))
        check(f"{name}: the application stayed up throughout", False, run.app_ended())
        check(f"{name}: a quit request still ends it cleanly", "0", run.kill_app(signal.SIGTERM))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(check.failures, e)
    finally:
        with open(os.path.join(artifacts, "page-launch-crash-sends-logs.txt"), "w") as f:
            f.write(logs(run.scratch))
        run.stop()


def main():
    app, preload, fake_node, wrapper, artifacts = sys.argv[1:6]
    os.makedirs(artifacts, exist_ok=True)
    failures = []
    check = checker(failures)
    check.failures = failures
    preload = os.path.realpath(preload)
    one_run(app, preload, artifacts, "first start", False, check)
    one_run(app, preload, artifacts, "reload", True, check)
    run_with_sends(app, preload, fake_node, wrapper, artifacts, check)
    print("page launch crash: %d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
