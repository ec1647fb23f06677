#!/usr/bin/env python3
"""A newcomer's roads through `make run-local` (scripts/run-local.sh), in the real window: a user
registers on the local node and writes to the seeded friend Lin, who answers; everything stops and
starts again (the node keeps its key and its accounts); the user logs in again by name and
password and finds the earlier conversation; then a second user of the same run (the script's
second-user road, as `make run-local SECOND=1`) joins the account as a new device by a request
that the first device approves with the code the new device shows, and goes by the account's
nickname there. No update report and no relay or discovery lookup leaves the machine.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  local_run_roads.py <build-dir> <run-local.sh> <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import glob
import json
import os
import random
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, Driver, checker, free_port, open_report, read_report_line, report_broken_run  # noqa: E402

LIN = '51' * 32
PASSWORD = 'local-pass-1'


class LocalRun:
    """scripts/run-local.sh running WebKitWebDriver as its command, and the application started
    through it; `second` runs the script's second-user road."""

    def __init__(self, build_dir, script, app, wrapper, state, report, report_fd, log, fresh=False, second=False):
        self.app, self.wrapper, self.report, self.report_fd = app, wrapper, report, report_fd
        self.port = free_port()
        env = dict(os.environ, TV_LOCAL_DIR=state, TV_LOCAL_FRESH='1' if fresh else '',
                   TV_LOCAL_SECOND='1' if second else '')
        self.proc = subprocess.Popen([script, build_dir, 'WebKitWebDriver', '--port=%d' % self.port], env=env,
                                     stdout=open(log, 'w'), stderr=subprocess.STDOUT)
        self.driver = Driver(self.port)
        self.app_pid = None

    def start(self):
        self.driver.wait_ready()
        self.driver.start(self.wrapper, [self.report, self.app, '--automation'])
        # Scripts here wait up to a minute for the network roads (pairing, log-in).
        self.driver.call('POST', '/session/%s/timeouts' % self.driver.session, {'script': 120000})
        self.app_pid = int(read_report_line(self.report_fd, 30))
        return self.driver

    def stop(self):
        """Ends the application (its exit status, or None), then the script and the fakes it started."""
        status = None
        if self.app_pid:
            try:
                os.kill(self.app_pid, signal.SIGTERM)
            except OSError:
                pass
            status = read_report_line(self.report_fd, 30)
            self.app_pid = None
        self.driver.stop()
        if self.proc.poll() is None:
            # WebKitWebDriver is the script's command; once it ends the script stops its fakes.
            for pid, name in children(self.proc.pid):
                if name.startswith('WebKitWebDrive'):
                    os.kill(pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return status


def children(pid):
    out = []
    for stat in glob.glob('/proc/[0-9]*/stat'):
        try:
            text = open(stat).read()
        except OSError:
            continue
        if int(text[text.rindex(')') + 2:].split()[1]) == pid:
            out.append((int(stat.split('/')[2]), text[text.index('(') + 1:text.rindex(')')]))
    return out


def node_id(state):
    with open(os.path.join(state, 'home-node.out')) as f:
        return json.loads(f.readline())['id']


def app_logs(data_dir):
    return ''.join(open(p, errors='replace').read() for p in glob.glob(os.path.join(data_dir, 'quorvel-app', 'logs', '*')))


# Fills the log-in card (registration or log-in) and waits for the main view.
ACCOUNT_FORM = PRELUDE + '''
const register = %s;
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-submit'), 'the log-in view');
  await until(() => Array.from($('acct-domain').options).some(o => o.value === 'local.test'), 'the local domain', 30000);
  if (register !== !$('acct-pw2-row').hidden) $('acct-swap').click();
  if (register) $('acct-nick').value = '本地用户';
  $('acct-local').value = %s;
  $('acct-domain').value = 'local.test';
  $('acct-pw').value = %s;
  if (register) $('acct-pw2').value = $('acct-pw').value;
  $('acct-submit').click();
  await until(() => $('main-view').style.display === 'flex' || ($('acct-msg').textContent && !$('acct-submit').disabled),
              'the main view', 60000);
  if ($('main-view').style.display !== 'flex') throw new Error('form: ' + $('acct-msg').textContent);
  // The button comes back once the messaging views have started (the chat log is open).
  await until(() => window.MY_ID && !$('acct-submit').disabled, 'the messaging start-up', 30000);
  done(window.MY_ID);
})().catch(fail);'''

def processes_of(program, wanted):
    """The process ids, sorted, of the running `program` (its executable's file name) whose
    arguments hold one for which `wanted` (bytes) is true."""
    out = []
    for cmdline in glob.glob('/proc/[0-9]*/cmdline'):
        try:
            args = open(cmdline, 'rb').read().split(b'\0')
        except OSError:
            continue
        if args and args[0].endswith(program.encode()) and any(wanted(a) for a in args):
            out.append(int(cmdline.split('/')[2]))
    return sorted(out)


def fake_nodes(state):
    """The process ids of home nodes serving the state directory `state`."""
    node = os.path.join(state, 'node').encode()
    return processes_of('tv_fake_node', lambda arg: arg == node)


def second_start_hands_over(build_dir, script, state, check, log):
    """`make run-local` again while a run goes on: the application hands over to the open window
    and the script touches nothing else (no second node, the stored relay setting and run.env kept)."""
    ui_state = os.path.join(state, 'data', 'quorvel-app', 'ui-state.json')
    files = [ui_state, os.path.join(state, 'run.env'), os.path.join(state, 'home-node.out')]
    before = [open(f).read() for f in files]
    nodes = fake_nodes(state)
    with open(log, 'w') as out:
        ended = subprocess.run([script, build_dir], env=dict(os.environ, TV_LOCAL_DIR=state, TV_LOCAL_FRESH=''),
                               stdout=out, stderr=subprocess.STDOUT, timeout=120)
    check('a second run-local during a run ends at once with status 0', 0, ended.returncode)
    check('it says that it brings the running window forward', True,
          'bringing its window forward' in open(log).read())
    check('it starts no second home node', nodes, fake_nodes(state))
    check('it leaves the stored settings, run.env and the node as they were', before,
          [open(f).read() if os.path.exists(f) else None for f in files])


def second_user_start_again(build_dir, script, state, check, log):
    """`make run-local SECOND=1` again while the second user's run goes on: it says that it brings
    that window forward, hands over and ends, leaving the second user's settings as they were."""
    stored = os.path.join(state, 'second', 'data', 'quorvel-app', 'ui-state.json')
    before = open(stored).read() if os.path.exists(stored) else None
    with open(log, 'w') as out:
        ended = subprocess.run([script, build_dir], env=dict(os.environ, TV_LOCAL_DIR=state, TV_LOCAL_SECOND='1'),
                               stdout=out, stderr=subprocess.STDOUT, timeout=120)
    said = open(log).read()
    check('a second SECOND=1 start during the second user\'s run ends with status 0', 0, ended.returncode)
    check('it says that it brings the second user\'s window forward', True,
          "the second user's run is going on" in said and 'bringing its window forward' in said, said)
    check('it leaves the second user\'s stored settings as they were', before,
          open(stored).read() if os.path.exists(stored) else None)


def update_check_without_server(driver, check):
    """检查更新 from the user menu in a run without an update server: it says that none is set,
    and claims no latest version."""
    got = driver.run(PRELUDE + '''
(async () => {
  if (!$('user-menu').classList.contains('on')) $('tb-user').click();
  await until(() => $('user-menu').classList.contains('on'), 'the user menu');
  document.querySelector('#user-menu [data-sub="app"]').click();
  (await until(() => document.querySelector('.um-fly .um-update'), '检查更新 in the user menu')).click();
  const said = await until(() => window.__seenToasts.find((t) => t.includes('更新')), 'the answer of the check', 30000);
  done(said);
})().catch(fail);''')
    check('检查更新 without an update server says that none is set', '未设置更新服务器，无法检查更新', got)


def pair_as_new_device(driver, driver_b, name, me, check):
    """The second window joins the account `name` as a new device by a request that the first
    window approves with the code the new device shows; both end connected as `me`."""
    got = driver_b.run(PRELUDE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-submit'), 'the log-in view');
  await until(() => Array.from($('acct-domain').options).some(o => o.value === 'local.test'), 'the local domain', 30000);
  $('acct-local').value = %s;
  $('acct-domain').value = 'local.test';
  $('acct-pw').value = %s;
  $('acct-import-link').click();
  // The pairing panel is a start module: the import panel opens once it is loaded.
  await until(() => !$('acct-import').hidden && $('pj-request'), 'the pairing panel', 30000);
  document.querySelector('#acct-import [data-imp="push"]').click();
  $('pj-request').click();
  const code = await until(() => $('pj-code').textContent || ($('acct-msg').textContent && 'error: ' + $('acct-msg').textContent),
                       'the code', 60000);
  done(code);
})().catch(fail);''' % (json.dumps(name), json.dumps(PASSWORD)))
    sas = got if isinstance(got, str) and not got.startswith('error') else ''
    check('the new device shows a six-digit code', True, len(sas.replace(' ', '')) == 6 and sas.replace(' ', '').isdigit())
    if not sas:
        print('second device: %s' % got)
    got = driver.run(PRELUDE + '''
(async () => {
  await until(() => $('pair-modal').classList.contains('on'), 'the request dialog', 30000);
  const desc = $('pair-desc').textContent;
  $('pair-sas').value = %s;
  $('pair-allow').click();
  await until(() => $('pair-msg').classList.contains('ok') || (!$('pair-allow').disabled && $('pair-msg').textContent),
          'the approval', 30000);
  done(desc.indexOf(%s) >= 0 ? $('pair-msg').textContent : 'desc: ' + desc);
})().catch(fail);''' % (json.dumps(sas), json.dumps(name + '@local.test')))
    check('the first device approves the request with that code', '已发送，新设备即将完成登录。', got)
    got = driver_b.run(PRELUDE + '''
(async () => {
  await until(() => $('main-view').style.display === 'flex' && window.MY_ID, 'the main view', 60000);
  done(window.MY_ID);
})().catch(fail);''')
    check('the new device logs in to the same account', me, got)


def main():
    build_dir, script, app, wrapper, artifacts = sys.argv[1:6]
    os.makedirs(artifacts, exist_ok=True)
    state = os.path.join(artifacts, 'local-run-roads')
    scratch = tempfile.mkdtemp(prefix='tv-localroads-')
    report, report_fd = open_report(scratch)
    os.makedirs(os.path.join(scratch, 'second'))
    report_b, report_b_fd = open_report(os.path.join(scratch, 'second'))
    failures = []
    check = checker(failures)
    runs = []
    name = 'user%04d' % random.randrange(10000)
    try:
        # First run: register, and write to Lin, who answers.
        first = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-roads-1.log'), fresh=True)
        runs.append(first)
        driver = first.start()
        me = driver.run(ACCOUNT_FORM % ('true', json.dumps(name), json.dumps(PASSWORD)))
        check('a name registers on the local node', 64, len(me or ''))
        got = driver.run(PRELUDE + '''
(async () => {
  await window.ImConversation.open('%s');
  await window.ImConversation.sendMsg('你好，林');
  const meta = await until(() => ((window.ChatLog.meta('%s') || {}).count >= 2) && window.ChatLog.meta('%s'),
                           'the answer', 20000).catch((e) => {
    throw new Error(e.message + ': ' + JSON.stringify(window.ChatLog.meta('%s')) + ' / ' + window.__seenToasts.join('|'));
  });
  done([meta.count, meta.last.from === '%s', meta.last.text].join('|'));
})().catch(fail);''' % (LIN, LIN, LIN, LIN, LIN))
        check('the seeded friend answers a message', '2|true|你好，林', got)
        driver.screenshot(os.path.join(artifacts, 'local-run-roads-lin.png'))
        first_node = node_id(state)
        check('the first run ends with status 0', '0', first.stop())
        runs.remove(first)
        check('no update report or relay or discovery lookup went to an outside host', False,
              'quorvel.io' in app_logs(os.path.join(state, 'data')))

        # Second run: the same node, the same account, the earlier conversation.
        again = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-roads-2.log'))
        runs.append(again)
        driver = again.start()
        check('the node keeps its key across runs', first_node, node_id(state))
        got = driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD)))
        check('logging in again by name gives the same identity', me, got)
        got = driver.run(PRELUDE + '''
(async () => {
  const meta = await until(() => ((window.ChatLog.meta('%s') || {}).count >= 2) && window.ChatLog.meta('%s'),
                           'the stored conversation', 20000);
  done([meta.count, meta.last.text].join('|'));
})().catch(fail);''' % (LIN, LIN))
        check('the earlier conversation is there after the restart', '2|你好，林', got)

        update_check_without_server(driver, check)
        second_start_hands_over(build_dir, script, state, check,
                                os.path.join(artifacts, 'local-run-roads-again.log'))

        # A second user of this run pairs as a new device of the account.
        second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                          os.path.join(artifacts, 'local-run-roads-second.log'), second=True)
        runs.append(second)
        driver_b = second.start()
        pair_as_new_device(driver, driver_b, name, me, check)
        got = driver_b.run(PRELUDE + '''
(async () => done([window.Identity.nameOf(window.MY_ID), $('tb-user').getAttribute('aria-label').split(' · ')[0]].join('|')))().catch(fail);''')
        check('the new device goes by the nickname the account registered with', '本地用户|本地用户', got)
        driver_b.screenshot(os.path.join(artifacts, 'local-run-roads-paired.png'))
        got = driver.run(PRELUDE + '''
(async () => done(String((await inv('device_list')).length)))().catch(fail);''')
        check('the account lists two devices', '2', got)
        second_user_start_again(build_dir, script, state, check,
                                os.path.join(artifacts, 'local-run-roads-second-again.log'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        for run in reversed(runs):
            run.stop()
        for fd in (report_fd, report_b_fd):
            os.close(fd)
        subprocess.run(['rm', '-rf', scratch], check=False)
    print('local run roads: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
