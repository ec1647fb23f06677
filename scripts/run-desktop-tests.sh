#!/usr/bin/env bash
# Runs the desktop shell's tests with a display (Xvfb), a private session bus and an
# unlocked test keyring, then the end-to-end run of the application under WebDriver.
#   scripts/run-desktop-tests.sh [build-dir]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)

for tool in xvfb-run dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "run-desktop-tests: $tool is missing (scripts/install-deps.sh)"; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/data" "$scratch/runtime" "$scratch/config"
chmod 700 "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config"

# -noreset: the X server otherwise resets whenever its last client leaves, and an application
# started again at that moment (a test's restart) finds no display to open.
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bash -c '
  set -euo pipefail
  eval "$(printf tv-test-pass | gnome-keyring-daemon --unlock --components=secrets)"
  export TV_TEST_KEYRING=1
  ctest --test-dir "$1" -L shell --output-on-failure --timeout 300
  "$2/run-e2e.sh" "$1"
' _ "$build_dir" "$here" 2> >(grep -v "Failed to set fd limit" >&2)
