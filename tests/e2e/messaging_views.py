#!/usr/bin/env python3
"""The messaging view's start-up road in the real window, driven through WebKitWebDriver,
against the fake home node seeded with the friend bob@example.org (online): after connecting
the entity directory lists bob under "example.org" with his presence dot; a friend added by
key through the panel's form reaches the node's roster; a chat opens from bob's detail page;
and "保存并发布" in the profile editor makes the directory list the own entity with the new
name and bio.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  messaging_views.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys
import tempfile

from window_run import PRELUDE, Driver, checker, free_port, open_report, stop_run, read_report_line, report_broken_run

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = os.path.join(HERE, 'messaging_views_seed.json')
BOB = 'b0' * 32
NEW_FRIEND = '5a' * 32


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    os.makedirs(artifacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='tv-msgviews-')
    data = os.path.join(scratch, 'data')
    run_dir = os.path.join(scratch, 'run')
    os.makedirs(data)
    os.makedirs(run_dir, mode=0o700)
    report, report_fd = open_report(scratch)

    procs = []
    failures = []
    app_pid = None
    driver = None

    check = checker(failures)

    try:
        node = subprocess.Popen([fake_node, SEED], stdout=subprocess.PIPE, stderr=open(
            os.path.join(artifacts, 'messaging-views-node.log'), 'w'), text=True)
        procs.append(node)
        node_addr = node.stdout.readline().strip()
        if not node_addr:
            raise RuntimeError('the fake node printed no address')

        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir)
        wd = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port], env=env,
                              stdout=open(os.path.join(artifacts, 'messaging-views-webdriver.log'), 'w'),
                              stderr=subprocess.STDOUT)
        procs.append(wd)
        driver = Driver(port)
        driver.wait_ready()
        driver.start(wrapper, [report, app, '--automation'])
        app_pid = int(read_report_line(report_fd))

        got = driver.run(PRELUDE + '''
(async () => {
  await until(() => window.VX && window.NodeSvc && window.connectAs, 'the page');
  // The page opens the device's vault as it starts (on a first start it sets it up); asked for it
  // too, the back end answers once that is done. Only a vault that did not open is set up here.
  await inv('ensure_device').catch(() => {});
  if (!(await inv('auth_status')).unlocked) await inv('setup_master', {password: 'tv-e2e-master'});
  const user = await inv('create_identity');
  window.Identity.setName(user, 'e2e 用户');
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %s, relayUrls: []});
  await window.connectAs(user, svc, 'e2e 用户');
  if ($('act-entities')) $('act-entities').click();
  const row = await until(() => document.querySelector('#entity-list [data-entity-id="%s"]'), 'bob in the list');
  const sec = row.closest('.im-sec').querySelector('.im-sec-label').textContent;
  const dot = row.querySelector('.pdot');
  done([sec, row.querySelector('.row-t').textContent, row.querySelector('.vx-handle').textContent,
        dot ? dot.style.background : 'no dot', window.MY_ID === user].join('|'));
})().catch(fail);''' % (json.dumps(node_addr), BOB))
        check('after connecting, bob is listed under example.org with his presence dot',
              'example.org|Bob|bob@example.org|rgb(34, 197, 94)|true', got)
        driver.screenshot(os.path.join(artifacts, 'messaging-views-directory.png'))

        got = driver.run(PRELUDE + '''
(async () => {
  $('ent-add-btn').click();
  $('ent-add-key').value = '%s';
  $('ent-add-name').value = '新朋友';
  document.querySelector('#entity-form [data-ent="add"]').click();
  await until(() => window.__seenToasts.includes('已添加到实体目录'), 'the added toast');
  const roster = await inv('roster_list');
  const row = roster.find(r => r.id === '%s') || {};
  const listed = await until(() => document.querySelector('#entity-list [data-entity-id="%s"]'), 'the row');
  done([row.name, row.kind, listed.querySelector('.row-t').textContent, $('entity-form').hidden].join('|'));
})().catch(fail);''' % (NEW_FRIEND.upper(), NEW_FRIEND, NEW_FRIEND))
        check('a friend added by key is in the node roster and the list', '新朋友|person|新朋友|true', got)

        got = driver.run(PRELUDE + '''
(async () => {
  document.querySelector('#entity-list [data-entity-id="%s"]').click();
  const msg = await until(() => document.querySelector('#conv [data-ed="msg"]'), 'the detail page');
  const name = document.querySelector('#conv .detail-name').textContent;
  msg.click();
  await until(() => $('conv-name'), 'the chat');
  done([name, $('conv-name').textContent, window.Tabs.active(), window.ACTIVE === '%s'].join('|'));
})().catch(fail);''' % (BOB, BOB))
        check('a chat opens from the detail page', 'Bob|Bob|c:%s|true' % BOB, got)
        driver.screenshot(os.path.join(artifacts, 'messaging-views-chat.png'))

        got = driver.run(PRELUDE + '''
(async () => {
  window.openProfileModal();
  $('pf-name').value = '新的名字';
  $('pf-bio').value = '新的简介';
  document.querySelector('#profile-modal [data-pf="save"]').click();
  await until(() => window.__seenToasts.includes('资料已保存并发布'), 'the published toast');
  const me = await inv('my_id');
  const own = (await inv('directory_query', {kindPrefix: ''})).find(e => e.id === me) || {};
  done([own.name, own.bio, $('profile-modal').classList.contains('on')].join('|'));
})().catch(fail);''')
        check('保存并发布 lists the own entity with the new name and bio', '新的名字|新的简介|false', got)
        driver.screenshot(os.path.join(artifacts, 'messaging-views-profile.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        stop_run(driver, app_pid, procs, report_fd, scratch)
    print('messaging views: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
