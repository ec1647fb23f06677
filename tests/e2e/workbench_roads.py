#!/usr/bin/env python3
"""A newcomer's roads through the workbench in the real window, against three fake chat servers
(tests/fakes: tv_fake_chat_server): one that names the model it was asked, one that asks for a
`shell` call under the id "call_1" in every answer, one whose answer stalls after its first
words.

- 保存并重启工作台 in 智能体设置 with an explicit endpoint ("openai"): the form says it saved and
  restarted, and the session open before is open again on the new workbench;
- under ⚙ → 模型与供应商 the label names the start model; a provider added there and made the
  one in use (设为当前) is named by the label, picked in 当前模型, and answers the next message;
- two answers that both ask for `call_1`: each gets its approval card, its result and its answer,
  the later one under an id of its own;
- 停止 while an answer streams: the words already streamed stay, marked stopped.
Screenshots at 1024 and 1440 pixels wide go to the artifacts folder (workbench-roads-*.png).

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  workbench_roads.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir> <tv_fake_chat_server>
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, report_broken_run  # noqa: E402
from workbench_page import MENU  # noqa: E402
from workbench_run import WB, WorkbenchRun, quoted  # noqa: E402

# Page helpers of these roads: the settings under ⚙, a provider added there and made current, a
# message sent in a new session.
ROADS = WB + MENU + r'''
const settingsShown = async () => {
  await wbMain();
  const box = wbRoot().querySelector('.sv-settings');
  if (!box || box.hidden) await wbClick('[data-role="settings"]', 'the settings button');
  return until(() => { const s = wbRoot().querySelector('.sv-settings'); return s && !s.hidden && s; }, 'the settings');
};
// The conversation again: the gear goes from a management view to the settings, from there back.
const chatShown = async () => {
  for (let i = 0; i < 2 && wbRoot().querySelector('.sv-chat').hidden; i++)
    await wbClick('[data-role="settings"]', 'the settings button again');
  return until(() => !wbRoot().querySelector('.sv-chat').hidden, 'the conversation');
};
const setMsg = () => (wbRoot().querySelector('.sv-settings .sv-set-msg') || {}).textContent || '';
const addProvider = async (name, url, model) => {
  await settingsShown();
  await wbClick('[data-role="provider-new"]', 'the new-provider button');
  await wbType('.sv-provider-edit [data-field="name"]', name);
  await wbType('.sv-provider-edit [data-field="base_url"]', url);
  await wbType('.sv-provider-edit [data-field="model"]', model);
  await wbClick('[data-role="provider-save"]', 'the save button');
  const row = await until(() => Array.from(wbRoot().querySelectorAll('.sv-provider'))
      .find((r) => (r.querySelector('.sv-provider-name') || {}).textContent === name), 'the row of ' + name);
  const saved = setMsg();
  row.querySelector('[data-role="provider-use"]').click();
  await until(() => setMsg().startsWith('已切换'), 'the switch to ' + name);
  const picked = await until(() => {
    const p = wbRoot().querySelector('[data-role="model-pick"]');
    const o = p && p.options[p.selectedIndex];
    const on = wbRoot().querySelector('.sv-provider.sv-on .sv-provider-name');
    return o && on && on.textContent === name ? o : null;
  }, 'the picker after the switch');
  return {saved: saved, note: setMsg(), label: wbRoot().querySelector('.sv-set-current').textContent,
          picked: picked.value, pickedProvider: picked.getAttribute('data-provider') !== null};
};
const answers = () => Array.from(wbRoot().querySelectorAll('.sv-assistant:not(.sv-live) .sv-md')).map((n) => n.textContent);
const sendInNewSession = async (text) => {
  await chatShown();
  const row = await wbNewSession();
  await wbType('[data-role="text"]', text);
  await wbClick('[data-role="send"]');
  return row.dataset.session;
};
const sendHere = async (text) => {
  await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the send button');
  await wbType('[data-role="text"]', text);
  await wbClick('[data-role="send"]');
};
'''

# 保存并重启工作台 with the explicit endpoint: the form's note, and the session open before.
RESTART = ROADS + r'''
(async () => {
  const session = await sendInNewSession('你好');
  await until(() => answers().length > 0, 'the first answer', 90000);
  let form = await openSettingsFromMenu();
  setField(form, 'mode', 'openai');
  setField(form, 'baseUrl', %(url)s);
  setField(form, 'name', 'start-model');
  form.querySelector('[data-zel="restart"]').click();
  const note = await until(() => {
    const n = document.querySelector('.zel-settings [data-zel="note"]');
    return n && n.textContent ? n : null;
  }, 'the note of the restart', 90000);
  const said = note.textContent;
  await openWorkbench();
  const open = await until(() => wbRoot().querySelector('.sv-session.sv-on'), 'a session selected after the restart');
  await until(() => !wbRoot().querySelector('.sv-chat-head').hidden, 'its conversation');
  done({said: said, before: session, after: open.dataset.session});
})().catch(fail);
'''

# Under ⚙: the start model named, then a provider added and made current, and its answer.
PROVIDER = ROADS + r'''
(async () => {
  await settingsShown();
  const started = await until(() => {
    const t = wbRoot().querySelector('.sv-set-current').textContent;
    return t.includes('start-model') ? t : null;
  }, 'the start model named');
  const made = await addProvider('E2E 供应商', %(url)s, 'm-two');
  await sendInNewSession('换了模型吗');
  const answer = await until(() => answers().find((t) => t.includes('回答来自')), 'the answer', 90000);
  done(Object.assign(made, {started: started, answer: answer}));
})().catch(fail);
'''

# Two answers that both ask for call_1: each card allowed, each call's result and answer drawn.
CALLS = ROADS + r'''
(async () => {
  await addProvider('工具供应商', %(url)s, 'tool-model');
  await sendInNewSession('第一次');
  const allowNext = async (n) => {
    const card = await until(() => {
      const c = wbRoot().querySelectorAll('.sv-approval');
      return c.length === n && !c[n - 1].classList.contains('sv-card-done') ? c[n - 1] : null;
    }, 'approval card ' + n, 90000);
    card.querySelector('[data-decide="allow"]').click();
  };
  const finished = (n) => until(() => {
    const tools = Array.from(wbRoot().querySelectorAll('.sv-tool'));
    const a = answers().filter((t) => t.includes('工具已运行'));
    return tools.length === n && tools.every((t) => t.querySelector('.sv-tool-state').textContent === '完成') &&
        a.length === n && !wbRoot().querySelector('[data-role="send"]').disabled;
  }, n + ' finished call(s)', 90000).catch((e) => {
    throw new Error(e.message + ': ' + wbRoot().querySelector('.sv-items').textContent.slice(-600));
  });
  await allowNext(1);
  await finished(1);
  await sendHere('第二次');
  await allowNext(2);
  await finished(2);
  const root = wbRoot();
  done({cards: Array.from(root.querySelectorAll('.sv-approval')).map((c) => c.querySelector('.sv-card-state').textContent),
        calls: Array.from(root.querySelectorAll('.sv-tool')).map((t) => t.getAttribute('data-call')),
        outputs: Array.from(root.querySelectorAll('.sv-tool .sv-tool-output')).map((o) => o.textContent.includes('你好'))});
})().catch(fail);
'''

# 停止 while the answer streams: what was streamed stays, marked stopped.
STOP = ROADS + r'''
(async () => {
  await addProvider('慢供应商', %(url)s, 'slow-model');
  await sendInNewSession('请慢慢说');
  await until(() => ((wbRoot().querySelector('.sv-live .sv-md') || {}).textContent || '').includes('一部分回答'),
              'the streamed words', 90000);
  await wbClick('[data-role="stop"]', 'the stop button');
  const kept = await wbFind('.sv-streamed-kept', 'the kept words');
  await wbText('本轮已停止', '.sv-items');
  await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the send button after the stop');
  done({text: kept.querySelector('.sv-md').textContent.trim(), mark: kept.querySelector('.sv-kept-mark').textContent,
        live: wbRoot().querySelector('.sv-live').hidden});
})().catch(fail);
'''

# The layout items looked at in screenshots: the window's tabs with the workbench and its
# settings both open, the slash menu, an expert's row, and a side panel opened beside the workbench. The main view
# is shown around them (no one is logged in). Answers what a shot measures: the tab titles cut
# short, slash names and expert buttons over more than one line, and the workbench's width
# beside the panel.
SHOTS = ROADS + r"""
(async () => {
  $('login-view').style.display = 'none';
  $('main-view').style.display = 'flex';
  const step = %(step)s;
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  if (step === 'tabs') {
    await window.openZelSettings();
    // More tabs than the strip holds at full width, as conversations opened beside it leave.
    ['张三', '李四', '产品群', '设计频道'].forEach((name, i) =>
        window.Tabs.open({key: 'e2e:' + i, kind: 'e2e', title: name, render: () => {}}));
    await openWorkbench();
    await chatShown();
    await frames();
    done(Array.from(document.querySelectorAll('.tab .tab-t')).filter((t) => t.scrollWidth > t.clientWidth)
        .map((t) => t.textContent));
  } else if (step === 'slash') {
    await wbType('[data-role="text"]', '/');
    await until(() => wbRoot().querySelector('.sv-menu-item'), 'the slash menu');
    await frames();
    done(Array.from(wbRoot().querySelectorAll('.sv-menu-item .sv-menu-label'))
        .filter((l) => l.getBoundingClientRect().height > parseFloat(getComputedStyle(l).lineHeight) * 1.5)
        .map((l) => l.textContent));
  } else if (step === 'settings') {
    await window.openZelSettings();
    const note = await until(() => document.querySelector('.zel-settings [data-zel="note"]'), 'the settings form');
    await frames();
    const box = note.getBoundingClientRect();
    done({note: note.textContent, shown: box.width > 0 && box.height > 0});
  } else if (step === 'experts') {
    await inv('agent', {payload: JSON.stringify({cmd: 'save_expert', profile: {id: 'e2e-analyst',
        name: '数据分析师', description: '读表格、画图、写结论', prompt: '你是数据分析师'}})});
    await settingsShown();
    (await until(() => Array.from(wbRoot().querySelectorAll('[data-goto="experts"]')).find((el) => !el.closest('[hidden]')),
                 'the experts entry')).click();
    const row = await until(() => wbRoot().querySelector('[data-manage="experts"] .sv-mrow[data-key="e2e-analyst"]'),
                            'the expert row');
    await frames();
    // A button whose label takes more than one line.
    done(Array.from(row.querySelectorAll('.sv-btn')).filter((b) => b.getBoundingClientRect().height > 40)
        .map((b) => b.textContent));
  } else {
    await chatShown();
    await wbType('[data-role="text"]', '');
    (await until(() => document.querySelector('.activitybar [data-panel="im"]'), 'the messages entry')).click();
    await frames();
    const stage = document.getElementById('zel-stage');
    done({width: Math.round(stage.getBoundingClientRect().width), window: window.innerWidth,
          shown: !stage.hidden});
  }
})().catch(fail);
"""


def fake_chat(program, *args):
    proc = subprocess.Popen([program] + list(args), stdout=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline().strip()


def window_size(run, width):
    run.driver.call('POST', '/session/%s/window/rect' % run.driver.session, {'width': width, 'height': 800})


def main():
    app, wrapper, artifacts, chat_program = sys.argv[1:5]
    failures = []
    check = checker(failures)
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-roads')
    servers = []
    try:
        named, named_url = fake_chat(chat_program, '回答来自 ', '{model}')
        tools, tools_url = fake_chat(chat_program, '--tool-call', 'shell', '{"cmd":"echo 你好"}', '工具已运行')
        slow, slow_url = fake_chat(chat_program, '--stall-on', '慢慢说', '这是已经流出的', '一部分回答')
        servers = [named, tools, slow]
        check('the fake chat servers start', True, all(u.startswith('http://127.0.0.1:') for u in
                                                        (named_url, tools_url, slow_url)))
        run.start()

        restarted = run.page(RESTART % {'url': quoted(named_url)}, '保存并重启工作台')
        check('保存并重启工作台 says it saved and restarted', '已保存并重启工作台', restarted['said'])
        check('after the restart the session open before is open', restarted['before'], restarted['after'])

        made = run.page(PROVIDER % {'url': quoted(named_url)}, 'a provider made current')
        check('the label names the model the workbench started with', True, 'start-model' in made['started'])
        check('a provider added under ⚙ is saved', '已保存，切换到该配置后生效', made['saved'])
        check('设为当前 switches to it', '已切换到「E2E 供应商」', made['note'])
        check('the label names the provider\'s model', '当前：m-two（E2E 供应商）', made['label'])
        check('当前模型 shows its model, of that provider', ('m-two', True), (made['picked'], made['pickedProvider']))
        check('the next answer comes from it', '回答来自 m-two', made['answer'].strip())

        calls = run.page(CALLS % {'url': quoted(tools_url)}, 'two answers asking for call_1')
        check('each call_1 gets its own approval card, allowed', ['已允许', '已允许'], calls['cards'])
        # The later answer's call_1 is filed under an id of its own in the session.
        check('each call_1 gets its own tool box', (2, 'call_1', True),
              (len(calls['calls']), calls['calls'][0] if calls['calls'] else None,
               len(set(calls['calls'])) == len(calls['calls'])))
        check('each call shows its own result', [True, True], calls['outputs'])

        stopped = run.page(STOP % {'url': quoted(slow_url)}, '停止 during a slow answer')
        check('停止 keeps the streamed words, marked stopped', ('这是已经流出的一部分回答', '（已停止）', True),
              (stopped['text'], stopped['mark'], stopped['live']))

        for width in (1024, 1440):
            window_size(run, width)
            shot = lambda name: run.driver.screenshot(
                os.path.join(artifacts, 'workbench-roads-%s-%d.png' % (name, width)))
            cut = run.page(SHOTS % {'step': quoted('tabs')}, 'the tabs at %d' % width)
            shot('tabs')
            check('%d px: no tab title is cut' % width, [], cut)
            broken = run.page(SHOTS % {'step': quoted('slash')}, 'the slash menu at %d' % width)
            shot('slash')
            check('%d px: every slash command name on one line' % width, [], broken)
            form = run.page(SHOTS % {'step': quoted('settings')}, '智能体设置 at %d' % width)
            shot('settings')
            check('%d px: 智能体设置 still shows the answer of its last save' % width,
                  {'note': '已保存并重启工作台', 'shown': True}, form)
            run.page(ROADS + 'openWorkbench().then(() => done(true), fail);', 'the workbench again')
            broken = run.page(SHOTS % {'step': quoted('experts')}, 'the experts at %d' % width)
            shot('experts')
            check('%d px: every button of the expert row on one line' % width, [], broken)
            beside = run.page(SHOTS % {'step': quoted('panel')}, 'a side panel at %d' % width)
            shot('panel')
            print('%d px: the workbench beside the messages panel: %s' % (width, beside))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
        try:
            run.driver.screenshot(os.path.join(artifacts, 'workbench-roads-failure.png'))
        except Exception:  # noqa: BLE001 - the screenshot only helps reading the failure
            pass
    finally:
        run.stop()
        for proc in servers:
            proc.terminate()
            proc.wait()
    print('workbench roads: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
