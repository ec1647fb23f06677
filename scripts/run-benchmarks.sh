#!/usr/bin/env bash
# Runs every benchmark executable of the build directory given as the first argument.
set -euo pipefail
build_dir=${1:-build-bench}
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
