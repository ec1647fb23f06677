#!/usr/bin/env python3
"""The workbench in the real window at 1440, 1024 and 800 pixels wide, on an empty data directory,
its model the fake chat server: every message asks for a review card of a wide detail table
(form_card), and a tool's result is answered with long JSON and a wide table. One session holds a card the user
submitted (a row added), its tool box and the long answers; another holds a card still waiting.

At each width:
- the title bar's tab strip, with the workbench, four pages of the activity bar and 智能体设置
  open: the active tab, first or last, is shown whole, also right after the window was made
  narrower;
- the conversation never scrolls sideways and no message is wider than it: a wide table scrolls
  inside its card, and a row's 删除 stays one word on one line;
- the row of views (at the head of the settings and of every view): a pointer click on the middle
  of each button opens its view, the row never scrolls sideways, and the button of the view shown
  lies whole in sight and is marked;
- with the 大模型 panel open beside the workbench, an expert's row keeps its buttons on at most
  two lines;
- every tab of the strip is drawn, one partly in sight too, and the strip rests at a tab's edge,
  also after the user scrolled it (pages whose titles make the strip overflow); a tab partly in
  sight, chosen, is shown whole;
- a hook row of the hooks view shows its event and type whole and its fields' hints uncut;
- with the workbench in front, the 消息 icon opens its side panel beside it and a second pointer
  click on it closes the panel again; with the panel beside it, each table of the submitted
  session (the card's fourteen columns, a table as wide in the answer) keeps its headings on one
  line, and the user's horizontal wheel over it scrolls it in its box to its right edge;
- the user button has no title (the toolkit's tooltip from it covered the menu's last row) and its
  own tooltip is not shown while its menu is open;
  Escape closes the menu, and opened again one click on 通知与安全 opens its submenu;
- the proxy monitor's times of day each stay on one line (the detail page drawn from a running
  proxy's record, answered in the page: a running proxy needs a mesh connection).
Then, after a restart on the same data directory, the submitted card is drawn as submitted.
Screenshots go to the artifacts directory (workbench-widths-<what>-<width>.png).

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb) and xdotool.
  workbench_widths.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir> <tv_fake_chat_server>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, report_broken_run  # noqa: E402
from workbench_run import WB, WorkbenchRun, quoted  # noqa: E402

WIDTHS = (1440, 1024, 800)
HEIGHT = 860

# Eight columns more make the detail table fourteen columns wide.
MORE_COLUMNS = [('supplier', '供应商'), ('tax', '税率'), ('tax_amount', '税额'), ('due', '交货日期'),
                ('receiver', '收货人'), ('project', '所属项目'), ('budget', '预算科目'), ('invoice', '发票号')]

FORM = {
    'title': '采购明细复核', 'description': '请核对识别出的采购明细',
    'sections': [{
        'title': '采购',
        'fields': [{'key': 'buyer', 'label': '采购人', 'type': 'text', 'required': True},
                   {'key': 'dept', 'label': '部门', 'type': 'select', 'options': ['研发', '市场']}],
        'table': {
            'key': 'items',
            'columns': [{'key': 'item', 'label': '物品', 'type': 'text', 'required': True},
                        {'key': 'spec', 'label': '规格型号', 'type': 'text'},
                        {'key': 'qty', 'label': '数量', 'type': 'number'},
                        {'key': 'price', 'label': '单价', 'type': 'money'},
                        {'key': 'amount', 'label': '金额', 'type': 'money', 'required': True},
                        {'key': 'memo', 'label': '备注', 'type': 'text'}] + [
                           {'key': key, 'label': label, 'type': 'text'} for key, label in MORE_COLUMNS],
            'rows': [['打印纸', 'A4 70g 500张/包', 10, 25.5, 255, None] + [None] * len(MORE_COLUMNS),
                     ['签字笔', '0.5mm 黑色', 12, 2.5, 30, '办公室'] + [None] * len(MORE_COLUMNS)],
            'row_sum': 'amount', 'allow_add_rows': True, 'max_rows': 10}}]}

# The answer after the card's result: a JSON block with one long line, a long JSON text with no
# space to break at, and a table of fourteen columns.
RECORD = {'order': 'PO-2026-0001', 'supplier': '某某办公用品有限公司', 'lines': [
    {'item': '打印纸', 'qty': 10, 'price': 25.5, 'amount': 255, 'memo': 'A4 70g 500张/包'},
    {'item': '签字笔', 'qty': 12, 'price': 2.5, 'amount': 30, 'memo': '0.5mm 黑色'},
    {'item': '墨盒', 'qty': 1, 'price': 200, 'amount': 200, 'memo': '黑色'}], 'total': 485}
ANSWER = ['已收到，核对结果如下：\n\n```json\n', json.dumps(RECORD, ensure_ascii=False), '\n```\n\n原始记录：',
          json.dumps(RECORD, ensure_ascii=False, separators=(',', ':')), '\n\n明细表：\n\n',
          '| ' + ' | '.join(['物品', '规格型号', '数量', '单价', '金额', '备注'] + [c[1] for c in MORE_COLUMNS]) + ' |\n',
          '|' + '---|' * 14 + '\n', '| 打印纸 | A4 70g | 10 | 25.5 | 255 | 无 |' + ' 某某办公用品 |' * 8 + '\n']

# Titles long enough for six tabs to overflow the strip at 1024 pixels and below.
PAGES = [('wide-%d' % i, title) for i, title in enumerate(['项目文档 · 资料', '采购系统 · 资料', '报销平台 · 资料',
                                                                '知识库 · 资料'])]

# A running proxy's detail record, as the page reads it; its last failure a long Chinese cause.
PROVIDER = 'b2' * 32
PROXY = {'providerId': PROVIDER, 'displayName': '远端甲', 'listen': '127.0.0.1:18081', 'localToken': 'kz-dummy-entry',
         'baseUrl': 'http://127.0.0.1:18081/v1', 'running': True, 'model': 'qwen', 'timeoutSecs': 120,
         'hasGrant': False, 'requests': 3, 'success': 2, 'errors': 1, 'inFlight': 0, 'lastLatencyMs': 12,
         'uptimeSecs': 65, 'lastError': 'p2p infer failed: denied: grant required', 'startedAtMs': 1,
         'authFails': 0, 'avgLatencyMs': 20, 'bytesIn': 1023, 'bytesOut': 2048}

# What the checks share: the conversation's widths, the tab strip, the row of views.
MEASURE = WB + r'''
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const shownIn = (sel) => [...wbRoot().querySelectorAll(sel)].find((el) => !el.closest('[hidden]'));
const openSession = async (id) => {
  await wbClick('[data-role="settings"]', 'the settings button');
  await wbClick('[data-role="settings"]', 'the settings button again');
  await wbClick('.sv-session[data-session="' + id + '"] .sv-session-name', 'the session ' + id);
  await until(() => wbRoot().querySelector('.sv-form .sv-card-title'), 'the form card of ' + id);
  await frames();
};
// Whether the conversation scrolls sideways, and what sticks out of it or breaks.
const widths = () => {
  const log = wbRoot().querySelector('.sv-log');
  const box = log.getBoundingClientRect();
  // Anything drawn past the conversation's right edge that no box of its own scrolls or clips.
  const clipped = (el) => {
    for (let a = el.parentElement; a && a !== log; a = a.parentElement) {
      if (getComputedStyle(a).overflowX !== 'visible' && a.getBoundingClientRect().right <= box.right + 1) return true;
    }
    return false;
  };
  const wide = [...new Set([...log.querySelectorAll('.sv-items *')]
      .filter((el) => el.getBoundingClientRect().right > box.right + 1 && !clipped(el))
      .map((el) => el.closest('.sv-items > *').className + ' ' + el.tagName.toLowerCase()))].slice(0, 5);
  const broken = [...log.querySelectorAll('.sv-form-table .sv-btn')].filter((b) => {
    const lh = parseFloat(getComputedStyle(b).lineHeight) || 20;
    return b.getBoundingClientRect().height > 1.6 * lh + 12;
  }).map((b) => b.textContent);
  return {sideways: log.scrollWidth > log.clientWidth + 1, wide, broken};
};
const tabState = () => {
  const strip = $('tabstrip').getBoundingClientRect();
  const active = document.querySelector('#tabstrip .tab.active');
  if (!active) return 'no active tab';
  const r = active.getBoundingClientRect();
  const more = $('tab-more').getBoundingClientRect();
  const hidden = $('tab-more').classList.contains('on') && r.right > more.left + 1;
  const whole = r.left >= strip.left - 1 && r.right <= strip.right + 1 && !hidden;
  return (whole ? 'whole' : 'cut') + ':' + active.querySelector('.tab-t').textContent;
};
// The row of views where it is shown: its buttons' middles, its scrolling, and the marked one.
const navState = () => {
  const nav = shownIn('.sv-manage-nav');
  const vw = document.documentElement.clientWidth;
  const marked = nav.querySelector('[aria-current="page"]');
  const m = marked ? marked.getBoundingClientRect() : null;
  return {
    sideways: nav.scrollWidth > nav.clientWidth + 1,
    buttons: [...nav.querySelectorAll('[data-goto]')].map((b) => {
      const r = b.getBoundingClientRect();
      return {id: b.dataset.goto, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
    }),
    marked: marked ? marked.dataset.goto : null,
    markedWhole: !!m && m.left >= 0 && m.right <= vw && m.top >= 0 && m.bottom <= window.innerHeight,
  };
};
// The tabs a style keeps out of sight: every tab is drawn, one partly in sight too.
const hiddenTabs = () => [...document.querySelectorAll('#tabstrip .tab')]
    .filter((t) => getComputedStyle(t).visibility === 'hidden' || t.getBoundingClientRect().width < 1)
    .map((t) => t.querySelector('.tab-t').textContent);
// Where the strip rests: at a tab's left edge or at its end ('edge'), else its offset.
const stripRest = () => {
  const strip = $('tabstrip');
  const s = strip.getBoundingClientRect();
  const at = strip.scrollLeft;
  const edges = [...strip.querySelectorAll('.tab')].map((t) => t.getBoundingClientRect().left - s.left + at)
      .concat([strip.scrollWidth - strip.clientWidth]);
  return edges.some((x) => Math.abs(x - at) <= 1) ? 'edge' : 'at ' + Math.round(at);
};
// The tab partly in sight at the strip's right edge (its title), or null.
const partTab = () => {
  const s = $('tabstrip').getBoundingClientRect();
  const t = [...document.querySelectorAll('#tabstrip .tab')].find((el) => {
    const r = el.getBoundingClientRect();
    return r.left < s.right - 2 && r.right > s.right + 2;
  });
  return t ? t.querySelector('.tab-t').textContent : null;
};
// Waits until the strip has come to rest: the same offset over two frames.
const stripAtRest = async () => {
  let last = null;
  await until(async () => {
    await frames();
    const now = $('tabstrip').scrollLeft;
    const same = now === last;
    last = now;
    return same;
  }, 'the strip at rest');
};
// The fields of a hook row whose shown text (the chosen option, or the hint) does not fit.
const hookRowCut = (row) => {
  const ctx = document.createElement('canvas').getContext('2d');
  return [...row.querySelectorAll('select, input')].filter((el) => {
    const text = el.tagName === 'SELECT' ? el.options[el.selectedIndex].text : el.placeholder;
    if (!text) return false;
    const cs = getComputedStyle(el);
    ctx.font = cs.font;
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    return ctx.measureText(text).width > room + 1;
  }).map((el) => el.dataset.field);
};
// The tables of the conversation (a form card's detail table, a table in an answer), each by the
// box it scrolls in: its headings drawn on more than one line, the point over its heading row,
// how far it is scrolled, and whether its last column lies whole in the box.
const tableBoxes = () => [...wbRoot().querySelectorAll('.sv-log .sv-form-tablebox, .sv-log .sv-md table')];
const tableState = (box) => {
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
  const heads = [...box.querySelectorAll('th')];
  const b = box.getBoundingClientRect();
  const first = heads[0].getBoundingClientRect();
  const last = heads[heads.length - 1].getBoundingClientRect();
  return {columns: heads.length, broken: heads.filter((th) => lines(th) > 1).map((th) => th.textContent),
          x: Math.round(b.left + b.width / 2), y: Math.round(first.top + first.height / 2),
          at: Math.round(box.scrollLeft), end: box.scrollWidth - box.clientWidth,
          lastWhole: last.left >= b.left - 1 && last.right <= b.right + 1};
};
const sidePanel = () => ({full: document.body.classList.contains('zel-full'),
                          workbench: !$('zel-stage').hidden,
                          marked: [...document.querySelectorAll('.activitybar .act.active')].map((a) => a.dataset.panel)});
const viewShown = () => {
  const p = [...wbRoot().querySelectorAll('[data-manage]')].find((el) => !el.hidden);
  return p ? p.dataset.manage : null;
};
'''

# Two sessions: the first one's card submitted with a row added (its turn answered), the second
# one's card left waiting; and an expert to list.
SETUP = MEASURE + r'''
(async () => {
  // The main view around the workbench (no one is logged in to the mesh).
  $('login-view').style.display = 'none';
  $('main-view').style.display = 'flex';
  await wbMain();
  const fill = (node, value) => {
    node.value = value;
    node.dispatchEvent(new Event('input', {bubbles: true}));
    node.dispatchEvent(new Event('change', {bubbles: true}));
  };
  let id = null;
  const ask = async (text) => {
    id = (await wbNewSession()).dataset.session;
    await wbType('[data-role="text"]', text);
    await wbClick('[data-role="send"]');
    // A wait that ends names the cards drawn and their states (a card settled while the agent
    // still waits reads as such).
    return until(() => wbRoot().querySelector('.sv-form:not(.sv-card-done)'), 'the form card', 90000)
        .catch((e) => {
          const cards = [...wbRoot().querySelectorAll('.sv-card')].map((c) =>
            c.className + ' ' + ((c.querySelector('.sv-card-state') || {}).textContent || ''));
          throw new Error(e.message + ' (cards drawn: ' + (cards.join('; ') || 'none') + ')');
        });
  };
  const card = await ask('请复核采购明细');
  card.querySelector('[data-add-row]').click();
  fill(card.querySelector('[data-row="2"] [data-cell="item"]'), '墨盒');
  fill(card.querySelector('[data-row="2"] [data-cell="amount"]'), '200');
  fill(card.querySelector('[data-field="buyer"]'), '李四');
  card.querySelector('[data-decide="submit"]').click();
  await until(() => [...wbRoot().querySelectorAll('.sv-assistant .sv-md')].some((m) => m.textContent.includes('原始记录')),
              'the answer after the card', 90000);
  await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the end of the turn');
  const past = id;
  await ask('再复核一批');
  const waiting = id;
  // An expert, through its form.
  await wbClick('[data-role="settings"]', 'the settings button');
  (await until(() => shownIn('[data-goto="experts"]'), 'the experts entry')).click();
  const panel = await until(() => shownIn('[data-manage="experts"]'), 'the experts view');
  (await until(() => panel.querySelector('[data-role="expert-new"]'), 'the new-expert button')).click();
  const field = (k) => panel.querySelector('[data-field="' + k + '"]');
  await until(() => field('id') && field('name') && field('prompt'), 'the expert form');
  field('id').value = 'e2e-reviewer';
  field('name').value = '采购审核员';
  field('prompt').value = '你负责核对采购明细。';
  panel.querySelector('[data-role="expert-save"]').click();
  await until(() => panel.querySelector('[data-key="e2e-reviewer"] [data-role="expert-start"]'), 'the expert\'s row');
  // Pages of the activity bar as tabs, then 智能体设置.
  for (const [id, title] of %(pages)s) {
    await inv('actbar_register', {item: {id, title, icon: 'link', type: 'iframe', url: 'about:blank'}});
    (await until(() => document.querySelector('[data-actbar-id="' + id + '"]'), 'the entry ' + title)).click();
    await until(() => window.Tabs.active() === 'ext:' + id, 'the tab ' + title);
  }
  document.querySelectorAll('.zel-settings').forEach((f) => f.remove());
  (await until(() => $('tb-user'), 'the user button')).click();
  (await until(() => document.querySelector('#user-menu [data-sub="app"]'), 'the application row')).click();
  (await until(() => document.querySelector('.um-fly .um-zel'), '智能体设置 in the user menu')).click();
  await until(() => document.querySelector('.zel-settings'), 'the settings tab');
  done({past, waiting, tabs: document.querySelectorAll('#tabstrip .tab').length});
})().catch(fail);
'''


def main():
    app, wrapper, artifacts, chat_server = sys.argv[1:5]
    failures = []
    check = checker(failures)
    chat = subprocess.Popen([chat_server, '--tool-call', 'form_card', json.dumps(FORM, ensure_ascii=False)] + ANSWER,
                            stdout=subprocess.PIPE, text=True)
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-widths')
    try:
        base_url = chat.stdout.readline().strip()
        check('the fake chat server starts', True, base_url.startswith('http://127.0.0.1:'))
        run.use_model(base_url)
        driver = run.start()
        window = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(run.app_pid)],
                                capture_output=True, text=True, timeout=60, check=False).stdout.split()[0]
        made = run.page(SETUP % {'pages': quoted(PAGES)}, 'the sessions, the expert and the tabs')
        check('the sessions and tabs are there', len(PAGES) + 2, made['tabs'])

        def page(body, what):
            return run.page(MEASURE + '(async () => {\n' + body + '\n})().catch(fail);', what)

        def shot(name, width):
            page('await frames(); await frames(); done(true);', 'the frames before a screenshot')
            driver.screenshot(os.path.join(artifacts, 'workbench-widths-%s-%d.png' % (name, width)))

        def scroll_right_at(x, y):
            # One step of a real horizontal wheel (button 7) with the pointer over the strip.
            subprocess.run(['xdotool', 'mousemove', '--window', window, str(x), str(y), 'click', '7'], timeout=60,
                           check=False)

        def wheel_right_at(x, y, steps):
            # Steps of a real horizontal wheel (button 7) with the pointer at x, y.
            subprocess.run(['xdotool', 'mousemove', '--window', window, str(x), str(y), 'click', '--repeat', str(steps),
                            '--delay', '10', '7'], timeout=60, check=False)

        def press_key(key):
            driver.call('POST', '/session/%s/actions' % driver.session, {'actions': [{
                'type': 'key', 'id': 'keys', 'actions': [{'type': 'keyDown', 'value': key},
                                                         {'type': 'keyUp', 'value': key}]}]})

        def click_at(x, y):
            driver.call('POST', '/session/%s/actions' % driver.session, {'actions': [{
                'type': 'pointer', 'id': 'mouse', 'parameters': {'pointerType': 'mouse'},
                'actions': [{'type': 'pointerMove', 'x': x, 'y': y, 'origin': 'viewport', 'duration': 0},
                            {'type': 'pointerDown', 'button': 0}, {'type': 'pointerUp', 'button': 0}]}]})

        for width in WIDTHS:
            subprocess.run(['xdotool', 'windowsize', '--sync', window, str(width), str(HEIGHT)], timeout=60,
                           check=False)
            got = page('await until(() => window.innerWidth === %d, "the window at %d"); await frames();'
                       'done(window.innerWidth);' % (width, width), 'the window size')
            check('the window at %d pixels' % width, width, got)
            # The last tab was active before the window was made narrower.
            got = page('await frames(); done(tabState());', 'the tabs after the resize')
            check('%d: after the resize the active last tab is whole' % width, 'whole', got.split(':')[0])

            # The active tab, the first and the last one of the strip.
            for which, sel in (('first', '#tabstrip .tab:first-child'), ('last', '#tabstrip .tab:last-child')):
                got = page('document.querySelector(%s).click(); await frames(); done(tabState());' % quoted(sel),
                           'the %s tab' % which)
                check('%d: the %s tab, active, is whole' % (width, which), 'whole', got.split(':')[0])
                got = page('done({hidden: hiddenTabs(), rest: stripRest()});', 'the tabs drawn')
                check('%d: with the %s tab active every tab is drawn, the strip at a tab edge' % (width, which),
                      {'hidden': [], 'rest': 'edge'}, got)
                if which == 'last':
                    shot('tabs', width)
            # The user scrolls the strip a little, the first tab active: it comes to rest at a tab
            # edge, every tab drawn, the active one too; the tab partly in sight at the right is
            # drawn, and chosen it is shown whole.
            got = page('document.querySelector("#tabstrip .tab:first-child").click(); await frames();'
                       'const user = $("tabstrip").getBoundingClientRect();'
                       'done({x: Math.round(user.left + 40), y: Math.round(user.top + user.height / 2),'
                       ' overflows: $("tabstrip").scrollWidth > $("tabstrip").clientWidth + 1});',
                       'the strip before the user scrolls it')
            overflows = got['overflows']
            scroll_right_at(got['x'], got['y'])
            got = page('await stripAtRest(); done({hidden: hiddenTabs(), rest: stripRest(),'
                       ' active: getComputedStyle(document.querySelector("#tabstrip .tab.active")).visibility,'
                       ' part: partTab(), moved: $("tabstrip").scrollLeft > 0});', 'the strip scrolled')
            check('%d: the scrolled strip rests at a tab edge, every tab drawn' % width,
                  {'hidden': [], 'rest': 'edge', 'active': 'visible', 'moved': overflows},
                  {k: got[k] for k in ('hidden', 'rest', 'active', 'moved')})
            shot('tabs-scrolled', width)
            if got['part']:
                got = page('[...document.querySelectorAll("#tabstrip .tab")].find((t) => t.querySelector(".tab-t")'
                           '.textContent === %s).click(); await frames(); done(tabState());' % quoted(got['part']),
                           'the tab partly in sight')
                check('%d: the tab partly in sight, chosen, is whole' % width, 'whole', got.split(':')[0])
            page('document.querySelector("#tabstrip .tab:first-child").click();'
                 'await until(() => !$("zel-stage").hidden, "the workbench"); done(true);', 'the workbench tab')

            for name in ('past', 'waiting'):
                got = page('await openSession(%s); done(widths());' % quoted(made[name]), 'the session ' + name)
                check('%d: the %s session never scrolls sideways' % (width, name), False, got['sideways'])
                check('%d: no message of the %s session is wider than the view' % (width, name), [], got['wide'])
                check('%d: the %s card\'s buttons keep their words' % (width, name), [], got['broken'])
                shot('session-' + name, width)

            # Every button of the row of views, clicked in its middle by the pointer.
            state = page('await wbClick(\'[data-role="settings"]\'); await frames(); done(navState());',
                         'the row of views')
            ids = [b['id'] for b in state['buttons']]
            opened, unmarked = [], []
            for view in ids:
                button = next(b for b in state['buttons'] if b['id'] == view)
                click_at(button['x'], button['y'])
                got = page('await until(() => viewShown() === %s, "the view").catch(() => null); await frames();'
                           'done(Object.assign(navState(), {shown: viewShown()}));' % quoted(view), 'the view ' + view)
                if got['shown'] == view:
                    opened.append(view)
                if got['sideways'] or got['marked'] != view or not got['markedWhole']:
                    unmarked.append(view)
                state = got
            check('%d: a click on the middle of each view button opens its view' % width, ids, opened)
            check('%d: the row of views stays whole, the view shown marked in sight' % width, [], unmarked)
            shot('views', width)

            # With the 大模型 panel open beside it, an expert's row keeps its buttons on two lines.
            got = page(r'''
const stage = $('zel-stage');
const alone = stage.getBoundingClientRect().width;
document.querySelector('.activitybar [data-panel="models"]').click();
await until(() => stage.getBoundingClientRect().width < alone - 100, 'the 大模型 panel beside the workbench');
(await until(() => shownIn('[data-goto="experts"]'), 'the experts entry')).click();
const row = await until(() => shownIn('[data-manage="experts"] .sv-mrow[data-key="e2e-reviewer"]'), 'the expert row');
await frames();
await frames();
const tops = new Set([...row.querySelectorAll('.sv-mact > .sv-btn')].map((b) => Math.round(b.getBoundingClientRect().top)));
done(tops.size);''', 'the expert row beside the 大模型 panel')
            check('%d: beside the 大模型 panel an expert\'s buttons take at most two lines' % width, True, got <= 2)
            shot('experts-panel', width)
            page('document.querySelector(\'.activitybar [data-panel="zel"]\').click();'
                 'await until(() => document.body.classList.contains("zel-full"), "the workbench alone"); done(true);',
                 'the workbench alone again')

            # A hook row of the hooks view: its event and type whole, its fields' hints uncut.
            got = page(r'''
(await until(() => shownIn('[data-goto="hooks"]'), 'the hooks entry')).click();
const view = await until(() => shownIn('[data-manage="hooks"]'), 'the hooks view');
// The user's hooks read (their editor drawn with its time-out) before a row is added to it.
await until(() => view.querySelector('[data-field="timeout_ms"]'), 'the user hooks read');
await frames();
(await until(() => view.querySelector('[data-role="hook-row-add"]'), 'the add-hook button')).click();
const row = await until(() => { const r = view.querySelector('.sv-hook-row'); return r && r.isConnected && r.offsetWidth ? r : null; },
                        'a hook row');
row.scrollIntoView({block: 'center'});
await frames();
done(hookRowCut(row));''', 'the hook row')
            check('%d: a hook row shows its event, type and hints whole' % width, [], got)
            shot('hooks', width)
            page(r'''
const view = shownIn('[data-manage="hooks"]');
view.querySelectorAll('.sv-hook-row [data-role="hook-row-remove"]').forEach((b) => b.click());
done(true);''', 'the hook row removed')

            # The 消息 icon beside the workbench: opened by one pointer click, closed by the next.
            icon = page('const r = document.querySelector(\'.activitybar [data-panel="im"]\').getBoundingClientRect();'
                        'done({x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)});',
                        'the 消息 icon')
            click_at(icon['x'], icon['y'])
            got = page('await until(() => !document.body.classList.contains("zel-full"), "the panel beside");'
                       'await frames(); done(sidePanel());', 'the 消息 panel beside the workbench')
            check('%d: the 消息 icon opens its panel beside the workbench' % width,
                  {'full': False, 'workbench': True, 'marked': ['im']}, got)
            shot('panel-beside', width)
            # Beside the panel the conversation is narrow: each table of the submitted session (the
            # card's fourteen columns, the answer's) keeps its headings on one line and scrolls in
            # its box to its right edge under the user's horizontal wheel.
            count = page('await openSession(%s); done(tableBoxes().length);' % quoted(made['past']),
                         'the submitted session beside the 消息 panel')
            check('%d: beside the 消息 panel the submitted session shows its two tables' % width, 2, count)
            for at, name in list(enumerate(('card', 'answer')))[:count]:
                got = page('const box = tableBoxes()[%d]; box.scrollIntoView({block: "center"}); box.scrollLeft = 0;'
                           'await frames(); done(tableState(box));' % at, 'the %s\'s table' % name)
                check('%d: beside the 消息 panel the %s\'s table has fourteen columns, each heading on one line'
                      % (width, name), {'columns': True, 'broken': []},
                      {'columns': got['columns'] >= 14, 'broken': got['broken']})
                wheel_right_at(got['x'], got['y'], 60)
                got = page('const box = tableBoxes()[%d];'
                           'await until(() => box.scrollLeft >= box.scrollWidth - box.clientWidth - 1,'
                           '           "the table at its right edge", 20000).catch(() => null);'
                           'await frames(); done(tableState(box));' % at, 'the %s\'s table scrolled' % name)
                check('%d: beside the 消息 panel the horizontal wheel brings the %s\'s table to its right edge'
                      % (width, name), {'reached': True, 'lastWhole': True},
                      {'reached': got['at'] >= got['end'] - 1, 'lastWhole': got['lastWhole']})
                shot('table-%s-beside' % name, width)
            click_at(icon['x'], icon['y'])
            got = page('await until(() => document.body.classList.contains("zel-full"), "the panel closed")'
                       '.catch(() => null); await frames(); done(sidePanel());', 'the 消息 panel closed')
            check('%d: a second click on the 消息 icon closes the panel again' % width,
                  {'full': True, 'workbench': True, 'marked': ['zel']}, got)
            shot('panel-closed', width)

            # The user menu, opened by a pointer click on the avatar, the pointer left on it.
            user = page('const r = $("tb-user").getBoundingClientRect();'
                        'done({x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),'
                        '      name: $("tb-user").getAttribute("aria-label")});', 'the user button')
            click_at(user['x'], user['y'])
            got = page('await until(() => $("user-menu").classList.contains("on"), "the user menu"); await frames();'
                       'const rows = [...$("user-menu").querySelectorAll(".um-subrow")];'
                       'const tip = $("tb-user-tip");'
                       'done({title: $("tb-user").hasAttribute("title"), tip: !!tip && !tip.hidden, rows: rows.length});',
                       'the user menu open')
            check('%d: the user button has no tooltip while its menu is open' % width, {'title': False, 'tip': False},
                  {'title': got['title'], 'tip': got['tip']})
            shot('user-menu', width)
            click_at(user['x'], user['y'])
            got = page('await until(() => !$("user-menu").classList.contains("on"), "the user menu closed");'
                       'done($("tb-user").getAttribute("aria-label"));', 'the user menu closed')
            check('%d: the button keeps its name once the menu closed' % width, user['name'], got)
            # Opened again: Escape closes it; opened once more, one pointer click on 通知与安全 shows
            # its submenu.
            click_at(user['x'], user['y'])
            page('await until(() => $("user-menu").classList.contains("on"), "the user menu"); done(true);',
                 'the user menu open again')
            press_key('\ue00c')
            got = page('await until(() => !$("user-menu").classList.contains("on"), "the user menu closed by Escape")'
                       '.catch(() => null); done({open: $("user-menu").classList.contains("on"), name: $("tb-user").getAttribute("aria-label"),'
                       ' fly: !!document.querySelector(".um-fly")});', 'the user menu after Escape')
            check('%d: Escape closes the user menu' % width, {'open': False, 'name': user['name'], 'fly': False}, got)
            click_at(user['x'], user['y'])
            row = page('await until(() => $("user-menu").classList.contains("on"), "the user menu"); await frames();'
                       'const r = $("user-menu").querySelector(\'[data-sub="app"]\').getBoundingClientRect();'
                       'done({x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)});',
                       'the 通知与安全 row')
            click_at(row['x'], row['y'])
            got = page('await until(() => document.querySelector(".um-fly .um-sec"), "the submenu").catch(() => null);'
                       'done(!!document.querySelector(".um-fly .um-sec"));', 'the 通知与安全 submenu')
            check('%d: one click on 通知与安全 opens its submenu after the menu was opened again' % width, True, got)
            click_at(user['x'], user['y'])
            page('await until(() => !$("user-menu").classList.contains("on"), "the user menu closed"); done(true);',
                 'the user menu closed again')

            # The proxy monitor's times of day, each on one line.
            got = page(r'''
const record = %(proxy)s;
record.lastErrorAtMs = record.lastOkAtMs = Date.now();
record.recent = [{tsMs: Date.now(), path: '/v1/chat/completions', ok: false, status: 502, latencyMs: 9,
                  bytesIn: 0, bytesOut: 0, error: record.lastError}];
// The bridge is frozen: the page's one is stood in for by a copy answering the proxy's commands.
const vx0 = window.VX;
window.VX = Object.assign({}, vx0, {inv: (c, a) => /^llm_proxy_(detail|status)$/.test(c) ? Promise.resolve(record) :
    c === 'llm_proxy_list' ? Promise.resolve([record]) : vx0.inv(c, a)});
try {
  if (window.Views && window.Views.load) await window.Views.load();
  window.openLlmProxyDetail(record.providerId);
  const mon = await until(() => { const m = document.querySelector('#px-detail-' + record.providerId + ' .px-mon');
                                  return m && m.querySelector('.px-log') ? m : null; }, 'the proxy monitor');
  await frames();
  // Every time of day drawn in the monitor, and whether its characters lie on more than one line.
  const clock = window.LlmProxyKit.clock(record.lastErrorAtMs);
  const broken = [];
  const walk = document.createTreeWalker(mon, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const at = n.data.indexOf(clock);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(n, at);
    range.setEnd(n, at + clock.length);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (tops.size !== 1) broken.push(n.parentElement.closest('.kv, tr').textContent.slice(0, 40));
  }
  done({times: mon.textContent.split(clock).length - 1, broken});
} finally {
  window.VX = vx0;
}''' % {'proxy': json.dumps(PROXY, ensure_ascii=False)}, 'the proxy monitor')
            check('%d: each time of day of the proxy monitor is on one line' % width, {'times': 3, 'broken': []}, got)
            shot('proxy', width)
            page('window.Tabs.close("px:" + %s); await frames(); done(true);' % quoted(PROVIDER), 'the proxy tab closed')
            page('document.querySelector("#tabstrip .tab:last-child").click(); await frames(); done(true);',
                 'the last tab')

        # After a restart on the same data directory the submitted card is drawn from the log as
        # it was submitted: its three rows, the total and its state, nothing left to edit.
        run.restart()
        got = page(r'''
$('login-view').style.display = 'none';
$('main-view').style.display = 'flex';
await wbMain();
await openSession(%s);
const card = wbRoot().querySelector('.sv-form');
done({rows: [...card.querySelectorAll('tr[data-row] [data-cell="item"]')].map((i) => i.value),
      total: card.querySelector('[data-total]').getAttribute('data-total'),
      state: card.querySelector('.sv-card-state').textContent,
      editable: [...card.querySelectorAll('input, select, textarea, button')].filter((n) => !n.disabled).length});
''' % quoted(made['past']), 'the submitted card after a restart')
        check('after a restart the submitted card is drawn as submitted',
              {'rows': ['打印纸', '签字笔', '墨盒'], 'total': '485.00', 'state': '已提交', 'editable': 0}, got)
        shot('restarted', page('done(window.innerWidth);', 'the window width'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop(failed=bool(failures))
        chat.terminate()
        chat.wait()
    print('workbench widths: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
