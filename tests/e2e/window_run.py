"""The real window under WebKitWebDriver for end-to-end runs: the page-side prelude the run scripts
share, and the start and stop of the fake home node, WebKitWebDriver and the application (through
scripts/e2e-app-wrapper.sh); the WebDriver client itself is webdriver_client.py's.
"""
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
import time

# The WebDriver client and the wrapper's report, shared with every run script through this module.
from webdriver_client import (INSPECTOR_TAKEN, REPAINT_START, REPAINT_STOP, AppExited, Driver,  # noqa: F401
                              Unserved, _broken_step, _report_rest, exit_text, free_port, log_tail,
                              open_report, read_report_line, report_line_due)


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


# Page helpers of the checks that measure the window: two frames drawn, an element's box, and
# whether two boxes meet.
GEOMETRY = '''
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const box = (el) => { const r = el.getBoundingClientRect();
                      return {left: r.left, top: r.top, right: r.right, bottom: r.bottom}; };
const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
'''


def app_window(run):
    """The X window of the run's application, once it is shown (xdotool)."""
    return subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(run.app_pid)],
                          capture_output=True, text=True, timeout=60, check=False).stdout.split()[0]


def move_pointer(window, x, y, *then):
    """The pointer moved to (x, y) in `window`, then the xdotool commands `then` (a click...)."""
    subprocess.run(['xdotool', 'mousemove', '--window', window, str(x), str(y)] + list(then), timeout=60,
                   check=False)


def closed_registry():
    """A loopback port held but never listened on, for a registry that refuses at once: the held
    socket (closed once the run is over) and the registry's address on it."""
    held = socket.socket()
    held.bind(('127.0.0.1', 0))
    return held, 'https://127.0.0.1:%d' % held.getsockname()[1]


def report_broken_run(failures, error):
    """Counts a run that broke off (an exception, not a failed check) as the failure "run", with
    the body of a WebDriver answer when the error carries one."""
    failures.append('run')
    detail = error.read().decode(errors='replace')[:2000] if hasattr(error, 'read') else ''
    print('FAILED: run: %s %s' % (error, detail) if detail else 'FAILED: run: %s' % error)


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
        self.env = None
        self.webdriver = None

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
        self.env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir, **self.extra_env)
        self.start_webdriver('w')
        self.report = report
        return self.start_app()

    def start_webdriver(self, mode):
        """Starts WebKitWebDriver on a free port, its log opened with `mode` ('a': after an earlier
        one's, in the same file)."""
        port = free_port()
        self.webdriver = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port], env=self.env,
                                          stdout=open(self.webdriver_log(), mode), stderr=subprocess.STDOUT)
        self.procs.append(self.webdriver)
        self.driver = Driver(port)
        self.driver.wait_ready()

    def restart_webdriver(self):
        """Ends this run's WebKitWebDriver and starts another, on a port of its own."""
        if self.webdriver in self.procs:
            self.procs.remove(self.webdriver)
        self.webdriver.terminate()
        try:
            self.webdriver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.webdriver.kill()
            self.webdriver.wait()
        with open(self.webdriver_log(), 'a') as f:
            f.write('---- a new WebKitWebDriver for the same start\n')
        self.start_webdriver('a')

    def webdriver_log(self):
        """WebKitWebDriver's log, which also holds the application's standard error."""
        return os.path.join(self.artifacts, self.prefix + '-webdriver.log')

    def start_app(self):
        """Starts the application (again, after kill_app or end_app) in the run's data directory.
        While the WebDriver session is made, an application that ends breaks the wait at once with
        its exit status and the end of what it printed and logged; a session that does not come
        says the same of an application still up. Either way this start's logs are kept. An
        application that could not listen where WebKitWebDriver waits for it is ended and started
        once more under a new WebKitWebDriver."""
        try:
            return self.start_app_once()
        except Unserved as e:
            print('%s: %s; the application is ended and started again under a new WebKitWebDriver'
                  % (self.prefix, e))
            self.end_unserved_app()
            self.restart_webdriver()
        return self.start_app_once()

    def start_app_once(self):
        logs = [self.webdriver_log(), os.path.join(self.scratch, 'data', 'quorvel-app', 'logs', '*')]
        try:
            seen = os.path.getsize(self.webdriver_log())
        except OSError:
            seen = 0
        self.driver.watch_end(self.report_fd, logs, pid_first=True,
                              unserved=lambda: self.inspector_taken(seen))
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
        except Unserved:
            # Up, and to be ended by the caller.
            self.app_pid = self.driver.app_pid
            if self.app_pid is None and self.driver.pid_due:
                line = read_report_line(self.report_fd, 60)
                self.app_pid = int(line) if line else None
            self.keep_start_logs()
            raise
        except BaseException:
            self.keep_start_logs()
            raise
        finally:
            # From here on the application's end is awaited by whoever ends it.
            self.driver.watch_end(None)
        return self.driver

    def inspector_taken(self, seen):
        """WebKit's line, when the WebDriver log past its first `seen` bytes says the application's
        remote end found its port taken."""
        try:
            with open(self.webdriver_log(), 'rb') as f:
                f.seek(seen)
                text = f.read().decode(errors='replace')
        except OSError:
            return None
        for line in text.splitlines():
            if INSPECTOR_TAKEN in line:
                return line.strip()
        return None

    def end_unserved_app(self):
        """Ends an application that is up but can never be served (TERM, then KILL with its web
        processes), and reads the wrapper's report of its end."""
        if self.app_pid is None:
            return
        try:
            os.kill(self.app_pid, signal.SIGTERM)
        except OSError:
            pass
        if read_report_line(self.report_fd, 30) is None:
            for pid in [self.app_pid] + [p for p, _ in descendants(self.app_pid)]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            read_report_line(self.report_fd, 30)
        self.app_pid = None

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
