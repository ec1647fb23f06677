#!/usr/bin/env bash
# Starts the application for the end-to-end run in WebDriver's place and reports on a pipe,
# one line each, the application's process id and, once it has ended, its exit status.
# A TERM, INT or HUP sent here is passed on to the application.
#   scripts/e2e-app-wrapper.sh <report-fifo> <application> [args...]
report=$1
shift
"$@" &
child=$!
# Read-write opens of the pipe never block, so a run that stopped reading cannot hang this.
printf '%s\n' "$child" 1<>"$report"
trap 'kill -TERM "$child" 2>/dev/null' TERM
trap 'kill -INT "$child" 2>/dev/null' INT
trap 'kill -HUP "$child" 2>/dev/null' HUP
rc=0
wait "$child" || rc=$?
# A trapped signal ends the wait early; wait again while the application still runs.
while kill -0 "$child" 2>/dev/null; do
  rc=0
  wait "$child" || rc=$?
done
printf '%s\n' "$rc" 1<>"$report"
exit "$rc"
