#!/usr/bin/env python3
"""The start-up benchmark's static copy of the log-in view is made from the page's own start
scripts: making it runs them as `make bench` does, so a change to the page that would stop the
benchmark before its end fails here. The copy must hold the account form as the account module
draws it (the domain drop-down's choices included) and every icon drawn, and no script of the
page but the benchmark's reports and the star field's motion."""
import os
import re
import subprocess
import sys
import tempfile


def main():
    root = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        run = subprocess.run([sys.executable, os.path.join(root, "scripts", "bench-startup.py"), "--static-copy",
                              scratch], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"the static copy was not made (rc={run.returncode}):\n{run.stdout}{run.stderr}")
        path = run.stdout.strip().splitlines()[-1]
        with open(path, encoding="utf-8") as f:
            page = f.read()
    problems = []
    form = re.search(r'<form id="account-form" class="account-form">(.*?)</form>', page, flags=re.S)
    if not form or 'id="acct-submit"' not in form.group(1):
        problems.append("the account form is not drawn into the copy")
    elif 'value="__other__"' not in form.group(1):
        problems.append("the domain drop-down lacks its 其他域名… choice")
    empty = sorted(set(re.findall(r'<i data-ico="([^"]+)"></i>', page)))
    if empty:
        problems.append(f"icons left undrawn: {empty}")
    sources = re.findall(r'<script\b[^>]*\bsrc="([^"]+)"', page)
    if sources != ["js/space_motion.js"]:
        problems.append(f"the copy loads scripts of the page: {sources}")
    if 'style="display:block"' not in page:
        problems.append("the log-in view is not shown in the copy")
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    main()
