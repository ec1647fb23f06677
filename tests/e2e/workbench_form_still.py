#!/usr/bin/env python3
"""The form card stays still while the user fills it, in the real window, on an empty data
directory, its model the fake chat server asking for a card of two sections (nav pager) whose
first holds a required entry left empty.

- 下一节 with the entry empty names it in the card's red line; filled, 下一节 again clears the line
  and shows the second section, and ‹ 上一节 the first one again: the first section's card has the
  same height and its buttons the same place with the line and without it, before and after.
- The entry emptied again, 下一节 brings the line back without moving the card's buttons either.

    workbench_form_still.py <tilvaron> <e2e-app-wrapper.sh> <artifacts dir> <tv_fake_chat_server>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, report_broken_run  # noqa: E402
from workbench_run import WB, WorkbenchRun  # noqa: E402

FORM = {
    'title': '报销单复核', 'description': '请核对识别出的报销单', 'nav': 'pager',
    'sections': [{'title': '报销人', 'fields': [{'key': 'who', 'label': '报销人', 'type': 'text', 'required': True},
                                              {'key': 'dept', 'label': '部门', 'type': 'select',
                                               'options': ['研发', '市场'], 'value': '研发'}]},
                 {'title': '说明', 'fields': [{'key': 'note', 'label': '说明', 'type': 'textarea'}]}]}

MEASURE = WB + r'''
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const card = () => wbRoot().querySelector('.sv-form');
// The card's height, where its buttons are (from the card's top) and the red line's text.
const looks = async () => {
  await frames();
  const c = card();
  const box = c.getBoundingClientRect();
  const submit = c.querySelector('[data-decide="submit"]').getBoundingClientRect();
  return {height: Math.round(box.height), buttons: Math.round(submit.top - box.top),
          line: c.querySelector('.sv-form-error').textContent};
};
const fill = (node, value) => {
  node.value = value;
  node.dispatchEvent(new Event('input', {bubbles: true}));
  node.dispatchEvent(new Event('change', {bubbles: true}));
};
'''


def main():
    app, wrapper, artifacts, chat_server = sys.argv[1:5]
    failures = []
    check = checker(failures)
    chat = subprocess.Popen([chat_server, '--tool-call', 'form_card', json.dumps(FORM, ensure_ascii=False), '已收到。'],
                            stdout=subprocess.PIPE, text=True)
    run = WorkbenchRun(app, wrapper, artifacts, 'workbench-form-still')
    try:
        base_url = chat.stdout.readline().strip()
        check('the fake chat server starts', True, base_url.startswith('http://127.0.0.1:'))
        run.use_model(base_url)
        driver = run.start()

        def page(body, what):
            return run.page(MEASURE + '(async () => {\n' + body + '\n})().catch(fail);', what)

        seen = page(r'''
$('login-view').style.display = 'none';
$('main-view').style.display = 'flex';
await wbMain();
await wbNewSession();
await wbType('[data-role="text"]', '请复核这张报销单');
await wbClick('[data-role="send"]');
await until(() => card() && !card().classList.contains('sv-card-done'), 'the form card', 90000);
const out = {before: await looks()};
card().querySelector('[data-page="next"]').click();
out.missing = await looks();
fill(card().querySelector('[data-field="who"]'), '张三');
card().querySelector('[data-page="next"]').click();
await until(() => card().querySelector('[data-section="0"]').hidden, 'the second section');
card().querySelector('[data-page="prev"]').click();
await until(() => !card().querySelector('[data-section="0"]').hidden, 'the first section again');
out.after = await looks();
fill(card().querySelector('[data-field="who"]'), '');
card().querySelector('[data-page="next"]').click();
await until(() => card().querySelector('.sv-form-error').textContent, 'the line again');
out.again = await looks();
done(out);''', 'the card as its red line comes and goes')
        driver.screenshot(os.path.join(artifacts, 'workbench-form-still.png'))
        check('下一节 with the entry empty names it in the red line', '请先填写必填项：报销人', seen['missing']['line'])
        check('filled, the red line is gone', '', seen['after']['line'])
        moments = ('before', 'missing', 'after', 'again')
        check('the card keeps its height as the red line comes and goes', [seen['before']['height']] * 4,
              [seen[m]['height'] for m in moments])
        check('the card\'s buttons keep their place as the red line comes and goes', [seen['before']['buttons']] * 4,
              [seen[m]['buttons'] for m in moments])
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop(failed=bool(failures))
        chat.terminate()
        chat.wait()
    print('workbench form still: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
