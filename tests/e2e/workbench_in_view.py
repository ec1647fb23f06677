#!/usr/bin/env python3
"""What a click opens or answers in the workbench lies in sight, in the real window at 800 × 600
pixels, on an empty data directory and the offline demo model:
- in the market, 安装 of 接口联调专家 clicked with the real pointer (xdotool) opens the step that
  lists what will run with its token field, in sight; 安装 there, clicked the same way, answers in
  a line in sight, and the row of views (市场, 连接器, …) stays in sight above it;
- under ⚙ the provider form opened by 新增供应商: 测试连接's result line and 保存's answer lie in
  sight, clear of the window's status bar.
In sight: within the window, inside the box that scrolls it, and above the status bar.
Screenshots go to the artifacts directory (workbench-in-view-*.png).

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb) and xdotool.
  workbench_in_view.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import GEOMETRY, app_window, checker, closed_registry, move_pointer, report_broken_run  # noqa: E402
from workbench_manage import NAV  # noqa: E402
from workbench_run import WB, WorkbenchRun, quoted  # noqa: E402

WIDTH, HEIGHT = 800, 600

PAGE = WB + NAV + GEOMETRY + r'''
// Where an element lies: 'in sight', or what hides it (outside the window, scrolled out of the
// box it scrolls in, under the status bar).
const sight = (el) => {
  if (!el) return 'missing';
  const r = box(el);
  if (r.bottom - r.top < 1) return 'not drawn';
  if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) return 'outside the window';
  for (let a = el.parentElement; a; a = a.parentElement || (a.getRootNode().host || null)) {
    if (getComputedStyle(a).overflowY === 'visible') continue;
    const c = box(a);
    if (r.top < c.top - 1 || r.bottom > c.bottom + 1) return 'scrolled out of ' + a.className;
  }
  const bar = $('statusbar');
  if (bar && bar.getBoundingClientRect().height && meets(r, box(bar))) return 'under the status bar';
  return 'in sight';
};
const middle = (el) => {
  const r = el.getBoundingClientRect();
  return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
};
// Waits for the element to come to rest (the same box over two frames), then answers where it lies.
const settled = async (el) => {
  let last = '';
  await until(async () => {
    await frames();
    const now = JSON.stringify(box(el));
    const same = now === last;
    last = now;
    return same;
  }, 'the element at rest');
  return sight(el);
};
'''

# The market's entry of 接口联调专家, brought into sight as a user scrolls to it: its 安装's middle.
MARKET = PAGE + r'''
(async () => {
  $('login-view').style.display = 'none';
  $('main-view').style.display = 'flex';
  await until(() => innerWidth === %(w)d && innerHeight === %(h)d, 'the window at %(w)d × %(h)d');
  const panel = await openView('market');
  const button = await inView(panel, () => panel.querySelector('[data-key="expert/api-debug-expert"] [data-role="entry-install"]'),
                              'the entry of 接口联调专家');
  button.scrollIntoView({block: 'center'});
  await frames();
  done(middle(button));
})().catch(fail);
'''

# The step opened by 安装: where its head, its token field and its 安装 lie; the field filled and the
# middle of 安装.
CONFIRM = PAGE + r'''
(async () => {
  const panel = wbRoot().querySelector('[data-manage="market"]');
  const go = await inView(panel, () => panel.querySelector('[data-role="entry-install-confirm"]'), 'the install step');
  const form = go.closest('.sv-provider-edit') || go.parentElement.parentElement;
  const field = form.querySelector('input');
  const at = {head: await settled(form.firstElementChild), field: sight(field), button: sight(go)};
  if (field) {
    field.value = 'e2e-token';
    field.dispatchEvent(new Event('input', {bubbles: true}));
  }
  // Out of sight, the user would scroll to it first.
  go.scrollIntoView({block: 'nearest'});
  await frames();
  done(Object.assign(at, {go: middle(go)}));
})().catch(fail);
'''

# The answer of 安装: the view's line once it says how the install went, and where it lies; where
# the row of views above it lies then (the user goes on to another view from there).
ANSWER = PAGE + r'''
(async () => {
  const panel = wbRoot().querySelector('[data-manage="market"]');
  const msg = panel.querySelector('[data-role="manage-msg"]');
  await until(() => /^已安装|失败|不能|无法/.test(msg.textContent), 'the answer of the install', 90000);
  const at = await settled(msg);
  done({said: msg.textContent.slice(0, 6), at, tabs: sight(panel.querySelector('.sv-manage-nav'))});
})().catch(fail);
'''

# Under ⚙, 新增供应商's middle.
SETTINGS = PAGE + r'''
(async () => {
  await wbMain();
  const settings = () => { const s = wbRoot().querySelector('.sv-settings:not(.sv-manage)'); return s && !s.hidden && s; };
  if (!settings()) await wbClick('[data-role="settings"]', 'the settings button');
  for (let i = 0; i < 2 && !settings(); i++) await wbClick('[data-role="settings"]', 'the settings button again');
  const add = await wbFind('[data-role="provider-new"]', 'the new-provider button');
  add.scrollIntoView({block: 'center'});
  await frames();
  done(middle(add));
})().catch(fail);
'''

# The provider form, filled with an address nothing listens on: 测试连接's middle.
PROVIDER = PAGE + r'''
(async () => {
  await wbType('.sv-provider-edit [data-field="name"]', 'E2E 供应商');
  await wbType('.sv-provider-edit [data-field="base_url"]', %(url)s);
  await wbType('.sv-provider-edit [data-field="model"]', 'm-one');
  const test = await wbFind('[data-role="provider-test"]');
  test.scrollIntoView({block: 'nearest'});
  await frames();
  done(middle(test));
})().catch(fail);
'''

# 测试连接's result line once it says the outcome, and where it lies; 保存's middle.
TESTED = PAGE + r'''
(async () => {
  const line = await until(() => {
    const r = wbRoot().querySelector('.sv-provider-edit .sv-test-result');
    return r && /^连接/.test(r.textContent) && r;
  }, 'the result of 测试连接', 90000);
  const at = await settled(line);
  const save = wbRoot().querySelector('[data-role="provider-save"]');
  done({said: line.textContent.slice(0, 4), at, save: middle(save)});
})().catch(fail);
'''

# 保存's answer in the settings' line, and where it lies.
SAVED = PAGE + r'''
(async () => {
  const msg = wbRoot().querySelector('.sv-settings:not(.sv-manage) > .sv-set-msg');
  await until(() => msg.textContent.startsWith('已保存'), 'the answer of 保存', 90000);
  done({said: msg.textContent.slice(0, 3), at: await settled(msg)});
})().catch(fail);
'''


def main():
    app, wrapper, artifacts = sys.argv[1:4]
    failures = []
    check = checker(failures)
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-in-view')
    held, closed = closed_registry()
    try:
        driver = run.start()
        window = app_window(run)
        subprocess.run(['xdotool', 'windowsize', '--sync', window, str(WIDTH), str(HEIGHT)], timeout=60, check=False)
        size = {'w': WIDTH, 'h': HEIGHT}

        def shot(name):
            driver.screenshot(os.path.join(artifacts, 'workbench-in-view-%s.png' % name))

        def click(spot):
            move_pointer(window, spot['x'], spot['y'], 'click', '1')

        click(run.page(MARKET % size, 'the market'))
        got = run.page(CONFIRM, 'the install step')
        shot('install-step')
        check('安装 of 接口联调专家 opens its step in sight: its head, its token field, its 安装',
              {'head': 'in sight', 'field': 'in sight', 'button': 'in sight'},
              {k: got.get(k) for k in ('head', 'field', 'button')})
        click(got['go'])
        got = run.page(ANSWER, 'the answer of the install')
        shot('install-answer')
        check('安装 in the step answers in a line in sight, the row of views above it in sight too',
              ('in sight', 'in sight'), (got['at'], got['tabs']), got)

        click(run.page(SETTINGS, 'the settings'))
        click(run.page(PROVIDER % {'url': quoted(closed.replace('https', 'http') + '/v1')}, 'the provider form'))
        got = run.page(TESTED, 'the result of 测试连接')
        shot('provider-test')
        check('测试连接\'s result line lies in sight, clear of the status bar', ('连接失败', 'in sight'),
              (got['said'], got['at']))
        click(got['save'])
        got = run.page(SAVED, 'the answer of 保存')
        shot('provider-saved')
        check('保存\'s answer lies in sight, clear of the status bar', ('已保存', 'in sight'), (got['said'], got['at']))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
        try:
            run.driver.screenshot(os.path.join(artifacts, 'workbench-in-view-failure.png'))
        except Exception:  # noqa: BLE001 - the screenshot only helps reading the failure
            pass
    finally:
        run.stop(failed=bool(failures))
        held.close()
    print('workbench in view: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
