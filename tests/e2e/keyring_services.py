"""The keyring services of the real window's keyring tests (keyring_standin.py): the stand-in
secret service or the stand-in prompter (tests/support), their calls counted from their standard
error, and the desktop's own keyring daemon on the test's session bus."""
import os
import select
import signal
import subprocess
import threading

from window_run import wait_for

# Hang guards only: each wait ends as soon as what it waits for happens.
GUARD_S = 60

STANDIN_ARGS = {
    'never': ['--never'],
    'prompt': ['--prompt-never'],
    'slow': ['--delay-ms', '6000'],
    'answering': ['--delay-ms', '0'],
    'locked': ['--locked'],
}


class StandIn:
    """The stand-in secret service (or the stand-in prompter, with no mode), its calls counted from
    its standard error."""

    def __init__(self, program, mode, store, log_path):
        self.lines = []
        self.lock = threading.Condition()
        args = STANDIN_ARGS[mode] + ['--store', store] if mode else []
        self.proc = subprocess.Popen([program] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], GUARD_S)
        if not ready or self.proc.stdout.readline().strip() != 'ready':
            raise RuntimeError('the stand-in secret service did not start')
        log = open(log_path, 'a')
        log.write('--- %s\n' % (mode or 'prompter'))

        def read():
            for line in self.proc.stderr:
                log.write(line)
                log.flush()
                with self.lock:
                    self.lines.append(line)
                    self.lock.notify_all()
            log.close()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def calls(self):
        with self.lock:
            return sum(1 for line in self.lines if line.startswith('standin: call'))

    def wait_calls(self, count):
        with self.lock:
            return self.lock.wait_for(lambda: sum(1 for line in self.lines if line.startswith('standin: call')) >= count,
                                      GUARD_S)

    def count(self, text):
        with self.lock:
            return sum(1 for line in self.lines if text in line)

    def wait_count(self, text, count):
        with self.lock:
            return self.lock.wait_for(lambda: sum(1 for line in self.lines if text in line) >= count, GUARD_S)

    def person_unlocks(self):
        self.proc.send_signal(signal.SIGUSR1)

    def person_dismisses(self):
        self.proc.send_signal(signal.SIGUSR2)

    def settle(self):
        """Until the lines of every call answered so far are read: the stand-in answers in order."""
        pings = self.count('org.freedesktop.DBus.Peer.Ping')
        subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.secrets',
                        '/org/freedesktop/secrets', 'org.freedesktop.DBus.Peer.Ping'],
                       capture_output=True, timeout=GUARD_S)
        return self.wait_count('org.freedesktop.DBus.Peer.Ping', pings + 1)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=GUARD_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(GUARD_S)



class KeyringDaemon:
    """gnome-keyring-daemon on this run's bus, with a keyring folder of its own."""
    PASSWORD = 'tv-locked-pass'

    def __init__(self, home, log_path):
        self.home = home
        self.log_path = log_path
        self.proc = None

    def start(self, unlocked):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.home, 'data'),
                   XDG_RUNTIME_DIR=os.path.join(self.home, 'run'))
        env.pop('GNOME_KEYRING_CONTROL', None)  # not the daemon of a session around the test
        for folder in ('data', 'run'):
            os.makedirs(os.path.join(self.home, folder), mode=0o700, exist_ok=True)
        args = ['gnome-keyring-daemon', '--foreground', '--components=secrets'] + (['--unlock'] if unlocked else [])
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=open(self.log_path, 'a'),
                                     stderr=subprocess.STDOUT)
        self.proc.stdin.write(self.PASSWORD.encode() if unlocked else b'')
        self.proc.stdin.close()
        if not wait_for(self.owned, GUARD_S):
            raise RuntimeError('gnome-keyring-daemon did not take the secret service\'s name')

    def owned(self):
        if self.proc.poll() is not None:
            raise RuntimeError('gnome-keyring-daemon ended (status %s)' % self.proc.returncode)
        got = subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
                              '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
                              'string:org.freedesktop.secrets'], capture_output=True, text=True, timeout=GUARD_S)
        return 'boolean true' in got.stdout

    def stop(self):
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=GUARD_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        # Until the bus has let go of the name, a new daemon could not take it.
        wait_for(lambda: 'boolean false' in subprocess.run(
            ['dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
             'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
            capture_output=True, text=True, timeout=GUARD_S).stdout, GUARD_S)
