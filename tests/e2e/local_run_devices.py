#!/usr/bin/env python3
"""A served model's autostart and an account's devices through `make run-local`
(scripts/run-local.sh), in the real window:
- the first user shares a model served by the fake chat server, marked to go online by itself
  ("解锁后自动上线"), and sees it running; the run ends, and its gateway with it;
- the next run starts the application again: the vault opens at start-up, and the model comes
  online by itself, with no unlock and no log-in;
- a second user of the run (the script's second-user road) joins the account as a new device; the
  first device revokes it (asked in the page's own dialog, in Chinese), and the revoked window logs
  out with the notice the node's event brings, in the page's own dialog over the log-in view;
- the revoked installation, which never held the account's key, tries to log in again in the same
  run and after each of two restarts (twice in one of them): the card shows the account that last
  logged in, and each try is told the device was revoked and how to come back (换了设备？);
- the run ends and starts again: the try-out's node kept the revocation, so 我的设备 shows the
  revoked device as revoked, not online;
- the first device freezes every device of the account with the log-in password through the
  try-out's node, found along the relay and discovery settings of the log-in, and logs out itself.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  local_run_devices.py <build-dir> <run-local.sh> <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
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
from local_run_models import OPEN_FORM, SHARE, gateways_of  # noqa: E402
from local_run_roads import ACCOUNT_FORM, LocalRun, app_logs, pair_as_new_device  # noqa: E402
from window_run import PRELUDE, checker, open_report, report_broken_run  # noqa: E402

PASSWORD = 'local-pass-1'
REVOKED_NOTICE = '本设备已被吊销，已退出登录。\n若这是你自己的设备，请在登录页用「换了设备？」重新授权本机。'

# The form's own checkbox, ticked before the form is saved.
SHARE_AUTOSTART = SHARE.replace("  q('requireGrant').checked = false;\n",
                                "  q('requireGrant').checked = false;\n  q('autostart').checked = true;\n")

# After a start: the model's record once it is online, without anything done in the window.
COMES_ONLINE = PRELUDE + '''
const id = %s;
(async () => {
  const m = await until(async () => {
    const list = await inv('llm_model_list').catch(() => []);
    return list.find((x) => x.entityId === id && x.online);
  }, 'the model online by itself', 60000).catch(async (e) => {
    throw new Error(e.message + ': ' + JSON.stringify(await inv('llm_model_list').catch((x) => String(x))));
  });
  done({autostart: m.autostart, online: m.online, view: $('login-view').style.display});
})().catch(fail);'''

# Collects the page's own dialogs as they open (title, lines, buttons), any call of the toolkit's
# script boxes (the page must make none: the window would show them in English, titled with the
# page's address), and the toasts the window shows.
COLLECT_ALERTS = PRELUDE + '''
window.__alerts = [];
window.__dialogs = [];
window.__toolkitBoxes = [];
['alert', 'confirm', 'prompt'].forEach((name) => {
  const own = window[name];
  window[name] = (m) => { window.__toolkitBoxes.push(name + ': ' + m); return own.call(window, m); };
});
new MutationObserver(() => {
  document.querySelectorAll('.chn-overlay [role="alertdialog"]').forEach((d) => {
    if (d.__seen) return;
    d.__seen = true;
    const seen = {title: d.querySelector('h3').textContent,
                  text: Array.from(d.querySelectorAll('.chn-text-line')).map((p) => p.textContent).join('\\n'),
                  buttons: Array.from(d.querySelectorAll('.chn-actions button')).map((b) => b.textContent)};
    window.__dialogs.push(seen);
    if (seen.buttons.length === 1) window.__alerts.push(seen.text);
  });
}).observe(document.body, {childList: true});
window.__toasts = [];
const shown = window.toast;
window.toast = (m, ...rest) => {
  window.__toasts.push(String(m));
  return shown(m, ...rest);
};
done(true);'''

# A log-in try on the log-in card: the account row as the card shows it, then (filled with the
# account when the card is empty, or with the name given as typed) the password typed and 登录
# pressed; what the card answers.
LOGIN_TRY = PRELUDE + '''
const name = %s, password = %s, typed = %s;
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-submit'), 'the log-in view');
  await until(() => Array.from($('acct-domain').options).some(o => o.value === 'local.test'), 'the local domain', 30000);
  const card = {local: $('acct-local').value, domain: $('acct-domain').value};
  if (typed) {
    $('acct-local').value = typed;
    $('acct-local').dispatchEvent(new Event('input'));
  } else if (!card.local) {
    $('acct-local').value = name;
    $('acct-domain').value = 'local.test';
  }
  $('acct-msg').textContent = '';
  $('acct-pw').value = password;
  $('acct-submit').click();
  await until(() => $('main-view').style.display === 'flex' ||
                    (($('acct-msg').textContent || !$('acct-ask').hidden) && !$('acct-submit').disabled),
              'the answer', 60000);
  const asked = !$('acct-ask').hidden;
  if (asked) $('acct-ask-no').click();
  done({card: card, said: asked ? $('acct-ask-text').textContent : $('acct-msg').textContent,
        wayBack: !$('acct-import-link').hidden, loggedIn: $('main-view').style.display === 'flex'});
})().catch(fail);'''
REVOKED_TEXT = '本设备已被吊销。若这是你自己的设备，请点「换了设备？」重新授权本机。'

# The toasts a window showed that tell of a failed directory refresh.
REFRESH_TOASTS = PRELUDE + '''
done(window.__toasts.filter((m) => m.indexOf('目录刷新失败') >= 0));'''

# The window's log-out after its device was revoked: the notice, in the page's own dialog over the
# drawn log-in view, and no toolkit box.
LOGGED_OUT = PRELUDE + '''
(async () => {
  await until(() => window.__alerts.length && $('login-view').style.display === 'block', 'the log-out', 30000)
      .catch((e) => { throw new Error(e.message + ': ' + JSON.stringify(window.__alerts)); });
  const notice = window.__dialogs.filter((d) => d.buttons.length === 1).pop();
  done({alerts: window.__alerts, view: $('login-view').style.display, title: notice.title,
        buttons: notice.buttons, toolkit: window.__toolkitBoxes,
        shown: !!document.querySelector('.chn-overlay [role="alertdialog"]')});
})().catch(fail);'''

# Closes the notice with its one button.
CLOSE_NOTICE = PRELUDE + '''
(async () => {
  const ok = await until(() => document.querySelector('.chn-overlay [role="alertdialog"] [data-ask="ok"]'),
                         'the notice');
  ok.click();
  done(!document.querySelector('.chn-overlay'));
})().catch(fail);'''

# Asks to revoke the other device of the account from the devices dialog, as the user does: the
# page's question, with its title and buttons.
REVOKE_ASK = PRELUDE + '''
(async () => {
  window.Devices.open();
  const row = await until(() => Array.from(document.querySelectorAll('#sec-dev-list [data-op="revoke"]'))[0],
                          'the other device\\'s 吊销', 30000)
      .catch((e) => { throw new Error(e.message + ': ' + $('sec-dev-list').textContent); });
  row.click();
  await until(() => document.querySelector('.chn-overlay [role="alertdialog"]'), 'the question');
  const asked = window.__dialogs[window.__dialogs.length - 1];
  done({title: asked.title, buttons: asked.buttons, toolkit: window.__toolkitBoxes,
        above: getComputedStyle(document.querySelector('.chn-overlay')).zIndex >
            getComputedStyle($('dev-modal')).zIndex});
})().catch(fail);'''

# Answers the question with 吊销 and waits for the revocation's result.
REVOKE_OTHER = PRELUDE + '''
(async () => {
  document.querySelector('.chn-overlay [role="alertdialog"] [data-ask="ok"]').click();
  await until(() => /已吊销|失败|不能/.test($('dev-msg').textContent) || ($('dev-msg').textContent &&
                    !$('dev-msg').classList.contains('ok')), 'the revocation', 30000);
  done($('dev-msg').textContent);
})().catch(fail);'''

# The devices dialog's rows once the list is there: how many, and the tags of the rows that are not
# this device's; the dialog is closed again.
DEVICE_ROWS = PRELUDE + '''
(async () => {
  window.Devices.open();
  const rows = await until(() => {
    const r = Array.from(document.querySelectorAll('#sec-dev-list .dev-row'));
    return r.length >= 2 && r;
  }, 'the device list', 30000).catch((e) => { throw new Error(e.message + ': ' + $('sec-dev-list').textContent); });
  const tags = (r) => Array.from(r.querySelectorAll('.dev-tag')).map((t) => t.textContent);
  const others = rows.filter((r) => tags(r).indexOf('本机') < 0).map(tags);
  window.Devices.close();
  done({rows: rows.length, others: others});
})().catch(fail);'''

# Freezes every device of the account with the log-in password, from the dialog's freeze pane.
FREEZE_ALL = PRELUDE + '''
const password = %s;
(async () => {
  window.Devices.open();
  await until(() => !/加载中/.test($('sec-dev-list').textContent), 'the device list', 30000);
  $('sec-frz-pw').value = password;
  $('sec-frz-all').click();
  const ok = await until(() => document.querySelector('.chn-overlay [role="alertdialog"] [data-ask="ok"]'),
                         'the question', 30000);
  const label = ok.textContent;
  ok.click();
  done(label);
})().catch(fail);'''

# The freeze's result.
FREEZE_DONE = PRELUDE + '''
(async () => {
  const said = await until(() => $('dev-msg').textContent, 'the freeze', 60000);
  done(said);
})().catch(fail);'''


def main():
    build_dir, script, app, wrapper, artifacts, chat_server, gateway = sys.argv[1:8]
    os.makedirs(artifacts, exist_ok=True)
    os.environ['VX_LLM_DOVUREZA'] = gateway
    state = os.path.join(artifacts, 'local-run-devices')
    scratch = tempfile.mkdtemp(prefix='tv-localdevices-')
    report, report_fd = open_report(scratch)
    os.makedirs(os.path.join(scratch, 'second'))
    report_b, report_b_fd = open_report(os.path.join(scratch, 'second'))
    failures = []
    check = checker(failures)
    runs = []
    upstream = subprocess.Popen([chat_server, 'po', 'ng'], stdout=subprocess.PIPE, text=True)
    name = 'dev%04d' % random.randrange(10000)
    try:
        base_url = upstream.stdout.readline().strip()
        check('the local chat server starts', True, base_url.startswith('http://127.0.0.1:'))

        # First run: register, share a model that goes online by itself, see it run.
        first = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-devices-1.log'), fresh=True)
        runs.append(first)
        driver = first.start()
        me = driver.run(ACCOUNT_FORM % ('true', json.dumps(name), json.dumps(PASSWORD)))
        check('a name registers on the local node', 64, len(me or ''))
        driver.run(OPEN_FORM)
        entity = driver.run(SHARE_AUTOSTART % json.dumps(base_url))
        check('the shared model runs', 64, len(entity or '') if not str(entity).startswith('error') else entity)
        check('the first run ends with status 0', '0', first.stop())
        runs.remove(first)
        check('its gateway ended with the run', [], gateways_of(state))

        # Second run: the model comes online by itself once the vault opens at start-up.
        again = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-devices-2.log'))
        runs.append(again)
        driver = again.start()
        got = driver.run(COMES_ONLINE % json.dumps(entity))
        check('after the restart the model is online by itself, before any log-in', {
            'autostart': True, 'online': True, 'view': 'block'}, got)
        check('the start-up logged the autostart', True,
              'autostart: model online' in app_logs(os.path.join(state, 'data')))
        driver.screenshot(os.path.join(artifacts, 'local-run-devices-autostart.png'))
        got = driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD)))
        check('the user logs in again', me, got)

        # A second device joins the account; the first revokes it, and it logs out.
        second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                          os.path.join(artifacts, 'local-run-devices-second.log'), second=True)
        runs.append(second)
        driver_b = second.start()
        pair_as_new_device(driver, driver_b, name, me, check)
        for d in (driver, driver_b):
            d.run(COLLECT_ALERTS)
        got = driver.run(REVOKE_ASK)
        check('吊销 asks in the page\'s own dialog, in Chinese, above the device dialog',
              {'title': '吊销设备', 'buttons': ['取消', '吊销'], 'toolkit': [], 'above': True}, got)
        driver.screenshot(os.path.join(artifacts, 'local-run-devices-revoke-ask.png'))
        got = driver.run(REVOKE_OTHER)
        check('the first device revokes the new one', True, isinstance(got, str) and got.startswith('已吊销'))
        got = driver_b.run(LOGGED_OUT)
        check('the revoked window logs out with the notice in the page\'s own dialog', {
            'alerts': [REVOKED_NOTICE], 'view': 'block', 'title': '已退出登录', 'buttons': ['知道了'],
            'toolkit': [], 'shown': True}, got)
        driver_b.screenshot(os.path.join(artifacts, 'local-run-devices-revoked.png'))
        check('the notice closes with 知道了', True, driver_b.run(CLOSE_NOTICE))
        # A forced log-out ends the directory refresh without a word of it.
        check('the revoked window shows no failed directory refresh', [], driver_b.run(REFRESH_TOASTS))

        # The revoked installation tries again: in the same run (the forced log-out left the card's
        # 账号 filled in with the account, as a quit does), then after each of two restarts, twice
        # after the first.
        revoked = {'said': REVOKED_TEXT, 'wayBack': True, 'loggedIn': False}
        got = driver_b.run(LOGIN_TRY % (json.dumps(name), json.dumps(PASSWORD), 'null'))
        check('a log-in try in the same run is told the device was revoked',
              dict(revoked, card={'local': name, 'domain': 'local.test'}), got)
        for restart, tries in ((1, 2), (2, 1)):
            second.stop()
            runs.remove(second)
            second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                              os.path.join(artifacts, 'local-run-devices-second-%d.log' % restart), second=True)
            runs.append(second)
            driver_b = second.start()
            for n in range(tries):
                got = driver_b.run(LOGIN_TRY % (json.dumps(name), json.dumps(PASSWORD), 'null'))
                check('after restart %d, try %d: the card shows the last account and says it was revoked'
                      % (restart, n + 1), dict(revoked, card={'local': name, 'domain': 'local.test'}), got)
            if restart == 1:
                # A name typed for a try that did not log in is not what the next start shows.
                got = driver_b.run(LOGIN_TRY % (json.dumps(name), json.dumps(PASSWORD), json.dumps('nobody' + name)))
                check('a try under another name is not a log-in', False, got.get('loggedIn') if isinstance(got, dict) else got)
        driver_b.screenshot(os.path.join(artifacts, 'local-run-devices-revoked-after-restarts.png'))

        # The run ends and starts again, its node with it: the revocation was kept.
        second.stop()
        runs.remove(second)
        check('the second run ends with status 0', '0', again.stop())
        runs.remove(again)
        third = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-devices-3.log'))
        runs.append(third)
        driver = third.start()
        got = driver.run(ACCOUNT_FORM % ('false', json.dumps(name), json.dumps(PASSWORD)))
        check('the user logs in after the node restarted', me, got)
        got = driver.run(DEVICE_ROWS)
        seen = got if isinstance(got, dict) else {'rows': got, 'others': []}
        check('after the restart 我的设备 shows the revoked device as revoked, not online',
              {'rows': 2, 'revoked': [True], 'online': [False]},
              {'rows': seen['rows'], 'revoked': ['已吊销' in t for t in seen['others']],
               'online': ['在线' in t for t in seen['others']]})
        driver.run(COLLECT_ALERTS)

        # The first device freezes the account's devices through the try-out's node.
        got = driver.run(FREEZE_ALL % json.dumps(PASSWORD))
        check('freezing asks first; its button says what it does', '冻结', got)
        got = driver.run(FREEZE_DONE)
        check('freezing every device through the local node answers the count', '已冻结 1 台设备', got)
        got = driver.run(LOGGED_OUT)
        check('the frozen window logs out with the notice', {
            'alerts': [REVOKED_NOTICE], 'view': 'block', 'title': '已退出登录', 'buttons': ['知道了'],
            'toolkit': [], 'shown': True}, got)
        driver.screenshot(os.path.join(artifacts, 'local-run-devices-frozen.png'))
        check('the frozen window shows no failed directory refresh', [], driver.run(REFRESH_TOASTS))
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
    print('local run devices: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
