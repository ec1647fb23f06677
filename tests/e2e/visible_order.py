#!/usr/bin/env python3
"""The page's rule for outside text, laid out by headless Chromium from the page's own files: the
recorded texts with right-to-left letters (the approval card's summary and whole text, a hook's
command, a form value) are drawn by visibleSpan inside a right-to-left line, and every character's
place is read back from the layout. Each must stand right of the one before it (the text in its
own order, character after character). The same texts isolated only, as the rule drew them
before, must come out turned: the check sees a reordering when there is one. The form value in an
input, a text area and a select, drawn left to right as the form card draws them, must look to
the pixel as the value in its own order does. Without a Chromium it is skipped (exit status 77).

  visible_order.py <page_replies.json> <artifacts-dir>
"""
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from headless_chromium import HeadlessChromium, find_chromium  # noqa: E402

# Each text drawn in a right-to-left line between words of its own; the left edge of each of its
# characters in logical order, and whether any stands left of the one before it.
MEASURE = r'''
const texts = %s;
const out = [];
for (const [name, text] of texts) {
  for (const old of [false, true]) {
    const line = document.createElement('div');
    line.dir = 'rtl';
    line.style.whiteSpace = 'pre';
    line.style.font = '16px monospace';
    line.appendChild(document.createTextNode('בדיקה：'));
    const node = window.visibleSpan(text);
    if (old) {
      node.classList.remove('sv-visible-ltr');
      node.style.direction = '';
      node.style.unicodeBidi = 'isolate';
    }
    line.appendChild(node);
    line.appendChild(document.createTextNode('。ש'));
    document.body.appendChild(line);
    const lefts = [];
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      for (let i = 0; i < t.data.length; i++) {
        const wide = t.data.codePointAt(i) > 0xffff;
        const range = document.createRange();
        range.setStart(t, i);
        range.setEnd(t, i + (wide ? 2 : 1));
        const rect = range.getBoundingClientRect();
        if (rect.width > 0) lefts.push(rect.left);
        if (wide) i++;
      }
    }
    let turned = false;
    for (let i = 1; i < lefts.length; i++) if (lefts[i] < lefts[i - 1] - 0.5) turned = true;
    out.push({name, old, chars: lefts.length, turned});
  }
}
done(out);
'''

# A form's input, text area and select holding the recorded value, drawn left to right by the
# page's rule (SvVisible.leftToRight, as the form card does), inside a right-to-left line; beside
# each, the same element holding the value between a left-to-right override and its end (the
# characters' own order, whatever the element does with its style) and the element left alone.
# The first two must look alike to the pixel, the last must not (else the check sees nothing).
FIELDS = r'''
const value = %s;
const style = 'font:16px monospace;width:300px;height:24px;border:0;padding:0;margin:0;' +
    'outline:none;background:#fff;color:#000';
const field = (kind, text, drawn) => {
  let n;
  if (kind === 'select') {
    n = document.createElement('select');
    const o = document.createElement('option');
    o.value = text;
    o.textContent = text;
    n.appendChild(o);
    if (drawn) window.SvVisible.leftToRight(o);
  } else {
    n = document.createElement(kind);
    n.value = text;
  }
  n.style.cssText = style;
  n.dir = 'ltr';
  if (drawn) window.SvVisible.leftToRight(n);
  return n;
};
document.body.textContent = '';
const made = [];
for (const kind of ['input', 'textarea', 'select'])
  made.push(field(kind, value, true), field(kind, '\u202d' + value + '\u202c', false), field(kind, value, false));
made.forEach((n, i) => {
  const line = document.createElement('div');
  line.dir = 'rtl';
  line.style.cssText = 'position:fixed;left:0;width:300px;top:' + (i * 30) + 'px';
  line.appendChild(n);
  document.body.appendChild(line);
});
done(made.map((n, i) => ({x: 0, y: i * 30, width: 300, height: 24, scale: 1})));
'''


def main():
    replies_path, artifacts = sys.argv[1], sys.argv[2]
    if not find_chromium():
        print('no Chromium on PATH: skipped')
        return 77
    os.makedirs(artifacts, exist_ok=True)
    with open(replies_path, encoding='utf-8') as f:
        replies = json.load(f)

    def data(key):
        return replies[key]['reply']['data']

    card = data('list_pending_approvals#bidi')['pending'][0]
    hook = data('hooks_get#bidi')['workspaces'][0]['rows'][0]['command']
    form = data('list_pending_forms#bidi')['pending'][0]['form']['sections'][0]['fields'][0]['value']
    texts = [['summary', card['summary']]] + [['full line %d' % i, line] for i, line in enumerate(card['full'].split('\n'))] + [
        ['hook', hook], ['form value', form]]
    page = os.path.join(tempfile.mkdtemp(prefix='tv-order-'), 'order.html')
    with open(page, 'w', encoding='utf-8') as f:
        f.write('<!doctype html><meta charset="utf-8"><link rel="stylesheet" href="file://%s">'
                '<body class="sv-app"><script src="file://%s"></script></body>' %
                (os.path.join(ROOT, 'workbench', 'css', 'workbench.css'), os.path.join(ROOT, 'workbench', 'js', 'sv_visible.js')))
    failures = []
    with HeadlessChromium(os.path.join(artifacts, 'visible_order_chromium.log')) as chrome:
        chrome.navigate('file://' + page)
        results = chrome.run('const done = arguments[arguments.length - 1];\n' + MEASURE % json.dumps(texts))
        clips = chrome.run('const done = arguments[arguments.length - 1];\n' + FIELDS % json.dumps(form))
        shots = [chrome.call('Page.captureScreenshot', {'format': 'png', 'clip': clip}, chrome.session)['data']
                 for clip in clips]
        errors = chrome.page_errors()
    for i, kind in enumerate(['input', 'textarea', 'select']):
        drawn, own, alone = shots[3 * i:3 * i + 3]
        if alone == own:
            failures.append('%s: left alone it was not turned: the check would not see a reordering' % kind)
        elif drawn != own:
            failures.append('%s: the value is not drawn in its own order' % kind)
    if errors:
        failures.append('page errors: %s' % errors)
    for r in results:
        if r['chars'] == 0:
            failures.append('%s: nothing laid out' % r['name'])
        elif r['old'] and not r['turned']:
            failures.append('%s: isolated only, it was not turned: the check would not see a reordering' % r['name'])
        elif not r['old'] and r['turned']:
            failures.append('%s: a character stands left of the one before it' % r['name'])
    for line in failures:
        print('FAIL ' + line)
    print('%d texts laid out, %d failures' % (len(texts), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
