#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are skipped by apt; when all are present nothing is fetched.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache mold pkg-config make
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev b3sum
  # the start-up layout's list is made from runs under callgrind (scripts/gen-start-order.py), and
  # its test runs that road on a small program
  valgrind
  # the fuzz targets (tests/fuzz): clang 16 with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # async runtime, HTTP, URL (every Boost name must carry 1.81)
  libboost1.81-dev libboost-url1.81-dev
  # outgoing HTTP and the CA certificates its TLS checks servers against
  libcurl4-openssl-dev ca-certificates
  # the exact-bytes TLS client of the account registry (OpenSSL), its built-in roots taken from
  # ca-certificates at build time
  libssl-dev
  # JSON, crypto, protobuf, storage; TOML for the model gateway's configuration
  nlohmann-json3-dev libsodium-dev libargon2-dev librust-blake3-dev
  libprotobuf-dev protobuf-compiler libsqlite3-dev libtomlplusplus-dev
  # Unicode character properties (which characters error messages escape), IDNA for URL hosts
  libicu-dev
  # the BIP-39 English word list that the vault's recovery code is checked against
  python3-mnemonic
  # QUIC
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # DNS look-ups of node address records (TXT) for the peer-to-peer layer's discovery
  libc-ares-dev
  # desktop shell: window and webview, tray menu (dbusmenu; its GTK part for the shortcut property),
  # notifications, credential store, packed page files
  libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libdbusmenu-gtk3-dev libnotify-dev libsecret-1-dev libbrotli-dev
  # opening received files and links with the user's default applications (xdg-open)
  xdg-utils
  # desktop tests: X server, session bus and keyring, WebDriver, screenshots, window stacking
  xvfb xauth dbus gnome-keyring webkit2gtk-driver x11-apps x11-utils curl python3
  # a font with Chinese glyphs for the page's texts, and a colour emoji font for the emoji picker
  # and messages (without it emoji show as empty boxes)
  fonts-wqy-zenhei fonts-noto-color-emoji
  # desktop tests of the global shortcut: synthetic key presses
  xdotool
  # desktop tests of the tray icon: the tray host's watcher as Debian ships it (status-notifier-watcher)
  haskell-status-notifier-item-utils
  # document readers of the agent's office tools: ZIP packages, spreadsheet XML, PDF text and
  # page images (poppler; PDFium is loaded at run time when present), PNG
  libzip-dev libexpat1-dev libpoppler-cpp-dev libpng-dev
  # test fixtures of the document readers: XLS workbooks and PDFs written by the tests
  python3-xlwt python3-reportlab python3-pil
  # the agent's workspace search: regular expressions; ripgrep as the search benchmark's baseline
  libre2-dev libpcre2-dev ripgrep
  # the office writing tools' tests read the written workbooks back with openpyxl as well
  python3-openpyxl
  # the language server that the lsp tool's end-to-end test starts (Debian's clangd 14)
  clangd
  # test fixtures of the updater: minisign signatures made with a key pair the tests generate
  minisign
  # the chart tool's goldens rendered to PNG for a person to look at (rsvg-convert)
  librsvg2-bin
  # the agent's git tool runs git, and its tests run it in temporary repositories
  git
  # the agent's browser tools drive a headless Chromium; their tests start it
  chromium
  # the page's unit tests: node's test runner, jsdom from npm (tests/ui); the agent's code kernels
  # (Node.js and python3, listed above) run in the process tools' tests
  nodejs
  # voice notes and received media in the page: WebKitGTK's recorder muxes webm/opus, the players
  # decode webm/opus and mp4 (H.264, AAC)
  gstreamer1.0-plugins-good gstreamer1.0-libav
)
# Debian's npm, unless the installed nodejs already brings one (NodeSource's does, and
# conflicts with Debian's npm package).
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
  fi

  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"
fi

# npm packages, pinned by their lock files: marked, the page's Markdown parser
# (ui-vendor/package-lock.json, copied into ui/js/vendor/); jsdom for the page's tests
# (tests/ui/package-lock.json, installed by scripts/run-tests.sh); the MCP servers that the MCP
# client's tests start (tests/fakes/mcp/package-lock.json, installed by scripts/run-tests.sh).
"$(dirname "$0")/vendor-ui.sh"
