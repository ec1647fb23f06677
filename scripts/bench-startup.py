#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the page's first call into the back end, to
its first painted frame and to the first frame of the view it starts with (the log-in view), and
the memory of the whole process tree (PSS) once the page is idle. The application is measured
against a bare WebKitGTK window (bench/startup/bare_webview.cpp) in the same run.

Needs a display and a session bus: scripts/run-benchmarks.sh provides them.
  scripts/bench-startup.py <bench-build-dir> [runs]
"""
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

IDLE_SECONDS = 3.0
READY_TIMEOUT = 20.0
START_GOAL_MS = 400.0
MEMORY_GOAL_MB = 150.0
# Same-run goals against the bare window: first paint and the whole tree's PSS.
PAINT_RATIO_GOAL = 1.1
PSS_RATIO_GOAL = 1.2
LOG_READY = re.compile(r"^(\S+)Z\s+INFO\s+\S+: first call from the page")
LOG_PAINTED = re.compile(r"^(\S+)Z\s+INFO\s+\S+: first paint of the page")
LOG_VIEW = re.compile(r"^(\S+)Z\s+INFO\s+\S+: first view of the page")


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_kind(pid):
    """'web' and 'network' for WebKit's helper processes, 'main' for everything else."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            program = os.path.basename(f.read().split(b"\0", 1)[0].decode(errors="replace"))
    except OSError:
        return "main"
    return {"WebKitWebProcess": "web", "WebKitNetworkProcess": "network"}.get(program, "main")


def tree_pss_mb(root):
    """PSS of the whole tree and of each kind of process in it, in MB."""
    kinds = {"main": 0, "web": 0, "network": 0}
    for pid in descendants(root):
        kinds[process_kind(pid)] += pss_kib(pid)
    return sum(kinds.values()) / 1024.0, {kind: kib / 1024.0 for kind, kib in kinds.items()}


def stop_tree(proc):
    tree = descendants(proc.pid)
    for pid in reversed(tree):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        for pid in tree:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.wait()


def log_event_us(data_dir, pattern):
    logs = os.path.join(data_dir, "quorvel-app", "logs")
    if not os.path.isdir(logs):
        return None
    for name in sorted(os.listdir(logs)):
        with open(os.path.join(logs, name), errors="replace") as f:
            for line in f:
                m = pattern.match(line)
                if m:
                    stamp = datetime.fromisoformat(m.group(1)).replace(tzinfo=timezone.utc)
                    return int(stamp.timestamp() * 1_000_000)
    return None


def one_run(kind, program, scratch):
    home = tempfile.mkdtemp(dir=scratch)
    env = dict(os.environ)
    for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700)
        env[key] = path
    env["TILVARON_LOG"] = "info"
    start_us = time.time_ns() // 1000
    proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready_us = painted_us = view_us = None
        deadline = time.monotonic() + READY_TIMEOUT
        if kind == "bare":
            for _ in range(2):
                words = proc.stdout.readline().split()
                if len(words) == 2 and words[0] == "ready":
                    ready_us = int(words[1])
                elif len(words) == 2 and words[0] == "painted":
                    painted_us = int(words[1])
            view_us = painted_us  # the bare page's first frame is all it shows
        else:
            while (None in (ready_us, painted_us, view_us)) and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.005)
                ready_us = log_event_us(env["XDG_DATA_HOME"], LOG_READY)
                painted_us = log_event_us(env["XDG_DATA_HOME"], LOG_PAINTED)
                view_us = log_event_us(env["XDG_DATA_HOME"], LOG_VIEW)
        if ready_us is None:
            raise RuntimeError(f"{kind}: the page never called the back end")
        if painted_us is None:
            raise RuntimeError(f"{kind}: the page's first paint was never reported")
        if view_us is None:
            raise RuntimeError(f"{kind}: the page's first view was never reported")
        time.sleep(IDLE_SECONDS)
        memory_mb, split_mb = tree_pss_mb(proc.pid)
        return ((ready_us - start_us) / 1000.0, memory_mb, (painted_us - start_us) / 1000.0, split_mb,
                (view_us - start_us) / 1000.0)
    finally:
        stop_tree(proc)
        shutil.rmtree(home, ignore_errors=True)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    programs = {
        "app": os.path.join(build, "src", "app", "tilvaron"),
        "bare": os.path.join(build, "bench", "bare_webview"),
    }
    for path in programs.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"bench-startup: {path} is missing (build the bench directory first)")
    scratch = tempfile.mkdtemp()
    try:
        for kind, program in programs.items():  # warm the page cache of both before measuring
            one_run(kind, program, scratch)
        results = {kind: [] for kind in programs}
        for _ in range(runs):
            for kind, program in programs.items():
                results[kind].append(one_run(kind, program, scratch))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    def med(kind, i):
        return statistics.median(r[i] for r in results[kind])

    def med_split(kind, part):
        return statistics.median(r[3][part] for r in results[kind])

    def split(kind):
        return "  ".join(f"{part} {med_split(kind, part):6.1f}" for part in ("main", "web", "network"))

    def verdict(ratio, goal):
        return f"<= {goal}x: {'met' if ratio <= goal else 'NOT met'}"

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"start-up over {runs} runs each (median; process start to the page's first call, to its first "
          f"painted frame (the log-in view drawn) and the whole tree's PSS once idle; load {load})")
    print(f"  {'':12}{'application':>14}{'bare webview':>14}{'ratio':>9}   goal against the bare window")
    rows = (("first call", 0, "ms", None), ("first paint", 2, "ms", PAINT_RATIO_GOAL),
            ("PSS", 1, "MB", PSS_RATIO_GOAL))
    for name, i, unit, goal in rows:
        ratio = med('app', i) / med('bare', i)
        print(f"  {name:12}{med('app', i):11.1f} {unit}{med('bare', i):11.1f} {unit}{ratio:8.2f}x   "
              + (verdict(ratio, goal) if goal is not None else "-"))
    print(f"  first view (the start view drawn, what the user waits for): application {med('app', 4):8.1f} ms, "
          f"{med('app', 4) / med('bare', 4):.2f}x the bare window's first paint")
    print(f"  PSS by process (MB)   application: {split('app')}   bare: {split('bare')}")
    print(f"  goals: start < {START_GOAL_MS:.0f} ms: {'met' if med('app', 0) < START_GOAL_MS else 'NOT met'}; "
          f"memory < {MEMORY_GOAL_MB:.0f} MB: {'met' if med('app', 1) < MEMORY_GOAL_MB else 'NOT met'}")


if __name__ == "__main__":
    main()
