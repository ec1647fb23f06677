#!/usr/bin/env bash
# Tries the application out on one machine: starts, from a build tree, a home node of its own (the
# test fake tv_fake_node, seeded with a friend who answers, a group and a channel from
# tests/fakes/tool/local_node_seed.json), a relay server, a fake account registry that names that
# node for the domain "local.test", and a fake signed-record discovery service with which the node
# files its address; then runs the application pointed at them through its environment, in a data
# directory of its own, and stops the fakes when it ends.
#   scripts/run-local.sh [build-dir] [command ...]
# The command (default: the application) runs with the environment of the local run: the
# registry (TILVARON_REGISTRY_URL), the test CAs of the registry and the relay (SSL_CERT_FILE), no
# update server (TILVARON_UPDATE_URL empty) and the data directory (XDG_DATA_HOME, under
# <build-dir>/local-run, or TV_LOCAL_DIR when set). The node keeps its key, its accounts and its
# device records in that directory, so an account made in an earlier run logs in again and a
# device revoked or frozen there stays out.
# TV_LOCAL_SECOND=1 (`make run-local SECOND=1`) starts a second user on the node of a local run that
# is going on, with a data directory and runtime directory of its own; it starts no fakes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(realpath "${1:-build-release}")
[ $# -gt 0 ] && shift
state=${TV_LOCAL_DIR:-$build_dir/local-run}

# The page learns of the local discovery service, relay and federation as an invite link would
# tell it: through its stored settings, which the application reads from its data directory.
store_settings() {  # data-dir
  mkdir -p "$1/quorvel-app"
  python3 - "$1/quorvel-app/ui-state.json" "$pkarr_url" "$relay_url" <<'PY'
import json, os, sys
path, pkarr, relay = sys.argv[1:4]
try:
    kept = json.load(open(path))
    kept = kept if isinstance(kept, dict) else {}
except (OSError, ValueError):
    kept = {}
kept.update({"vx-pkarr-url": pkarr, "vx-relay-urls": relay, "vx-federation": "local"})
# Written as a file of its own: a link left in its place is removed, not written through.
if os.path.islink(path + ".tmp"):
    os.remove(path + ".tmp")
with open(path + ".tmp", "w") as f:
    json.dump(kept, f, ensure_ascii=False)
os.replace(path + ".tmp", path)
PY
}

# A process's start time (clock ticks after boot), empty once it has ended: with its number, it
# tells a run from another program that was given the number of one that ended.
proc_start() {  # pid
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[19]:-}"
}

# Whether the process numbered `pid` runs and, when `start` is given, is the one that started then.
still_runs() {  # pid [start]
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  [ -z "${2:-}" ] || [ "$(proc_start "$1")" = "$2" ]
}

run_app() {
  if [ $# -gt 0 ]; then
    "$@"
  else
    "$build_dir/src/app/tilvaron"
  fi
}

if [ "${TV_LOCAL_SECOND:-}" = 1 ]; then
  [ -f "$state/run.env" ] || { echo "run-local: no local run is going on in $state (start make run-local first)"; exit 1; }
  # shellcheck source=/dev/null
  . "$state/run.env"
  still_runs "$run_pid" "${run_start:-}" ||
    { echo "run-local: the local run in $state has ended (start make run-local first)"; exit 1; }
  second="$state/second"
  mkdir -p "$second/data" "$second/run"
  chmod 700 "$second/run"
  XDG_DATA_HOME="$second/data"
  XDG_RUNTIME_DIR="$second/run"
  export TILVARON_REGISTRY_URL SSL_CERT_FILE TILVARON_UPDATE_URL XDG_DATA_HOME XDG_RUNTIME_DIR
  # The second user's run already going on: this start only brings its window forward (the
  # application hands its command line over to the running one), as a second make run-local does.
  # The pid file names the run by its number and start time: one left without the time, or whose
  # number another program has now, is of a run that ended.
  if [ -f "$second/run.pid" ]; then
    second_pid='' second_start=''
    read -r second_pid second_start _ <"$second/run.pid" || true
    if [ -n "$second_start" ] && still_runs "$second_pid" "$second_start" &&
       tr '\0' ' ' <"/proc/$second_pid/cmdline" 2>/dev/null | grep -q 'run-local.sh'; then
      echo "run-local: the second user's run is going on (process $second_pid): bringing its window forward"
      run_app "$@"
      exit
    fi
  fi
  store_settings "$second/data"
  # Written as a file of its own: a link left in its place is removed, not followed.
  rm -f "$second/run.pid"
  echo "$$ $(proc_start $$)" >"$second/run.pid"
  echo "run-local: a second user on home node $node_id, data directory $XDG_DATA_HOME/quorvel-app"
  run_app "$@"
  exit
fi

# A local run already going on in this directory: a second start only brings its window forward
# (the application hands its command line over to the running one) and touches nothing else: no
# second node on the same key and state, no settings rewritten, run.env kept for SECOND=1.
if [ -f "$state/run.env" ]; then
  # shellcheck source=/dev/null
  running_pid=$(. "$state/run.env" && echo "$run_pid")
  # shellcheck source=/dev/null
  running_start=$(. "$state/run.env" && echo "${run_start:-}")
  if still_runs "$running_pid" "$running_start"; then
    echo "run-local: a local run is going on in $state (process $running_pid): bringing its window forward;"
    echo "run-local: make run-local SECOND=1 starts a second user on its node"
    # shellcheck source=/dev/null
    . "$state/run.env"
    XDG_DATA_HOME="$state/data"
    export TILVARON_REGISTRY_URL SSL_CERT_FILE TILVARON_UPDATE_URL XDG_DATA_HOME
    run_app "$@"
    exit
  fi
fi

# The application runs once per desktop session: while one runs (a local run of another build
# directory or state folder, or the user's own), a start here would only hand its command line
# over to that window. Then nothing is started, and that is said.
if [ $# -eq 0 ]; then
  case "${XDG_RUNTIME_DIR:-}" in
    /*) instance_lock="$XDG_RUNTIME_DIR/quorvel-app/instance.lock" ;;
    *) instance_lock="/tmp/quorvel-app-$(id -u)/instance.lock" ;;
  esac
  # flock answers 75 only when another process holds the lock (not when the file cannot be
  # opened, or flock is missing).
  held=0
  if [ -f "$instance_lock" ] && command -v flock >/dev/null; then
    flock -n -E 75 "$instance_lock" true 2>/dev/null || held=$?
  fi
  if [ "$held" -eq 75 ]; then
    echo "run-local: the application already runs on this desktop (another local run, or your own):"
    echo "run-local: a start here would only bring its window forward, so no node is started for $state;"
    echo "run-local: close that window first, or start a second user of a local run with make run-local SECOND=1"
    exit 1
  fi
fi

# TV_LOCAL_FRESH=1 starts from an empty directory.
[ "${TV_LOCAL_FRESH:-}" = 1 ] && rm -rf "$state"
for prog in tests/tv_fake_node tests/tv_fake_https_server tests/tv_fake_record_server tests/tv_fake_relay_server \
            src/app/tilvaron; do
  [ -x "$build_dir/$prog" ] || { echo "run-local: $build_dir/$prog is missing (make run-local builds it)"; exit 1; }
done
mkdir -p "$state/registry" "$state/relay" "$state/node" "$state/data"

# The gateways of models served in this run dial its home node: they end with it. (Outside a
# try-out a gateway serves on after the application ends, and the next start takes it back.)
# A gateway of this run: its process still runs the gateway on this run's state (a process that
# has ended, even one not yet reaped, has no command line).
is_run_gateway() {  # pid
  case "$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)" in
    *vx-llm-dovureza*"$state"*) return 0 ;;
  esac
  return 1
}
# Each gateway says bye to the node as it ends on SIGTERM: the node stops only once they have
# ended, or been killed after the grace time the application gives them too. They are not this
# script's children, so their ends are watched in /proc.
stop_gateways() {
  local file pid gateways=()
  for file in "$state"/data/quorvel-app/llm_models/*.run/gateway.pid \
              "$state"/second/data/quorvel-app/llm_models/*.run/gateway.pid; do
    [ -f "$file" ] || continue
    pid=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["pid"]))' "$file" 2>/dev/null) || continue
    is_run_gateway "$pid" && kill "$pid" 2>/dev/null && gateways+=("$pid")
  done
  gateways_end_within 5 && return 0
  for pid in "${gateways[@]}"; do is_run_gateway "$pid" && kill -KILL "$pid" 2>/dev/null; done
  gateways_end_within 5 || true
}
# Whether every gateway of `gateways` (the caller's) has ended before `seconds` have passed.
gateways_end_within() {  # seconds
  local end=$((SECONDS + $1)) pid left
  while :; do
    left=0
    for pid in "${gateways[@]}"; do is_run_gateway "$pid" && left=1; done
    [ "$left" = 0 ] && return 0
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}

pids=()
cleanup() {
  rm -f "$state/run.env"
  stop_gateways
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The node writes what it keeps as it stops.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
# Starts a fake in the background, its standard output in a file; waits for `lines` lines of it.
start() {  # name lines command...
  local name=$1 lines=$2
  shift 2
  rm -f "$state/$name.out" "$state/$name.log"
  "$@" >"$state/$name.out" 2>"$state/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ "$(wc -l <"$state/$name.out")" -ge "$lines" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "run-local: $name did not start (see $state/$name.log)"
  exit 1
}

start record-server 1 "$build_dir/tests/tv_fake_record_server"
pkarr_url=$(head -n 1 "$state/record-server.out")
start relay 2 "$build_dir/tests/tv_fake_relay_server" "$state/relay"
relay_url=$(sed -n 1p "$state/relay.out")
start home-node 1 "$build_dir/tests/tv_fake_node" --hold-away --state "$state/node" --pkarr "$pkarr_url" \
  --relay "$relay_url" "$here/../tests/fakes/tool/local_node_seed.json"
node_id=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["id"])' "$state/home-node.out")
rm -f "$state/registry/answers.json"
python3 - "$state/registry/answers.json" "$node_id" <<'PY'
import json, sys
json.dump({"/api/catalog": {"status": 200, "body": {"items": [{"domain": "local.test"}]}},
           "/api/resolve?domain=local.test": {"status": 200, "body": {"domain": "local.test", "pubkey": sys.argv[2]}},
           # The catalogue's query for a domain typed on the log-in card, answered from the same list.
           "domains": [{"domain": "local.test", "pubkey": sys.argv[2]}]},
          open(sys.argv[1], "w"))
PY
start registry 2 "$build_dir/tests/tv_fake_https_server" "$state/registry" "$state/registry/answers.json"
TILVARON_REGISTRY_URL=$(sed -n 1p "$state/registry.out")
# One file of trust anchors for both test CAs: the registry's and the relay's.
rm -f "$state/test-ca.pem"
cat "$(sed -n 2p "$state/registry.out")" "$(sed -n 2p "$state/relay.out")" >"$state/test-ca.pem"
SSL_CERT_FILE="$state/test-ca.pem"
# The try-out has no update server: no update check or report leaves the machine.
TILVARON_UPDATE_URL=""
XDG_DATA_HOME="$state/data"
export TILVARON_REGISTRY_URL SSL_CERT_FILE TILVARON_UPDATE_URL XDG_DATA_HOME
store_settings "$XDG_DATA_HOME"
# What a second user of this run (TV_LOCAL_SECOND=1) needs, written as a file of its own: a link
# left in its place is removed, not written through.
rm -f "$state/run.env"
{
  printf 'run_pid=%q\n' "$$"
  printf 'run_start=%q\n' "$(proc_start $$)"
  printf 'node_id=%q\n' "$node_id"
  printf 'pkarr_url=%q\n' "$pkarr_url"
  printf 'relay_url=%q\n' "$relay_url"
  printf 'TILVARON_REGISTRY_URL=%q\n' "$TILVARON_REGISTRY_URL"
  printf 'SSL_CERT_FILE=%q\n' "$SSL_CERT_FILE"
  printf 'TILVARON_UPDATE_URL=%q\n' "$TILVARON_UPDATE_URL"
} >"$state/run.env"

cat <<TXT
run-local: home node $node_id (seeded: the friend lin@local.test, who answers every message, the group 本地试用群, the channel 本地频道)
run-local: account registry $TILVARON_REGISTRY_URL serves the domain local.test; relay $relay_url
run-local: data directory $XDG_DATA_HOME/quorvel-app
run-local: register any name @local.test on the log-in page (8 characters of password or more);
run-local: make run-local SECOND=1 starts a second user on this node while this run goes on
TXT
run_app "$@"
