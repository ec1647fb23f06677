#!/usr/bin/env bash
# Runs every benchmark executable of the build directory given as the first argument, then the
# start-up benchmark under a display and a private session bus.
set -euo pipefail
build_dir=$(realpath "${1:-build-release}")
here=$(cd "$(dirname "$0")" && pwd)
# The benchmark programs run in a scratch folder removed at the end, so that what one writes
# where it runs never lands in the source tree.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tv-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  (cd "$scratch" && "$b" --benchmark_counters_tabular=true)
done
# The page's scripted benchmarks (node) load the page as its tests do: jsdom of tests/ui, the
# page's vendored libraries and the application's recorded replies.
"$here/vendor-ui.sh"
(cd "$here/../tests/ui" && npm ci --no-audit --no-fund)
export TV_PAGE_REPLIES="$build_dir/tests/page_replies.json"
"$build_dir/tests/tv_page_replies" "$here/../tests/ui/support/page_requests.json" "$TV_PAGE_REPLIES"
for b in "$here"/../bench/*_bench.js; do
  [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  node "$b"
done
echo "== start-up"
# The application reads the credential store at start-up: give it an unlocked test keyring
# on a private session bus, as the desktop tests do (-noreset, as there: the bench starts the
# application many times, and one started as the X server resets would find no display).
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bash -c '
  eval "$(printf tv-bench-pass | gnome-keyring-daemon --unlock --components=secrets)"
  "$1/bench-startup.py" "$2"
' _ "$here" "$build_dir" 2> >(grep -v "Failed to set fd limit" >&2)
