#!/usr/bin/env bash
# Runs the desktop shell's tests (CTest's label "shell") and the end-to-end run of the application
# under WebDriver (scripts/run-e2e.sh) on lanes that run at once: two when this process may use
# two processors or more, else one. Many of these tests wait on the application (its windows, its
# web process, its restarts) more than on the processors.
#   scripts/run-desktop-tests.sh [build-dir]
# Each lane has an X server (Xvfb) of its own, a private session bus, an unlocked test keyring and
# data, runtime, config and cache directories of its own, and runs its tests one at a time. The
# tests are split so that the lanes end together, by the times the lanes took in this build tree's
# earlier runs, else those of scripts/desktop-test-times.txt; lane 1 also runs the end-to-end run.
# Each lane's output is shown as it comes, each line led by the lane's name, and kept in
# <build-dir>/desktop-lanes/lane-N.log. The run fails when any test of any lane fails.
set -euo pipefail
build_dir=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)

for tool in Xvfb xauth mcookie dbus-run-session gnome-keyring-daemon python3; do
  command -v "$tool" >/dev/null || { echo "run-desktop-tests: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

lanes=1
[ "$("$here/usable-cores.sh")" -ge 2 ] && lanes=2

scratch=$(mktemp -d)
# An X server still running (the run was stopped) ends with the run.
end_run() {
  local pid_file
  for pid_file in "$scratch"/lane-*/xvfb.pid; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap end_run EXIT
# What the lanes keep in the build tree: their logs, the test directory CTest runs each lane's
# tests from (its Testing/ records are the lane's own, not shared with the other lane's CTest),
# and the times of the last runs.
kept="$build_dir/desktop-lanes"
mkdir -p "$kept"
times="$kept/times.txt"

# The listing also brings the build tree's discovered test cases up to date, once, before the
# lanes' CTest runs read them.
ctest --test-dir "$build_dir" --show-only=json-v1 -L shell >"$scratch/tests.json"
python3 "$here/desktop-lanes.py" split "$lanes" "$scratch/tests.json" "$scratch" "$times" \
  "$here/desktop-test-times.txt" | sed 's/^/run-desktop-tests: /'

# An X server on a display number it picks itself (no race with another lane or another run
# starting at the same moment), with an authorization cookie, as xvfb-run would give.
# -noreset: the X server otherwise resets whenever its last client leaves, and an application
# started again at that moment (a test's restart) finds no display to open.
start_display() {  # lane-home; sets DISPLAY, XAUTHORITY and xvfb_pid
  local auth="$1/Xauthority" cookie number fd
  cookie=$(mcookie)
  # The server takes every cookie of its file whatever display it names; clients look up theirs.
  : >"$auth"
  xauth -q -f "$auth" add :0 . "$cookie"
  exec {fd}< <(exec Xvfb -displayfd 3 -auth "$auth" -nolisten tcp -screen 0 1600x1000x24 -noreset \
                 3>&1 >"$1/xvfb.log" 2>&1)
  xvfb_pid=$!
  echo "$xvfb_pid" >"$1/xvfb.pid"
  if ! read -r -t 60 -u "$fd" number; then
    exec {fd}<&-
    echo "the X server did not start:"
    cat "$1/xvfb.log"
    return 1
  fi
  exec {fd}<&-
  xauth -q -f "$auth" add ":$number" . "$cookie"
  export DISPLAY=":$number" XAUTHORITY="$auth"
}

lane() {  # number
  local n=$1 home="$scratch/lane-$n" tests_dir="$kept/lane-$n" status=0
  mkdir -p "$home/data" "$home/runtime" "$home/config" "$home/cache" "$tests_dir"
  chmod 700 "$home/runtime"
  export XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache"
  printf 'subdirs("%s")\n' "$build_dir" >"$tests_dir/CTestTestfile.cmake"
  start_display "$home" || return 1
  echo "display $DISPLAY; tests: $(wc -l <"$scratch/lane-$n.names")$([ "$n" = 1 ] && echo ' and the end-to-end run')"
  dbus-run-session -- bash -c '
    set -uo pipefail
    eval "$(printf tv-test-pass | gnome-keyring-daemon --unlock --components=secrets)"
    export TV_TEST_KEYRING=1
    status=0
    if [ -n "$2" ]; then
      ctest --test-dir "$1" -R "$2" --no-tests=error --output-on-failure --timeout 300 || status=1
    fi
    if [ "$3" = 1 ]; then
      start=$SECONDS
      "$4/run-e2e.sh" "$5" || status=1
      echo "end-to-end run: $((SECONDS - start)) s" >"$6"
    fi
    exit "$status"
  ' _ "$tests_dir" "$(cat "$scratch/lane-$n.regex")" "$([ "$n" = 1 ] && echo 1 || echo 0)" "$here" \
    "$build_dir" "$home/e2e-time" || status=$?
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -f "$home/xvfb.pid"
  return "$status"
}

# The names of the lane's tests that its log shows no end of: a name the expression missed would
# otherwise pass unseen.
not_run() {  # number
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1/p' "$kept/lane-$1.log" >"$scratch/lane-$1.finished"
  grep -vxF -f "$scratch/lane-$1.finished" "$scratch/lane-$1.names" || true
}

started=$SECONDS
for n in $(seq "$lanes"); do
  # The lane's stream: kept whole in its log, shown with the lane's name before each line.
  ( status=0; lane "$n" || status=$?; echo "$status" >"$scratch/lane-$n.status" ) 2>&1 | grep --line-buffered -v "Failed to set fd limit" |
    tee "$kept/lane-$n.log" | sed -u "s/^/lane $n | /" &
done
wait

failed=0
logs=()
echo "---- desktop tests on $lanes lane(s): $((SECONDS - started)) s"
for n in $(seq "$lanes"); do
  logs+=("$kept/lane-$n.log")
  status=$(cat "$scratch/lane-$n.status" 2>/dev/null || echo "no status")
  missing=$(not_run "$n" | tr '\n' ' ')
  summary=$(grep -E '^[0-9]+% tests passed' "$kept/lane-$n.log" | tail -n 1 || true)
  echo "lane $n: ${summary:-no CTest summary}$(sed -n 's/^/; /p' "$scratch/lane-$n/e2e-time" 2>/dev/null)"
  if [ "$status" != 0 ] || [ -n "$missing" ]; then
    failed=1
    # What failed, again at the end where it is read first: CTest's list of failed tests, the
    # end-to-end run's failed checks and tally, and what kept the lane from running.
    { sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$kept/lane-$n.log"
      grep -E '^FAILED: |^e2e: |^run-e2e: |^the X server did not start' "$kept/lane-$n.log" || true
      [ -z "$missing" ] || echo "not run: $missing"
    } | sed "s/^/lane $n: /"
    echo "lane $n: its whole output is in $kept/lane-$n.log"
  fi
done
e2e_seconds=$(sed -n 's/^end-to-end run: \([0-9]*\) s$/\1/p' "$scratch/lane-1/e2e-time" 2>/dev/null || true)
python3 "$here/desktop-lanes.py" record "$times" "${logs[@]}" ${e2e_seconds:+--e2e "$e2e_seconds"}
exit "$failed"
