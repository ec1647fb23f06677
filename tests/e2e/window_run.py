"""The real window under WebKitWebDriver for end-to-end runs: a free port, a small WebDriver
client, the page-side prelude the run scripts share, and the start and stop of the fake home
node, WebKitWebDriver and the application (through scripts/e2e-app-wrapper.sh).
"""
import base64
import glob
import json
import os
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class AppExited(RuntimeError):
    """The application ended while the run was waiting on its window."""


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

    def watch_end(self, report_fd, logs=(), pid_first=False):
        """From now on a call that waits on the window also waits on the application's end, which
        the wrapper reports on `report_fd` with its exit status: the call raises AppExited at once
        with that status and the tail of the files `logs` (glob patterns, looked up then) name,
        instead of waiting for its time-out. With `pid_first` the application is still to start:
        the report's first line is its process id (kept in `app_pid`). None: the end is awaited by
        the caller (a stop or a restart)."""
        self.end_fd = report_fd
        self.logs = list(logs)
        self.pid_due = pid_first
        self.app_pid = None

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
                    ready, _, _ = select.select([answered, self.end_fd], [], [])
                    if answered in ready:
                        break
                self._take_report_line(method, path)
        finally:
            os.close(answered)
        if 'error' in out:
            # A call that failed as the application ended: its end is what is reported.
            while report_line_due(self.end_fd) or select.select([self.end_fd], [], [], 0)[0]:
                self._take_report_line(method, path)
            raise out['error']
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

# Shared by the page scripts below: waiting for a condition, the bridge, and the toasts seen.
PRELUDE = '''
const done = arguments[arguments.length - 1];
const $ = (id) => document.getElementById(id);
const inv = (c, a) => window.VX.inv(c, a || {});
const until = async (test, what, ms) => {
  const end = Date.now() + (ms || 45000);
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 50));
  }
};
if (!window.__seenToasts) {
  window.__seenToasts = [];
  const show = window.toast;
  window.toast = (m) => { window.__seenToasts.push(String(m)); return show(m); };
}
const fail = (e) => done('error: ' + (e && e.message ? e.message : e));
'''


def sign_in_lines(node_addr, name):
    """Page lines for a script of PRELUDE's: open the vault (setting it up on a first start), make
    an identity named `name` and connect it to the fake node at `node_addr`; `user` holds its id."""
    return '''
  await until(() => window.VX && window.NodeSvc && window.connectAs, 'the page');
  // The page opens the device's vault as it starts (a first start sets it up, its key derivation
  // taking a while, longer on a busy machine); asked for it too, the back end answers once that is
  // done. Only a vault that did not open that way is set up here.
  await inv('ensure_device').catch(() => {});
  if (!(await inv('auth_status')).unlocked) await inv('setup_master', {password: 'tv-e2e-master'});
  const user = await inv('create_identity');
  window.Identity.setName(user, %s);
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %s, relayUrls: []});
  await window.connectAs(user, svc, %s);
''' % (json.dumps(name), json.dumps(node_addr), json.dumps(name))


def descendants(pid):
    """The processes below `pid`, as (pid, command name)."""
    children = {}
    for stat in glob.glob('/proc/[0-9]*/stat'):
        try:
            with open(stat) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index('(') + 1:text.rindex(')')]
        ppid = int(text[text.rindex(')') + 2:].split()[1])
        children.setdefault(ppid, []).append((int(stat.split('/')[2]), name))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child[0])
    return out


def web_processes(app_pid):
    return [p for p, name in descendants(app_pid) if name.startswith('WebKitWebProces')]


def stored_value(run, key):
    """A value of the page's durable storage as the back end keeps it, or None."""
    try:
        with open(os.path.join(run.scratch, 'data', 'quorvel-app', 'ui-state.json')) as f:
            return json.load(f).get(key)
    except (OSError, ValueError):
        return None


def app_logs(run):
    """Everything the application has logged so far (its writer thread writes each line at once)."""
    text = ''
    for path in glob.glob(os.path.join(run.scratch, 'data', 'quorvel-app', 'logs', '*')):
        try:
            with open(path, errors='replace') as f:
                text += f.read()
        except OSError:
            pass
    return text


def wait_for(test, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.1)
    return False


# The seed with a friend who answers each message at once (its receipt, then the message back,
# which this client acknowledges), and that friend.
ECHO_SEED = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'page_crash_seed.json')
ECHO_FRIEND = 'b0' * 32


def echo_sends_under_way(run, driver, check, messages):
    """Signs in against the run's node, opens the echo friend's chat and marks the page's durable
    storage (a page that comes back connected writes the user over the mark), then starts
    `messages` sends at once and answers the user's id once the first answers are shown, with the
    rest of the sends and their answers still on their way."""
    me = driver.run(PRELUDE + '''
(async () => {''' + sign_in_lines(run.node_addr, 'e2e 用户') + '''
  await until(() => window.MY_ID === user, 'the messaging start-up');
  await window.ImConversation.open('%s');
  await until(() => window.ACTIVE === '%s', 'the chat');
  localStorage.setItem('quorvel-current-user', 'before-crash');
  done(user);
})().catch(fail);''' % (ECHO_FRIEND, ECHO_FRIEND))
    check('connected, with the chat open', 64, len(me or ''))
    check('the marker is stored', True,
          wait_for(lambda: stored_value(run, 'quorvel-current-user') == 'before-crash', 15))
    got = driver.run(PRELUDE + '''
(async () => {
  for (let i = 0; i < %d; i++) window.ImConversation.sendMsg('消息 ' + i);
  await until(() => window.VIEW.rows.filter((r) => r.from === '%s').length >= 3, 'the first answers');
  done(true);
})().catch(fail);''' % (messages, ECHO_FRIEND))
    check('sends are under way', True, got)
    return me


def echo_conversation(run, me):
    """The echo friend's conversation as stored: (own copies as (body, status), answers as (id, body))."""
    mine, answers = [], []
    for path in glob.glob(os.path.join(run.scratch, 'data', 'quorvel-app', 'chats', '*.db')):
        try:
            db = sqlite3.connect('file:%s?mode=ro' % path, uri=True, timeout=5)
            rows = db.execute('SELECT body FROM msg WHERE conv = ? ORDER BY ord', (ECHO_FRIEND,)).fetchall()
            db.close()
        except sqlite3.Error:
            continue
        for (text,) in rows:
            m = json.loads(text)
            if m.get('from') == me:
                mine.append((m.get('body'), m.get('status')))
            elif m.get('from') == ECHO_FRIEND:
                answers.append((m.get('id'), m.get('body')))
    return mine, answers


def echo_settled(run, me):
    """True once no copy is sending and every copy sent has its answer stored."""
    mine, answers = echo_conversation(run, me)
    sent = {body for body, status in mine if isinstance(status, int) and status >= 1}
    return bool(mine) and all(status != 0 for _, status in mine) and sent <= {b for _, b in answers}


def check_echo_nothing_lost(run, me, check):
    """Once the page is back: every answer the node delivered is stored exactly once, every copy
    that counts as sent has its answer, and no copy stays sending."""
    check('every copy is settled and every sent one answered', True, wait_for(lambda: echo_settled(run, me), 60))
    mine, answers = echo_conversation(run, me)
    sending = [body for body, status in mine if status == 0]
    sent = sorted(body for body, status in mine if isinstance(status, int) and status >= 1)
    answered = sorted(body for _, body in answers)
    print('copies %d (sent %d, failed %d), answers %d' %
          (len(mine), len(sent), sum(1 for _, s in mine if s == -1), len(answers)))
    for line in app_logs(run).splitlines():
        if 'handed to it again' in line or 'left sending are settled' in line:
            print(line)
    check('no copy stays sending', [], sending)
    check('each copy is stored once', len(mine), len({body for body, _ in mine}))
    check('the answers are those of the sent copies, each stored once', sent, answered)
    check('the answers have distinct ids', len(answers), len({i for i, _ in answers}))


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


def report_broken_run(failures, error):
    """Counts a run that broke off (an exception, not a failed check) as the failure "run", with
    the body of a WebDriver answer when the error carries one."""
    failures.append('run')
    detail = error.read().decode(errors='replace')[:2000] if hasattr(error, 'read') else ''
    print('FAILED: run: %s %s' % (error, detail) if detail else 'FAILED: run: %s' % error)


# The answer of the last page step, when it broke off; a failed check shows it once.
_broken_step = []


def checker(failures):
    """A check that prints "ok: name", or a failure with what was expected and got, which it
    also adds to `failures`. A check of a value made from a step's answer (its length, a path cut
    from it) shows the step's own answer too: `answer` when given, else that of the last page
    step when it broke off, so that a wait that timed out shows as itself, not as an empty value."""
    def check(name, want, got, answer=None):
        if want == got:
            print('ok: ' + name)
            _broken_step[:] = []
            return
        failures.append(name)
        print('FAILED: %s: expected [%s], got [%s]' % (name, want, got))
        step = answer if answer is not None else (_broken_step[0] if _broken_step else None)
        if step is not None and step != got:
            print('  the step answered: [%s]' % (step,))
        _broken_step[:] = []
    return check


# How many runs of each prefix this process started, for the folders their logs are kept in.
_start_numbers = {}


class WindowRun:
    """The fake home node seeded from `seed`, WebKitWebDriver and the application in a scratch
    directory; `env` adds variables to the application's environment. Logs go to `artifacts`
    under `prefix`. A `scratch` directory given is used (its data kept from an earlier run) and
    left in place at the stop."""

    def __init__(self, app, fake_node, wrapper, artifacts, seed, prefix, env=None, scratch=None, node_addr=''):
        self.app, self.fake_node, self.wrapper = app, fake_node, wrapper
        self.artifacts, self.seed, self.prefix = artifacts, seed, prefix
        self.extra_env = env or {}
        self.own_scratch = scratch is None
        self.scratch = scratch or tempfile.mkdtemp(prefix='tv-%s-' % prefix)
        self.procs = []
        self.app_pid = None
        self.driver = None
        self.report_fd = None
        self.report = None
        # Given, the run's application joins that node (another run's) instead of starting one.
        self.node_addr = node_addr
        self.start_number = None

    def start(self):
        os.makedirs(self.artifacts, exist_ok=True)
        data = os.path.join(self.scratch, 'data')
        run_dir = os.path.join(self.scratch, 'run')
        os.makedirs(data, exist_ok=True)
        os.makedirs(run_dir, mode=0o700, exist_ok=True)
        report, self.report_fd = open_report(tempfile.mkdtemp(dir=self.scratch))
        if not self.node_addr:
            node = subprocess.Popen([self.fake_node, self.seed], stdout=subprocess.PIPE, stderr=open(
                os.path.join(self.artifacts, self.prefix + '-node.log'), 'w'), text=True)
            self.procs.append(node)
            self.node_addr = node.stdout.readline().strip()
            if not self.node_addr:
                raise RuntimeError('the fake node printed no address')
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir, **self.extra_env)
        wd = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port], env=env,
                              stdout=open(self.webdriver_log(), 'w'),
                              stderr=subprocess.STDOUT)
        self.procs.append(wd)
        self.driver = Driver(port)
        self.driver.wait_ready()
        self.report = report
        return self.start_app()

    def webdriver_log(self):
        """WebKitWebDriver's log, which also holds the application's standard error."""
        return os.path.join(self.artifacts, self.prefix + '-webdriver.log')

    def start_app(self):
        """Starts the application (again, after kill_app or end_app) in the run's data directory.
        While the WebDriver session is made, an application that ends breaks the wait at once with
        its exit status and the end of what it printed and logged; a session that does not come
        says the same of an application still up. Either way this start's logs are kept."""
        logs = [self.webdriver_log(), os.path.join(self.scratch, 'data', 'quorvel-app', 'logs', '*')]
        self.driver.watch_end(self.report_fd, logs, pid_first=True)
        try:
            try:
                self.driver.start(self.wrapper, [self.report, self.app, '--automation'])
            except OSError as e:
                # Not ended (that is AppExited): what it printed says where its start stands.
                answer = e.read().decode(errors='replace')[:2000] if hasattr(e, 'read') else ''
                pid = self.driver.app_pid
                raise RuntimeError('no WebDriver session for this start of %s: %s%s; the application %s; '
                                   'the end of its log:\n%s' % (
                                       self.prefix, e, ' ' + answer if answer else '',
                                       'runs as process %d' % pid if pid else 'was not reported started',
                                       log_tail(logs))) from e
            self.app_pid = self.driver.app_pid
            if self.app_pid is None:
                self.driver.pid_due = False
                self.app_pid = int(read_report_line(self.report_fd))
        except BaseException:
            self.keep_start_logs()
            raise
        finally:
            # From here on the application's end is awaited by whoever ends it.
            self.driver.watch_end(None)
        return self.driver

    def keep_start_logs(self):
        """Copies this start's logs (WebDriver's, with the application's standard error, and the
        application's own) into <artifacts>/<prefix>-starts/<n>/, n counting the runs of the prefix
        this process started (a restart in a run adds to its folder); the prefix's first run empties
        what an earlier process kept."""
        if self.start_number is None:
            number = _start_numbers.get(self.prefix, 0) + 1
            _start_numbers[self.prefix] = number
            self.start_number = number
            if number == 1:
                shutil.rmtree(os.path.join(self.artifacts, self.prefix + '-starts'), ignore_errors=True)
        to = os.path.join(self.artifacts, self.prefix + '-starts', str(self.start_number))
        try:
            os.makedirs(to, exist_ok=True)
            if os.path.isfile(self.webdriver_log()):
                shutil.copyfile(self.webdriver_log(), os.path.join(to, 'webdriver.log'))
            for path in glob.glob(os.path.join(self.scratch, 'data', 'quorvel-app', 'logs', '*')):
                if os.path.isfile(path) and not os.path.islink(path):
                    shutil.copyfile(path, os.path.join(to, os.path.basename(path)))
        except OSError as e:
            print('the logs of %s start %d could not be kept in %s: %s' % (self.prefix, self.start_number, to, e))

    def app_ended(self):
        """True once the wrapper has reported the application's end (its exit status waits on the
        pipe, for kill_app to read)."""
        return bool(select.select([self.report_fd], [], [], 0)[0])

    def kill_app(self, sig=signal.SIGKILL):
        """Ends the application by `sig` (at once, for SIGKILL, with its web processes) and waits
        for the wrapper's report of its end; answers the exit status reported."""
        if sig == signal.SIGKILL:
            for pid in [self.app_pid] + [p for p, _ in descendants(self.app_pid)]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        else:
            os.kill(self.app_pid, sig)
        status = read_report_line(self.report_fd, 60)
        self.driver.stop()
        self.app_pid = None
        return status

    def stop(self):
        # The logs are kept once the application has ended, before its scratch directory goes.
        stop_run(self.driver, self.app_pid, self.procs, self.report_fd, None)
        self.keep_start_logs()
        if self.own_scratch:
            subprocess.run(['rm', '-rf', self.scratch], check=False)


def keep_scratch(scratch, to):
    """Copies the regular files of `scratch` (the application's logs, the agent's session logs
    and settings) into `to`, replacing what an earlier run left there; pipes and sockets stay out."""
    def not_files(folder, names):
        return [n for n in names if not (os.path.isdir(os.path.join(folder, n)) or
                                         os.path.isfile(os.path.join(folder, n)))]
    shutil.rmtree(to, ignore_errors=True)
    try:
        shutil.copytree(scratch, to, symlinks=True, ignore=not_files, ignore_dangling_symlinks=True)
        print('the failed run\'s scratch directory is kept in %s' % to)
    except (OSError, shutil.Error) as e:
        print('the failed run\'s scratch directory could not be kept in %s: %s' % (to, e))


def stop_run(driver, app_pid, procs, report_fd, scratch, keep=None):
    """Ends a window run: the WebDriver session, the application, the helper processes (last
    started first), the report pipe and the scratch directory, copied first into `keep` when
    given (a failed run's logs for its reader)."""
    if driver:
        driver.stop()
    if app_pid:
        try:
            os.kill(app_pid, signal.SIGTERM)
        except OSError:
            pass
        # An application still ending writes into the scratch directory while it is removed, and
        # the directory stays behind.
        end = time.monotonic() + 30
        while time.monotonic() < end and os.path.exists('/proc/%d' % app_pid):
            time.sleep(0.1)
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
    if report_fd is not None:
        _report_rest.pop(report_fd, None)
        os.close(report_fd)
    if scratch and keep:
        keep_scratch(scratch, keep)
    if scratch:
        subprocess.run(['rm', '-rf', scratch], check=False)
