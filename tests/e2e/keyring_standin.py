#!/usr/bin/env python3
"""Start-ups of the real window, through WebKitWebDriver against the fake home node, in a session
whose secret service does not serve: a stand-in (tests/support/secret_service_standin.c) on the
private session bus of this run's command (dbus-run-session with a bus that activates nothing):

- never:  it takes the name and answers no call;
- prompt: it answers, but its prompts (storing, unlocking) never complete, not even dismissed;
- slow:   it answers each call 6 s after it came, past the application's 5 s limit;
- absent: no service at all;
- moves:  the service comes and goes between starts: a key filed while it did not answer is found
          once it answers and moves into it, a key it holds is never replaced while it does not
          answer, and a start that waits on an unlock prompt nobody answers ends on TERM;
- locked: the stand-in's collection is locked at a later start: the start waits on its unlock
          prompt past the 5 s a silent call gets, and once the person unlocks it logs in with the
          identity of the first start; at another later start the person dismisses the prompt:
          the page's requests that need no keyring answered while it waited, the start's reads
          (the page's and the route's) were given the one prompt's answer, and no second prompt
          showed; at two more, the log-in button pressed during the prompt logs in once the
          person unlocks, and a lock sent during it keeps the vault locked (keyring_meanwhile.py);
- daemon: the desktop's own keyring daemon (gnome-keyring-daemon), started again without its
          login collection unlocked (an automatic log-in): a later start answers that the keyring
          must be unlocked, its log-in view says so, and nothing changes; once it is unlocked the
          log-in button of the same window logs in with the identity of the first start. Then,
          with a prompter that shows the daemon's unlock prompt and nobody answering it, the
          daemon restarts while a later start waits on the prompt: the start answers in Chinese
          that the keyring service left, and once the new daemon's keyring is unlocked the log-in
          button of that window logs in.

For the first four, each round makes a first start in a new data directory: the page's
ensure_device answers, the vault opens, an identity is made and logged in to the node, the device
vault password is in keyring.json (mode 0600) and the log says so once; TERM ends the application;
a later start reads the key, opens the same identity and logs in again; TERM ends it. A second
first start is ended by TERM while its keyring call is under way, and the start after it opens a
vault. Every TERM is a hang guard of tens of seconds, not a time limit; the times are printed.

Needs a display (scripts/run-desktop-tests.sh runs it under Xvfb).
  dbus-run-session --config-file=<no services> -- keyring_standin.py <mode> <tilvaron> <tv_fake_node>
      <e2e-app-wrapper.sh> <tv_secret_service_standin> <artifacts-dir> <tv_keyring_login_lock>
      <tv_keyring_prompter_standin> [rounds (3; moves, locked, daemon: 2)]
"""
import glob
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from newcomer_layout import SEED  # noqa: E402
from keyring_pages import (BUTTON_LOGIN, ERROR_TEXT, SHOWN_CAUSE, START, WAITED_DEVICE,  # noqa: E402
                           WAITING_START)
from keyring_meanwhile import run_meanwhile  # noqa: E402
from keyring_services import KeyringDaemon, StandIn  # noqa: E402
from window_run import (WindowRun, app_logs, checker, descendants, read_report_line,  # noqa: E402
                        report_broken_run, wait_for)

# Hang guards only: each wait ends as soon as what it waits for happens.
GUARD_S = 60

UNREADABLE = '无法读取系统钥匙串，请允许本应用访问后重试：'
# The start's words when the keyring did not answer (or left): try again later.
UNANSWERED = '无法读取系统钥匙串，请稍后重试：'
LOCKED = '系统钥匙串已锁定，请先解锁'
SERVICE_LEFT = '系统钥匙串不可用：密钥服务在等待解锁时退出了'
# More than the 5 s a silent keyring call may take: the person at an unlock prompt takes longer.
PERSON_S = 6

def data_dir(scratch):
    return os.path.join(scratch, 'data', 'quorvel-app')


def filed_keys(scratch):
    """The entries of keyring.json and its mode, or (None, None) without the file."""
    path = os.path.join(data_dir(scratch), 'keyring.json')
    try:
        with open(path) as f:
            return json.load(f), os.stat(path).st_mode & 0o777
    except (OSError, ValueError):
        return None, None


def device_user(scratch):
    return 'device-vault:' + data_dir(scratch)


class Starts:
    """The application's starts and TERMs of one run, with their figures."""

    def __init__(self, args, check):
        (self.app, self.fake_node, self.wrapper, self.standin_program, self.artifacts, self.lock_tool,
         self.prompter_program) = args
        self.check = check
        self.tried = 0
        self.up = 0
        self.up_times = []
        self.term_times = []
        self.term_hung = 0
        self.ended_early = 0  # starts ended by TERM before their page logged in, on purpose
        self.run = None
        self.stand_in = None
        # One home node for every start, so that a later start logs in to the node that knows it.
        self.node = subprocess.Popen([self.fake_node, SEED], stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(self.artifacts, 'keyring-node.log'), 'a'), text=True)
        self.node_addr = self.node.stdout.readline().strip()
        if not self.node_addr:
            raise RuntimeError('the fake node printed no address')

    def start(self, scratch, prefix):
        self.tried += 1
        self.run = WindowRun(self.app, self.fake_node, self.wrapper, self.artifacts, SEED, prefix, scratch=scratch,
                             node_addr=self.node_addr)
        self.started_at = time.monotonic()
        return self.run.start()

    def page(self, user=None):
        """What the page saw (a dict), or the text of a run that broke off."""
        try:
            got = self.run.driver.run(START % {'device_error': ERROR_TEXT,
                                               'user': json.dumps(user), 'node': json.dumps(self.run.node_addr)})
        except Exception as e:  # noqa: BLE001 - reported by the checks that read it
            return 'the page broke off: %s' % e
        if isinstance(got, dict) and got.get('logged_in'):
            self.up += 1
            self.up_times.append(time.monotonic() - self.started_at)
        return got

    def page_waiting(self):
        """WAITING_START's answer, or the text of a run that broke off."""
        try:
            return self.run.driver.run(WAITING_START % {'device_error': ERROR_TEXT})
        except Exception as e:  # noqa: BLE001 - reported by the checks that read it
            return 'the page broke off: %s' % e

    def page_meanwhile(self, user=None):
        """The page's start on a thread of its own; join() it, then read `seen` (a one-item list)."""
        seen = []
        thread = threading.Thread(target=lambda: seen.append(self.page(user)), daemon=True)
        thread.start()
        thread.seen = seen
        return thread

    def term(self, what):
        """TERM, and the wait for the application's end (a hang guard): True once it ended."""
        pid = self.run.app_pid
        helpers = [p for p, _ in descendants(pid)]
        began = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        status = None
        end = began + GUARD_S
        while status is None and time.monotonic() < end:
            status = read_report_line(self.run.report_fd, max(0.1, end - time.monotonic()))
        took = time.monotonic() - began
        ended = status is not None
        if ended:
            self.term_times.append(took)
        else:
            self.term_hung += 1
            self.run.kill_app()
        self.check('%s: TERM ends the application' % what, True, ended)
        if ended:
            self.check('%s: it ends as asked, not by a fault' % what, '0', status)
        print('%s: TERM to end %.2f s' % (what, took))
        # Its web processes end with it; the data directory is theirs until then.
        self.check('%s: its web processes end' % what, True, wait_gone(helpers))
        self.run.driver.stop()
        self.run.app_pid = None
        self.run.stop()
        self.run = None
        return ended

    def stop(self):
        if self.run:
            self.run.stop()
            self.run = None
        self.node.terminate()
        try:
            self.node.wait(timeout=GUARD_S)
        except subprocess.TimeoutExpired:
            self.node.kill()

    def figures(self):
        def spread(values):
            if not values:
                return 'none'
            return 'min %.2f s, median %.2f s, max %.2f s' % (min(values), sorted(values)[len(values) // 2],
                                                          max(values))
        print('starts tried %d (%d of them ended by TERM while their keyring call waited), logged in %d; '
              'start to logged in: %s' % (self.tried, self.ended_early, self.up, spread(self.up_times)))
        print('TERMs %d, ended %d, hung %d; TERM to end: %s' % (len(self.term_times) + self.term_hung,
                                                             len(self.term_times), self.term_hung,
                                                             spread(self.term_times)))


def wait_gone(pids):
    end = time.monotonic() + GUARD_S
    for pid in pids:
        while os.path.exists('/proc/%d' % pid) and not zombie(pid):
            if time.monotonic() > end:
                return False
            time.sleep(0.05)
    return True


def zombie(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            text = f.read()
        return text[text.rindex(')') + 2] == 'Z'
    except (OSError, ValueError, IndexError):
        return True


def user_of(seen):
    return seen.get('user') if isinstance(seen, dict) else None


def check_first_start(check, what, seen):
    check('%s: ensure_device answers' % what, None, seen.get('device') if isinstance(seen, dict) else seen)
    check('%s: the vault opens' % what, True, bool(isinstance(seen, dict) and seen.get('status', {}).get('unlocked')))
    check('%s: logged in' % what, True, bool(isinstance(seen, dict) and seen.get('logged_in')))


def check_filed(check, what, scratch):
    keys, mode = filed_keys(scratch)
    check('%s: the device vault password is in keyring.json' % what, True,
          bool(keys) and isinstance(keys.get(device_user(scratch)), str))
    check('%s: keyring.json is the owner\'s only' % what, 0o600, mode)
    check('%s: no device.key' % what, False, os.path.exists(os.path.join(data_dir(scratch), 'device.key')))


def held_in_file_lines(scratch):
    return [line for line in app_logs_of(scratch).splitlines()
            if 'kept in the owner-only file' in line and device_user(scratch) in line]


def app_logs_of(scratch):
    return app_logs(type('Run', (), {'scratch': scratch}))


def round_unanswered(starts, check, mode, n):
    """One round of a service that does not serve: first start, TERM, later start, TERM; then a
    first start TERMed while its keyring call is under way, and the start after it."""
    scratch = tempfile.mkdtemp(prefix='tv-keyring-%s-' % mode)
    try:
        what = '%s %d first start' % (mode, n)
        starts.start(scratch, 'keyring-%s' % mode)
        seen = starts.page()
        check_first_start(check, what, seen)
        check_filed(check, what, scratch)
        # The log's writer thread writes each line soon after it was logged.
        wait_for(lambda: held_in_file_lines(scratch), GUARD_S)
        check('%s: the log says once that the file holds the key' % what, 1, len(held_in_file_lines(scratch)))
        starts.term(what)

        what = '%s %d later start' % (mode, n)
        starts.start(scratch, 'keyring-%s' % mode)
        later = starts.page(user_of(seen))
        check('%s: ensure_device answers' % what, None, later.get('device') if isinstance(later, dict) else later)
        check('%s: the identity of the first start opens' % what, True,
              bool(isinstance(later, dict) and later.get('known')))
        check('%s: logged in' % what, True, bool(isinstance(later, dict) and later.get('logged_in')))
        starts.term(what)
        check('%s: the vault was never set aside' % what, [], glob.glob(os.path.join(data_dir(scratch),
                                                                                     'vault.json.legacy-*')))
    finally:
        subprocess.run(['rm', '-rf', scratch], check=False)

    scratch = tempfile.mkdtemp(prefix='tv-keyring-%s-early-' % mode)
    try:
        what = '%s %d first start ended while its keyring call waits' % (mode, n)
        calls = starts.stand_in.calls() if starts.stand_in else 0
        starts.start(scratch, 'keyring-%s' % mode)
        if starts.stand_in:
            check('%s: the keyring is asked' % what, True, starts.stand_in.wait_calls(calls + 1))
        starts.ended_early += 1
        starts.term(what)
        what = '%s %d start after it' % (mode, n)
        starts.start(scratch, 'keyring-%s' % mode)
        seen = starts.page()
        check_first_start(check, what, seen)
        starts.term(what)
    finally:
        subprocess.run(['rm', '-rf', scratch], check=False)


def run_moves(starts, check, store, service_log):
    """The service comes and goes between the starts of one data directory."""
    def service(mode):
        if starts.stand_in:
            starts.stand_in.stop()
        starts.stand_in = StandIn(starts.standin_program, mode, store, service_log)

    # Filed while it never answered, found once it answers.
    scratch = tempfile.mkdtemp(prefix='tv-keyring-moves-')
    try:
        service('never')
        starts.start(scratch, 'keyring-moves')
        seen = starts.page()
        check_first_start(check, 'moves: first start, never answering', seen)
        check_filed(check, 'moves: first start, never answering', scratch)
        starts.term('moves: first start, never answering')
        service('answering')
        starts.start(scratch, 'keyring-moves')
        later = starts.page(user_of(seen))
        check('moves: later start, answering: the filed key opens the identity', True,
              bool(isinstance(later, dict) and later.get('known') and later.get('logged_in')))
        keys, _ = filed_keys(scratch)
        check('moves: later start, answering: the filed key moved into the service', False,
              bool(keys) and device_user(scratch) in keys)
        starts.term('moves: later start, answering')
        starts.start(scratch, 'keyring-moves')
        again = starts.page(user_of(seen))
        check('moves: the start after it, answering: the service\'s key opens the identity', True,
              bool(isinstance(again, dict) and again.get('known') and again.get('logged_in')))
        starts.term('moves: the start after it, answering')
    finally:
        subprocess.run(['rm', '-rf', scratch], check=False)

    # Held by the service; while it does not answer the start says so and changes nothing; once it
    # answers again the key is there.
    scratch = tempfile.mkdtemp(prefix='tv-keyring-moves-held-')
    try:
        service('answering')
        starts.start(scratch, 'keyring-moves')
        seen = starts.page()
        check_first_start(check, 'moves: first start, answering', seen)
        keys, _ = filed_keys(scratch)
        check('moves: first start, answering: the service holds the key, not the file', False,
              bool(keys) and device_user(scratch) in keys)
        starts.term('moves: first start, answering')
        vault = os.path.join(data_dir(scratch), 'vault.json')
        with open(vault, 'rb') as f:
            vault_before = f.read()
        for mode in ('never', 'prompt'):
            service(mode)
            starts.start(scratch, 'keyring-moves')
            if mode == 'never':
                down = starts.page(user_of(seen))
                check('moves: later start, %s: ensure_device says the keyring did not answer' % mode,
                      UNANSWERED + '系统钥匙串在 5 秒内没有应答', down.get('device') if isinstance(down, dict) else down)
            else:
                # Its items are locked and its unlock prompt is one nobody answers: the start waits
                # for the person, and TERM ends that wait.
                page = starts.page_meanwhile(user_of(seen))
                check('moves: later start, %s: the start waits on an unlock prompt' % mode, True,
                      starts.stand_in.wait_count('Secret.Prompt.Prompt', 1))
            starts.term('moves: later start, %s' % mode)
            if mode == 'prompt':
                page.join(GUARD_S)
            with open(vault, 'rb') as f:
                check('moves: later start, %s: vault.json is unchanged' % mode, True, f.read() == vault_before)
            check('moves: later start, %s: nothing set aside' % mode, [],
                  glob.glob(os.path.join(data_dir(scratch), 'vault.json.legacy-*')))
        service('answering')
        starts.start(scratch, 'keyring-moves')
        back = starts.page(user_of(seen))
        check('moves: later start, answering again: the identity opens and logs in', True,
              bool(isinstance(back, dict) and back.get('known') and back.get('logged_in')))
        starts.term('moves: later start, answering again')
    finally:
        subprocess.run(['rm', '-rf', scratch], check=False)


def vault_state(scratch):
    with open(os.path.join(data_dir(scratch), 'vault.json'), 'rb') as f:
        return f.read()


def check_kept(check, what, scratch, vault_before):
    check('%s: vault.json is unchanged' % what, True, vault_state(scratch) == vault_before)
    check('%s: nothing set aside' % what, [], glob.glob(os.path.join(data_dir(scratch), 'vault.json.legacy-*')))
    keys, _ = filed_keys(scratch)
    check('%s: no device key was filed in keyring.json' % what, False, bool(keys) and device_user(scratch) in keys)


def check_logged_in_as(check, what, seen, user):
    check('%s: ensure_device answers' % what, None, seen.get('device') if isinstance(seen, dict) else seen)
    check('%s: the identity of the first start opens' % what, True, bool(isinstance(seen, dict) and seen.get('known')))
    check('%s: logged in as it' % what, True,
          bool(isinstance(seen, dict) and seen.get('logged_in') and seen.get('user') == user))


def run_locked(starts, check, n):
    """The stand-in's collection, locked at a later start; the person unlocks it while it waits."""
    scratch = tempfile.mkdtemp(prefix='tv-keyring-locked-')
    stand_in = starts.stand_in
    try:
        unlocks = stand_in.count('standin: unlocked')
        stand_in.person_unlocks()
        check('locked %d: the collection is unlocked for the first start' % n, True,
              stand_in.wait_count('standin: unlocked', unlocks + 1))
        what = 'locked %d first start, unlocked' % n
        starts.start(scratch, 'keyring-locked')
        seen = starts.page()
        check_first_start(check, what, seen)
        starts.term(what)
        subprocess.run([starts.lock_tool, 'lock'], check=True, timeout=GUARD_S)
        vault_before = vault_state(scratch)

        what = 'locked %d later start' % n
        prompts = stand_in.count('Secret.Prompt.Prompt')
        starts.start(scratch, 'keyring-locked')
        page = starts.page_meanwhile(user_of(seen))
        check('%s: the start asks the person to unlock' % what, True,
              stand_in.wait_count('Secret.Prompt.Prompt', prompts + 1))
        time.sleep(PERSON_S)  # the person takes longer than a silent call may
        check('%s: the start still waits for the person' % what, True, page.is_alive())
        stand_in.person_unlocks()
        page.join(GUARD_S * 3)
        check_logged_in_as(check, what, page.seen[0] if page.seen else 'no answer', user_of(seen))
        # The start's reads of the device key (the page's and the route's) asked the person once.
        check('%s: the person was asked once' % what, prompts + 1, stand_in.count('Secret.Prompt.Prompt'))
        starts.term(what)
        check_kept(check, what, scratch, vault_before)
        subprocess.run([starts.lock_tool, 'lock'], check=True, timeout=GUARD_S)

        what = 'locked %d later start, the person dismisses the prompt' % n
        prompts = stand_in.count('Secret.Prompt.Prompt')
        unlocks = stand_in.count('Secret.Service.Unlock')
        answered = stand_in.count('standin: prompt ')
        starts.start(scratch, 'keyring-locked')
        meanwhile = starts.page_waiting()
        check('%s: the start asks the person to unlock' % what, True,
              stand_in.wait_count('Secret.Prompt.Prompt', prompts + 1))
        check_waited_answers(check, what, meanwhile)
        check('%s: the prompt was still open then' % what, answered, stand_in.count('standin: prompt '))
        stand_in.person_dismisses()
        check('%s: the page\'s opening says the keyring must be unlocked' % what, UNREADABLE + LOCKED,
              starts.run.driver.run(WAITED_DEVICE))
        check('%s: the stand-in answered every call' % what, True, stand_in.settle())
        check('%s: one unlock was asked for' % what, unlocks + 1, stand_in.count('Secret.Service.Unlock'))
        check('%s: one prompt showed' % what, prompts + 1, stand_in.count('Secret.Prompt.Prompt'))
        starts.term(what)
        check_kept(check, what, scratch, vault_before)
        run_meanwhile(starts, check, n, scratch, user_of(seen),
                      lambda step: check_kept(check, step, scratch, vault_before))
    finally:
        subprocess.run(['rm', '-rf', scratch], check=False)


def check_waited_answers(check, what, seen):
    """WAITING_START's answers: the requests that need no keyring answered while the opening of
    the vault waited for the person."""
    check('%s: auth_status answers while the vault waits' % what, False,
          seen.get('status', {}).get('unlocked') if isinstance(seen, dict) else seen)
    check('%s: get_app_version answers while the vault waits' % what, True,
          bool(isinstance(seen, dict) and isinstance(seen.get('version'), str) and seen.get('version')))
    check('%s: the opening of the vault still waited then' % what, True,
          bool(isinstance(seen, dict) and seen.get('device_waits')))


def run_daemon(starts, check, n, service_dir, service_log):
    """The desktop's keyring daemon: the key stored while its login collection was open; a later
    session's daemon has it locked (nobody typed its password): the start says so and changes
    nothing; once unlocked, the same window logs in."""
    scratch = tempfile.mkdtemp(prefix='tv-keyring-daemon-')
    daemon = KeyringDaemon(os.path.join(service_dir, 'daemon-%d' % n), service_log)
    try:
        daemon.start(unlocked=True)
        what = 'daemon %d first start, unlocked' % n
        starts.start(scratch, 'keyring-daemon')
        seen = starts.page()
        check_first_start(check, what, seen)
        keys, _ = filed_keys(scratch)
        check('%s: the daemon holds the key, not the file' % what, False, bool(keys) and device_user(scratch) in keys)
        starts.term(what)
        daemon.stop()
        vault_before = vault_state(scratch)

        daemon.start(unlocked=False)
        what = 'daemon %d later start, locked' % n
        starts.start(scratch, 'keyring-daemon')
        down = starts.page(user_of(seen))
        check('%s: ensure_device says the keyring must be unlocked' % what, UNREADABLE + LOCKED,
              down.get('device') if isinstance(down, dict) else down)
        check('%s: the vault stays locked' % what, False,
              bool(isinstance(down, dict) and down.get('status', {}).get('unlocked')))
        shown = starts.run.driver.run(SHOWN_CAUSE)
        check('%s: the log-in view says the keyring must be unlocked' % what, UNREADABLE + LOCKED,
              shown.get('text') if isinstance(shown, dict) else shown)
        check('%s: it says so at once beside the account card' % what, {'drawn': True, 'account_card': True},
              {'drawn': shown.get('drawn'), 'account_card': shown.get('account_card')} if isinstance(shown, dict)
              else shown)
        check_kept(check, what, scratch, vault_before)
        unlocked = subprocess.run([starts.lock_tool, 'unlock'], input=KeyringDaemon.PASSWORD, text=True,
                                  capture_output=True, timeout=GUARD_S)
        check('%s: the person unlocks the keyring' % what, 0, unlocked.returncode)
        what = 'daemon %d same window, unlocked, the log-in button' % n
        up = starts.run.driver.run(BUTTON_LOGIN % {'node': json.dumps(starts.run.node_addr)})
        check('%s: the log-in view\'s cause is gone' % what, '', up.get('error') if isinstance(up, dict) else up)
        check_logged_in_as(check, what, dict(up, device=None) if isinstance(up, dict) else up, user_of(seen))
        starts.term(what)
        check_kept(check, what, scratch, vault_before)
        daemon.stop()

        # The daemon's unlock prompt shown by a prompter, and nobody answering it.
        prompter = StandIn(starts.prompter_program, None, None, service_log)
        try:
            daemon.start(unlocked=False)
            what = 'daemon %d later start, the daemon restarts during the prompt' % n
            shown = prompter.count('prompter: call PerformPrompt')
            starts.start(scratch, 'keyring-daemon')
            meanwhile = starts.page_waiting()
            check('%s: the daemon shows its unlock prompt' % what, True,
                  prompter.wait_count('prompter: call PerformPrompt', shown + 1))
            check_waited_answers(check, what, meanwhile)
            daemon.stop()
            check('%s: the page\'s opening says in Chinese that the keyring service left' % what,
                  UNANSWERED + SERVICE_LEFT, starts.run.driver.run(WAITED_DEVICE))
            daemon.start(unlocked=False)
            unlocked = subprocess.run([starts.lock_tool, 'unlock'], input=KeyringDaemon.PASSWORD, text=True,
                                      capture_output=True, timeout=GUARD_S)
            check('%s: the person unlocks the new daemon\'s keyring' % what, 0, unlocked.returncode)
            what = 'daemon %d same window after the restart, unlocked, the log-in button' % n
            up = starts.run.driver.run(BUTTON_LOGIN % {'node': json.dumps(starts.run.node_addr)})
            check_logged_in_as(check, what, dict(up, device=None) if isinstance(up, dict) else up, user_of(seen))
            starts.term(what)
            check_kept(check, what, scratch, vault_before)
        finally:
            prompter.stop()
    finally:
        daemon.stop()
        subprocess.run(['rm', '-rf', scratch], check=False)


def main():
    mode = sys.argv[1]
    args = sys.argv[2:9]
    artifacts = args[4]
    rounds = int(sys.argv[9]) if len(sys.argv) > 9 else (2 if mode in ('moves', 'locked', 'daemon') else 3)
    os.makedirs(artifacts, exist_ok=True)
    failures = []
    check = checker(failures)
    starts = Starts(args, check)
    service_dir = tempfile.mkdtemp(prefix='tv-keyring-service-')
    store = os.path.join(service_dir, 'items')
    service_log = os.path.join(artifacts, 'keyring-%s-service.log' % mode)
    try:
        if mode == 'moves':
            for n in range(1, rounds + 1):
                run_moves(starts, check, store, service_log)
        elif mode == 'locked':
            starts.stand_in = StandIn(starts.standin_program, mode, store, service_log)
            for n in range(1, rounds + 1):
                run_locked(starts, check, n)
        elif mode == 'daemon':
            for n in range(1, rounds + 1):
                run_daemon(starts, check, n, service_dir, service_log)
        else:
            if mode != 'absent':
                starts.stand_in = StandIn(starts.standin_program, mode, store, service_log)
            for n in range(1, rounds + 1):
                round_unanswered(starts, check, mode, n)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        starts.stop()
        if starts.stand_in:
            starts.stand_in.stop()
        subprocess.run(['rm', '-rf', service_dir], check=False)
    starts.figures()
    print('keyring %s: %d failed' % (mode, len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
