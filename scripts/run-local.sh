#!/usr/bin/env bash
# Tries the application out on one machine: starts, from a build tree, a home node of its own (the
# test fake tv_fake_node, seeded with a friend, a group and a channel from
# tests/fakes/tool/local_node_seed.json), a fake account registry that names that node for the
# domain "local.test", and a fake signed-record discovery service with which the node files its
# address; then runs the application pointed at them through its environment, in a data
# directory of its own, and stops the fakes when it ends.
#   scripts/run-local.sh [build-dir] [command ...]
# The command (default: the application) runs with the environment of the local run: the
# registry (TILVARON_REGISTRY_URL), the registry's test CA (SSL_CERT_FILE) and the data directory
# (XDG_DATA_HOME, under <build-dir>/local-run, or TV_LOCAL_DIR when set). The node's key is new at
# every start, so an account made in an earlier run is registered again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(realpath "${1:-build}")
[ $# -gt 0 ] && shift
state=${TV_LOCAL_DIR:-$build_dir/local-run}
# TV_LOCAL_FRESH=1 starts from an empty directory (the end-to-end check does).
[ "${TV_LOCAL_FRESH:-}" = 1 ] && rm -rf "$state"
for prog in tests/tv_fake_node tests/tv_fake_https_server tests/tv_fake_record_server src/app/tilvaron; do
  [ -x "$build_dir/$prog" ] || { echo "run-local: $build_dir/$prog is missing (make build)"; exit 1; }
done
mkdir -p "$state/registry" "$state/data/quorvel-app"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
# Starts a fake in the background, its standard output in a file; waits for `lines` lines of it.
start() {  # name lines command...
  local name=$1 lines=$2
  shift 2
  rm -f "$state/$name.out"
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
start home-node 1 "$build_dir/tests/tv_fake_node" --pkarr "$pkarr_url" "$here/../tests/fakes/tool/local_node_seed.json"
node_id=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["id"])' "$state/home-node.out")
python3 - "$state/registry/answers.json" "$node_id" <<'PY'
import json, sys
json.dump({"/api/catalog": {"status": 200, "body": {"items": [{"domain": "local.test"}]}},
           "/api/resolve?domain=local.test": {"status": 200, "body": {"domain": "local.test", "pubkey": sys.argv[2]}}},
          open(sys.argv[1], "w"))
PY
start registry 2 "$build_dir/tests/tv_fake_https_server" "$state/registry" "$state/registry/answers.json"
TILVARON_REGISTRY_URL=$(sed -n 1p "$state/registry.out")
SSL_CERT_FILE=$(sed -n 2p "$state/registry.out")
XDG_DATA_HOME="$state/data"
export TILVARON_REGISTRY_URL SSL_CERT_FILE XDG_DATA_HOME

# The page learns of the local discovery service and federation as an invite link would tell it:
# through its stored settings, which the application reads from its data directory at start.
python3 - "$state/data/quorvel-app/ui-state.json" "$pkarr_url" <<'PY'
import json, os, sys
path, pkarr = sys.argv[1], sys.argv[2]
try:
    kept = json.load(open(path))
    kept = kept if isinstance(kept, dict) else {}
except (OSError, ValueError):
    kept = {}
kept.update({"vx-pkarr-url": pkarr, "vx-federation": "local"})
with open(path + ".tmp", "w") as f:
    json.dump(kept, f, ensure_ascii=False)
os.replace(path + ".tmp", path)
PY

cat <<TXT
run-local: home node $node_id (seeded: the friend lin@local.test, the group 本地试用群, the channel 本地频道)
run-local: account registry $TILVARON_REGISTRY_URL serves the domain local.test
run-local: data directory $XDG_DATA_HOME/quorvel-app
run-local: register any name @local.test on the log-in page (8 characters of password or more)
TXT
if [ $# -gt 0 ]; then
  "$@"
else
  "$build_dir/src/app/tilvaron"
fi
