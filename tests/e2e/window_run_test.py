"""The end-to-end runs' own harness, without a display: a call that waits on the window reports an
application that ended meanwhile at once, with its exit status and the end of its log, instead of
the call's time-out; an application that ended while it started is reported the same way, and so is
a start whose session does not come, its logs kept; a start whose remote end found its port taken
is made again under a new WebDriver, once (a second such start fails, left for the run's stop to
end); and the wrapper's report is read line by line however it arrives.

  window_run_test.py
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_run import (INSPECTOR_TAKEN, AppExited, Driver, Unserved, WindowRun, descendants,  # noqa: E402
                        exit_text, open_report, read_report_line, stop_run)
import webdriver_client  # noqa: E402

WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts', 'e2e-app-wrapper.sh')

# Longer than any answer here takes, far shorter than a hung run: a call that waited for its
# time-out fails the test with socket.timeout instead of AppExited.
CALL_LIMIT = 60


class SilentDriver:
    """A WebDriver that takes every request and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class AnsweringDriver:
    """A WebDriver that answers every request with {"value": <its path>}."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get('content-length') or 0)
                if length:
                    self.rfile.read(length)
                body = ('{"value": "%s"}' % self.path).encode()
                self.send_response(200)
                self.send_header('content-type', 'application/json')
                self.send_header('content-length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_DELETE = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RefusingDriver(AnsweringDriver):
    """A WebDriver that refuses every new session, as WebKitWebDriver answers one it could not make."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get('content-length') or 0)
                if length:
                    self.rfile.read(length)
                body = b'{"value": {"error": "session not created", "message": "Failed to connect to browser"}}'
                self.send_response(500)
                self.send_header('content-type', 'application/json')
                self.send_header('content-length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class LaunchingDriver:
    """A WebDriver that starts the browser of each new session as WebKitWebDriver does, through the
    wrapper with its arguments; with `taken`, the browser's remote end finds its port taken (WebKit's
    line is added to `log`) and the session never comes, else the session is made."""

    def __init__(self, log, taken):
        done = self.done = threading.Event()
        self.browsers = []
        browsers = self.browsers

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                caps = json.loads(self.rfile.read(int(self.headers.get('content-length') or 0)))
                options = caps['capabilities']['alwaysMatch']['webkitgtk:browserOptions']
                browsers.append(subprocess.Popen([options['binary']] + options['args'], stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
                if taken:
                    with open(log, 'a') as f:
                        f.write('** (app): WARNING **: %s on 127.0.0.1:1: Error binding to address: '
                                'Address already in use\n' % INSPECTOR_TAKEN)
                    done.wait()
                    return
                body = b'{"value": {"sessionId": "s1"}}'
                self.send_response(200)
                self.send_header('content-type', 'application/json')
                self.send_header('content-length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.done.set()
        self.server.shutdown()
        self.server.server_close()
        for b in self.browsers:
            b.wait(timeout=CALL_LIMIT)


class HarnessTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='tv-harness-')
        self.report, self.report_fd = open_report(self.scratch)
        self.log = os.path.join(self.scratch, 'app.log')
        with open(self.log, 'w') as f:
            f.write(''.join('line %d\n' % i for i in range(100)) + 'the last words before the end\n')

    def tearDown(self):
        os.close(self.report_fd)
        for name in os.listdir(self.scratch):
            os.remove(os.path.join(self.scratch, name))
        os.rmdir(self.scratch)

    def report_lines(self, *lines):
        with open(self.report, 'w') as f:
            f.write(''.join(line + '\n' for line in lines))

    def test_an_application_that_ends_while_a_call_waits_is_reported_at_once(self):
        cases = [
            # (what the wrapper reports, how the status is told)
            (['3'], 'status 3'),
            (['139'], 'status 139 (signal 11)'),
        ]
        for lines, told in cases:
            with self.subTest(told=told):
                silent = SilentDriver()
                try:
                    driver = Driver(silent.port)
                    driver.session = 's'
                    driver.watch_end(self.report_fd, [os.path.join(self.scratch, '*.log'),
                                                      os.path.join(self.scratch, 'none', '*')])
                    # Ended before the call, or while it waits: the report is there either way.
                    self.report_lines(*lines)
                    with self.assertRaises(AppExited) as raised:
                        driver.call('POST', '/session/s/execute/async', {'script': ''}, timeout=CALL_LIMIT)
                    text = str(raised.exception)
                    self.assertIn('exited early, with ' + told, text)
                    self.assertIn('POST /session/s/execute/async', text)
                    self.assertIn('the last words before the end', text)
                    self.assertNotIn('line 1\n', text, 'the end of the log, not all of it')
                    # The window is gone: a further call (the failure's screenshot) does not wait.
                    with self.assertRaises(AppExited):
                        driver.call('GET', '/session/s/screenshot', timeout=CALL_LIMIT)
                    driver.stop()
                finally:
                    silent.close()

    def test_an_application_that_ends_while_it_starts_is_reported_with_its_status(self):
        silent = SilentDriver()
        try:
            driver = Driver(silent.port)
            driver.watch_end(self.report_fd, [self.log], pid_first=True)
            # Its process id and its exit status in one write: the status is not lost with the id.
            self.report_lines('4242', '1')
            with self.assertRaises(AppExited) as raised:
                driver.call('POST', '/session', {'capabilities': {}}, timeout=CALL_LIMIT)
            self.assertEqual(driver.app_pid, 4242)
            self.assertIn('exited early, with status 1', str(raised.exception))
        finally:
            silent.close()

    def test_calls_are_answered_while_the_application_runs_and_its_end_is_left_to_a_stop(self):
        answering = AnsweringDriver()
        try:
            driver = Driver(answering.port)
            driver.watch_end(self.report_fd, [self.log], pid_first=True)
            self.report_lines('77')
            self.assertEqual(driver.call('POST', '/session', {}, timeout=CALL_LIMIT)['value'], '/session')
            self.assertEqual(driver.app_pid, 77)
            driver.session = 's'
            self.assertEqual(driver.call('GET', '/session/s/url', timeout=CALL_LIMIT)['value'], '/session/s/url')
            # A stop ends the application: its status is the stop's to read, no early exit.
            self.report_lines('0')
            driver.stop()
            self.assertIsNone(driver.exited)
            self.assertEqual(read_report_line(self.report_fd, CALL_LIMIT), '0')
        finally:
            answering.close()

    def test_a_process_id_reported_by_the_time_the_answer_came_is_kept(self):
        # The call's wait looks at the pipes only once its answer has come, with the process id
        # already in the report: both are there at once.
        real = webdriver_client.select

        class AfterTheAnswer:
            @staticmethod
            def select(r, w, x, *limit):
                if len(r) == 2:
                    real.select(r[:1], [], [], CALL_LIMIT)
                return real.select(r, w, x, *limit)

        answering = AnsweringDriver()
        webdriver_client.select = AfterTheAnswer
        try:
            driver = Driver(answering.port)
            driver.watch_end(self.report_fd, [self.log], pid_first=True)
            self.report_lines('77')
            self.assertEqual(driver.call('POST', '/session', {}, timeout=CALL_LIMIT)['value'], '/session')
            self.assertEqual(driver.app_pid, 77)
            self.assertFalse(driver.pid_due)
            # Its exit status, come as well by then, is left to whoever ends it.
            self.report_lines('0')
            self.assertEqual(driver.call('GET', '/session/s/url', timeout=CALL_LIMIT)['value'], '/session/s/url')
            self.assertIsNone(driver.exited)
            driver.stop()
            self.assertEqual(read_report_line(self.report_fd, CALL_LIMIT), '0')
        finally:
            webdriver_client.select = real
            answering.close()

    def test_a_start_whose_session_does_not_come_says_why_and_keeps_its_logs(self):
        cases = [
            # (the WebDriver, what the wrapper reports, the failure, what it says)
            (SilentDriver, ['4242', '1'], AppExited, ['exited early, with status 1', 'POST /session']),
            (RefusingDriver, ['4242'], RuntimeError,
             ['no WebDriver session', 'Failed to connect to browser', 'runs as process 4242']),
        ]
        for make_driver, lines, failure, words in cases:
            with self.subTest(driver=make_driver.__name__):
                artifacts = tempfile.mkdtemp(prefix='tv-harness-artifacts-')
                web = make_driver()
                try:
                    run = WindowRun('app', 'node', 'wrapper', artifacts, 'seed', 'harness', scratch=self.scratch)
                    with open(os.path.join(artifacts, 'harness-webdriver.log'), 'w') as f:
                        f.write('the application printed this last\n')
                    run.driver = Driver(web.port)
                    run.report, run.report_fd = self.report, self.report_fd
                    self.report_lines(*lines)
                    with self.assertRaises(failure) as raised:
                        run.start_app()
                    text = str(raised.exception)
                    for said in words + ['the application printed this last']:
                        self.assertIn(said, text)
                    self.assertIsNone(run.driver.end_fd, 'later ends are left to whoever ends it')
                    with open(os.path.join(artifacts, 'harness-starts', str(run.start_number), 'webdriver.log')) as f:
                        self.assertEqual(f.read(), 'the application printed this last\n', 'this start\'s log kept')
                finally:
                    web.close()
                    shutil.rmtree(artifacts, ignore_errors=True)
                    while read_report_line(self.report_fd, 0) is not None:
                        pass

    def test_an_application_whose_remote_end_found_its_port_taken_is_told_without_the_calls_time_out(self):
        silent = SilentDriver()
        try:
            driver = Driver(silent.port)
            taken = [None]
            driver.watch_end(self.report_fd, [self.log], pid_first=True, unserved=lambda: taken[0])
            self.report_lines('4242')
            taken[0] = 'WARNING: %s on 127.0.0.1:1' % INSPECTOR_TAKEN
            with self.assertRaises(Unserved) as raised:
                driver.call('POST', '/session', {'capabilities': {}}, timeout=CALL_LIMIT)
            self.assertIn('POST /session cannot be answered: WARNING: ' + INSPECTOR_TAKEN, str(raised.exception))
            self.assertEqual(driver.app_pid, 4242)
        finally:
            silent.close()

    def test_a_start_whose_remote_end_found_its_port_taken_is_made_again_under_a_new_webdriver(self):
        artifacts = tempfile.mkdtemp(prefix='tv-harness-artifacts-')
        app = os.path.join(artifacts, 'app.sh')
        with open(app, 'w') as f:
            f.write('#!/bin/sh\nexec sleep 600\n')
        os.chmod(app, 0o755)
        log = os.path.join(artifacts, 'harness-webdriver.log')
        open(log, 'w').close()
        first, second = LaunchingDriver(log, taken=True), LaunchingDriver(log, taken=False)
        run = WindowRun(app, 'node', WRAPPER, artifacts, 'seed', 'harness', scratch=self.scratch)
        try:
            run.driver = Driver(first.port)
            run.report, run.report_fd = self.report, self.report_fd
            run.restart_webdriver = lambda: setattr(run, 'driver', Driver(second.port))
            driver = run.start_app()
            self.assertIs(driver, run.driver)
            self.assertEqual(driver.session, 's1', 'the session of the new WebDriver')
            self.assertEqual(first.browsers[0].wait(timeout=CALL_LIMIT), 143, 'the unserved start ended by TERM')
            self.assertIsNone(second.browsers[0].poll(), 'the second start runs')
            self.assertIn(run.app_pid, [p for p, _ in descendants(second.browsers[0].pid)],
                          'its application is the one reported')
        finally:
            if run.app_pid:
                os.kill(run.app_pid, signal.SIGTERM)
                read_report_line(self.report_fd, CALL_LIMIT)
            first.close()
            second.close()
            shutil.rmtree(artifacts, ignore_errors=True)

    def test_a_start_whose_port_is_taken_again_under_the_new_webdriver_fails_and_leaves_nothing(self):
        artifacts = tempfile.mkdtemp(prefix='tv-harness-artifacts-')
        app = os.path.join(artifacts, 'app.sh')
        with open(app, 'w') as f:
            f.write('#!/bin/sh\nexec sleep 600\n')
        os.chmod(app, 0o755)
        log = os.path.join(artifacts, 'harness-webdriver.log')
        open(log, 'w').close()
        first, second = LaunchingDriver(log, taken=True), LaunchingDriver(log, taken=True)
        run = WindowRun(app, 'node', WRAPPER, artifacts, 'seed', 'harness', scratch=self.scratch)
        restarts = []

        def restart():
            # A third start would find the second WebDriver's port taken too: the test ends instead.
            self.assertEqual(restarts, [], 'started again a second time')
            restarts.append(1)
            run.driver = Driver(second.port)

        try:
            run.driver = Driver(first.port)
            run.report, run.report_fd = self.report, self.report_fd
            run.restart_webdriver = restart
            with self.assertRaises(Unserved) as raised:
                run.start_app()
            self.assertIn('POST /session cannot be answered: ** (app): WARNING **: ' + INSPECTOR_TAKEN,
                          str(raised.exception))
            self.assertEqual(restarts, [1], 'started again once, not twice')
            self.assertEqual(first.browsers[0].wait(timeout=CALL_LIMIT), 143, 'the first start ended by TERM')
            self.assertEqual(len(second.browsers), 1)
            self.assertIn(run.app_pid, [p for p, _ in descendants(second.browsers[0].pid)],
                          'the second start is up, for the stop to end')
            with open(os.path.join(artifacts, 'harness-starts', str(run.start_number), 'webdriver.log')) as f:
                self.assertEqual(f.read().count(INSPECTOR_TAKEN), 2, 'both starts\' words kept')
            # The run's stop ends it: nothing of either start is left.
            stop_run(run.driver, run.app_pid, [], None, None)
            run.app_pid = None
            self.assertEqual(second.browsers[0].wait(timeout=CALL_LIMIT), 143, 'the second start ended by the stop')
        finally:
            if run.app_pid:
                os.kill(run.app_pid, signal.SIGTERM)
                read_report_line(self.report_fd, CALL_LIMIT)
            first.close()
            second.close()
            shutil.rmtree(artifacts, ignore_errors=True)
            while read_report_line(self.report_fd, 0) is not None:
                pass

    def test_the_status_is_told_as_a_reader_takes_it(self):
        cases = [('0', 'status 0'), ('3', 'status 3'), ('137', 'status 137 (signal 9)'),
                 (None, "an unknown status (None)")]
        for status, told in cases:
            self.assertEqual(exit_text(status), told)


if __name__ == '__main__':
    unittest.main()
