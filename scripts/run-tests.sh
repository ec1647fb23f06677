#!/usr/bin/env bash
# Runs every test of the build directory given as the first argument, then a few seconds of each
# fuzz target of the fuzz build directory given as the second, when there is one.
set -euo pipefail
build_dir=${1:-build}
fuzz_dir=${2:-}
# The processors this run may use (its affinity, fewer when its control group's quota allows less).
cores=$("$(dirname "$0")/usable-cores.sh")
# A quarter of the tests' time is spent waiting (timers, peers, child programs): half as many tests
# again as there are cores keeps the cores busy without the tests slowing each other.
jobs=$(( cores * 3 / 2 ))
# Some tests hold a few hundred MiB (the document reader's children meet their memory limit): on a
# machine with many cores and little memory, no more tests at once than 512 MiB each can have.
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
if [ -n "$available_kib" ] && [ $(( available_kib / 524288 )) -lt "$jobs" ]; then
  jobs=$(( available_kib / 524288 > 2 ? available_kib / 524288 : 2 ))
fi
# Tests must never touch the user's real data directory.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME="$scratch/data"
mkdir -p "$XDG_DATA_HOME"
# The page's tests run on jsdom from npm, pinned by tests/ui/package-lock.json, and load the
# page's vendored libraries (ui-vendor/package-lock.json).
"$(dirname "$0")/vendor-ui.sh"
(cd "$(dirname "$0")/../tests/ui" && npm ci --no-audit --no-fund)
# The MCP client's tests start npm MCP servers over stdio, pinned by tests/fakes/mcp/package-lock.json.
(cd "$(dirname "$0")/../tests/fakes/mcp" && npm ci --no-audit --no-fund)
# Everything that needs no desktop; the shell's tests run below with a display.
ctest_status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 -LE '^shell$' \
  | tee "$scratch/ctest.log" || ctest_status=$?
if [ "$ctest_status" -ne 0 ]; then
  # The failures' own lines are far up in a long log: they end it, after what the failed tests do
  # when run again one at a time (the run has failed either way).
  ctest --test-dir "$build_dir" --rerun-failed --output-on-failure --timeout 300 >"$scratch/rerun.log" 2>&1 || true
  echo "---- run again one at a time: $(grep -cE 'Test +#[0-9]+: .* Passed' "$scratch/rerun.log") of the failed tests passed"
  echo "---- what the failed tests said:"
  grep -E -A4 ': Failure$|^not ok|AssertionError|\*\*\*Timeout|\*\*\*Exception' "$scratch/ctest.log" | grep -v '^--$' | tail -n 24
  exit 1
fi
"$(dirname "$0")/run-desktop-tests.sh" "$build_dir"
if [ -n "$fuzz_dir" ]; then
  FUZZ_SECONDS=${FUZZ_SMOKE_SECONDS:-3} ctest --test-dir "$fuzz_dir" -L hostile_input -j "$cores" \
    --output-on-failure --timeout 120
fi
