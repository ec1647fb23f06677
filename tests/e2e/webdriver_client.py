"""The WebDriver side of the end-to-end runs: a small WebDriver client whose calls also watch the
application's end (reported by scripts/e2e-app-wrapper.sh on a pipe), the reading of that report,
free ports, and the script that keeps a page at rest painting frames.
"""
import base64
import glob
import json
import os
import select
import socket
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class AppExited(RuntimeError):
    """The application ended while the run was waiting on its window."""


class Unserved(RuntimeError):
    """The application runs but can never serve the call that waits on it (its window's remote
    end did not start)."""


# What WebKit prints when the port WebKitWebDriver chose for the application's remote end was
# taken before the application could listen on it (WebKitWebDriver picks a free port and lets it
# go; on a busy machine another program may take it first): WebKitWebDriver then waits for that
# application for ever.
INSPECTOR_TAKEN = 'Failed to start remote inspector server'


def log_tail(patterns, lines=30):
    """The last `lines` lines of each file the glob `patterns` name that has any, each under its name."""
    out = []
    for path in [p for pattern in patterns for p in sorted(glob.glob(pattern))]:
        try:
            with open(path, errors='replace') as f:
                text = f.read().splitlines()[-lines:]
        except OSError:
            continue
        if text:
            out.append('--- %s' % path)
            out.extend(text)
    return '\n'.join(out) if out else '(nothing logged)'


def exit_text(status):
    """The wrapper's exit status as a reader takes it: a shell's 128 + n is signal n."""
    try:
        code = int(status)
    except (TypeError, ValueError):
        return 'an unknown status (%r)' % (status,)
    return 'status %d (signal %d)' % (code, code - 128) if code > 128 else 'status %d' % code


class Driver:
    def __init__(self, port):
        self.base = 'http://127.0.0.1:%d' % port
        self.session = None
        self.end_fd = None
        self.logs = []
        self.pid_due = False
        self.app_pid = None
        self.exited = None
        self.unserved = None

    def watch_end(self, report_fd, logs=(), pid_first=False, unserved=None):
        """From now on a call that waits on the window also waits on the application's end, which
        the wrapper reports on `report_fd` with its exit status: the call raises AppExited at once
        with that status and the tail of the files `logs` (glob patterns, looked up then) name,
        instead of waiting for its time-out. With `pid_first` the application is still to start:
        the report's first line is its process id (kept in `app_pid`). `unserved`, asked about once
        a second while a call waits, answers why the application can never serve it, or None; its
        answer raises Unserved. None: the end is awaited by the caller (a stop or a restart)."""
        self.end_fd = report_fd
        self.logs = list(logs)
        self.pid_due = pid_first
        self.app_pid = None
        self.unserved = unserved if report_fd is not None else None

    def call(self, method, path, body=None, timeout=180):
        if self.exited:
            raise AppExited(self.exited)
        if self.end_fd is None:
            return self._call(method, path, body, timeout)
        return self._call_watching_end(method, path, body, timeout)

    def _call(self, method, path, body, timeout):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={'content-type': 'application/json'})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b'{}')

    def _call_watching_end(self, method, path, body, timeout):
        # The call runs on a thread of its own, which writes to `answered` once it has its answer;
        # each side closes only its own end of that pipe.
        answered, answered_w = os.pipe()
        out = {}

        def work():
            try:
                out['value'] = self._call(method, path, body, timeout)
            except BaseException as e:  # noqa: BLE001 - handed to the caller as it is
                out['error'] = e
            finally:
                try:
                    os.write(answered_w, b'.')
                except OSError:
                    pass
                os.close(answered_w)

        threading.Thread(target=work, daemon=True).start()
        try:
            while True:
                if not report_line_due(self.end_fd):
                    ready, _, _ = select.select([answered, self.end_fd], [], [], 1 if self.unserved else None)
                    if answered in ready:
                        break
                    if not ready:
                        why = self.unserved()
                        if why:
                            raise Unserved('%s %s cannot be answered: %s' % (method, path, why))
                        continue
                self._take_report_line(method, path)
        finally:
            os.close(answered)
        if 'error' in out:
            # A call that failed as the application ended: its end is what is reported.
            while report_line_due(self.end_fd) or select.select([self.end_fd], [], [], 0)[0]:
                self._take_report_line(method, path)
            raise out['error']
        # A process id that came with the answer is taken too; an exit status behind it is left
        # for the next call, or for whoever ends the application.
        if self.pid_due and (report_line_due(self.end_fd) or select.select([self.end_fd], [], [], 0)[0]):
            line = read_report_line(self.end_fd, 10)
            if line is not None:
                self.pid_due = False
                self.app_pid = int(line)
        return out['value']

    def _take_report_line(self, method, path):
        """Reads the report's next line: the process id when it is due, else the exit status,
        which raises AppExited."""
        line = read_report_line(self.end_fd, 10)
        if self.pid_due and line is not None:
            self.pid_due = False
            self.app_pid = int(line)
            return
        self.exited = 'the application exited early, with %s, while %s %s waited on it; the end of its log:\n%s' % (
            exit_text(line), method, path, log_tail(self.logs))
        self.end_fd = None
        raise AppExited(self.exited)

    def wait_ready(self):
        for _ in range(200):
            try:
                self.call('GET', '/status', timeout=2)
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError('WebKitWebDriver did not start')

    def start(self, binary, args):
        # The page scripts bound each of their waits (`until`); the driver's own limit on a script
        # stays above the longest of them, so a slow machine reports the wait that did not end.
        caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': binary, 'args': args},
                                                 'timeouts': {'script': 150000}}}}
        self.session = self.call('POST', '/session', caps)['value']['sessionId']

    def run(self, script):
        """Runs an async script whose last argument is the callback; answers its value. A step that
        broke off (PRELUDE's `fail`: "error: " and why, such as the wait that timed out) is kept
        for the next failed check, which may show only a value made from it."""
        v = self.call('POST', '/session/%s/execute/async' % self.session, {'script': script, 'args': []})['value']
        _broken_step[:] = [v] if isinstance(v, str) and v.startswith('error: ') else []
        return v

    def screenshot(self, path):
        # WebKit answers a screenshot after the page's next painted frame. Painted without
        # compositing, a page at rest paints no frame, and the call would wait forever while the
        # window itself still answers: the page is kept painting a frame a turn (one pixel it
        # marks dirty and draws the same) until the screenshot has been taken.
        self.run(REPAINT_START)
        try:
            png = self.call('GET', '/session/%s/screenshot' % self.session)['value']
        finally:
            self.run(REPAINT_STOP)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(png))

    def stop(self):
        # The session's end ends the application: not an early exit.
        self.end_fd = None
        if self.session and not self.exited:
            try:
                self._call('DELETE', '/session/%s' % self.session, None, 10)
            except OSError:
                pass
        self.session = None


# Marks one transparent pixel of the page dirty on every frame, so that a page at rest still
# paints frames; the stop removes it. Both answer at once.
REPAINT_START = r'''
const done = arguments[arguments.length - 1];
let dot = document.getElementById('tv-e2e-repaint');
if (!dot) {
  dot = document.createElement('div');
  dot.id = 'tv-e2e-repaint';
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
  document.documentElement.appendChild(dot);
  let odd = false;
  const tick = () => {
    if (!dot.isConnected) return;
    odd = !odd;
    dot.style.backgroundColor = odd ? 'rgba(0, 0, 0, 0)' : 'rgba(255, 255, 255, 0)';
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}
done(true);
'''
REPAINT_STOP = r'''
const done = arguments[arguments.length - 1];
const dot = document.getElementById('tv-e2e-repaint');
if (dot) dot.remove();
done(true);
'''


def open_report(scratch):
    """The pipe through which the application wrapper reports the process id: its path and a
    descriptor open for reading (and writing, so that it never sees an end)."""
    report = os.path.join(scratch, 'report.fifo')
    os.mkfifo(report)
    return report, os.open(report, os.O_RDWR)


# What was read of each report pipe past its last whole line: an application that ends at once
# reports its process id and its exit status in one read.
_report_rest = {}


def report_line_due(report_fd):
    """True when the next line of the report can be read without waiting for the pipe."""
    return b'\n' in _report_rest.get(report_fd, b'')


def read_report_line(report_fd, limit=None):
    """The next line of the wrapper's report (the process id, later the exit status), without its
    line feed; None when no whole line came within `limit` seconds (no limit when None)."""
    data = _report_rest.pop(report_fd, b'')
    while b'\n' not in data:
        ready, _, _ = select.select([report_fd], [], [], limit)
        if not ready:
            _report_rest[report_fd] = data
            return None
        data += os.read(report_fd, 64)
    line, rest = data.split(b'\n', 1)
    if rest:
        _report_rest[report_fd] = rest
    return line.decode()


# The answer of the last page step, when it broke off; a failed check shows it once.
_broken_step = []
