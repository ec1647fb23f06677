#!/usr/bin/env bash
# Every module's log target lies in the quorvel_app_lib:: family, which the default log filter
# lets through at debug level; a target outside it would lose its debug lines unseen. The agent
# framework (src/agent) is a library of its own and logs under its own names.
#   tests/support/check_log_targets.sh <source-dir>
set -euo pipefail
src=${1:?source directory}
stray=$(grep -rnoE --exclude-dir=agent --include='*.cpp' --include='*.hpp' 'Logger [A-Za-z_]+\{"[^"]*"\}' "$src" |
  grep -vE '\{"quorvel_app_lib::[a-z_:]+"\}$' || true)
found=$(grep -rcE --exclude-dir=agent --include='*.cpp' --include='*.hpp' 'Logger [A-Za-z_]+\{"' "$src" | awk -F: '{n += $2} END {print n + 0}')
if [ "$found" -eq 0 ]; then
  echo "no log targets found under $src"
  exit 1
fi
if [ -n "$stray" ]; then
  echo "log targets outside quorvel_app_lib:: :"
  echo "$stray"
  exit 1
fi
echo "$found log targets, all under quorvel_app_lib::"
