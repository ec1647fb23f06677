#!/usr/bin/env python3
"""One installation's accounts one after the other through `make run-local` (scripts/run-local.sh),
in the real windows:
- the first user registers an account and shares a model served by the fake chat server; a
  second installation (the script's second-user road) registers as Bob, with a nickname of its
  own, and opens a proxy to that model;
- 切换账号 in the second window lands on the log-in card, empty, and Bob's proxy stops; the
  installation joins the first user's account as a new device through 换了设备？ and signs in: its
  status bar, avatar and user menu show that account only, nothing of Bob's;
- the first window freezes every device of the account (紧急冻结 → 冻结全部): both windows log out
  with the notice onto the log-in card, its 账号 filled in; the first window, which holds the account's key,
  logs in again with the same password in the same run, as a new device of the account; the
  second, without the key, is refused, and its re-pair pane opens clean;
- 安全日志 names each event in Chinese beside its code;
- Bob, a friend met by chatting (he wrote to the first user while his installation was signed in
  as Bob), keeps his name in the first window's 消息 and its tray's 未读消息 after the try-out
  starts again while he is away (the node's directory no longer lists him).

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  local_run_accounts.py <build-dir> <run-local.sh> <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
                        <tv_fake_chat_server> <vx-llm-dovureza>
"""
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from local_run_devices import CLOSE_NOTICE, COLLECT_ALERTS, FREEZE_ALL, FREEZE_DONE, LOGGED_OUT, REVOKED_NOTICE  # noqa: E402
from local_run_models import OPEN_FORM, SEE_MODEL, SHARE, START_PROXY  # noqa: E402
from local_run_roads import ACCOUNT_FORM, LocalRun, pair_as_new_device  # noqa: E402
from window_run import PRELUDE, checker, open_report, report_broken_run  # noqa: E402

PASSWORD = 'local-pass-1'
BOB_NICK = '鲍勃 Bob'

# Registers on the log-in card under a nickname of its own; the identity's id.
REGISTER_AS = PRELUDE + '''
const nick = %s, local = %s, password = %s;
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-submit'), 'the log-in view');
  await until(() => Array.from($('acct-domain').options).some(o => o.value === 'local.test'), 'the local domain', 30000);
  if ($('acct-pw2-row').hidden) $('acct-swap').click();
  $('acct-nick').value = nick;
  $('acct-local').value = local;
  $('acct-domain').value = 'local.test';
  $('acct-pw').value = password;
  $('acct-pw2').value = password;
  $('acct-submit').click();
  await until(() => $('main-view').style.display === 'flex' || ($('acct-msg').textContent && !$('acct-submit').disabled),
              'the main view', 60000);
  if ($('main-view').style.display !== 'flex') throw new Error('form: ' + $('acct-msg').textContent);
  await until(() => window.MY_ID && !$('acct-submit').disabled, 'the messaging start-up', 30000);
  done(window.MY_ID);
})().catch(fail);'''

# The log-in card as the user finds it.
CARD = '''({title: $('acct-title').textContent, nick: $('acct-nick').value, nickShown: !$('acct-nick-row').hidden,
  local: $('acct-local').value, password: $('acct-pw').value})'''
EMPTY_LOGIN_CARD = {'title': '登录', 'nick': '', 'nickShown': False, 'local': '', 'password': ''}

# 切换账号 from the user menu, as the user clicks it; the log-in card it lands on.
SWITCH_ACCOUNT = PRELUDE + '''
(async () => {
  $('tb-user').click();
  (await until(() => document.querySelector('#user-menu [data-sub="account"]'), 'the user menu')).click();
  (await until(() => document.querySelector('.um-fly .um-new'), 'the account flyout')).click();
  await until(() => $('login-view').style.display === 'block', 'the log-in view', 30000);
  done(%s);
})().catch(fail);''' % CARD

# The log-in card once a log-out has landed on it.
CARD_NOW = PRELUDE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block', 'the log-in view', 30000);
  done(%s);
})().catch(fail);''' % CARD

# Who the window shows as signed in, once the messaging views have started: the status bar, the
# avatar's letter, the user button's name (its tooltip's words) and the user menu's name.
SHOWN = PRELUDE + '''
(async () => {
  await until(() => window.MY_ID && !$('acct-submit').disabled && $('sb-node-text').textContent, 'the start-up', 30000);
  // The button's name, the words its tooltip shows.
  const chip = $('tb-user').getAttribute('aria-label');
  $('tb-user').click();
  const name = await until(() => document.querySelector('#user-menu .um-name'), 'the user menu');
  const seen = {status: $('sb-node-text').textContent, avatar: ($('tb-user-av').firstChild || {}).textContent || '',
                chip, menu: name.textContent};
  window.UserMenu.close();
  done(seen);
})().catch(fail);'''

# The providers of the proxies that run on this installation.
RUNNING_PROXIES = PRELUDE + '''
inv('llm_proxy_list').then((list) => done(list.filter((p) => p.running).map((p) => p.providerId)), fail);'''

# A log-in refused on the log-in card: its message; then the re-pair pane as 换了设备？ opens it.
REFUSED_THEN_REPAIR = PRELUDE + '''
const local = %s, password = %s;
(async () => {
  $('acct-local').value = local;
  $('acct-domain').value = 'local.test';
  $('acct-pw').value = password;
  $('acct-submit').click();
  const said = await until(() => !$('acct-submit').disabled && $('acct-msg').textContent, 'the refusal', 60000);
  $('acct-import-link').click();
  await until(() => !$('acct-import').hidden && $('pj-text'), 'the re-pair pane', 30000);
  done({said: said, pane: [$('pj-text').textContent, $('pj-code').textContent, $('pj-ticket').value]});
})().catch(fail);'''

# Sends a message to `target` from this window's signed-in identity.
SEND_TO = PRELUDE + '''
inv('send_to', {target: %s, text: %s}).then(() => done(true), fail);'''

# How the 消息 list names a conversation once the messaging views have started; `named` waits for
# the row to carry that name (the directory's refresh brings it). Also whether the directory lists
# the peer now, and the tray's row of the conversation.
CONVERSATION_ROW = PRELUDE + '''
const peer = %s, named = %s;
(async () => {
  await until(() => window.MY_ID && !$('acct-submit').disabled, 'the start-up', 30000);
  const row = await until(() => {
    const r = document.querySelector('#im-list [data-conv-id="' + peer + '"]');
    return r && (!named || r.querySelector('.row-t').textContent === named) && r;
  }, 'the conversation row', 45000).catch((e) => {
    const r = document.querySelector('#im-list [data-conv-id="' + peer + '"]');
    throw new Error(e.message + ': ' + (r ? r.textContent : $('im-list').textContent));
  });
  const face = row.querySelector('.av');
  const tray = (window.Tray.buildModel().convos || []).find((c) => c.id === peer);
  const badge = row.querySelector('.im-unread');
  done({name: row.querySelector('.row-t').textContent,
        face: face.classList.contains('av-img') ? 'picture' : face.textContent,
        listed: (window.CONTACTS || []).some((c) => c.id === peer), tray: tray ? tray.name : null,
        unread: badge ? badge.textContent : ''});
})().catch(fail);'''

# The security log's rows: the label beside each code.
AUDIT = PRELUDE + '''
(async () => {
  window.openSecModal();
  document.querySelector('#sec-modal nav [data-pane="audit"]').click();
  const rows = await until(() => {
    const r = Array.from(document.querySelectorAll('#sec-audit-list .sec-audit-row'));
    return r.length && r;
  }, 'the security log', 30000);
  const out = rows.map((r) => [(r.querySelector('.sec-audit-label') || {}).textContent || '',
                               r.querySelector('.sec-audit-code').textContent]);
  document.querySelector('#sec-modal [data-close="sec-modal"]').click();
  done(out);
})().catch(fail);'''


def main():
    build_dir, script, app, wrapper, artifacts, chat_server, gateway = sys.argv[1:8]
    os.makedirs(artifacts, exist_ok=True)
    os.environ['VX_LLM_DOVUREZA'] = gateway
    state = os.path.join(artifacts, 'local-run-accounts')
    scratch = tempfile.mkdtemp(prefix='tv-localaccounts-')
    report, report_fd = open_report(scratch)
    os.makedirs(os.path.join(scratch, 'second'))
    report_b, report_b_fd = open_report(os.path.join(scratch, 'second'))
    failures = []
    check = checker(failures)
    runs = []
    upstream = subprocess.Popen([chat_server, 'po', 'ng'], stdout=subprocess.PIPE, text=True)
    tag = random.randrange(10000)
    name, bob = 'ann%04d' % tag, 'bob%04d' % tag
    try:
        base_url = upstream.stdout.readline().strip()
        first = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-accounts-1.log'), fresh=True)
        runs.append(first)
        driver = first.start()
        me = driver.run(ACCOUNT_FORM % ('true', json.dumps(name), json.dumps(PASSWORD)))
        check('the first user registers on the local node', 64, len(me or ''))

        driver.run(OPEN_FORM)
        model = driver.run(SHARE % json.dumps(base_url))
        check('the first user\'s model runs', 64, len(model or '') if not str(model).startswith('error') else model)

        # The second installation: Bob's account, and a proxy to that model.
        second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                          os.path.join(artifacts, 'local-run-accounts-second.log'), second=True)
        runs.append(second)
        driver_b = second.start()
        bob_id = driver_b.run(REGISTER_AS % (json.dumps(BOB_NICK), json.dumps(bob), json.dumps('bob-pass-1')))
        check('the second installation registers as Bob', 64, len(bob_id or ''))
        driver_b.run(SEE_MODEL % json.dumps(model))
        env = driver_b.run(START_PROXY % json.dumps(model))
        check('Bob opens a proxy to the model', True, isinstance(env, dict) and 'OPENAI_BASE_URL' in env)
        check('Bob\'s proxy runs', [model], driver_b.run(RUNNING_PROXIES))
        # Bob writes to the first user, who has never added him: the directory names him.
        check('Bob writes to the first user', True, driver_b.run(SEND_TO % (json.dumps(me), json.dumps('你好，我是 Bob'))))
        got = driver.run(CONVERSATION_ROW % (json.dumps(bob_id), json.dumps(BOB_NICK)))
        check('消息 names Bob while the directory lists him, his message unread',
              {'name': BOB_NICK, 'face': BOB_NICK[0], 'listed': True, 'tray': BOB_NICK, 'unread': '1'}, got)

        # 切换账号, then 换了设备？ into the first user's account.
        got = driver_b.run(SWITCH_ACCOUNT)
        check('切换账号 lands on the log-in card, empty', EMPTY_LOGIN_CARD, got)
        check('Bob\'s proxy stops with Bob\'s session', [], driver_b.run(RUNNING_PROXIES))
        pair_as_new_device(driver, driver_b, name, me, check)
        got = driver_b.run(SHOWN)
        seen = got if isinstance(got, dict) else {'status': got}
        check('the re-paired installation shows the account\'s own name, avatar and menu', {
            'status': '本地用户 · %s@local.test' % name, 'avatar': '本', 'chip': '本地用户 · 点击切换身份 / 编辑资料',
            'menu': '本地用户'}, seen)
        check('and no proxy of Bob\'s runs as it', [], driver_b.run(RUNNING_PROXIES))
        driver_b.screenshot(os.path.join(artifacts, 'local-run-accounts-repaired.png'))

        # 冻结全部 on the first window: both log out onto the log-in card, its 账号 the account's
        # as after a quit, nothing else filled in.
        for d in (driver, driver_b):
            d.run(COLLECT_ALERTS)
        got = driver.run(FREEZE_ALL % json.dumps(PASSWORD))
        check('freezing asks first', '冻结', got)
        check('every device of the account is frozen', '已冻结 2 台设备', driver.run(FREEZE_DONE))
        for label, d in (('the key holder', driver), ('the new device', driver_b)):
            got = d.run(LOGGED_OUT)
            check('%s logs out with the notice' % label, [REVOKED_NOTICE], got.get('alerts') if isinstance(got, dict) else got)
            d.run(CLOSE_NOTICE)
            check('%s lands on the log-in card with the account filled in' % label,
                  dict(EMPTY_LOGIN_CARD, local=name), d.run(CARD_NOW))

        # The key holder logs in again in the same run; the new device is refused and re-pairs clean.
        got = driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD)))
        check('the key holder logs in after the freeze in the same run', me, got)
        driver.screenshot(os.path.join(artifacts, 'local-run-accounts-after-freeze.png'))
        got = driver_b.run(REFUSED_THEN_REPAIR % (json.dumps(name), json.dumps(PASSWORD)))
        check('the frozen new device is refused, and its re-pair pane opens clean', {
            'said': '本设备已被吊销。若这是你自己的设备，请点「换了设备？」重新授权本机。', 'pane': ['', '', '']}, got)

        rows = driver.run(AUDIT)
        print('security log: %s' % json.dumps(rows, ensure_ascii=False))
        codes = dict((code, label) for label, code in rows) if isinstance(rows, list) else {}
        check('安全日志 names the freeze and the grant beside their codes',
              {'device:freeze': '紧急冻结', 'pair:grant-cert': '授权新设备（普通设备）'},
              {k: codes.get(k) for k in ('device:freeze', 'pair:grant-cert')})
        check('every kept code has its label', [], [c for c, label in codes.items() if not label])

        # The try-out starts again; Bob's installation does not: the node's directory forgets him,
        # the first window still names him.
        second.stop()
        runs.remove(second)
        check('the first run ends with status 0', '0', first.stop())
        runs.remove(first)
        again = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-accounts-2.log'))
        runs.append(again)
        driver = again.start()
        got = driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD)))
        check('the first user logs in after the restart', me, got)
        driver.run(PRELUDE + 'window.imRefresh().then(() => done(true), fail);')
        got = driver.run(CONVERSATION_ROW % (json.dumps(bob_id), 'null'))
        check('after the restart, with Bob away, 消息 and the tray still name him, his message still unread',
              {'name': BOB_NICK, 'face': BOB_NICK[0], 'listed': False, 'tray': BOB_NICK, 'unread': '1'}, got)
        driver.screenshot(os.path.join(artifacts, 'local-run-accounts-friend-after-restart.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        for run in reversed(runs):
            run.stop()
        upstream.terminate()
        upstream.wait()
        for fd in (report_fd, report_b_fd):
            os.close(fd)
        subprocess.run(['rm', '-rf', scratch], check=False)
    print('local run accounts: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
