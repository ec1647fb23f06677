#!/usr/bin/env python3
"""A model through `make run-local` (scripts/run-local.sh), in the real window: the first user
shares a model served by a local OpenAI-compatible chat server (the fake tv_fake_chat_server),
with the home node already filled in, and sees it running; a second user of the same run (the
script's second-user road, as `make run-local SECOND=1`) sees the model online, talks to it over
the mesh, starts its local proxy from the model's page, and the npm openai client gets a streamed
answer from that proxy.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  local_run_models.py <build-dir> <run-local.sh> <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
                      <tv_fake_chat_server> <vx-llm-dovureza>
"""
import glob
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from local_run_roads import ACCOUNT_FORM, LocalRun, node_id, processes_of  # noqa: E402
from window_run import PRELUDE, checker, open_report, report_broken_run  # noqa: E402

PASSWORD = 'local-pass-1'
SOURCE = os.path.dirname(os.path.dirname(HERE))

# Opens the form of a new served model; its prefilled home node.
OPEN_FORM = PRELUDE + '''
(async () => {
  await window.openLlmProvide();
  const home = await until(() => document.querySelector('.llm-form [name="homeNode"]'), 'the model form');
  done(home.value.trim());
})().catch(fail);'''

# Fills and saves the form (upstream, key, no grant needed), starts the model from its page and
# waits for its badge to say it runs; the model's entity id.
SHARE = PRELUDE + '''
const baseUrl = %s;
(async () => {
  const form = document.querySelector('.llm-form');
  const q = (n) => form.querySelector('[name="' + n + '"]');
  const sel = q('modelSel');
  if (!Array.from(sel.options).some(o => o.value === '__custom__')) sel.add(new Option('手工', '__custom__'));
  sel.value = '__custom__';
  sel.dispatchEvent(new Event('change', {bubbles: true}));
  q('modelManual').value = 'local-model';
  q('displayName').value = '本地试用模型';
  q('apiKey').value = 'sk-local';
  q('baseUrl').value = baseUrl;
  q('requireGrant').checked = false;
  form.querySelector('[data-f="save"]').click();
  const start = await until(() => document.querySelector('.llm-detail [data-d="start"]'), 'the model page', 20000)
      .catch((e) => { throw new Error(e.message + ': ' + window.__seenToasts.join('|')); });
  const localId = document.querySelector('.llm-detail').getAttribute('data-local');
  start.click();
  const badge = () => (document.querySelector('.llm-detail .llm-badge') || {}).textContent || '';
  await until(() => badge().indexOf('运行中') >= 0 || badge().indexOf('失败') >= 0, 'the running model', 60000)
      .catch((e) => { throw new Error(e.message + ': ' + badge() + ' / ' + window.__seenToasts.join('|')); });
  if (badge().indexOf('运行中') < 0)
    throw new Error(badge() + ': ' + ((document.querySelector('.llm-gw-error') || {}).textContent || ''));
  done(window.LlmModels.cached(localId).entityId);
})().catch(fail);'''

# The model as the second user's lists show it, once the directory names it.
SEE_MODEL = PRELUDE + '''
const id = %s;
(async () => {
  const e = await until(async () => {
    await window.imRefresh();
    return window.mergedEntities().find(x => x.id === id);
  }, 'the model in the directory', 30000);
  await until(async () => {
    await window.imRefresh();
    return window.PRESENCE[id];
  }, 'the model\\'s presence', 30000).catch(() => null);
  const found = window.mergedEntities().find(x => x.id === id);
  if (typeof window.renderLlmModelList === 'function') await window.renderLlmModelList();
  const row = document.querySelector('[data-remote="' + id + '"]');
  const chat = row && row.querySelector('[data-llm="rchat"]');
  done([e.name, found.presence, chat ? chat.title : 'no row'].join('|'));
})().catch(fail);'''

# Talks to the model in its conversation; the answer that comes back.
TALK = PRELUDE + '''
const id = %s;
(async () => {
  await window.selectContact(id);
  await until(() => window.ACTIVE === id, 'the model conversation');
  await window.ImConversation.sendMsg('ping');
  const meta = await until(() => ((window.ChatLog.meta(id) || {}).count >= 2) && window.ChatLog.meta(id),
                           'the answer', 60000).catch((e) => {
    throw new Error(e.message + ': ' + JSON.stringify(window.ChatLog.meta(id)) + ' / ' + window.__seenToasts.join('|'));
  });
  done([meta.count, meta.last.from === id, meta.last.text].join('|'));
})().catch(fail);'''

# Starts the model's proxy from its page's proxy box; the environment the box offers to copy
# (OPENAI_BASE_URL and OPENAI_API_KEY), as an object.
START_PROXY = PRELUDE + '''
const id = %s;
(async () => {
  window.showEntityDetail(id);
  await until(() => $('ed-proxy-start') && $('ed-proxy-box').getAttribute('data-provider'), 'the proxy box');
  await until(() => !/查询中/.test($('ed-proxy-status').textContent), 'the proxy status');
  $('ed-proxy-listen').value = '127.0.0.1:0';
  $('ed-proxy-start').click();
  await until(() => /^运行中/.test($('ed-proxy-status').textContent) && !$('ed-proxy-hint').hidden, 'the running proxy', 30000)
      .catch((e) => { throw new Error(e.message + ': ' + window.__seenToasts.join('|')); });
  const env = {};
  $('ed-proxy-env').textContent.split('\\n').forEach((line) => {
    const at = line.indexOf('=');
    if (at > 0) env[line.slice(0, at)] = line.slice(at + 1);
  });
  done(env);
})().catch(fail);'''


# The second user's answer from the model while its upstream is down.
TALK_DOWN = PRELUDE + '''
const id = %s;
(async () => {
  await window.selectContact(id);
  await until(() => window.ACTIVE === id, 'the model conversation');
  const before = (window.ChatLog.meta(id) || {}).count || 0;
  await window.ImConversation.sendMsg('还在吗');
  const meta = await until(() => ((window.ChatLog.meta(id) || {}).count >= before + 2) && window.ChatLog.meta(id),
                           'the answer', 90000);
  done(meta.last.text);
})().catch(fail);'''

# The provider's page of the model, read again as the models panel does: its badge and the line of
# the last upstream failure.
PROVIDER_VIEW = PRELUDE + '''
const id = %s;
(async () => {
  await window.LlmModels.view.reload();
  const m = window.LlmModels.byEntity(id);
  window.LlmModelPages.openDetail(m.localId);
  const line = await until(() => document.querySelector('.llm-detail .llm-up-error'), 'the upstream failure line', 30000)
      .catch((e) => { throw new Error(e.message + ': ' + JSON.stringify(window.LlmModels.byEntity(id))); });
  done({badge: document.querySelector('.llm-detail .llm-badge').textContent, line: line.textContent});
})().catch(fail);'''


def upstream_down(driver, driver_b, entity, upstream, upstream_url, check, artifacts):
    """The model's upstream stops: the second user's answer is a Chinese text that names no address
    of the provider's, and the provider's page shows the last upstream failure beside 运行中 (the
    gateway still serves the model on the mesh)."""
    upstream.terminate()
    upstream.wait()
    told = driver_b.run(TALK_DOWN % json.dumps(entity))
    check('with the upstream down the user is told so in Chinese', True,
          isinstance(told, str) and '提供方的上游模型服务暂时无法连接' in told)
    address = upstream_url.split('//', 1)[-1].split('/', 1)[0]
    check('and not the provider\'s upstream address', False, isinstance(told, str) and address in told)
    driver_b.screenshot(os.path.join(artifacts, 'local-run-models-down.png'))
    seen = driver.run(PROVIDER_VIEW % json.dumps(entity))
    check('the provider sees the last upstream failure', True,
          isinstance(seen, dict) and seen['line'].startswith('上游最近一次调用失败：'))
    check('the provider\'s model still runs on the mesh, its badge naming the upstream failure', '● 运行中 · 上游调用失败',
          seen.get('badge') if isinstance(seen, dict) else seen)
    driver.screenshot(os.path.join(artifacts, 'local-run-models-provider-down.png'))


def gateways_of(state):
    """The process ids of model gateways whose configuration lies under `state`."""
    return processes_of('vx-llm-dovureza', lambda arg: state.encode() in arg)


def openai_answer(base_url, token):
    """The npm openai client's streamed answer from the proxy at `base_url`, or its error."""
    got = subprocess.run(['node', os.path.join(SOURCE, 'tests', 'ui', 'support', 'openai_chat.mjs'),
                          base_url, token, 'local-model', '--stream'],
                         capture_output=True, text=True, timeout=90)
    return got.stdout.strip() if got.returncode == 0 else 'error: ' + got.stderr.strip()


def main():
    build_dir, script, app, wrapper, artifacts, chat_server, gateway = sys.argv[1:8]
    os.makedirs(artifacts, exist_ok=True)
    os.environ['VX_LLM_DOVUREZA'] = gateway
    state = os.path.join(artifacts, 'local-run-models')
    scratch = tempfile.mkdtemp(prefix='tv-localmodels-')
    report, report_fd = open_report(scratch)
    os.makedirs(os.path.join(scratch, 'second'))
    report_b, report_b_fd = open_report(os.path.join(scratch, 'second'))
    failures = []
    check = checker(failures)
    runs = []
    upstream = subprocess.Popen([chat_server, 'po', 'ng'], stdout=subprocess.PIPE, text=True)
    suffix = '%04d' % random.randrange(10000)
    try:
        base_url = upstream.stdout.readline().strip()
        upstream_url = base_url
        check('the local chat server starts', True, base_url.startswith('http://127.0.0.1:'))

        # The first user shares the model.
        first = LocalRun(build_dir, script, app, wrapper, state, report, report_fd,
                         os.path.join(artifacts, 'local-run-models-1.log'), fresh=True)
        runs.append(first)
        driver = first.start()
        me = driver.run(ACCOUNT_FORM % ('true', json.dumps('owner' + suffix), json.dumps(PASSWORD)))
        check('the owner registers on the local node', 64, len(me or ''))
        home = driver.run(OPEN_FORM)
        check('the form names the local node as the home node', node_id(state), home)
        entity = driver.run(SHARE % json.dumps(base_url))
        check('the shared model runs', 64, len(entity or '') if not str(entity).startswith('error') else entity)
        driver.screenshot(os.path.join(artifacts, 'local-run-models-shared.png'))

        # A second user of the run finds it online, talks to it and uses it through its proxy.
        second = LocalRun(build_dir, script, app, wrapper, state, report_b, report_b_fd,
                          os.path.join(artifacts, 'local-run-models-second.log'), second=True)
        runs.append(second)
        driver_b = second.start()
        other = driver_b.run(ACCOUNT_FORM % ('true', json.dumps('guest' + suffix), json.dumps(PASSWORD)))
        check('a second user registers on the same node', 64, len(other or ''))
        got = driver_b.run(SEE_MODEL % json.dumps(entity))
        check('the second user sees the model online', '本地试用模型|online|对话', got)
        got = driver_b.run(TALK % json.dumps(entity))
        check('the model answers over the mesh', '2|true|pong', got)
        driver_b.screenshot(os.path.join(artifacts, 'local-run-models-answer.png'))
        env = driver_b.run(START_PROXY % json.dumps(entity))
        base_url = env.get('OPENAI_BASE_URL', '') if isinstance(env, dict) else ''
        check('the proxy starts from the model page', True, base_url.startswith('http://127.0.0.1:'))
        check('the openai client gets a streamed answer from the proxy', 'pong',
              openai_answer(base_url, env.get('OPENAI_API_KEY', '')) if base_url else env)
        driver_b.screenshot(os.path.join(artifacts, 'local-run-models-proxy.png'))
        upstream_down(driver, driver_b, entity, upstream, upstream_url, check, artifacts)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        for run in reversed(runs):
            run.stop()
        # The local run's home node is gone: the model's gateway does not go on dialling it.
        check('the model\'s gateway ends with the local run', [], gateways_of(state))
        upstream.terminate()
        upstream.wait()
        for fd in (report_fd, report_b_fd):
            os.close(fd)
        subprocess.run(['rm', '-rf', scratch], check=False)
    print('local run models: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
