"""The agent workbench in the real window, for end-to-end runs: the application under
WebKitWebDriver on an empty data directory of its own, its agent on the offline demo model, the
workbench tab opened, and helpers that reach into the shadow root of <sorvanti-app>.

The agent picks the demo model when no model is configured anywhere it looks: the run removes
every ZEL_AGENT_* variable from the environment and gives the application a HOME, data,
configuration and runtime directory of its own, all empty at the first start. npm runs offline
for it, so the default search connector that a first start installs through npx fails at once
instead of fetching from the registry: the runs never reach the network.

    run = WorkbenchRun(app, wrapper, artifacts, 'wb-page')
    run.start()                   # the window, then the workbench tab with its component
    got = run.page(WB + '...')    # an async page script (see WB below); answers its done() value
    run.reload()                  # the window's page loaded again (then run.open_tab())
    run.status()                  # the workbench's status ({"running","port","url"})
    run.restart()                 # the application again, on the same data directory
    run.stop()

run.data_dir() is the application's data directory (the agent's files lie under
quorvel-app/zel-agent/ there); headless_chromium.HeadlessChromium runs the same page scripts in
a plain browser on the workbench's address.

Page scripts start with `WB` (window_run's PRELUDE and the helpers below) and end by calling
done(value); a failure is answered as "error: <text>". Every helper waits, bounded by `until`:
  wbHost()               the window's <sorvanti-app> element (null on the bundle's own page)
  wbRoot()               where the workbench is drawn: the component's shadow root in the window,
                         the document on the bundle's own page (null until it is there)
  wbFind(sel, what)      the first element of the workbench matching `sel`
  wbClick(sel, what)     finds it and clicks it
  wbType(sel, text)      finds a text box, sets its value and fires "input"
  wbText(text, sel)      the element (default: the whole workbench) once its text holds `text`
  wbGone(sel, what)      until no element matches `sel` any more
  wbMain()               the main view shown (the sessions, the conversation)
  openWorkbench()        clicks the window's activity bar entry of the workbench and waits for
                         <sorvanti-app> and its main view; answers the component
"""
import json
import os
import shutil
import subprocess
import tempfile

from window_run import PRELUDE, Driver, free_port, open_report, read_report_line, stop_run

# Reaches into the workbench where the page draws it. Kept free of the window's own globals, so
# that the same scripts drive the bundle's own page in a plain browser.
WB_HELPERS = r'''
const wbHost = () => document.querySelector('#zel-stage sorvanti-app');
const wbRoot = () => {
  const host = wbHost();
  if (host) return host.shadowRoot && host.shadowRoot.querySelector('.sv-app') ? host.shadowRoot : null;
  return document.getElementById('sv-root') && document.querySelector('.sv-app') ? document : null;
};
const wbFind = (sel, what) => until(() => { const r = wbRoot(); return r && r.querySelector(sel); }, what || sel);
const wbClick = async (sel, what) => { const el = await wbFind(sel, what); el.click(); return el; };
const wbType = async (sel, text) => {
  const el = await wbFind(sel);
  el.value = text;
  el.dispatchEvent(new Event('input', {bubbles: true}));
  return el;
};
const wbText = (text, sel, ms) => until(() => {
  const r = wbRoot();
  const el = r && (sel ? r.querySelector(sel) : r.querySelector('.sv-app'));
  return el && (el.textContent || '').includes(text) ? el : null;
}, JSON.stringify(text) + (sel ? ' in ' + sel : ''), ms);
const wbGone = (sel, what) =>
  until(() => { const r = wbRoot(); return r && !r.querySelector(sel); }, what || 'no ' + sel);
const wbMain = () => wbFind('.sv-main:not([hidden])', 'the workbench main view');
// Starts a new session and waits until it is selected and ready for a message; answers its row.
const wbNewSession = async () => {
  const before = (wbRoot().querySelector('.sv-session.sv-on') || {}).dataset;
  await wbClick('[data-role="new-session"]', 'the new-session button');
  const row = await until(() => {
    const on = wbRoot().querySelector('.sv-session.sv-on');
    return on && (!before || on.dataset.session !== before.session) ? on : null;
  }, 'the new session selected');
  await until(() => !wbRoot().querySelector('[data-role="send"]').disabled, 'the send button');
  return row;
};
const openWorkbench = async () => {
  const entry = await until(() => document.querySelector('.activitybar [data-panel="zel"]'), 'the workbench entry');
  entry.click();
  const host = await until(() => wbHost(), 'the <sorvanti-app> element', 90000);
  await until(() => !document.getElementById('zel-stage').hidden, 'the workbench stage');
  await wbMain();
  return host;
};
'''

WB = PRELUDE + WB_HELPERS


def agent_env(base, scratch):
    """`base` without ZEL_AGENT_* variables, with HOME and the XDG directories inside `scratch`
    (made when missing), and npm offline."""
    env = {k: v for k, v in base.items() if not k.startswith('ZEL_AGENT_')}
    env['npm_config_offline'] = 'true'
    dirs = {'HOME': 'home', 'XDG_DATA_HOME': 'data', 'XDG_CONFIG_HOME': 'config',
            'XDG_CACHE_HOME': 'cache', 'XDG_RUNTIME_DIR': 'run'}
    for name, sub in dirs.items():
        path = os.path.join(scratch, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    return env


class WorkbenchRun:
    """WebKitWebDriver and the application in a scratch directory that outlives restarts; logs go
    to `artifacts` under `prefix`. `env` adds variables to the application's environment."""

    def __init__(self, app, wrapper, artifacts, prefix, env=None):
        self.app, self.wrapper, self.artifacts, self.prefix = app, wrapper, artifacts, prefix
        self.scratch = tempfile.mkdtemp(prefix='tv-%s-' % prefix)
        self.env = dict(agent_env(os.environ, self.scratch), **(env or {}))
        self.procs = []
        self.driver = None
        self.app_pid = None
        self.report_fd = None
        self.report = None

    def data_dir(self):
        """The application's data directory (XDG_DATA_HOME)."""
        return self.env['XDG_DATA_HOME']

    def use_model(self, base_url):
        """Makes the chat server at `base_url` the workbench's model, before the start: a provider
        saved without a key, as the settings save one, which never waits for the keyring (a run
        without a session bus has none)."""
        config = os.path.join(self.data_dir(), 'quorvel-app', 'zel-agent', 'config')
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, 'providers.json'), 'w') as f:
            json.dump({'providers': [{'id': 'p-e2e', 'name': 'E2E', 'base_url': base_url, 'api_key': '',
                                      'has_api_key': False, 'model': 'm-one', 'models': [{'id': 'm-one'}]}],
                       'active': 'p-e2e'}, f)

    def start(self, open_tab=True):
        """Starts WebKitWebDriver and the application; with `open_tab`, opens the workbench tab
        and waits for its main view. Answers the driver."""
        os.makedirs(self.artifacts, exist_ok=True)
        self.report, self.report_fd = open_report(self.scratch)
        port = free_port()
        log = open(os.path.join(self.artifacts, self.prefix + '-webdriver.log'), 'w')
        self.procs.append(subprocess.Popen(['WebKitWebDriver', '--port=%d' % port], env=self.env,
                                           stdout=log, stderr=subprocess.STDOUT))
        self.driver = Driver(port)
        self.driver.wait_ready()
        self._launch(open_tab)
        return self.driver

    def _launch(self, open_tab):
        # An application that ends before it is asked to, from its start on, is reported at once,
        # with its exit status and the end of its standard error (in WebDriver's log) and of its
        # own log.
        self.driver.watch_end(self.report_fd, [os.path.join(self.artifacts, self.prefix + '-webdriver.log'),
                                               os.path.join(self.data_dir(), 'quorvel-app', 'logs', '*')],
                              pid_first=True)
        self.driver.start(self.wrapper, [self.report, self.app, '--automation'])
        self.app_pid = self.driver.app_pid
        if self.app_pid is None:
            self.driver.pid_due = False
            self.app_pid = int(read_report_line(self.report_fd))
        self.page(WB + 'until(() => window.VX && window.Views, "the page")'
                  '.then(() => window.Views.load()).then(() => done(true), fail);', 'the page')
        if open_tab:
            self.open_tab()

    def open_tab(self):
        """Opens the workbench tab and waits for <sorvanti-app> with its main view."""
        self.page(WB + 'openWorkbench().then(() => done(true), fail);', 'the workbench tab')

    def page(self, script, what=None):
        """Runs an async page script (starting with WB); answers its value. With `what`, a value
        of "error: …" raises, naming what was being done."""
        value = self.driver.run(script)
        if what and isinstance(value, str) and value.startswith('error: '):
            raise RuntimeError('%s: %s' % (what, value[7:]))
        return value

    def reload(self):
        """Loads the window's page again and waits for it (the workbench tab is not reopened)."""
        self.driver.call('POST', '/session/%s/refresh' % self.driver.session, {})
        self.page(WB + 'until(() => window.VX && window.Views, "the page")'
                  '.then(() => window.Views.load()).then(() => done(true), fail);', 'the page after a reload')

    def status(self):
        """The workbench's status as the window's `zel_status` answers it."""
        return self.page(WB + 'inv("zel_status").then(done, fail);', 'the workbench status')

    def restart(self, open_tab=True):
        """Ends the application (TERM, then its exit status) and starts it again under a new
        WebDriver session, on the same data directory; answers the old exit status."""
        status = None
        self.driver.watch_end(None)
        if self.app_pid:
            try:
                os.kill(self.app_pid, 15)
            except OSError:
                pass
            status = read_report_line(self.report_fd, 60)
            if status is None:
                raise RuntimeError('the application did not end within a minute of TERM')
            self.app_pid = None
        self.driver.stop()
        self._launch(open_tab)
        return status

    def stop(self, failed=False):
        """Ends the run; a `failed` run's scratch directory (the application's and the agent's
        logs, its sessions) is kept in the artifacts directory as <prefix>-failed, and a run that
        passed removes what an earlier failed one kept there."""
        keep = os.path.join(self.artifacts, self.prefix + '-failed')
        if not failed:
            shutil.rmtree(keep, ignore_errors=True)
            keep = None
        stop_run(self.driver, self.app_pid, self.procs, self.report_fd, self.scratch, keep)
        self.driver, self.app_pid, self.report_fd = None, None, None


def quoted(value):
    """A Python value as a JavaScript literal for page scripts."""
    return json.dumps(value, ensure_ascii=False)
