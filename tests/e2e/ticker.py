#!/usr/bin/env python3
"""The status-bar ticker in the real window, driven through WebKitWebDriver, against two fake
HTTPS services (exchange rates and weather) named in the feed settings file: with the rates and
weather feeds stored on (and the one-time switch-off done), after a reload the line shows the
rates; a click opens the tab "汇率" with four rows, and a row's "打开" hands the rate URL to a stub
xdg-open as one argument.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  ticker.py <tilvaron> <tv_fake_https_server> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, Driver, checker, free_port, open_report, stop_run, read_report_line, report_broken_run  # noqa: E402

FX_PATH = '/v6/latest/USD'
WEATHER_PATH = ('/v1/forecast?latitude=39.90,31.23,35.68,51.51,40.71,1.35'
                '&longitude=116.40,121.47,139.69,-0.13,-74.01,103.82'
                '&current=temperature_2m,weather_code,wind_speed_10m')


def start_service(program, directory, answers, artifacts, name):
    """Starts one fake HTTPS service; answers its port and CA file."""
    os.makedirs(directory)
    answers_file = os.path.join(directory, 'answers.json')
    with open(answers_file, 'w') as f:
        json.dump(answers, f)
    proc = subprocess.Popen([program, directory, answers_file], stdout=subprocess.PIPE,
                            stderr=open(os.path.join(artifacts, 'ticker-%s.log' % name), 'w'), text=True)
    base = proc.stdout.readline().strip()
    ca = proc.stdout.readline().strip()
    if not base.startswith('https://localhost:') or not ca:
        raise RuntimeError('the fake %s service did not start' % name)
    return proc, int(base.rsplit(':', 1)[1]), ca


def main():
    app, fake_https, wrapper, artifacts = sys.argv[1:5]
    os.makedirs(artifacts, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='tv-ticker-')
    data = os.path.join(scratch, 'data')
    run_dir = os.path.join(scratch, 'run')
    stub_dir = os.path.join(scratch, 'bin')
    opened = os.path.join(scratch, 'opened')
    os.makedirs(data)
    os.makedirs(run_dir, mode=0o700)
    os.makedirs(stub_dir)
    report, report_fd = open_report(scratch)

    procs = []
    failures = []
    app_pid = None
    driver = None

    check = checker(failures)

    try:
        fx, fx_port, fx_ca = start_service(fake_https, os.path.join(scratch, 'fx'), {
            FX_PATH: {'status': 200, 'body': {'result': 'success', 'time_last_update_utc': 'Thu, 01 Jan 2026',
                                              'rates': {'CNY': 7.1, 'EUR': 0.92, 'GBP': 0.79, 'JPY': 150}}}
        }, artifacts, 'fx')
        procs.append(fx)
        weather, weather_port, weather_ca = start_service(fake_https, os.path.join(scratch, 'weather'), {
            WEATHER_PATH: {'status': 200, 'body': [
                {'current': {'temperature_2m': 21.6, 'weather_code': 0, 'wind_speed_10m': 7.5}}]}
        }, artifacts, 'weather')
        procs.append(weather)
        roots = os.path.join(scratch, 'roots.pem')
        with open(roots, 'w') as out:
            for ca in (fx_ca, weather_ca):
                with open(ca) as f:
                    out.write(f.read())
        feeds = os.path.join(scratch, 'feeds.json')
        with open(feeds, 'w') as f:
            json.dump({'fxHost': 'localhost', 'fxPort': fx_port, 'cryptoHost': 'localhost',
                       'cryptoPort': fx_port, 'newsHost': 'localhost', 'newsPort': fx_port,
                       'weatherHost': 'localhost', 'weatherPort': weather_port,
                       'weatherHome': 'https://localhost:%d/' % weather_port}, f)
        stub = os.path.join(stub_dir, 'xdg-open')
        with open(stub, 'w') as f:
            f.write('#!/bin/sh\nprintf \'%%s\\n\' "$#" "$@" > \'%s\'\n' % opened)
        os.chmod(stub, 0o755)

        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir, SSL_CERT_FILE=roots,
                   TILVARON_TICKER_FEEDS=feeds, PATH=stub_dir + os.pathsep + os.environ.get('PATH', ''))
        wd = subprocess.Popen(['WebKitWebDriver', '--port=%d' % port], env=env,
                              stdout=open(os.path.join(artifacts, 'ticker-webdriver.log'), 'w'),
                              stderr=subprocess.STDOUT)
        procs.append(wd)
        driver = Driver(port)
        driver.wait_ready()
        driver.start(wrapper, [report, app, '--automation'])
        app_pid = int(read_report_line(report_fd))

        got = driver.run(PRELUDE + '''
(async () => {
  await until(() => window.VX && window.Views, 'the page');
  await window.Views.load();
  localStorage.setItem('quorvel-ticker', JSON.stringify({fx: true, weather: true, speed: 5}));
  localStorage.setItem('quorvel-ticker-off1', '1');
  done(document.querySelector('#statusbar .tb-marquee').hidden);
})().catch(fail);''')
        check('with nothing stored the line is hidden', True, got)

        driver.call('POST', '/session/%s/refresh' % driver.session, {})
        got = driver.run(PRELUDE + '''
(async () => {
  await until(() => window.VX && window.Views, 'the page');
  await window.Views.load();
  const tick = await until(() => document.querySelector('#tb-marquee-track .tb-tick'), 'the line', 30000);
  const copies = document.querySelectorAll('#tb-marquee-track .tb-marquee-copy');
  done([document.querySelector('#statusbar .tb-marquee').hidden, copies.length,
        tick.textContent, copies[0].querySelectorAll('.tb-tick')[1].textContent].join('|'));
})().catch(fail);''')
        check('after a reload the line shows the rates and the weather',
              'false|2|汇率  美元/人民币 7.10  欧元/人民币 7.72  英镑/人民币 8.99  100日元/人民币 4.73|天气  北京 22°',
              got)
        driver.screenshot(os.path.join(artifacts, 'ticker-line.png'))

        got = driver.run(PRELUDE + '''
(async () => {
  document.querySelector('#tb-marquee-track .tb-tick[data-tick="fx"]').click();
  const rows = await until(() => {
    const r = document.querySelectorAll('#conv .tk-row');
    return r.length ? r : null;
  }, 'the detail tab');
  const tab = document.querySelector('#tabstrip .tab.active .tab-t');
  done([window.Tabs.active(), tab ? tab.textContent : 'no tab', rows.length,
        document.querySelector('#conv .tk-title').textContent].join('|'));
})().catch(fail);''')
        check('a click opens the tab 汇率 with four rows', 'tick:fx|汇率|4|汇率', got)
        driver.screenshot(os.path.join(artifacts, 'ticker-detail.png'))

        got = driver.run(PRELUDE + '''
(async () => {
  document.querySelector('#conv .tk-row button').click();
  await new Promise(r => setTimeout(r, 200));
  done(window.__seenToasts.join('|'));
})().catch(fail);''')
        check('opening a row shows no failure', '', got)
        deadline = time.time() + 15
        while not os.path.exists(opened) and time.time() < deadline:
            time.sleep(0.1)
        seen = open(opened).read() if os.path.exists(opened) else 'nothing'
        check('打开 hands the rate URL to xdg-open as one argument',
              '1\nhttps://localhost:%d%s\n' % (fx_port, FX_PATH), seen)
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        stop_run(driver, app_pid, procs, report_fd, scratch)
    print('ticker: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
