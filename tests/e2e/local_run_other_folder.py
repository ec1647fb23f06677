#!/usr/bin/env python3
"""scripts/run-local.sh for another state folder while the application runs on the desktop: the
start says that the application already runs and starts nothing (no node, no fakes), where it used
to print a new node's lines and then hand its command line over to the running window in silence.
The running application is a stand-in holding its single-instance lock; no fakes, no window.
  local_run_other_folder.py <run-local.sh>
"""
import fcntl
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]
DEADLINE = 60  # our own bound on the script's run


def start(runtime, state, build):
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, TV_LOCAL_DIR=state)
    env.pop('TV_LOCAL_SECOND', None)
    proc = subprocess.run([SCRIPT, build], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=DEADLINE)
    return proc.returncode, proc.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as top:
        runtime = os.path.join(top, 'run')
        instance = os.path.join(runtime, 'quorvel-app')
        os.makedirs(instance, mode=0o700)
        state = os.path.join(top, 'other-state')
        build = os.path.join(top, 'build')  # holds no programs: a start that goes on says they are missing
        os.makedirs(build)
        lock = open(os.path.join(instance, 'instance.lock'), 'w')
        try:
            # The application runs: nothing starts, and the start says why.
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            code, out = start(runtime, state, build)
            if code == 0 or 'the application already runs on this desktop' not in out:
                failures.append('with the application running: %d %r' % (code, out))
            if 'home node' in out or 'is missing' in out or os.path.exists(os.path.join(state, 'node')):
                failures.append('with the application running, a start went on: %r' % out)
            # Once it ended, the start goes on (here up to the programs this build has not got).
            fcntl.flock(lock, fcntl.LOCK_UN)
            code, out = start(runtime, state, build)
            if 'already runs' in out or 'is missing' not in out:
                failures.append('with no application running: %d %r' % (code, out))
        finally:
            lock.close()
    for failure in failures:
        print('FAIL', failure)
    print('local_run_other_folder: %s' % ('ok' if not failures else '%d failures' % len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
