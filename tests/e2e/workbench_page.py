#!/usr/bin/env python3
"""The workbench page end to end, on an empty data directory with the agent on the offline demo
model.

In the real window (default): the workbench tab shows <sorvanti-app>; a new session answers
"算 2 加 3" with the `add` call, its result and an answer holding 5; a file attached to a message
in another session reaches the model (the demo model's answer quotes a line of it); after a
reload of the page and after a restart of the application the first session and its turn are
found again; switching the
window's theme changes the component's without rebuilding it; "保存并重启工作台" in the settings
brings the component back on the workbench's new address; the application quits cleanly (exit
status 0) while its agent is still connecting a connector whose server never answers. Then, with a
provider on the fake chat server (which names the model it was asked in its answer), the model
picked in the workbench's settings answers the next message.

With --chromium: the same workbench's own page in headless Chromium on the server's address
with ?t=<token>, working over HTTP: a new session answers the same message.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  workbench_page.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir> [<tv_fake_chat_server>] [--chromium]
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from headless_chromium import HeadlessChromium  # noqa: E402
from window_run import checker, free_port, report_broken_run  # noqa: E402
from workbench_run import WB, WorkbenchRun, quoted  # noqa: E402

MESSAGE = '算 2 加 3'

# The drawn turn of the open session: the user's text, each tool box (name, state, input, output)
# and the assistant's texts.
TURN = r'''
const turnOf = () => {
  const r = wbRoot();
  const texts = (sel) => Array.from(r.querySelectorAll(sel)).map((n) => n.textContent);
  return {
    user: texts('.sv-user .sv-text'),
    tools: Array.from(r.querySelectorAll('.sv-tool')).map((t) => ({
      name: t.querySelector('.sv-tool-name').textContent,
      state: t.querySelector('.sv-tool-state').textContent,
      input: JSON.parse(t.querySelector('.sv-tool-input').textContent || 'null'),
      output: JSON.parse(t.querySelector('.sv-tool-output').textContent || 'null')})),
    answers: texts('.sv-assistant .sv-md'),
  };
};
const turnDone = (t) => t.tools.length === 1 && t.tools[0].state === '完成' && t.answers.some((a) => a.includes('5'));
'''

# Creates a session, sends the message and waits for the finished turn; answers the session id
# and the turn as drawn.
SEND = WB + TURN + r'''
(async () => {
  await wbMain();
  const row = await wbNewSession();
  await until(() => !wbRoot().querySelector('.sv-chat-head').hidden, 'the conversation of the session');
  await wbType('[data-role="text"]', %s);
  await wbClick('[data-role="send"]');
  await until(() => turnDone(turnOf()), 'the finished turn', 90000);
  await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the send button after the turn');
  done({session: row.dataset.session, turn: turnOf()});
})().catch(fail);
''' % quoted(MESSAGE)

# Finds the session in the list, opens it and waits for its turn; answers the turn as drawn.
FIND = WB + TURN + r'''
(async () => {
  await wbMain();
  await wbClick('.sv-session[data-session=%s] .sv-session-name', 'the session in the list');
  await until(() => turnDone(turnOf()), 'the turn of the session');
  done(turnOf());
})().catch(fail);
'''


# A line of a file attached to a message: the offline demo model quotes the message it was given,
# and the file's text is part of that message only when the attachment reached the model.
ATTACHED_LINE = '灯塔计划第三阶段'

# In a new session: attaches a text file through the composer's file input, waits for its upload,
# sends a message with it and answers the drawn answers of the turn.
SEND_ATTACHED = WB + r'''
(async () => {
  await wbMain();
  await wbNewSession();
  const picker = await wbFind('[data-role="file"]', 'the file input');
  const picked = new DataTransfer();
  picked.items.add(new File(['%s\n'], 'notes.txt', {type: 'text/plain'}));
  picker.files = picked.files;
  picker.dispatchEvent(new Event('change'));
  await wbFind('.sv-att-chip.sv-att-ready', 'the staged attachment');
  await wbType('[data-role="text"]', '请读附件');
  await wbClick('[data-role="send"]');
  const answers = () => Array.from(wbRoot().querySelectorAll('.sv-assistant .sv-md')).map((n) => n.textContent);
  await until(() => answers().some((a) => a.includes('请读附件')), 'the answer', 90000);
  const chips = (sel) => Array.from(wbRoot().querySelectorAll(sel)).map((c) => c.textContent);
  done({answers: answers(), composer: chips('.sv-composer .sv-att-chip'), shown: chips('.sv-user .sv-att-chip')});
})().catch(fail);
''' % ATTACHED_LINE


def attachment_turn(run, check):
    sent = run.page(SEND_ATTACHED, 'the turn with an attached file')
    answers = sent.get('answers') or []
    check('the answer quotes a line of the attached file', True, any(ATTACHED_LINE in a for a in answers))
    check('the sent attachment leaves the composer for the message', ([], ['notes.txt']),
          (sent.get('composer'), sent.get('shown')))


def check_turn(check, where, turn):
    tools = (turn or {}).get('tools') or [{}]
    check(where + ': the user message', [MESSAGE], (turn or {}).get('user'))
    check(where + ': the add call with 2 and 3', ('add', {'a': 2, 'b': 3}),
          (tools[0].get('name'), tools[0].get('input')))
    check(where + ': its result', ('完成', {'sum': 5}), (tools[0].get('state'), tools[0].get('output')))
    check(where + ': the answer with 5', True, any('计算结果：5' in a for a in (turn or {}).get('answers') or []))


def add_silent_connector(run):
    path = os.path.join(run.data_dir(), 'quorvel-app', 'zel-agent', 'config', 'mcp.json')
    with open(path) as f:
        servers = json.load(f)
    servers['silent'] = {'enabled': True, 'type': 'stdio', 'command': 'sleep', 'args': ['600']}
    with open(path + '.tmp', 'w') as f:
        json.dump(servers, f)
    os.replace(path + '.tmp', path)


def find_session(run, session):
    return run.page(FIND % quoted(session), 'finding the session')


# Picks `model` in the settings' model list, goes back to the conversations and sends the message
# in a new session; answers the switch's note and the answer drawn once its turn is over.
SWITCH = WB + r'''
(async () => {
  await wbMain();
  await wbClick('[data-role="settings"]', 'the settings button');
  const pick = await until(() => {
    const p = wbRoot().querySelector('[data-role="model-pick"]');
    return p && Array.from(p.options).some((o) => o.value === %(model)s) ? p : null;
  }, 'the model in the settings\' list');
  pick.value = %(model)s;
  pick.dispatchEvent(new Event('change', {bubbles: true}));
  const note = await wbText('已切换', '.sv-set-msg');
  await wbClick('[data-role="settings"]', 'the settings button again');
  await wbNewSession();
  await wbType('[data-role="text"]', %(message)s);
  await wbClick('[data-role="send"]');
  const answer = () => Array.from(wbRoot().querySelectorAll('.sv-assistant .sv-md'))
      .map((n) => n.textContent).find((t) => t.includes('回答来自'));
  await until(answer, 'the answer', 90000);
  // The answer comes in pieces (the model's name last): it is read once the turn is over.
  await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the send button after the turn');
  done({note: note.textContent, answer: answer()});
})().catch(fail);
'''


def model_switch_run(run, check, chat_server):
    """A provider on the fake chat server with two models, the first in use: the second one picked
    in the settings answers the next message."""
    chat = subprocess.Popen([chat_server, '回答来自 ', '{model}'], stdout=subprocess.PIPE, text=True)
    try:
        base_url = chat.stdout.readline().strip()
        check('the fake chat server starts', True, base_url.startswith('http://127.0.0.1:'))
        # A provider saved without a key, as the settings save one: it never waits for the keyring.
        providers = {'providers': [{'id': 'p-e2e', 'name': 'E2E', 'base_url': base_url, 'api_key': '',
                                    'has_api_key': False, 'model': 'm-one',
                                    'models': [{'id': 'm-one'}, {'id': 'm-two'}]}],
                     'active': 'p-e2e'}
        path = os.path.join(run.data_dir(), 'quorvel-app', 'zel-agent', 'config', 'providers.json')
        with open(path + '.tmp', 'w') as f:
            json.dump(providers, f)
        os.replace(path + '.tmp', path)
        switched = run.page(SWITCH % {'model': quoted('m-two'), 'message': quoted('换了模型吗')},
                            'the model switch from the settings')
        check('the settings say the model was switched', '已切换到 m-two', switched['note'])
        check('the next answer comes from the model picked', '回答来自 m-two', switched['answer'].strip())
    finally:
        chat.terminate()
        chat.wait()


# Opens 智能体设置 as the README says: the user button at the bottom of the activity bar, its
# application flyout, the entry 智能体设置; waits for the form read from the stored settings.
MENU = r'''
const openSettingsFromMenu = async () => {
  document.querySelectorAll('.zel-settings').forEach((f) => f.remove());
  (await until(() => $('tb-user'), 'the user button')).click();
  (await until(() => document.querySelector('#user-menu [data-sub="app"]'), 'the application row')).click();
  (await until(() => document.querySelector('.um-fly .um-zel'), '智能体设置 in the user menu')).click();
  return until(() => document.querySelector('.zel-settings [data-zel="save"]') && document.querySelector('.zel-settings'),
               'the settings form');
};
const field = (form, name) => form.querySelector('[name="' + name + '"]');
const setField = (form, name, value) => {
  const el = field(form, name);
  el.value = value;
  el.dispatchEvent(new Event('change', {bubbles: true}));
};
const press = async (form, which) => {
  const before = window.__seenToasts.length;
  form.querySelector('[data-zel="' + which + '"]').click();
  await until(() => window.__seenToasts.length > before, 'the answer of ' + which);
  return window.__seenToasts[window.__seenToasts.length - 1];
};
const modelShown = (form) => ['mode', 'baseUrl', 'name'].map((n) => field(form, n).value);
'''

# The model the settings road stores (an endpoint nobody serves: the road only stores it).
MODEL = {'mode': 'openai', 'baseUrl': 'http://127.0.0.1:9/v1', 'name': 'e2e-model'}


def settings_road(run, check):
    """智能体设置 saved, left for the workbench tab, shown again from its tab and saved again with another field:
    the model stays as saved, in the form, in the settings file and after a restart of the
    application."""
    got = run.page(WB + MENU + r'''
(async () => {
  let form = await openSettingsFromMenu();
  setField(form, 'mode', %s);
  setField(form, 'baseUrl', %s);
  setField(form, 'name', %s);
  const first = await press(form, 'save');
  const afterSave = modelShown(document.querySelector('.zel-settings'));
  await openWorkbench();
  // Back through the settings tab left open in the tab strip.
  document.querySelectorAll('.zel-settings').forEach((f) => f.remove());
  (await until(() => document.querySelector('.tab[data-k="' + encodeURIComponent('zel:settings') + '"]'),
               'the settings tab')).click();
  form = await until(() => document.querySelector('.zel-settings [data-zel="save"]') && document.querySelector('.zel-settings'),
                     'the settings form again');
  const reopened = modelShown(form);
  setField(form, 'workdir', '');
  const second = await press(form, 'save');
  done({first: first, second: second, afterSave: afterSave, reopened: reopened,
        stored: (await inv('zel_cfg_get')).model});
})().catch(fail);''' % (quoted(MODEL['mode']), quoted(MODEL['baseUrl']), quoted(MODEL['name'])),
                   'the settings road')
    want = [MODEL['mode'], MODEL['baseUrl'], MODEL['name']]
    check('settings: both saves answer', ['已保存(重启工作台后生效)'] * 2, [got['first'], got['second']])
    check('settings: the form shows the saved model after the save', want, got['afterSave'])
    check('settings: reopened later, the form shows the saved model', want, got['reopened'])
    check('settings: a second save keeps the model', want,
          [got['stored'].get('mode'), got['stored'].get('baseUrl'), got['stored'].get('name')])
    path = os.path.join(run.data_dir(), 'quorvel-app', 'zel-workbench.json')
    with open(path) as f:
        stored = json.load(f).get('model', {})
    check('settings: the settings file holds the model', want,
          [stored.get('mode'), stored.get('baseUrl'), stored.get('name')])
    run.restart(open_tab=False)
    shown = run.page(WB + MENU + '''
openSettingsFromMenu().then((form) => done(modelShown(form)), fail);''', 'the settings after a restart')
    check('settings: after a restart the form shows the saved model', want, shown)
    # For a look at the form and the menu: the main view shown around them (no one is logged in).
    run.page(WB + MENU + '''
(async () => {
  $('login-view').style.display = 'none';
  $('main-view').style.display = 'flex';
  await openSettingsFromMenu();
  done(true);
})().catch(fail);''', 'the settings for the screenshot')
    run.driver.screenshot(os.path.join(run.artifacts, run.prefix + '-settings.png'))
    cut = run.page(WB + '''
(async () => {
  await new Promise((r) => setTimeout(r, 300));
  if (!$('user-menu').classList.contains('on')) (await until(() => $('tb-user'), 'the user button')).click();
  await until(() => $('user-menu').classList.contains('on'), 'the user menu');
  if (!document.querySelector('.um-fly .um-zel'))
    (await until(() => document.querySelector('#user-menu [data-sub="app"]'), 'the application row')).click();
  await until(() => document.querySelector('.um-fly .um-zel'), 'the flyout');
  done(Array.from(document.querySelectorAll('#user-menu .um-t, .um-fly .um-t'))
      .filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.textContent));
})().catch(fail);''', 'the menu for the screenshot')
    run.driver.screenshot(os.path.join(run.artifacts, run.prefix + '-menu.png'))
    check('menu: no entry name is cut', [], cut)


def window_run(run, check, chat_server=None):
    run.start()
    sent = run.page(SEND, 'the first turn')
    session = sent['session']
    check_turn(check, 'window', sent['turn'])

    road = run.page(ROAD, 'the road taken')
    check('window: requests and sends through the shell bridge, not HTTP', (True, True, False, False),
          (road['shell'], road['qv'], road['api'], road['stream']))
    check('window: the token in no address the page built', [], road['leaked'])
    attachment_turn(run, check)

    run.reload()
    run.open_tab()
    check_turn(check, 'after a reload', find_session(run, session))

    themed = run.page(WB + '''
(async () => {
  const host = wbHost();
  const was = host.getAttribute('theme');
  window.toggleTheme();
  const want = was === 'light' ? 'dark' : 'light';
  await until(() => wbRoot().querySelector('.sv-app').getAttribute('data-theme') === want, 'the component theme');
  done({was: was, window: document.documentElement.getAttribute('data-theme'), attr: host.getAttribute('theme'),
        drawn: wbRoot().querySelector('.sv-app').getAttribute('data-theme'), same: wbHost() === host});
})().catch(fail);''', 'the theme switch')
    want = 'light' if themed['was'] == 'dark' else 'dark'
    check('the component follows the window theme', (want, want, want, True),
          (themed['window'], themed['attr'], themed['drawn'], themed['same']))

    # A connector whose server never answers: the workbench restarted below keeps connecting it
    # (its lock held until the handshake's time-out) while the application is asked to quit.
    add_silent_connector(run)
    before = run.status()
    restarted = run.page(WB + '''
(async () => {
  const old = wbHost();
  window.openZelSettings();
  await until(() => document.querySelector('.zel-settings [data-zel="restart"]'), 'the workbench settings');
  document.querySelector('.zel-settings [data-zel="restart"]').click();
  // The settings tab hides the stage: the old component goes, the new one comes with the tab.
  await until(() => !old.isConnected, 'the old component removed');
  const fresh = await openWorkbench();
  const status = await inv('zel_status');
  done({server: fresh.getAttribute('server'), token: fresh.getAttribute('token'), url: status.url,
        oldToken: old.getAttribute('token')});
})().catch(fail);''', 'the restart from the settings')
    url = restarted['url']
    check('the restart gives the workbench a new address', True, url != before.get('url'))
    check('the new component is on the new address', (url.split('/?')[0], url.split('t=')[1]),
          (restarted['server'], restarted['token']))
    check_turn(check, 'after the workbench restart', find_session(run, session))

    check('the application quits with a connector still connecting (exit status 0)', '0', run.restart())
    check_turn(check, 'after the application restart', find_session(run, session))
    if chat_server:
        model_switch_run(run, check, chat_server)
    # Last: the road leaves the workbench set to an endpoint nobody serves.
    settings_road(run, check)


# The road the page took: the shell's bridge, the HTTP requests it made, and the addresses it
# asked for that hold the workbench's token.
ROAD = WB + r'''
(async () => {
  const host = wbHost();
  const token = host ? host.getAttribute('token') : new URLSearchParams(location.search).get('t');
  const asked = performance.getEntriesByType('resource').map((e) => e.name);
  done({shell: !!(window.VX && window.VX.hasShell && window.VX.hasShell()), qv: window.__QV__ !== undefined,
        api: asked.some((n) => n.endsWith('/api')), stream: asked.some((n) => n.endsWith('/api/stream')),
        leaked: asked.filter((n) => token && n.includes(token))});
})().catch(fail);
'''


def browser_address(run, check):
    """As the README says: 端口 and 访问令牌 set in 智能体设置, "保存并重启工作台", and the page
    opened in a browser at http://127.0.0.1:<port>/?t=<token>. Answers that address."""
    port = free_port()
    token = 'e2e-token-%d' % port
    said = run.page(WB + MENU + '''
(async () => {
  const form = await openSettingsFromMenu();
  setField(form, 'port', %d);
  setField(form, 'token', %s);
  done(await press(form, 'restart'));
})().catch(fail);''' % (port, quoted(token)), 'setting the port and token')
    check('chromium: the workbench restarts on the chosen port and token, autostart turned on',
          '已保存并重启工作台；已开启自动启动，应用启动时即拉起工作台', said)
    url = 'http://127.0.0.1:%d/?t=%s' % (port, token)
    check('chromium: the workbench answers on that address', url, run.status()['url'])
    return url


def chromium_run(run, check, artifacts):
    run.start(open_tab=False)
    url = browser_address(run, check)
    with HeadlessChromium(os.path.join(artifacts, 'workbench-chromium.log')) as chrome:
        chrome.navigate(url)
        sent = chrome.run(SEND)
        if isinstance(sent, str):
            raise RuntimeError('chromium: ' + sent)
        check_turn(check, 'chromium', sent['turn'])
        # The turn shows once its events are published; the streamed answer ends a moment later.
        streamed = chrome.run(WB + '''until(() => performance.getEntriesByType('resource')
            .some((e) => e.name.endsWith('/api/stream')), 'the streamed send ended').then(() => done(true), fail);''')
        check('chromium: the streamed send ends', True, streamed)
        road = chrome.run(ROAD)
        check('chromium: over HTTP without the shell bridge', (False, False, True, True),
              (road['shell'], road['qv'], road['api'], road['stream']))
        check('chromium: the token in no address the page built', [], road['leaked'])
        check('chromium: no script error on the page', [], chrome.page_errors())
    # The same address with a token the server does not take, in a browser that never held the
    # workbench's cookie: its 403 is said where the workbench would be, and stays (no toast that
    # goes, no empty workbench after it).
    with HeadlessChromium(os.path.join(artifacts, 'workbench-chromium-refused.log')) as fresh:
        fresh.navigate(url.split('?t=')[0] + '?t=wrong-' + url.split('?t=')[1])
        refused = fresh.run(WB + r'''
(async () => {
  const app = () => document.querySelector('#sv-root .sv-app');
  // The page signs in through the server's own sign-in answer, so the main view may come
  // first: what counts is how the first refused request is drawn (a notice, or a toast).
  const said = () => app() && (app().querySelector('.sv-loading.sv-refused:not([hidden])') ||
      !app().querySelector('.sv-toast').hidden);
  await until(said, 'the refusal drawn');
  const shown = (sel) => !app().querySelector(sel).hidden;
  done({notice: shown('.sv-loading') ? app().querySelector('.sv-loading').getAttribute('role') + ':' +
          app().querySelector('.sv-loading').textContent.slice(0, 16) : '',
        toast: shown('.sv-toast'), main: shown('[data-route="main"]'), login: shown('[data-route="login"]'),
        // What the server answers a request with this address's token.
        api: [(await fetch('/api', {method: 'POST', body: JSON.stringify({cmd: 'list_sessions'}), headers:
            {'Content-Type': 'application/json', Authorization: 'Bearer ' + new URLSearchParams(location.search).get('t')}}))
            .status]});
})().catch(fail);''')
        check('chromium: a wrong token is refused with a standing notice, not a toast and an empty workbench',
              {'notice': 'alert:工作台没有接受这个地址里的访问令', 'toast': False, 'main': False, 'login': False},
              {k: refused[k] for k in ('notice', 'toast', 'main', 'login')})
        check('chromium: the server answered the wrong token with 403', [403], sorted(set(refused['api'])))


def main():
    app, wrapper, artifacts = sys.argv[1:4]
    chromium = '--chromium' in sys.argv[4:]
    chat_server = next((a for a in sys.argv[4:] if not a.startswith('--')), None)
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-chromium' if chromium else 'workbench-page')
    failures = []
    check = checker(failures)
    try:
        if chromium:
            chromium_run(run, check, artifacts)
        else:
            window_run(run, check, chat_server)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
        try:
            run.driver.screenshot(os.path.join(artifacts, run.prefix + '-failure.png'))
        except Exception:  # noqa: BLE001 - the screenshot only helps reading the failure
            pass
    finally:
        run.stop()
    print('workbench page: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
