#!/usr/bin/env python3
"""`make run-local SECOND=1` (scripts/run-local.sh with TV_LOCAL_SECOND=1) told apart from what its
files say: a second user's run going on is handed over to; a pid file left by a run that ended, or
whose number another program now has (one whose command line even names run-local.sh), starts the
second user anew; a local run that ended, or whose number another program now has, is said to have
ended. The local run and the application are stand-ins (sleep, a short command): no fakes, no window.
  local_run_second_start.py <run-local.sh>
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]
DEADLINE = 60  # our own bound on any wait for the script


def start_time(pid):
    with open('/proc/%d/stat' % pid) as f:
        return f.read().rsplit(') ', 1)[1].split()[19]


def write_run_env(state, pid, start=None):
    values = {'run_pid': str(pid), 'node_id': 'n' * 8, 'pkarr_url': 'http://127.0.0.1:9/',
              'relay_url': 'http://127.0.0.1:9/', 'TILVARON_REGISTRY_URL': 'https://127.0.0.1:9/',
              'SSL_CERT_FILE': '/dev/null', 'TILVARON_UPDATE_URL': ''}
    if start is not None:
        values['run_start'] = start
    with open(os.path.join(state, 'run.env'), 'w') as f:
        f.writelines('%s=%s\n' % (k, shlex.quote(v)) for k, v in values.items())


def second_start(state, command):
    """A SECOND=1 start running `command`, its output piped."""
    proc = subprocess.Popen([SCRIPT, state] + command, env=dict(os.environ, TV_LOCAL_DIR=state, TV_LOCAL_SECOND='1'),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return proc


def finished(proc):
    out, _ = proc.communicate(timeout=DEADLINE)
    return proc.returncode, out


def main():
    failures = []
    started = []  # every stand-in process of ours, ended at the end by its id

    def check(what, want, got, detail=''):
        if want != got:
            failures.append('%s: want %r, got %r %s' % (what, want, got, detail))

    def stand_in(*argv):
        proc = subprocess.Popen(list(argv))
        started.append(proc)
        return proc

    say = [sys.executable, '-c', 'print("the application ran")']
    try:
        with tempfile.TemporaryDirectory() as state:
            second = os.path.join(state, 'second')
            os.makedirs(second)
            pid_file = os.path.join(second, 'run.pid')
            first = stand_in('sleep', '600')
            write_run_env(state, first.pid, start_time(first.pid))

            # A pid file whose run ended: the second user starts anew and the file names this start.
            ended = subprocess.Popen(['true'])
            ended.wait()
            with open(pid_file, 'w') as f:
                f.write('%d\n' % ended.pid)
            proc = second_start(state, say)
            code, out = finished(proc)
            check('a stale pid file: the start ends well', 0, code, out)
            check('a stale pid file: a second user starts', True, 'a second user on home node' in out, out)
            check('a stale pid file: the file names this start', str(proc.pid),
                  open(pid_file).read().split()[0])

            # The number now another program's, one whose command line names run-local.sh (an editor
            # on the script, say): not the second user's run. The file as an earlier start left it
            # (the number alone), and with the start time of the run that had it.
            other = stand_in(sys.executable, '-c', 'import time; time.sleep(600)', 'scripts/run-local.sh')
            for content in ['%d\n' % other.pid, '%d 1\n' % other.pid]:
                with open(pid_file, 'w') as f:
                    f.write(content)
                code, out = finished(second_start(state, say))
                check('a reused pid (%r): the start ends well' % content, 0, code, out)
                check('a reused pid (%r): a second user starts' % content, True,
                      'a second user on home node' in out and 'going on' not in out, out)

            # Pid files no start wrote: text, nothing, a start time of another form, numbers that
            # name every process or the caller's group. Each starts the second user anew.
            for content in ['abc def\n', '', '\n', '%d x\n' % other.pid, '%d %s\n' % (other.pid, 'a' * 40),
                            '-1 1\n', '0 1\n', ' %d\t1 extra\n' % first.pid]:
                with open(pid_file, 'w') as f:
                    f.write(content)
                code, out = finished(second_start(state, say))
                check('a pid file of %r: the start ends well' % content, 0, code, out)
                check('a pid file of %r: a second user starts' % content, True,
                      'a second user on home node' in out and 'going on' not in out, out)

            # A pid file that is a link: the start writes its own file, not the one the link names.
            victim = os.path.join(state, 'victim.txt')
            with open(victim, 'w') as f:
                f.write('kept\n')
            os.remove(pid_file)
            os.symlink(victim, pid_file)
            proc = second_start(state, say)
            code, out = finished(proc)
            check('a pid file that is a link: the start ends well', 0, code, out)
            check('a pid file that is a link: the file it named is kept', 'kept\n', open(victim).read())
            check('a pid file that is a link: the pid file is the start\'s own', False, os.path.islink(pid_file))
            check('a pid file that is a link: it names this start', str(proc.pid), open(pid_file).read().split()[0])

            # The settings' file of the moment a link too: the settings are written to a file of
            # their own, and the file the link names is kept.
            victim_tmp = os.path.join(state, 'victim-settings.txt')
            with open(victim_tmp, 'w') as f:
                f.write('kept\n')
            settings = os.path.join(second, 'data', 'quorvel-app', 'ui-state.json')
            os.remove(pid_file)
            os.symlink(victim_tmp, settings + '.tmp')
            code, out = finished(second_start(state, say))
            check('a settings file of the moment that is a link: the start ends well', 0, code, out)
            check('a settings file of the moment that is a link: the file it named is kept', 'kept\n',
                  open(victim_tmp).read())
            check('a settings file of the moment that is a link: the settings are written', 'local',
                  json.load(open(settings)).get('vx-federation'))

            # The second user's run going on: the next start hands over and leaves its files alone.
            running = second_start(state, ['sh', '-c', 'echo second-run-up $$; exec sleep 600'])
            started.append(running)
            for line in running.stdout:
                if line.startswith('second-run-up '):
                    app = int(line.split()[1])  # the stand-in application, ended below by its id
                    break
            kept = open(pid_file).read()
            stored = os.path.join(second, 'data', 'quorvel-app', 'ui-state.json')
            os.remove(stored)
            code, out = finished(second_start(state, say))
            check('a run going on: the start ends well', 0, code, out)
            check('a run going on: it is handed over to', True,
                  "the second user's run is going on (process %d)" % running.pid in out, out)
            check('a run going on: its pid file is kept', kept, open(pid_file).read())
            check('a run going on: no settings are written', False, os.path.exists(stored))
            os.kill(app, 9)
            running.wait(timeout=DEADLINE)

            # The local run's number now another program's: that run has ended.
            write_run_env(state, other.pid, '1')
            code, out = finished(second_start(state, say))
            check('a local run whose number is reused: the start fails', 1, code, out)
            check('a local run whose number is reused: it has ended', True, 'has ended' in out, out)
            # The local run ended meanwhile.
            write_run_env(state, first.pid, start_time(first.pid))
            first.kill()
            first.wait()
            code, out = finished(second_start(state, say))
            check('a local run that ended: the start fails', 1, code, out)
            check('a local run that ended: it has ended', True, 'has ended' in out, out)
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    for failure in failures:
        print('FAIL', failure)
    print('%d failure(s)' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
