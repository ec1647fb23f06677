#!/usr/bin/env python3
"""The workbench's management views in the real window, on an empty data directory and the
offline demo model, as a user drives them: a local folder added as a workspace and a file in it
previewed; a loopback market source added, a skill installed from it and found in the skills view
and in the composer's slash menu; an expert installed from it, its name drawn on one line in the
experts view; the MCP test server of tests/fakes/mcp added as a connector, connected, its tools
counted; an expert created, a session started with it as persona and one message answered; a sub-agent saved, listed, edited and deleted; the memory switch saved and
read back after the application restarts.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb), node and the
npm packages of tests/fakes/mcp (`npm ci` there).
  workbench_manage.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir> <tv_fake_market_source>
"""
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, report_broken_run  # noqa: E402
from workbench_run import WB, WorkbenchRun, quoted  # noqa: E402

MCP_FIXTURES = os.path.join(os.path.dirname(HERE), 'fakes', 'mcp')

# A management view reached as inside the window: the activity bar is hidden there, so through
# the row of views at the head of the settings and of every view. inView waits on a view and
# fails at once with the text a refused request left in it.
NAV = r'''
const shownIn = (sel) => [...wbRoot().querySelectorAll(sel)].find((el) => !el.closest('[hidden]'));
const openView = async (view) => {
  await wbMain();
  const entry = () => shownIn('[data-goto="' + view + '"]');
  if (!entry()) await wbClick('[data-role="settings"]', 'the settings button');
  (await until(entry, 'the entry of the view ' + view)).click();
  return until(() => {
    const panel = wbRoot().querySelector('[data-manage="' + view + '"]');
    return panel && !panel.hidden && panel;
  }, 'the view ' + view);
};
const inView = (panel, test, what, ms) => until(() => {
  const msg = panel.querySelector('[data-role="manage-msg"]');
  if (msg.classList.contains('sv-bad')) throw new Error(what + ': ' + msg.textContent);
  return test();
}, what, ms);
// A user acts once the view has drawn its list: the body of that section holds rows or its
// empty text.
const drawn = (panel, block) =>
    inView(panel, () => panel.querySelector('[data-block="' + block + '"] .sv-mbody').firstChild, 'the list ' + block);
const said = (panel) => panel.querySelector('[data-role="manage-msg"]').textContent;
// Opens a form with the button of that role and fills its fields as typed.
const fillForm = async (panel, open, values) => {
  panel.querySelector('[data-role="' + open + '"]').click();
  const field = (key) => panel.querySelector('[data-field="' + key + '"]');
  await until(() => Object.keys(values).every(field), 'the form of ' + open);
  Object.keys(values).forEach((key) => { field(key).value = values[key]; });
};
const toastText = () => ((wbRoot().querySelector('.sv-toast') || {}).textContent || '');
const openChat = async () => {
  await wbClick('[data-role="new-session"]', 'the new-session button');
  return until(() => shownIn('.sv-chat [data-role="text"]'), 'the composer of a new session')
      .catch((e) => { throw new Error(e.message + ' ' + toastText()); });
};
'''

# Adds the folder as a workspace through the form, browses it and previews its file:
# the row's name and path, then the preview's text.
WORKSPACE = WB + NAV + r'''
const folder = %s;
(async () => {
  const panel = await openView('workspaces');
  await drawn(panel, 'workspaces');
  await fillForm(panel, 'ws-add-local', {path: folder, name: 'E2E 文件夹'});
  panel.querySelector('[data-role="ws-add"]').click();
  const row = await inView(panel, () => [...panel.querySelectorAll('[data-block="workspaces"] .sv-mrow')]
      .find((r) => (r.querySelector('.sv-provider-url') || {}).textContent === folder), 'the folder\'s row');
  row.querySelector('[data-role="ws-browse"]').click();
  const tree = () => [...panel.querySelectorAll('.sv-mtree .sv-mrow')].map((r) => r.getAttribute('data-key')).join(',');
  (await inView(panel, () => panel.querySelector('[data-key="note.txt"] [data-role="file-preview"]'), 'the file in the tree')
       .catch((e) => { throw new Error(e.message + ' [' + tree() + ']'); })).click();
  const text = await inView(panel, () => {
    const pre = panel.querySelector('[data-role="file-text"]');
    return pre && !pre.hidden && pre.textContent;
  }, 'the preview');
  done([row.querySelector('.sv-provider-name').textContent, text].join('|'));
})().catch(fail);'''

# Adds the loopback source through the market's form and installs its skill (安装, then 安装 of the
# step listing what will run): the entry's description as shown, the view's message and the
# entry's badges once the list is read again.
MARKET = WB + NAV + r'''
const url = %s;
(async () => {
  const panel = await openView('market');
  await drawn(panel, 'market-sources');
  await fillForm(panel, 'source-new', {id: 'e2e-loop', url: url});
  panel.querySelector('[data-role="source-add"]').click();
  const install = await inView(panel, () => panel.querySelector('[data-key="skill/e2e-hello"] [data-role="entry-install"]'),
                               'the entry of the loopback source');
  const description = panel.querySelector('[data-key="skill/e2e-hello"] .sv-provider-url').textContent;
  install.click();
  (await inView(panel, () => panel.querySelector('[data-role="entry-install-confirm"]'), 'the install step')).click();
  await inView(panel, () => said(panel).startsWith('已安装'), 'the install');
  const badges = () => [...panel.querySelectorAll('[data-key="skill/e2e-hello"] .sv-badge')].map((b) => b.textContent);
  await inView(panel, () => badges().includes('已安装'), 'the installed badge');
  done([description, said(panel), badges().join(',')].join('|'));
})().catch(fail);'''

# The installed skill in the skills view, then in the slash menu of a new session's composer.
SKILL_SEEN = WB + NAV + r'''
(async () => {
  const panel = await openView('skills');
  const row = await inView(panel, () => panel.querySelector('.sv-mrow[data-key$="/e2e-hello"]'), 'the skill\'s row');
  const text = await openChat();
  text.focus();
  text.value = '/e2e';
  text.setSelectionRange(4, 4);
  text.dispatchEvent(new Event('input', {bubbles: true}));
  const menu = await until(() => {
    const m = wbRoot().querySelector('[data-role="composer-menu"]');
    return m && !m.hidden && m.querySelector('.sv-menu-label') && m;
  }, 'the slash menu');
  const labels = [...menu.querySelectorAll('.sv-menu-label')].map((n) => n.textContent);
  text.value = '';
  text.dispatchEvent(new Event('input', {bubbles: true}));
  done([row.querySelector('.sv-provider-name').textContent, labels.join(',')].join('|'));
})().catch(fail);'''

# Adds the MCP test server through the connector form, connects it and waits for its state: the
# row's badges.
CONNECTOR = WB + NAV + r'''
const config = %s;
(async () => {
  const panel = await openView('connectors');
  await drawn(panel, 'connectors');
  await fillForm(panel, 'mcp-new', {name: 'e2e-fixture', config: JSON.stringify(config)});
  panel.querySelector('[data-role="mcp-save"]').click();
  // 保存 first shows what the configuration runs; only its own button saves.
  (await inView(panel, () => panel.querySelector('[data-role="mcp-save-confirm"]'), 'the step before saving')).click();
  const action = await inView(panel, () => panel.querySelector(
      '[data-key="e2e-fixture"] [data-role="mcp-connect"], [data-key="e2e-fixture"] [data-role="mcp-disconnect"]'),
      'the connector\'s row');
  if (action.getAttribute('data-role') === 'mcp-connect') action.click();
  const badges = () => [...panel.querySelectorAll('[data-key="e2e-fixture"] .sv-badge')].map((b) => b.textContent);
  await inView(panel, () => badges().includes('已连接') && badges().some((b) => b.endsWith('个工具')),
               'the connected connector', 60000)
      .catch((e) => { throw new Error(e.message + ' [' + badges().join(',') + '] ' + said(panel)); });
  done(badges().filter(Boolean).join(','));
})().catch(fail);'''

# Creates an expert through its form, starts a session with it from its row and sends one
# message: the session's title, the answer, and the persona line of the experts view.
EXPERT = WB + NAV + r'''
(async () => {
  const panel = await openView('experts');
  await drawn(panel, 'experts');
  await fillForm(panel, 'expert-new', {id: 'e2e-writer', name: 'E2E 写手', prompt: '你是一位简洁的写手。'});
  panel.querySelector('[data-role="expert-save"]').click();
  (await inView(panel, () => panel.querySelector('[data-key="e2e-writer"] [data-role="expert-start"]'),
                'the expert\'s row')).click();
  const text = await until(() => shownIn('.sv-chat [data-role="text"]'), 'the session of the expert')
      .catch((e) => { throw new Error(e.message + ' ' + toastText()); });
  const chat = text.closest('.sv-chat');
  text.value = '你好，写手';
  text.dispatchEvent(new Event('input', {bubbles: true}));
  await wbClick('.sv-chat [data-role="send"]', 'the send button');
  const answer = await until(() => {
    const last = [...chat.querySelectorAll('.sv-msg.sv-assistant:not(.sv-live)')].pop();
    return last && last.textContent.includes('「你好，写手」') && last;
  }, 'the answer').catch((e) => { throw new Error(e.message + ' ' + toastText() + ' ' + chat.textContent); });
  const titleOf = () => (wbRoot().querySelector('.sv-session.sv-on .sv-session-name') || {}).textContent || '';
  const title = await until(() => titleOf() === 'E2E 写手' && titleOf(), 'the session\'s title').catch(titleOf);
  const experts = await openView('experts');
  const line = await inView(experts, () => {
    const t = experts.querySelector('[data-role="persona"]').textContent;
    return t.startsWith('当前会话的人设') && t;
  }, 'the persona line');
  done([title, answer.textContent.includes('我是') ? 'answered' : answer.textContent, line].join('|'));
})().catch(fail);'''

# Measures the installed expert's name and the workspaces' headings in the experts view as drawn
# at the window's size: the name on one line with its characters side by side and not cut, and
# each heading as wide as its section. Answers those findings.
MEASURE = r'''
const measure = async (panel) => {
  // The row as drawn once the view has listed the experts again (opening it lists them anew).
  const nameOf = () => shownIn('[data-manage="experts"] [data-block="experts"] [data-key="e2e-reviewer"] .sv-provider-name');
  const name = await inView(panel, () => nameOf() && nameOf().isConnected && nameOf().getBoundingClientRect().width > 0 && nameOf(),
                            'the installed expert\'s row', 10000).catch(nameOf);
  name.scrollIntoView({block: 'center'});
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const box = name.getBoundingClientRect();
  const style = getComputedStyle(name);
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.5;
  // Every character of the name side by side: at least about one font size per character.
  const wide = box.width >= [...name.textContent].length * parseFloat(style.fontSize) * 0.9;
  const spaces = shownIn('[data-manage="experts"] [data-block="experts-ws"]');
  const section = spaces.getBoundingClientRect().width;
  const narrow = [...spaces.querySelectorAll('.sv-mspace > .sv-form-label')]
      .filter((h) => h.getBoundingClientRect().width < section * 0.9).length;
  done([name.textContent, Math.round(box.height / line) + ' line(s)', wide ? 'side by side' : 'width ' + box.width,
        name.scrollWidth <= Math.ceil(box.width) + 1 ? 'whole' : 'cut', narrow + ' narrow heading(s)'].join('|'));
};
'''

# Installs the market's expert and measures the experts view, the main view shown around the
# workbench (no one is logged in) so that the rows are laid out as a user sees them.
EXPERT_INSTALLED = WB + NAV + MEASURE + r'''
(async () => {
  $('login-view').style.display = 'none';
  $('main-view').style.display = 'flex';
  const market = await openView('market');
  const install = await inView(market, () => market.querySelector('[data-key="expert/e2e-reviewer"] [data-role="entry-install"]'),
                               'the market\'s expert');
  install.click();
  (await inView(market, () => market.querySelector('[data-role="entry-install-confirm"]'), 'the install step')).click();
  await inView(market, () => said(market).startsWith('已安装') && said(market).includes('资深代码审查专家'),
               'the install of the expert');
  await measure(await openView('experts'));
})().catch(fail);'''


# Saves a new sub-agent through its form, edits its title from its row and deletes it: the row's
# title as saved, as edited, and the view's message after the deletion.
AGENTS = WB + NAV + r'''
(async () => {
  const panel = await openView('agents');
  await drawn(panel, 'agents');
  await fillForm(panel, 'agent-new', {name: 'e2e_checker', title: 'E2E 检查员', system_prompt: '你负责检查。'});
  panel.querySelector('[data-role="agent-save"]').click();
  const row = () => panel.querySelector('[data-key="custom/e2e_checker"]');
  const titleOf = () => row().querySelector('.sv-provider-name').textContent;
  await inView(panel, row, 'the saved sub-agent\'s row');
  const listed = titleOf();
  row().querySelector('[data-role="agent-edit"]').click();
  (await inView(panel, () => panel.querySelector('[data-field="title"]'), 'the edit form')).value = 'E2E 复核员';
  panel.querySelector('[data-role="agent-save"]').click();
  await inView(panel, () => row() && titleOf().startsWith('E2E 复核员'), 'the edited row');
  const edited = titleOf();
  const remove = row().querySelector('[data-role="agent-delete"]');
  remove.click();
  remove.click();
  await inView(panel, () => !row() && said(panel) === '已删除', 'the deleted row');
  done([listed, edited, said(panel)].join('|'));
})().catch(fail);'''

# Flips the memory switch in its view and waits for the saved answer: the value now shown and the
# view's message.
MEMORY_SAVE = WB + NAV + r'''
(async () => {
  const panel = await openView('memory');
  const box = panel.querySelector('[data-role="memory-enabled"]');
  const stored = (await inv('agent', {payload: JSON.stringify({cmd: 'get_memory_config'})}));
  const was = JSON.parse(stored).data.enabled;
  await until(() => box.checked === was, 'the switch as stored');
  box.checked = !was;
  box.dispatchEvent(new Event('change'));
  await inView(panel, () => said(panel).startsWith('记忆已'), 'the saved switch');
  done(String(box.checked) + '|' + said(panel));
})().catch(fail);'''

# After the restart: the switch as the view reads it back (it is set the other way first, so the
# value seen is the one the view loaded), and as the server keeps it.
MEMORY_READ = WB + NAV + r'''
const want = %s;
(async () => {
  await wbMain();
  const box = await wbFind('[data-manage="memory"] [data-role="memory-enabled"]', 'the memory switch');
  box.checked = !want;
  const panel = await openView('memory');
  await inView(panel, () => box.checked === want, 'the switch read back');
  const stored = JSON.parse(await inv('agent', {payload: JSON.stringify({cmd: 'get_memory_config'})}));
  done(String(box.checked) + '|' + String(stored.data.enabled));
})().catch(fail);'''

SKILL_MD = '---\nname: e2e-hello\ndescription: 用来问候的技能\n---\n# 问候\n回答“你好”。\n'


EXPERT_NAME = '资深代码审查专家'
EXPERT_PROMPT = '你是一位资深的代码审查专家。'


def market_index():
    profile = {'id': 'e2e-reviewer', 'name': EXPERT_NAME, 'description': '审查代码并指出问题',
               'version': '1.0.0', 'prompt': EXPERT_PROMPT}
    return {'name': 'E2E 市场', 'entries': [{
        'type': 'skill', 'name': 'e2e-hello', 'version': '1.0.0', 'display_name': 'E2E 问候',
        'description': '<b>只是</b>问候', 'skill': {'files': {'SKILL.md': SKILL_MD}}}, {
        'type': 'expert', 'name': 'e2e-reviewer', 'version': '1.0.0', 'display_name': EXPERT_NAME,
        'description': '审查代码并指出问题', 'expert': {
            'manifest': {'format': 'zel-expert-bundle/1', 'type': 'expert', 'profile': profile},
            'files': {'agents/e2e-reviewer.md': '---\nname: e2e-reviewer\ndescription: 审查代码\n---\n\n'
                                               + EXPERT_PROMPT + '\n'}}}]}


def start_market(program, scratch):
    """The loopback market source serving the index at /market.json; its process and address."""
    index = os.path.join(scratch, 'market.json')
    with open(index, 'w') as f:
        json.dump(market_index(), f, ensure_ascii=False)
    proc = subprocess.Popen([program, '/market.json=' + index], stdout=subprocess.PIPE, text=True)
    base = proc.stdout.readline().strip()
    if not base:
        proc.kill()
        raise RuntimeError('the market source printed no address')
    return proc, base + '/market.json'


def mcp_config():
    node = shutil.which('node')
    script = os.path.join(MCP_FIXTURES, 'sdk_fixture.mjs')
    if not node or not os.path.isdir(os.path.join(MCP_FIXTURES, 'node_modules', '@modelcontextprotocol', 'sdk')):
        raise RuntimeError('node and the npm packages of tests/fakes/mcp are needed (npm ci there)')
    return {'type': 'stdio', 'command': node, 'args': [script, 'grow']}


def main():
    app, wrapper, artifacts, market_program = sys.argv[1:5]
    failures = []
    check = checker(failures)
    run = WorkbenchRun(app, wrapper, artifacts, 'wb-manage')
    market = None
    try:
        folder = os.path.join(run.scratch, 'e2e-folder')
        os.makedirs(folder)
        with open(os.path.join(folder, 'note.txt'), 'w') as f:
            f.write('工作空间里的文字 <b>e2e</b>\n')
        market, market_url = start_market(market_program, run.scratch)
        config = mcp_config()
        run.start()

        check('a local folder added as a workspace, its file previewed',
              'E2E 文件夹|工作空间里的文字 <b>e2e</b>\n', run.page(WORKSPACE % quoted(folder)))
        check('a skill installed from the loopback market source',
              '<b>只是</b>问候|已安装「E2E 问候」|技能,e2e-loop,已安装', run.page(MARKET % quoted(market_url)))
        check('the installed skill in the skills view and in the slash menu', 'e2e-hello|/e2e-hello',
              run.page(SKILL_SEEN))
        check('the MCP test server added, connected, its tools counted', '已连接,3 个工具',
              run.page(CONNECTOR % quoted(config)))
        check('a session started with a new expert as persona answers one message',
              'E2E 写手|answered|当前会话的人设：E2E 写手', run.page(EXPERT))
        check('an installed expert\'s name is drawn on one line, whole; the workspaces\' headings take the line',
              EXPERT_NAME + '|1 line(s)|side by side|whole|0 narrow heading(s)', run.page(EXPERT_INSTALLED))
        run.driver.screenshot(os.path.join(artifacts, 'workbench-experts.png'))
        check('a sub-agent saved, listed, edited and deleted',
              'E2E 检查员（e2e_checker）|E2E 复核员（e2e_checker）|已删除', run.page(AGENTS))
        driver = run.driver
        driver.run('const d = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => d(true)));')
        driver.screenshot(os.path.join(artifacts, 'workbench-manage.png'))

        saved = run.page(MEMORY_SAVE)
        want = saved.split('|')[0]
        check('the memory switch saved', want + '|' + ('记忆已启用' if want == 'true' else '记忆已关闭'), saved)
        # The connector is still connected here: the application quits cleanly all the same.
        check('the application quits with status 0 before the restart', '0', run.restart())
        check('the memory switch read back after a restart', want + '|' + want,
              run.page(MEMORY_READ % want))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if market:
            market.terminate()
            market.wait(timeout=10)
        run.stop()
    print('workbench management views: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
