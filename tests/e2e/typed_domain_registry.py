#!/usr/bin/env python3
"""A domain typed on the log-in card in the real window, against an account registry that lists
twenty-two domains, one of them with markup in its name (the try-out's registry program, trusted
through SSL_CERT_FILE): the drop-down lists the catalogue and ends with 其他域名…; typed, a part of
twenty domains offers the eight the registry answers, a candidate with markup is drawn as text and
runs nothing, and a text made to look like another request of the registry ("../../api/resolve?
domain=…#") is said as a domain the registry does not list (the request targets themselves are
checked by WindowDomainWords.TypedTextReachesTheRegistryAsOneQueryValue).

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  typed_domain_registry.py <tilvaron> <tv_fake_node> <tv_fake_https_server> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, WindowRun, checker, report_broken_run  # noqa: E402

SEED = os.path.join(HERE, 'newcomer_layout_seed.json')
MARKUP = '<img src=x onerror=window.__ran=1>.test'
UNKNOWN = '注册中心没有列出这个域名。请检查是否填对，或从列表中选一个已登记的域名。'

TYPE = PRELUDE + '''
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
// Types `text` under 其他域名… and waits for the registry's word on it.
const typed = async (text) => {
  const field = $('acct-domain-other');
  field.value = text;
  field.dispatchEvent(new Event('input'));
  $('acct-hint').textContent = '';
  await until(() => $('acct-hint').textContent, 'the typed domain classified: ' + text);
  await frames();
  return {hint: $('acct-hint').textContent, picks: Array.from($('acct-hint').querySelectorAll('.acct-pick')).map(b => b.textContent)};
};
'''


def main():
    app, fake_node, fake_https, wrapper, artifacts = sys.argv[1:6]
    failures = []
    check = checker(failures)
    scratch = tempfile.mkdtemp(prefix='tv-typed-domain-registry-')
    domains = [{'domain': 'listed.test', 'pubkey': 'e' * 64}, {'domain': MARKUP, 'pubkey': 'a' * 64}]
    domains += [{'domain': 'many-%d.test' % i, 'pubkey': 'b' * 64} for i in range(20)]
    answers = os.path.join(scratch, 'answers.json')
    with open(answers, 'w') as f:
        json.dump({'domains': domains}, f)
    os.makedirs(artifacts, exist_ok=True)
    registry = subprocess.Popen([fake_https, scratch, answers], stdout=subprocess.PIPE, text=True,
                                stderr=open(os.path.join(artifacts, 'typed-domain-registry-registry.log'), 'w'))
    run = None
    try:
        url, ca = registry.stdout.readline().strip(), registry.stdout.readline().strip()
        if not url or not ca:
            raise RuntimeError('the registry program printed no address')
        run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'typed-domain-registry',
                        env={'TILVARON_REGISTRY_URL': url, 'SSL_CERT_FILE': ca})
        driver = run.start()
        got = driver.run(TYPE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-domain'), 'the log-in view');
  const sel = $('acct-domain');
  await until(() => sel.options.length > 2, 'the catalogue');
  const options = Array.from(sel.options).map(o => o.text);
  sel.value = '__other__';
  sel.dispatchEvent(new Event('change'));
  const many = await typed('MANY-');
  const markup = await typed('onerror');
  const shown = $('acct-hint').querySelector('.acct-pick');
  shown.click();
  await until(() => $('acct-domain-other').value === %s, 'the candidate taken');
  await frames();
  const path = await typed('../../api/resolve?domain=listed.test#');
  done({options: options.length, first: options[0], last: options[options.length - 1],
        many: many.picks, markup: markup.picks, elements: document.querySelectorAll('#account-form img').length,
        ran: window.__ran === undefined ? 'no' : 'yes', path: path.hint});
})().catch(fail);''' % json.dumps(MARKUP))
        check('the catalogue of the registry lists its domains and ends with 其他域名…',
              {'options': 23, 'first': 'listed.test', 'last': '其他域名…'},
              {k: got.get(k) for k in ('options', 'first', 'last')} if isinstance(got, dict) else got)
        check('a part of twenty domains offers the eight the registry answers, in its order',
              ['many-%d.test' % i for i in range(8)], got.get('many') if isinstance(got, dict) else got)
        check('a candidate with markup is drawn as text and runs nothing',
              {'markup': [MARKUP], 'elements': 0, 'ran': 'no'},
              {k: got.get(k) for k in ('markup', 'elements', 'ran')} if isinstance(got, dict) else got)
        check('a text made like another registry request is said as a domain the registry does not list',
              UNKNOWN, got.get('path') if isinstance(got, dict) else got)
        driver.screenshot(os.path.join(artifacts, 'typed-domain-registry.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if run:
            run.stop()
        registry.terminate()
        registry.wait(timeout=30)
    print('typed domain registry: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
