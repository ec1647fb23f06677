#!/usr/bin/env bash
# Copies the page's script libraries into ui/js/vendor/ from the versions pinned by
# ui-vendor/package-lock.json (npm ci; the network is needed only when npm's cache lacks them).
# The page loads them from its own files: nothing is fetched at run time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/ui-vendor"
if [ ! -f node_modules/marked/lib/marked.umd.js ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --silent
fi
mkdir -p "$root/ui/js/vendor"
src=node_modules/marked/lib/marked.umd.js
dst="$root/ui/js/vendor/marked.min.js"
if ! cmp -s "$src" "$dst"; then
  cp "$src" "$dst"
fi
