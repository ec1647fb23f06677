#!/usr/bin/env python3
"""Tables of a workbench answer that hold one long unbroken text, in the real window, on an empty
data directory, its model the fake chat server answering every message with one Markdown answer:
a narrow table, a table with a hash of 200 characters beside a long description, a table with a
long address, a table in a list item and one in a quotation, a code block with a long line and a
table after it.

- At 1440 pixels, the workbench alone, every table lies whole in its box (no column is pushed
  out of sight by the long cell, no other column squeezed to its narrowest for it), and the
  ordinary words of every cell stay whole on one line.
- At 800 pixels with the 消息 panel beside the workbench, neither the page nor the conversation
  scrolls sideways, every table's box ends inside the conversation, and a table wider than its
  box scrolls in it to its last column.
- The cells' texts are the answer's texts, character for character (what the user copies).

    workbench_tables.py <tilvaron> <e2e-app-wrapper.sh> <artifacts dir> <tv_fake_chat_server>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, report_broken_run  # noqa: E402
from workbench_run import WB, WorkbenchRun, quoted  # noqa: E402

HEIGHT = 860
HASH = 'a3f9' * 50
ADDRESS = 'https://example.com/releases/' + 'x' * 170
DESCRIPTION = '这是一个比较长的说明文字，用来看列会不会被挤窄 with some english words here'
ANSWER = ('窄表：\n\n| 名称 | 值 |\n|---|---|\n| 甲 | 1 |\n\n'
          '校验：\n\n| 名称 | 说明 | 哈希 |\n|---|---|---|\n| 文件 | ' + DESCRIPTION + ' | ' + HASH + ' |\n\n'
          '下载：\n\n| 说明 | 链接 |\n|---|---|\n| 下载地址在这里，请点击 | ' + ADDRESS + ' |\n\n'
          '- 列表项\n\n  | 列一 | 列二 |\n  |---|---|\n  | ' + HASH + ' | 乙 |\n\n'
          '> 引用\n>\n> | 列一 | 列二 |\n> |---|---|\n> | ' + HASH + ' | 丙 |\n\n'
          '```\n' + 'code ' * 60 + '\n```\n\n| 键 | 值 |\n|---|---|\n| 1 | 2 |\n')
# The cells' texts, table by table, row by row.
CELLS = [[['名称', '值'], ['甲', '1']], [['名称', '说明', '哈希'], ['文件', DESCRIPTION, HASH]],
         [['说明', '链接'], ['下载地址在这里，请点击', ADDRESS]], [['列一', '列二'], [HASH, '乙']],
         [['列一', '列二'], [HASH, '丙']], [['键', '值'], ['1', '2']]]

MEASURE = WB + r'''
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const tables = () => [...wbRoot().querySelectorAll('.sv-log .sv-md table')];
// The words of at most 24 characters of a cell that are drawn on more than one line.
const brokenWords = (cell) => {
  const out = [];
  const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    for (const m of t.data.matchAll(/[A-Za-z0-9]{2,24}/g)) {
      const range = document.createRange();
      range.setStart(t, m.index);
      range.setEnd(t, m.index + m[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) out.push(m[0]);
    }
  }
  return out;
};
const tableState = (t) => {
  const b = t.getBoundingClientRect();
  return {right: Math.round(b.right), end: t.scrollWidth - t.clientWidth, scrolls: getComputedStyle(t).overflowX,
          broken: [...t.querySelectorAll('th, td')].flatMap(brokenWords),
          cells: [...t.querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => c.textContent.trim()))};
};
const layout = () => {
  const log = wbRoot().querySelector('.sv-log');
  return {page: document.scrollingElement.scrollWidth > window.innerWidth,
          log: log.scrollWidth > log.clientWidth + 1, logRight: Math.round(log.getBoundingClientRect().right),
          tables: tables().map(tableState)};
};
'''


def main():
    app, wrapper, artifacts, chat_server = sys.argv[1:5]
    failures = []
    check = checker(failures)
    chat = subprocess.Popen([chat_server, ANSWER], stdout=subprocess.PIPE, text=True)
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-tables')
    try:
        base_url = chat.stdout.readline().strip()
        check('the fake chat server starts', True, base_url.startswith('http://127.0.0.1:'))
        run.use_model(base_url)
        driver = run.start()
        window = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(run.app_pid)],
                                capture_output=True, text=True, timeout=60, check=False).stdout.split()[0]

        def page(body, what):
            return run.page(MEASURE + '(async () => {\n' + body + '\n})().catch(fail);', what)

        def at_width(width):
            subprocess.run(['xdotool', 'windowsize', '--sync', window, str(width), str(HEIGHT)], timeout=60,
                           check=False)
            page('await until(() => window.innerWidth === %d, "the window at %d"); await frames(); done(true);'
                 % (width, width), 'the window at %d' % width)

        count = page(r'''
$('login-view').style.display = 'none';
$('main-view').style.display = 'flex';
await wbMain();
await wbNewSession();
await wbType('[data-role="text"]', '列出文件的校验值');
await wbClick('[data-role="send"]');
await until(() => tables().length >= %d, 'the answer\'s tables', 90000);
await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the end of the turn');
done(tables().length);''' % len(CELLS), 'the answer')
        check('the answer shows its tables', len(CELLS), count)

        at_width(1440)
        got = page('await frames(); done(layout());', 'the tables at 1440')
        driver.screenshot(os.path.join(artifacts, 'workbench-tables-1440.png'))
        check('the cells hold the answer\'s texts as written', CELLS, [t['cells'] for t in got['tables']])
        check('1440: every table lies whole in its box', [0] * len(CELLS),
              [max(0, t['end']) for t in got['tables']])
        check('1440: the ordinary words of every cell stay whole', [], [w for t in got['tables'] for w in t['broken']])

        at_width(800)
        got = page(r'''
const stage = $('zel-stage');
const alone = stage.getBoundingClientRect().width;
document.querySelector('.activitybar [data-panel="im"]').click();
await until(() => stage.getBoundingClientRect().width < alone - 100, 'the 消息 panel beside the workbench');
await frames();
done(layout());''', 'the tables at 800 beside the 消息 panel')
        driver.screenshot(os.path.join(artifacts, 'workbench-tables-800-panel.png'))
        check('800 beside the panel: neither the page nor the conversation scrolls sideways',
              {'page': False, 'log': False}, {'page': got['page'], 'log': got['log']})
        check('800 beside the panel: every table\'s box ends inside the conversation', [],
              [i for i, t in enumerate(got['tables']) if t['right'] > got['logRight'] + 1])
        check('800 beside the panel: the ordinary words of every cell stay whole', [],
              [w for t in got['tables'] for w in t['broken']])
        wide = [i for i, t in enumerate(got['tables']) if t['end'] > 0]
        ends = page(r'''
const out = [];
for (const i of %s) {
  const t = tables()[i];
  t.scrollLeft = t.scrollWidth;
  await frames();
  const b = t.getBoundingClientRect();
  const last = [...t.querySelectorAll('tr:first-child > *')].pop().getBoundingClientRect();
  out.push(t.scrollLeft > 0 && last.right <= b.right + 1);
}
done(out);''' % json.dumps(wide), 'the wide tables scrolled to their ends')
        check('800 beside the panel: each table wider than its box scrolls in it to its last column',
              [True] * len(wide), ends)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop(failed=bool(failures))
        chat.terminate()
        chat.wait()
    print('workbench tables: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
