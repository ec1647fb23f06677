#!/usr/bin/env python3
"""The agent's files in the real window: with a FIFO in the place of providers.json, lsp.json and
mcp.json (each a reader once waited on for good), the workbench comes up, its agent answers the
provider list and the connector list, the FIFO of providers.json is removed (it holds no data:
the name is free for the next save, and no FIFO is left under it or its backup name), and TERM ends
the application.

Needs a display and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  agent_files_term.py <tilvaron> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import stat
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import checker, read_report_line, report_broken_run  # noqa: E402
from workbench_run import WorkbenchRun  # noqa: E402

FIFOS = ('providers.json', 'lsp.json', 'mcp.json')


def api(status, request):
    """One request to the workbench's agent, with the token of its address; the reply as a value."""
    url, token = status['url'].split('/?t=')
    call = urllib.request.Request(url + '/api', data=json.dumps(request).encode(), method='POST',
                                  headers={'Content-Type': 'application/json',
                                           'Authorization': 'Bearer ' + token})
    with urllib.request.urlopen(call, timeout=120) as answer:
        return json.loads(answer.read())


def main():
    app, wrapper, artifacts = sys.argv[1:4]
    failures = []
    check = checker(failures)
    run = WorkbenchRun(app, wrapper, artifacts, 'agent-files-term')
    try:
        config = os.path.join(run.data_dir(), 'quorvel-app', 'zel-agent', 'config')
        os.makedirs(config, exist_ok=True)
        for name in FIFOS:
            os.mkfifo(os.path.join(config, name), 0o600)
        run.start()
        status = run.status()
        check('the workbench runs', True, bool(status.get('running')))
        providers = api(status, {'cmd': 'list_providers'})
        check('the provider list is answered', True, providers.get('ok'))
        servers = api(status, {'cmd': 'list_mcp_servers'})
        check('the connector list is answered', True, servers.get('ok'))
        def fifo_at(name):
            path = os.path.join(config, name)
            return os.path.lexists(path) and stat.S_ISFIFO(os.lstat(path).st_mode)

        check('the FIFO of providers.json is removed, its name free', [False, False],
              [fifo_at('providers.json'), fifo_at('providers.json.bad')])

        run.driver.watch_end(None)
        os.kill(run.app_pid, 15)
        ended = read_report_line(run.report_fd, 60)
        check('TERM ends the application', True, ended is not None)
        if ended is not None:
            run.app_pid = None
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop(failed=bool(failures))
    print('agent files and TERM: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
