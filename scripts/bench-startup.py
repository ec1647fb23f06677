#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the page's first call into the back end, to
its first painted frame and to the first frame of the view it starts with (the log-in view), and
the memory of the whole process tree (PSS) once the page is idle. The application is measured
against a bare WebKitGTK window (bench/startup/bare_webview.cpp) and against the same window
showing a static copy of the log-in view (ui/index.html's markup and stylesheets with the log-in
view shown and its star field laid out and moving, no scripts but the two reports and the star
field's motion), all in the same run: the copy is what the log-in view costs WebKit by itself,
the floor of the application's first paint.

Given another build of the application (--before, the tree of an earlier commit), that one is
started in the same rounds too, so that a change to the start is seen against the same machine's
state: its figures and ratios over the bare window are printed beside the application's.

Needs a display and a session bus: scripts/run-benchmarks.sh provides them.
  scripts/bench-startup.py <bench-build-dir> [runs] [--before <other-bench-build-dir>]
  scripts/bench-startup.py --static-copy <folder>   (writes only the static copy and prints its path)
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import math
import random
import time
from datetime import datetime, timezone

IDLE_SECONDS = 3.0
IDLE_CPU_SECONDS = 2.0
READY_TIMEOUT = 20.0
START_GOAL_MS = 400.0
MEMORY_GOAL_MB = 150.0
# Same-run goals: the whole tree's PSS against the bare window, and first paint and PSS against
# the static copy of the log-in view.
PSS_RATIO_GOAL = 1.2
PAINT_COPY_RATIO_GOAL = 1.1
PSS_COPY_RATIO_GOAL = 1.1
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


def tree_cpu_seconds(root):
    """Processor time (user and system) the whole tree has spent, in seconds."""
    ticks = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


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


UI_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "ui")
REPORTS = ("<script>window.webkit.messageHandlers.ready.postMessage('ready');"
           "requestAnimationFrame(() => requestAnimationFrame(() =>"
           " window.webkit.messageHandlers.painted.postMessage('painted')));</script>")


# Run by node: the page's start scripts up to the account module, in the page's order, over a stub
# window (they define their modules and draw nothing while the document is loading); then the
# account form's markup as the account module publishes it and the icon module's drawing of each
# icon name, as the page's start draws them.
DRAWN_PROGRAM = ("const vm=require('node:vm'),fs=require('node:fs');const [scripts,names]=process.argv.slice(1);"
                 "const w={};w.window=w;w.addEventListener=()=>{};"
                 "w.document={readyState:'loading',addEventListener(){},getElementById(){return null},"
                 "querySelector(){return null},querySelectorAll(){return []}};"
                 "vm.createContext(w);"
                 "for(const f of JSON.parse(scripts))vm.runInContext(fs.readFileSync(f,'utf8'),w,{filename:f});"
                 "if(!w.Account||typeof w.Account.formMarkup!=='string')throw new Error('the account module published no form markup');"
                 "const out={form:w.Account.formMarkup,icons:{}};"
                 "for(const n of JSON.parse(names))out.icons[n]=w.vxIcon(n);"
                 "process.stdout.write(JSON.stringify(out));")


def start_scripts(page, ui):
    """The page's own scripts that run before the account module draws its form, in the order the
    page loads them, the account module last."""
    names = re.findall(r'<script\b[^>]*\bsrc="(js/[^"]+)"', page)
    if "js/account.js" not in names:
        sys.exit("bench-startup: ui/index.html loads no js/account.js")
    return [os.path.join(ui, n) for n in names[:names.index("js/account.js") + 1]]


def fill_script_drawn(page, scripts):
    """What the page's start scripts (`scripts`) draw into the log-in view before it is shown: the
    account form and every icon."""
    names = sorted(set(re.findall(r'<i data-ico="([^"]+)"></i>', page)))
    run = subprocess.run(["node", "-e", DRAWN_PROGRAM, json.dumps(scripts), json.dumps(names)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("bench-startup: the page's start scripts did not run for the static copy of the log-in view:\n"
                 + run.stderr.strip())
    drawn = json.loads(run.stdout)
    page = page.replace('<form id="account-form" class="account-form"></form>',
                        f'<form id="account-form" class="account-form">{drawn["form"]}</form>', 1)
    return re.sub(r'<i data-ico="([^"]+)"></i>',
                  lambda m: f'<i data-ico="{m.group(1)}">{drawn["icons"].get(m.group(1), "")}</i>', page)


def static_login_copy(scratch):
    """Writes the static copy of the log-in view into `scratch` and answers its path: the page's
    markup without its scripts, with what its start scripts draw into the log-in view (the account
    form, the icons), the log-in view shown and its four star layers filled as the page's start-up
    fills them (same counts, sizes and animation ranges, a fixed seed) and moved by the page's
    star-field module."""
    ui = os.path.realpath(UI_DIR)
    with open(os.path.join(ui, "index.html"), encoding="utf-8") as f:
        page = f.read()
    scripts = start_scripts(page, ui)
    page = re.sub(r"<script\b[^>]*>.*?</script>", "", page, flags=re.S)
    page = fill_script_drawn(page, scripts)
    page = page.replace("<head>", f'<head>\n<base href="file://{ui}/">', 1)
    page = page.replace('<div id="login-view" class="spa-view">',
                        '<div id="login-view" class="spa-view" style="display:block">', 1)
    rnd = random.Random(118)

    def r(lo, hi):
        return lo + rnd.random() * (hi - lo)

    def stars(count, lo, hi):
        out = []
        for _ in range(count):
            size = r(lo, hi)
            out.append(f'<i class="star" style="left:{r(0, 100):.2f}%;top:{r(0, 100):.2f}%;width:{size:.2f}px;'
                       f'height:{size:.2f}px;--lo:{r(0.12, 0.40):.2f};--hi:{r(0.45, 1):.2f};'
                       f'animation-duration:{r(2.2, 6.7):.2f}s;animation-delay:-{r(0, 6):.2f}s"></i>')
        return "".join(out)

    rush = []
    for _ in range(58):
        angle, dist, size = r(0, 360), r(32, 90), r(1, 3.2)
        rush.append(f'<i class="rush" style="left:{r(71, 79):.2f}%;top:{r(41, 49):.2f}%;width:{size:.2f}px;'
                    f'height:{size:.2f}px;--dx:{math.cos(math.radians(angle)) * dist:.2f}vw;'
                    f'--dy:{math.sin(math.radians(angle)) * dist:.2f}vh;'
                    f'--sc:{r(1.4, 4.2):.2f};animation-duration:{r(1.6, 4.2):.2f}s;'
                    f'animation-delay:{r(0, 4.5):.2f}s"></i>')
    shooters = "".join(f'<i class="shooter" style="top:{r(8, 80):.2f}%;left:{r(-12, 6):.2f}%;'
                       f'--ang:{r(-18, 18):.2f}deg;animation-duration:{r(3.8, 9.3):.2f}s;'
                       f'animation-delay:{r(0, 12):.2f}s"></i>' for _ in range(7))
    for layer, inner in (("space-stars-far", stars(52, 1, 1.6)), ("space-stars-mid", stars(28, 1.6, 2.8)),
                         ("space-rush", "".join(rush)), ("space-shooters", shooters)):
        tag = f'<div id="{layer}" class="space-layer">'
        page = page.replace(tag + "</div>", tag + inner + "</div>", 1)
    # The field moves as the page moves it, once the view is drawn (its start module).
    page = page.replace("</body>", REPORTS + '\n<script src="js/space_motion.js"></script>\n</body>', 1)
    path = os.path.join(scratch, "login-static.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return path


def read_from_disk(paths):
    """Drops the files' pages from the page cache (written back first) and reads them in again, so
    that each run finds its program cached as a file read from disk: how a file entered the cache
    (just written by the linker, or read) changes how much of it a process holds resident, and
    reading it here keeps the disk's time out of the run. Pages a running process maps stay."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            while os.read(fd, 1 << 20):
                pass
        finally:
            os.close(fd)


def one_run(kind, program, scratch):
    home = tempfile.mkdtemp(dir=scratch)
    env = dict(os.environ)
    for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700)
        env[key] = path
    env["TILVARON_LOG"] = "info"
    start_us = time.time_ns() // 1000
    command = list(program) if isinstance(program, (list, tuple)) else [program]
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready_us = painted_us = view_us = None
        deadline = time.monotonic() + READY_TIMEOUT
        if kind not in ("app", "before"):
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
        # The view drawn and at rest, its animations running: the processor time it keeps using.
        cpu_start, idle_start = tree_cpu_seconds(proc.pid), time.monotonic()
        time.sleep(IDLE_CPU_SECONDS)
        idle_cores = (tree_cpu_seconds(proc.pid) - cpu_start) / (time.monotonic() - idle_start)
        return ((ready_us - start_us) / 1000.0, memory_mb, (painted_us - start_us) / 1000.0, split_mb,
                (view_us - start_us) / 1000.0, idle_cores)
    finally:
        stop_tree(proc)
        shutil.rmtree(home, ignore_errors=True)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--static-copy":
        # Only the static copy of the log-in view, written into the folder given (its test makes it
        # so that a change to the page's start scripts cannot stop `make bench` unseen).
        if len(args) != 2:
            sys.exit("bench-startup: --static-copy needs the folder to write the copy into")
        print(static_login_copy(args[1]))
        return
    before = None
    if "--before" in args:
        at = args.index("--before")
        if at + 1 >= len(args):
            sys.exit("bench-startup: --before needs the other build's directory")
        before = args[at + 1]
        del args[at:at + 2]
    build = args[0] if args else "build-release"
    runs = int(args[1]) if len(args) > 1 else 7
    programs = {
        "app": os.path.join(build, "src", "app", "tilvaron"),
        "bare": os.path.join(build, "bench", "bare_webview"),
    }
    if before is not None:
        programs["before"] = os.path.join(before, "src", "app", "tilvaron")
    for path in programs.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"bench-startup: {path} is missing (build the bench directory first)")
    scratch = tempfile.mkdtemp()
    try:
        programs["copy"] = (programs["bare"], static_login_copy(scratch))
        for kind, program in programs.items():  # warm the page cache of each before measuring
            one_run(kind, program, scratch)
        results = {kind: [] for kind in programs}
        binaries = tuple(path for kind, path in programs.items() if kind != "copy")
        for _ in range(runs):
            for kind, program in programs.items():
                read_from_disk(binaries)
                results[kind].append(one_run(kind, program, scratch))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    def med(kind, i):
        return statistics.median(r[i] for r in results[kind])

    def med_split(kind, part):
        return statistics.median(r[3][part] for r in results[kind])

    def split(kind):
        return "  ".join(f"{part} {med_split(kind, part):6.1f}" for part in ("main", "web", "network"))

    def over(a, b):
        return a / b if b > 0 else float("inf")

    def verdict(ratio, goal):
        return f"<= {goal}x: {'met' if ratio <= goal else 'NOT met'}"

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"start-up over {runs} runs each (median; process start to the page's first call, to its first "
          f"painted frame (the log-in view drawn), the whole tree's PSS once idle and the processor cores it keeps "
          f"busy then (c.); load {load})")
    print(f"  {'':12}{'application':>14}{'bare webview':>14}{'ratio':>9}   {'goal':<16}"
          f"{'static log-in':>14}{'ratio':>9}   goal")
    # Against the bare window only the whole tree's memory has a goal; the log-in view's own cost
    # is in the static copy, against which first paint and memory have theirs.
    rows = (("first call", 0, "ms", None, None), ("first paint", 2, "ms", None, PAINT_COPY_RATIO_GOAL),
            ("PSS", 1, "MB", PSS_RATIO_GOAL, PSS_COPY_RATIO_GOAL), ("idle CPU", 5, "c.", None, None))
    for name, i, unit, goal, copy_goal in rows:
        ratio = over(med('app', i), med('bare', i))
        copy_ratio = over(med('app', i), med('copy', i))
        print(f"  {name:12}{med('app', i):11.2f} {unit}{med('bare', i):11.2f} {unit}{ratio:8.2f}x   "
              f"{verdict(ratio, goal) if goal is not None else '-':<16}"
              f"{med('copy', i):11.2f} {unit}{copy_ratio:8.2f}x   "
              + (verdict(copy_ratio, copy_goal) if copy_goal is not None else "-"))
    print(f"  first view (the start view drawn, what the user waits for): application {med('app', 4):8.1f} ms, "
          f"{med('app', 4) / med('bare', 4):.2f}x the bare window's first paint")
    def paired(kind, i):
        """The median over the rounds of the kind's figure less the bare window's of the same round."""
        return statistics.median(a[i] - b[i] for a, b in zip(results[kind], results["bare"]))

    print(f"  over the bare window (median of each round's difference): first call {paired('app', 0):+.1f} ms, "
          f"first paint {paired('app', 2):+.1f} ms, PSS {paired('app', 1):+.2f} MB")
    if before is not None:
        print(f"  before ({before}): first call {med('before', 0):.2f} ms {over(med('before', 0), med('bare', 0)):.2f}x, "
              f"first paint {med('before', 2):.2f} ms {over(med('before', 2), med('bare', 2)):.2f}x, "
              f"PSS {med('before', 1):.2f} MB {over(med('before', 1), med('bare', 1)):.2f}x the bare window; "
              f"over it in each round: first call {paired('before', 0):+.1f} ms, first paint {paired('before', 2):+.1f} ms, "
              f"PSS {paired('before', 1):+.2f} MB")
        print(f"  PSS by process (MB)   before: {split('before')}")
    print(f"  PSS by process (MB)   application: {split('app')}   bare: {split('bare')}   static log-in: {split('copy')}")
    print(f"  paint mode: {os.environ.get('TILVARON_COMPOSITING') or 'auto'} (TILVARON_COMPOSITING)")
    print(f"  goals: start < {START_GOAL_MS:.0f} ms: {'met' if med('app', 0) < START_GOAL_MS else 'NOT met'}; "
          f"memory < {MEMORY_GOAL_MB:.0f} MB: {'met' if med('app', 1) < MEMORY_GOAL_MB else 'NOT met'}")


if __name__ == "__main__":
    main()
