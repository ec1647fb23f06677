#!/usr/bin/env python3
"""The local run of `make run-local` (scripts/run-local.sh) in the real window: run under that
script, so the local home node, account registry and discovery service are up and this process
has the environment the application gets. A user registers a name @local.test through the log-in
card's form and lands in the main view connected, with the seeded friend, group and channel
listed.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  scripts/run-local.sh <build-dir> local_run.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, Driver, checker, free_port, open_report, stop_run, read_report_line, report_broken_run  # noqa: E402

LIN = '51' * 32
GROUP = '62' * 32
CHANNEL = '73' * 32


def main():
    app, wrapper, artifacts = sys.argv[1:4]
    os.makedirs(artifacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='tv-localrun-')
    report, report_fd = open_report(scratch)
    failures = []
    app_pid = None
    driver = None
    wd = None

    check = checker(failures)

    try:
        if not os.environ.get('TILVARON_REGISTRY_URL'):
            raise RuntimeError('not started by scripts/run-local.sh')
        port = free_port()
        wd = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port],
                              stdout=open(os.path.join(artifacts, 'local-run-webdriver.log'), 'w'),
                              stderr=subprocess.STDOUT)
        driver = Driver(port)
        driver.wait_ready()
        driver.start(wrapper, [report, app, '--automation'])
        app_pid = int(read_report_line(report_fd))

        name = 'user%04d' % random.randrange(10000)
        got = driver.run(PRELUDE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-submit'), 'the log-in view');
  await until(() => Array.from($('acct-domain').options).some(o => o.value === 'local.test'), 'the local domain', 30000);
  $('acct-swap').click();
  $('acct-nick').value = '本地用户';
  $('acct-local').value = '%s';
  $('acct-domain').value = 'local.test';
  $('acct-pw').value = 'local-pass-1';
  $('acct-pw2').value = 'local-pass-1';
  $('acct-submit').click();
  await until(() => $('main-view').style.display === 'flex' || ($('acct-msg').textContent && !$('acct-submit').disabled),
              'the main view', 60000);
  if ($('main-view').style.display !== 'flex') throw new Error('form: ' + $('acct-msg').textContent);
  await until(() => $('sb-dot').classList.contains('on'), 'the status dot');
  await until(() => !$('acct-submit').disabled, 'the start-up of the messaging views', 60000);
  if ($('act-entities')) $('act-entities').click();
  const friend = await until(() => document.querySelector('#entity-list [data-entity-id="%s"]'), 'the seeded friend');
  await until(() => document.querySelector('#entity-list [data-group-id="%s"]'), 'the seeded group');
  await until(() => window.Channels && window.Channels.byId('%s'), 'the seeded channel');
  done([$('sb-node-text').textContent, friend.querySelector('.row-t').textContent,
        window.Groups.byId('%s').name, window.Channels.byId('%s').name].join('|'));
})().catch(fail);''' % (name, LIN, GROUP, CHANNEL, GROUP, CHANNEL))
        check('a name registered through the form on the local node shows the seeded friend, group and channel',
              '本地用户 · %s@local.test|Lin|本地试用群|本地频道' % name, got)
        driver.run('const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(true)));')
        driver.screenshot(os.path.join(artifacts, 'local-run.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        stop_run(driver, app_pid, [wd] if wd else [], report_fd, scratch)
    print('local run: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
