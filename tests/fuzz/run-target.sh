#!/usr/bin/env bash
# Runs one fuzz target: run-target.sh <target> <seed dir> <work corpus dir>
# for FUZZ_SECONDS seconds (3 by default: the smoke run of `make test`). New inputs go to the work
# corpus in the build directory, a finding (crash, leak, failed property) to <work corpus>.findings/.
set -euo pipefail
target=$1
seeds=$2
corpus=$3
seconds=${FUZZ_SECONDS:-3}
mkdir -p "$corpus" "$corpus.findings"
# Stack traces with names and lines.
symbolizer=$(command -v llvm-symbolizer-16 llvm-symbolizer | head -n 1 || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"; fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
exec "$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix="$corpus.findings/" "$corpus" "$seeds"
