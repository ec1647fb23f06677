#!/usr/bin/env python3
"""The account form and the groups view in the real window, driven through WebKitWebDriver.

The fake registry (HTTPS with a test CA) is the application's default registry and names the fake
home node for example.org; the node files its address with the fake record server, which the page
is told of as a user would by an invite link. Through the log-in card's form: register
"alice@example.org" and land in the main view; log out through the user menu and log in again;
create a group with the entity panel's button and see its detail tab with "群主" and "解散群";
add the seeded entity Carol by key and see her among the members; change the password through
the user menu's dialog, log out and log in with the new password.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  group_account_views.py <tilvaron> <tv_fake_node> <tv_fake_https_server> <tv_fake_record_server>
                         <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, Driver, checker, free_port, open_report, stop_run, read_report_line, report_broken_run  # noqa: E402

SEED = os.path.join(HERE, 'group_account_views_seed.json')
CAROL = 'c0' * 32

# Logging in or registering through the form, as typed by a user.
SUBMIT = '''
const submitForm = async (mode, local, domain, password) => {
  await until(() => $('login-view').style.display === 'block' && $('acct-submit'), 'the log-in view');
  if ($('connect-form').style.display !== 'none') $('login-road').click();
  const title = $('acct-title').textContent;
  if ((mode === 'register') !== (title === '注册')) $('acct-swap').click();
  await until(() => Array.from($('acct-domain').options).some(o => o.value === domain), 'the domain ' + domain);
  $('acct-local').value = local;
  $('acct-domain').value = domain;
  $('acct-domain').dispatchEvent(new Event('change'));
  $('acct-pw').value = password;
  $('acct-pw2').value = password;
  $('acct-submit').click();
  await until(() => $('main-view').style.display === 'flex' || ($('acct-msg').textContent && !$('acct-submit').disabled),
              'the main view', 60000);
  if ($('main-view').style.display !== 'flex') throw new Error('form: ' + $('acct-msg').textContent);
  await until(() => $('sb-dot').classList.contains('on'), 'the status dot');
  // The messaging views' start-up ends with the form's own road (its button comes back).
  await until(() => !$('acct-submit').disabled, 'the start-up of the messaging views', 60000);
};
const failWith = (e) => done('error: ' + (e && e.message ? e.message : e) + ' (toasts: ' + window.__seenToasts.join(' / ') + ')');
const userMenu = async (item) => {
  $('tb-user').click();
  const sub = await until(() => document.querySelector('#user-menu [data-sub="account"]'), 'the account entry');
  sub.click();
  const entry = await until(() => document.querySelector('.' + item), item);
  entry.click();
};
'''


def start(cmd, log, **kw):
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(log, 'w'), text=True, **kw)


def main():
    app, fake_node, fake_https, fake_record, wrapper, artifacts = sys.argv[1:7]
    os.makedirs(artifacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='tv-grpacct-')
    data = os.path.join(scratch, 'data')
    run_dir = os.path.join(scratch, 'run')
    registry_dir = os.path.join(scratch, 'registry')
    for d in (data, registry_dir):
        os.makedirs(d)
    os.makedirs(run_dir, mode=0o700)
    report, report_fd = open_report(scratch)
    log = lambda name: os.path.join(artifacts, 'group-account-views-' + name + '.log')  # noqa: E731

    procs = []
    failures = []
    app_pid = None
    driver = None

    check = checker(failures)

    def shot(name):
        driver.run('const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(true)));')
        driver.screenshot(os.path.join(artifacts, 'group-account-views-' + name + '.png'))

    try:
        record = start([fake_record], log('record'))
        procs.append(record)
        pkarr_url = record.stdout.readline().strip()
        node = start([fake_node, '--pkarr', pkarr_url, SEED], log('node'))
        procs.append(node)
        node_id = json.loads(node.stdout.readline())['id']
        answers = os.path.join(registry_dir, 'answers.json')
        with open(answers, 'w') as f:
            json.dump({
                '/api/catalog': {'status': 200, 'body': {'items': [{'domain': 'example.org'}]}},
                '/api/resolve?domain=example.org': {'status': 200,
                                                   'body': {'domain': 'example.org', 'pubkey': node_id}}
            }, f)
        registry = start([fake_https, registry_dir, answers], log('registry'))
        procs.append(registry)
        registry_url = registry.stdout.readline().strip()
        ca_file = registry.stdout.readline().strip()
        if not (pkarr_url and node_id and registry_url and ca_file):
            raise RuntimeError('a fake did not start')

        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir, TILVARON_REGISTRY_URL=registry_url,
                   SSL_CERT_FILE=ca_file)
        wd = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port], env=env,
                              stdout=open(log('webdriver'), 'w'), stderr=subprocess.STDOUT)
        procs.append(wd)
        driver = Driver(port)
        driver.wait_ready()
        driver.start(wrapper, [report, app, '--automation'])
        app_pid = int(read_report_line(report_fd))

        got = driver.run(PRELUDE + SUBMIT + '''
(async () => {
  await until(() => window.VX && window.Account && window.loadAccountDomains, 'the page');
  // What an invite link would have filled in: the discovery service of this federation.
  localStorage.setItem('vx-pkarr-url', %s);
  // A log-in under a name the node does not know asks to register; "注册" switches the form.
  await until(() => Array.from($('acct-domain').options).some(o => o.value === 'example.org'), 'the domains');
  $('acct-local').value = 'alice';
  $('acct-domain').value = 'example.org';
  $('acct-pw').value = 'first-pass-1';
  $('acct-submit').click();
  await until(() => !$('acct-ask').hidden || $('acct-msg').textContent, 'the question', 60000);
  const asked = $('acct-ask-text').textContent;
  $('acct-ask-yes').click();
  const mode = await until(() => $('acct-title').textContent === '注册' && '注册', 'register mode');
  await submitForm('register', 'alice', 'example.org', 'first-pass-1');
  const me = await inv('my_id');
  done([asked, mode, window.Account.federationId(me), window.CURRENT_SVC.mode, window.MY_ID === me,
        $('sb-node-text').textContent.includes('alice@example.org')].join('|'));
})().catch(failWith);''' % json.dumps(pkarr_url))
        check('an unknown name asks to register; registering through the form lands in the main view',
              'Home Node 上没有用户「alice@example.org」。是否现在注册？|注册|alice@example.org|selfhost|true|true',
              got)
        shot('registered')

        got = driver.run(PRELUDE + SUBMIT + '''
(async () => {
  const me = window.MY_ID;
  await userMenu('um-new');
  await until(() => $('login-view').style.display === 'block', 'the log-in view');
  const shown = [$('acct-title').textContent, $('acct-local').value, $('acct-domain').value].join(',');
  await submitForm('login', 'alice', 'example.org', 'first-pass-1');
  done([shown, window.MY_ID === me].join('|'));
})().catch(failWith);''')
        # The log-out lands on the log-in card, empty: nothing of the account just registered is
        # left for the next.
        check('log out through the user menu and log in through the form', '登录,,example.org|true', got)

        got = driver.run(PRELUDE + SUBMIT + '''
(async () => {
  if ($('act-entities')) $('act-entities').click();
  $('ent-new-group').click();
  const input = await until(() => document.querySelector('#grp-modal .grp-ask'), 'the name prompt');
  input.value = '读书会';
  document.querySelector('#grp-modal [data-ask="ok"]').click();
  const detail = await until(() => document.querySelector('#conv [data-grp-detail]'), 'the detail tab');
  const id = detail.getAttribute('data-grp-detail');
  const buttons = Array.from(detail.querySelectorAll('.ed-actions button')).map(b => b.textContent);
  done([window.Tabs.active() === 'g:' + id, detail.querySelector('.detail-name').textContent,
        detail.querySelector('.kv-v').textContent, buttons.includes('解散群'), buttons.includes('退出群'),
        window.__seenToasts.includes('群已创建')].join('|'));
})().catch(failWith);''')
        check("a group created with the entity panel's button opens its detail tab",
              'true|读书会|群主|true|false|true', got)
        shot('group')

        got = driver.run(PRELUDE + SUBMIT + '''
(async () => {
  const detail = document.querySelector('#conv [data-grp-detail]');
  const id = detail.getAttribute('data-grp-detail');
  detail.querySelector('[data-gd="add"]').click();
  const key = await until(() => document.querySelector('#grp-modal .grp-add-key'), 'the add dialog');
  key.value = '%s'.toUpperCase();
  document.querySelector('#grp-modal [data-add-key]').click();
  const row = await until(() => document.querySelector('#conv [data-grp-detail] [data-member="%s"]'), 'Carol among the members');
  const g = (await inv('group_list')).find(x => x.id === id) || {};
  done([(g.members || []).includes('%s'), row.querySelector('.grp-m-role').textContent,
        document.querySelector('#conv .detail-sec-h').textContent, !document.getElementById('grp-modal')].join('|'));
})().catch(failWith);''' % (CAROL, CAROL, CAROL))
        check('the seeded entity added by key is among the members', 'true|成员|成员（2）|true', got)
        shot('member-added')

        got = driver.run(PRELUDE + SUBMIT + '''
(async () => {
  await userMenu('um-passwd');
  const box = await until(() => $('acct-pw-modal'), 'the password dialog');
  const name = box.querySelector('.acct-pw-name').textContent;
  box.querySelector('[data-apw="old"]').value = 'first-pass-1';
  box.querySelector('[data-apw="new"]').value = 'second-pass-2';
  box.querySelector('[data-apw="again"]').value = 'second-pass-2';
  box.querySelector('[data-apw="save"]').click();
  await until(() => !$('acct-pw-modal') || box.querySelector('.acct-pw-msg').textContent, 'the answer', 30000);
  if ($('acct-pw-modal')) throw new Error('dialog: ' + box.querySelector('.acct-pw-msg').textContent);
  const me = window.MY_ID;
  await userMenu('um-new');
  await until(() => $('login-view').style.display === 'block', 'the log-in view');
  $('acct-local').value = 'alice';
  $('acct-pw').value = 'first-pass-1';
  $('acct-submit').click();
  await until(() => $('acct-msg').textContent && !$('acct-submit').disabled, 'the refusal', 60000);
  const refused = $('acct-msg').textContent;
  await submitForm('login', 'alice', 'example.org', 'second-pass-2');
  done([name, window.__seenToasts.includes('登录密码已更新'), refused, window.MY_ID === me].join('|'));
})().catch(failWith);''')
        check('the password changed through the dialog logs in, the old one no more',
              'alice@example.org|true|密码不正确|true', got)
        shot('after-password')
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        stop_run(driver, app_pid, procs, report_fd, scratch)
    print('group and account views: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
