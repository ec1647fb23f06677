#!/usr/bin/env python3
"""A start of the real window against a fake update server on the loopback. The started
application maps no PDF library (the PDF reader is a module it maps on first use). The report of
the last update: a fresh home reports "success" once, and only after the page's first view was
drawn (its stamp in the log comes before the report reaches the server); a start whose report the
server does not accept tries once and again only at the next start. The page's first answers: what
the first start saved (a node service, the theme) is what the next start's page holds when it shows
its log-in view, which waits for both (the node services are read from the catalogue the back end
opened while the window was made).

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  update_report_start.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import glob
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, Driver, checker, free_port, open_report, read_report_line, report_broken_run, stop_run  # noqa: E402

REPORT_PATH = '/tilvaron-updates/report'
FIRST_VIEW = re.compile(r'^(\S+)Z\s+INFO\s+\S+: first view of the page')


class UpdateServer:
    """Keeps every report with the time it arrived; answers `status` to it, 404 to anything else."""

    def __init__(self):
        self.reports = []
        self.status = 503
        self.arrived = threading.Condition()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
                if self.path != REPORT_PATH:
                    self.send_response(404)
                    self.end_headers()
                    return
                with server.arrived:
                    server.reports.append((time.time(), json.loads(body)))
                    server.arrived.notify_all()
                self.send_response(server.status)
                self.send_header('Content-Length', '0')
                self.end_headers()

            def do_GET(self):
                self.send_response(404)
                self.send_header('Content-Length', '0')
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = 'http://127.0.0.1:%d/tilvaron-updates/latest.json' % self.httpd.server_address[1]

    def wait_for(self, count, limit=90):
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.reports) >= count, timeout=limit)
            return len(self.reports)


def first_view_stamps(data):
    """The stamps (seconds since the epoch) of every "first view of the page" line of the logs."""
    stamps = []
    for name in sorted(glob.glob(os.path.join(data, 'quorvel-app', 'logs', '*'))):
        with open(name, errors='replace') as f:
            for line in f:
                m = FIRST_VIEW.match(line)
                if m:
                    stamps.append(datetime.fromisoformat(m.group(1)).replace(tzinfo=timezone.utc).timestamp())
    return stamps


def main():
    app, wrapper, artifacts = sys.argv[1:4]
    os.makedirs(artifacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='tv-update-report-')
    data = os.path.join(scratch, 'data')
    run_dir = os.path.join(scratch, 'run')
    os.makedirs(data)
    os.makedirs(run_dir, mode=0o700)
    report, report_fd = open_report(scratch)
    server = UpdateServer()
    procs = []
    failures = []
    app_pid = None
    driver = None
    check = checker(failures)

    def start():
        nonlocal app_pid
        driver.start(wrapper, [report, app, '--automation'])
        app_pid = int(read_report_line(report_fd))
        got = driver.run(PRELUDE + '''
(async () => done(await until(() => $('login-view').style.display === 'block', 'the log-in view') && true))()
  .catch(fail);''')
        check('the log-in view is shown', True, got)

    def stop():
        nonlocal app_pid
        os.kill(app_pid, signal.SIGTERM)
        status = read_report_line(report_fd, 60)
        app_pid = None
        driver.stop()
        return status

    try:
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir, TILVARON_UPDATE_URL=server.url)
        wd = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port], env=env,
                              stdout=open(os.path.join(artifacts, 'update-report-webdriver.log'), 'w'),
                              stderr=subprocess.STDOUT)
        procs.append(wd)
        driver = Driver(port)
        driver.wait_ready()

        # First start: the server does not accept the report.
        start()
        with open('/proc/%d/maps' % app_pid) as f:
            check('the started application maps no PDF library', False, 'libpoppler' in f.read())
        check('a fresh home reports once', 1, server.wait_for(1))
        stamps = first_view_stamps(data)
        arrived, body = server.reports[0]
        check('the report reaches the server after the first view was drawn', True,
              len(stamps) == 1 and stamps[0] <= arrived)
        check('the report says a fresh installation of this version succeeded',
              ['', 'success', 'linux-x86_64', 'x86_64', True, True],
              [body.get('from_version'), body.get('result'), body.get('target'), body.get('arch'),
               bool(re.fullmatch(r'\d+\.\d+\.\d+.*', body.get('to_version', ''))), bool(body.get('machine_id'))])
        saved = driver.run(PRELUDE + '''
(async () => {
  NodeSvc.put({name: '家', mode: 'lan', node: '%s', relayUrls: []});
  applyTheme('light');
  // One serial lane answers the page's stores in order: these reads come after both writes.
  const services = JSON.parse(await inv('server_load')).map((s) => s.name);
  done([services, JSON.parse(await inv('ui_kv_get_all'))['vx-theme']]);
})().catch(fail);''' % ('b' * 64))
        check('the first start stores a node service and the theme', [['家'], 'light'], saved)
        check('the first start ends with status 0', '0', stop())
        check('a report not accepted is not tried again in the same start', 1, len(server.reports))

        # Second start: tried once more, and accepted.
        server.status = 200
        start()
        check('the next start reports once more', 2, server.wait_for(2))
        check('the next start\'s page shows its log-in view with what the first start saved', [['家'], 'light'],
              driver.run(PRELUDE + '''
done([NodeSvc.list().map((s) => s.name), localStorage.getItem('vx-theme')]);'''))
        check('the second report carries the same machine and versions', True,
              server.reports[1][1] == body)
        check('the second start ends with status 0', '0', stop())

    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        server.httpd.shutdown()
        stop_run(driver, app_pid, procs, report_fd, scratch)
    print('update_report_start: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
