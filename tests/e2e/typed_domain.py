#!/usr/bin/env python3
"""A domain typed on the log-in card in the real window, the registry a closed port on loopback:
the domain drop-down shows its failed catalogue and still ends with 其他域名…; chosen, it shows the
field for the domain, and what is typed there is asked of the registry (account_suggest, through
the window's command table) and its failure said in Chinese on the hint line.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  typed_domain.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, WindowRun, checker, closed_registry, report_broken_run  # noqa: E402

SEED = os.path.join(HERE, 'newcomer_layout_seed.json')
REFUSED = '无法连接注册中心（连接注册中心失败：连接被拒绝：对方地址上没有服务在运行）'


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    failures = []
    check = checker(failures)
    held, closed = closed_registry()
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'typed-domain', env={'TILVARON_REGISTRY_URL': closed})
    try:
        driver = run.start()
        got = driver.run(PRELUDE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-domain'), 'the log-in view');
  const sel = $('acct-domain');
  await until(() => sel.options.length && sel.options[0].text !== '加载域名…', 'the domain list to settle');
  const options = Array.from(sel.options).map(o => o.text);
  const failed = $('acct-hint').textContent;
  sel.value = '__other__';
  sel.dispatchEvent(new Event('change'));
  const field = $('acct-domain-other');
  const shown = !$('acct-other-row').hidden && field.getBoundingClientRect().height > 0;
  field.value = 'fake.test';
  field.dispatchEvent(new Event('input'));
  // The hint said the catalogue's failure before: it changes once the typed domain was asked about.
  $('acct-hint').textContent = '';
  const said = await until(() => $('acct-hint').textContent, 'the typed domain classified');
  done({options, failed, shown, said, domain: window.Account.fullName ? ($('acct-local').value = 'ann', window.Account.fullName()) : ''});
})().catch(fail);''')
        check('the failed catalogue ends with 其他域名…; a typed domain is asked of the registry and its failure said',
              {'options': ['域名加载失败，点击重试', '其他域名…'], 'failed': REFUSED, 'shown': True, 'said': REFUSED,
               'domain': 'ann@fake.test'}, got)
        driver.screenshot(os.path.join(artifacts, 'typed-domain.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
        held.close()
    print('typed domain: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
