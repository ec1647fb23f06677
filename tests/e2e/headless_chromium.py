"""Headless Chromium for end-to-end runs, started with the flags the agent's browser tools use
(src/agent/browser/browser_launch.cpp: headless, a fresh profile that is also its TMPDIR, no
sandbox when run as root) and driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: commands in on descriptor 3, answers and events out on 4, each message
JSON ended by a NUL byte).

    with HeadlessChromium(artifacts_log) as chrome:
        chrome.navigate('http://127.0.0.1:…/?t=…')
        value = chrome.run(script)    # a page script ending in done(value), as for WebDriver
"""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

FLAGS = ['--headless', '--disable-gpu', '--no-first-run', '--no-default-browser-check', '--disable-extensions',
         '--hide-scrollbars', '--disable-background-networking', '--disable-component-update', '--disable-sync']


def find_chromium():
    """The browser the tools would pick: ZEL_AGENT_CHROME, else the first Chromium-like program
    on PATH."""
    named = os.environ.get('ZEL_AGENT_CHROME')
    if named and os.path.exists(named):
        return named
    for name in ('chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable', 'microsoft-edge'):
        found = shutil.which(name)
        if found:
            return found
    return None


class HeadlessChromium:
    def __init__(self, log_path, limit=150):
        self.limit = limit  # seconds any one command may take
        self.profile = tempfile.mkdtemp(prefix='tv-hchrome-')
        program = find_chromium()
        if not program:
            raise RuntimeError('no Chromium on PATH')
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()

        def pipes():  # in the child, before exec; either end may already sit on 3 or 4
            read_end, write_end = os.dup(to_chrome_r), os.dup(from_chrome_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        args = [program] + FLAGS[:2] + (['--no-sandbox'] if os.geteuid() == 0 else []) + FLAGS[2:] + [
            '--user-data-dir=' + self.profile, '--remote-debugging-pipe', 'about:blank']
        env = {k: v for k, v in os.environ.items() if not k.startswith('ZEL_AGENT_')}
        env['TMPDIR'] = self.profile
        self.proc = subprocess.Popen(args, env=env, preexec_fn=pipes, close_fds=False, stdin=subprocess.DEVNULL,
                                     stdout=open(log_path, 'w'), stderr=subprocess.STDOUT, start_new_session=True)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buffer = b''
        self._next_id = 0
        self.session = None
        self.events = []  # every event received, in order

    def __enter__(self):
        self.session = self._attach()
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_message(self, end):
        while b'\0' not in self._buffer:
            left = end - time.monotonic()
            ready, _, _ = select.select([self._from_chrome], [], [], max(left, 0))
            if not ready:
                raise RuntimeError('Chromium did not answer within %d s' % self.limit)
            chunk = os.read(self._from_chrome, 65536)
            if not chunk:
                raise RuntimeError('Chromium closed its DevTools pipe')
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b'\0', 1)
        message = json.loads(message)
        if 'method' in message:
            self.events.append(message)
        return message

    def call(self, method, params=None, session=None):
        """Sends one command and answers its result; events meanwhile are passed over."""
        self._next_id += 1
        message = {'id': self._next_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self._to_chrome, json.dumps(message).encode() + b'\0')
        end = time.monotonic() + self.limit
        while True:
            reply = self._read_message(end)
            if reply.get('id') != self._next_id:
                continue
            if 'error' in reply:
                raise RuntimeError('%s: %s' % (method, reply['error'].get('message')))
            return reply.get('result', {})

    def _attach(self):
        targets = self.call('Target.getTargets')['targetInfos']
        page = next(t for t in targets if t.get('type') == 'page')
        session = self.call('Target.attachToTarget', {'targetId': page['targetId'], 'flatten': True})['sessionId']
        self.call('Page.enable', session=session)
        self.call('Runtime.enable', session=session)
        return session

    def navigate(self, url):
        """Loads `url` in the page and waits for the load event of the new document (a late load
        event of the blank page before it does not count)."""
        seen = len(self.events)
        frame = self.call('Page.navigate', {'url': url}, self.session)['frameId']
        end = time.monotonic() + self.limit
        navigated = False
        while True:
            # Events that came while the command waited for its reply count too.
            while seen == len(self.events):
                self._read_message(end)
            event = self.events[seen]
            seen += 1
            if event.get('sessionId') != self.session:
                continue
            method, params = event.get('method'), event.get('params', {})
            if method == 'Page.frameNavigated' and params.get('frame', {}).get('id') == frame:
                navigated = params['frame'].get('url', '').startswith(url.split('?')[0])
            elif method == 'Page.loadEventFired' and navigated:
                return

    def page_errors(self):
        """The page's uncaught exceptions and console errors so far, as texts."""
        out = []
        for e in self.events:
            params = e.get('params', {})
            if e['method'] == 'Runtime.exceptionThrown':
                details = params.get('exceptionDetails', {})
                out.append(details.get('exception', {}).get('description') or details.get('text', ''))
            elif e['method'] == 'Runtime.consoleAPICalled' and params.get('type') == 'error':
                out.append(' '.join(str(a.get('value', a.get('description', ''))) for a in params.get('args', [])))
        return out

    def run(self, script):
        """Runs a page script written for WebDriver's asynchronous execute (its last argument is
        the callback) and answers the value it passes to the callback."""
        expression = 'new Promise((resolve) => (function() {\n%s\n})(resolve))' % script
        result = self.call('Runtime.evaluate', {'expression': expression, 'awaitPromise': True,
                                                'returnByValue': True}, self.session)
        if 'exceptionDetails' in result:
            details = result['exceptionDetails']
            raise RuntimeError('page script: %s' % details.get('exception', {}).get('description', details))
        return result.get('result', {}).get('value')

    def close(self):
        """Asks the browser to close, then ends its process group."""
        try:
            self._next_id += 1
            os.write(self._to_chrome, json.dumps({'id': self._next_id, 'method': 'Browser.close'}).encode() + b'\0')
            self.proc.wait(timeout=15)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, 9)
        except OSError:
            pass
        self.proc.wait()
        for fd in (self._to_chrome, self._from_chrome):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)
