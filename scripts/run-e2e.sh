#!/usr/bin/env bash
# End-to-end run of the application, driven through WebKitWebDriver. Needs a display
# and a session bus: run it through scripts/run-desktop-tests.sh.
#   scripts/run-e2e.sh [build-dir]   (screenshot in <build-dir>/e2e-artifacts/)
set -euo pipefail
build_dir=$(realpath "${1:-build}")
app="$build_dir/src/app/tilvaron"
artifacts="$build_dir/e2e-artifacts"
mkdir -p "$artifacts"
[ -n "${DISPLAY:-}" ] || { echo "run-e2e: no DISPLAY"; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)

# WebDriver starts the application through a wrapper that reports on this pipe the
# application's process id and, when it ends, its exit status.
app_report="$artifacts/app-report.fifo"
rm -f "$app_report"
mkfifo "$app_report"
exec 7<>"$app_report"
app_pid=""

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port" >"$artifacts/webdriver.log" 2>&1 &
driver=$!
session=""
fake_node=""
cleanup() {
  [ -n "$session" ] && curl -s -X DELETE "http://127.0.0.1:$port/session/$session" >/dev/null || true
  [ -n "$fake_node" ] && kill "$fake_node" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$driver" 2>/dev/null || true
}
trap cleanup EXIT

wd() {  # method path [json-body]
  curl -s --max-time 60 -X "$1" "http://127.0.0.1:$port$2" -H 'content-type: application/json' ${3:+-d "$3"}
}
value() { python3 -c 'import json,sys; v=json.load(sys.stdin)["value"]; print(v if isinstance(v,str) else json.dumps(v))'; }
run_async() {
  wd POST "/session/$session/execute/async" \
    "$(python3 -c 'import json,sys; print(json.dumps({"script": sys.argv[1], "args": []}))' "$1")" | value
}
passed=0
failed=0
check() {  # name expected actual
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); echo "ok: $1"
  else failed=$((failed + 1)); echo "FAILED: $1: expected [$2], got [$3]"; fi
}

for _ in $(seq 100); do wd GET /status >/dev/null 2>&1 && break; sleep 0.1; done
caps=$(python3 -c 'import json,sys; print(json.dumps({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":sys.argv[1],"args":sys.argv[2:]}}}}))' \
  "$here/e2e-app-wrapper.sh" "$app_report" "$app" --automation)
session=$(wd POST /session "$caps" | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')
read -r -t 30 -u 7 app_pid || { echo "run-e2e: the application's process id was not reported"; exit 1; }

check "page loads from the app scheme" "quorvel://localhost/index.html" "$(wd GET "/session/$session/url" | value)"
check "window title" "TILVARON" "$(wd GET "/session/$session/title" | value)"
check "page scripts ran" "true" "$(run_async 'arguments[0](typeof window.VX === "object" && typeof window.Tabs === "object")')"
check "start-up reaches the log-in view" "block/none" "$(run_async '
  const done = arguments[0];
  const shown = () => document.getElementById("login-view").style.display;
  const poll = (n) => shown() === "block" || n === 0
    ? done(shown() + "/" + document.getElementById("main-view").style.display)
    : setTimeout(() => poll(n - 1), 50);
  poll(200);')"
check "drawn window chrome after the platform probe" "true" \
  "$(run_async 'arguments[0](document.body.classList.contains("no-native-decor"))')"
check "a command from the page is answered" "Command no_such_command not found" \
  "$(run_async 'const done = arguments[0]; window.__QV__.invoke("no_such_command", {}).then(v => done("resolved"), e => done(e))')"
check "window operation" "false" "$(run_async 'const d = arguments[0]; window.__QV__.window.isMaximized().then(v => d(String(v)), e => d(e))')"
check "fetch of an own file" "ok" "$(run_async 'const d = arguments[0]; fetch("actbar.json").then(r => d(r.ok ? "ok" : "status " + r.status), e => d(String(e)))')"
check "localStorage" "v" "$(run_async 'localStorage.setItem("tv-e2e", "v"); arguments[0](localStorage.getItem("tv-e2e"))')"
check "inline scripts refused by the policy" "false" \
  "$(run_async 'const d = arguments[0]; const s = document.createElement("script"); s.textContent = "window.__inl = 1"; document.body.appendChild(s); setTimeout(() => d(String(window.__inl === 1)), 0)')"

screenshot() {  # file name
  wd GET "/session/$session/screenshot" | python3 -c 'import base64,json,sys; open(sys.argv[1],"wb").write(base64.b64decode(json.load(sys.stdin)["value"]))' "$artifacts/$1"
}
screenshot main-window.png
# The log-in view in each theme, after two frames so the new colours are painted.
for theme in dark light; do
  check "theme $theme applied" "$theme" "$(run_async "
    const done = arguments[0];
    window.applyTheme('$theme');
    requestAnimationFrame(() => requestAnimationFrame(() => done(document.documentElement.getAttribute('data-theme'))));")"
  screenshot "login-$theme.png"
done
run_async 'window.applyTheme("dark"); arguments[0](true)' >/dev/null

# Connecting: the fake home node on loopback, an identity in a fresh vault, and the connect
# view's own connectAs with the service the user would pick; then the main view in each theme.
"$build_dir/tests/tv_fake_node" >"$artifacts/fake-node.out" 2>"$artifacts/fake-node.log" &
fake_node=$!
for _ in $(seq 100); do [ -s "$artifacts/fake-node.out" ] && break; sleep 0.1; done
node_addr=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).readline().strip()))' "$artifacts/fake-node.out")
check "connect through the connect view" "true/true/flex/true" "$(run_async "
  const done = arguments[0];
  const inv = (c, a) => window.VX.inv(c, a || {});
  (async () => {
    // Start-up has usually made this machine's vault key already; otherwise set one up.
    const status = await inv('auth_status');
    if (!status.unlocked) await inv('setup_master', {password: 'tv-e2e-master'});
    const user = await inv('create_identity');
    const before = document.getElementById('sb-node-text').textContent;
    const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: $node_addr, relayUrls: []});
    const own = await window.connectAs(user, svc, 'e2e');
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const text = document.getElementById('sb-node-text').textContent;
    const on = document.getElementById('sb-dot').classList.contains('on');
    console.log('status line: [' + before + '] -> [' + text + ']');
    done([own === user && (await inv('my_id')) === user, on && text !== '' && text !== '未连接' && text !== before,
          document.getElementById('main-view').style.display, !document.getElementById('c-error') ||
          document.getElementById('c-error').textContent === ''].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
for theme in dark light; do
  run_async "window.applyTheme('$theme'); requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))" >/dev/null
  screenshot "main-$theme.png"
done
run_async 'window.applyTheme("dark"); arguments[0](true)' >/dev/null

# A frame to our own id comes back through the inbox pump, which runs on the runtime's threads:
# its event must still reach the page's listener (events are carried to the main thread).
check "an event sent from a runtime thread reaches a page listener" "true" "$(run_async "
  const done = arguments[0];
  (async () => {
    const me = await window.VX.inv('my_id', {});
    const text = 'e2e-loop-' + Date.now();
    const heard = new Promise(resolve => window.VX.onCoreEvent(p => {
      if (p && p.type === 'message' && p.msg && p.msg.body === text) resolve(true);
    }));
    await window.VX.inv('send_to', {target: me, text: text});
    done(String(await Promise.race([heard, new Promise(r => setTimeout(() => r(false), 15000))])));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"

second_rc=0
timeout 30 "$app" >"$artifacts/second-start.log" 2>&1 || second_rc=$?
check "a second start hands over and exits" "0" "$second_rc"
check "the first instance still runs" "quorvel://localhost/index.html" "$(wd GET "/session/$session/url" | value)"

# The fake home node keeps a device registry: the device that connected above said hello to it
# and is listed among its identity's devices.
check "the home node lists this device" "true" "$(run_async '
  const done = arguments[0];
  (async () => {
    const self = await window.VX.inv("device_self", {});
    const list = await window.VX.inv("device_list", {});
    done(String(Array.isArray(list) && list.some(d => d.device === self.device && d.current === true)));
  })().catch(e => done("error: " + (e && e.message ? e.message : e)));')"

# Media: a small picture uploaded to the home node is served from the blob cache, and saving it
# writes the same bytes into the downloads directory.
png_b64="iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
media=$(run_async "
  const done = arguments[0];
  const inv = (c, a) => window.VX.inv(c, a || {});
  (async () => {
    const ref = await inv('blob_put', {dataB64: '$png_b64', mime: 'image/png'});
    const cached = await inv('blob_cached', {references: [ref]});
    const path = await inv('save_media', {references: [ref], homeNode: '', filename: 'tv-e2e-pixel.png'});
    done(JSON.stringify({cached: cached[0] === 'data:image/png;base64,$png_b64', path: path}));
  })().catch(e => done(JSON.stringify({error: String(e && e.message ? e.message : e)})));")
check "an uploaded picture is served from the blob cache" "true" \
  "$(python3 -c 'import json,sys; print(str(json.loads(sys.argv[1]).get("cached")).lower())' "$media")"
downloads="${HOME:-/tmp}/Downloads"
[ -n "${HOME:-}" ] && [ -d "$downloads" ] || downloads=$(python3 -c 'import tempfile; print(tempfile.gettempdir())')
saved=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("path", ""))' "$media")
check "the saved picture lies in the downloads directory" "$(realpath "$downloads")" \
  "$(if [ -n "$saved" ]; then dirname "$(realpath "$saved")"; fi)"
check "the saved picture holds the uploaded bytes" "$png_b64" \
  "$(if [ -f "$saved" ]; then base64 -w0 "$saved"; fi)"
[ -f "$saved" ] && rm -f "$saved"

# The main thread during an unlock: window operations of the bridge are answered there, and the
# unlock's key derivation must not hold them up. Start-up opened the vault with this device's own
# secret, which the run does not know: the unlock below gives another password, which the vault
# refuses after the same key derivation. A window operation is called in a loop from the page
# while it runs and the longest answer is recorded, beside the longest of a loop without an
# unlock. This is a measurement and fails nothing.
stall=$(run_async '
  const done = arguments[0];
  const win = window.__QV__.window;
  const longest = async (until) => {
    let most = 0, calls = 0;
    while (!until()) {
      const start = performance.now();
      await win.isMaximized();
      most = Math.max(most, performance.now() - start);
      calls++;
    }
    return {ms: Math.round(most), calls: calls};
  };
  (async () => {
    let quiet = 0;
    const idle = await longest(() => quiet++ >= 200);
    let settled = false;
    const busy = longest(() => settled);
    await win.isMaximized();
    const outcome = await window.VX.inv("unlock", {password: "tv-e2e-not-the-device-secret"})
        .then(() => "opened", e => "refused: " + e);
    settled = true;
    const during = await busy;
    done(JSON.stringify({during: during, idle: idle, unlock: outcome}));
  })().catch(e => done(JSON.stringify({error: String(e && e.message ? e.message : e)})));')
printf '%s\n' "$stall" >"$artifacts/unlock-stall.json"
python3 -c '
import json, sys
m = json.loads(sys.argv[1])
if "error" in m:
    print("main-thread stall during unlock not measured: " + m["error"])
else:
    print("main-thread longest stall during unlock: %d ms" % m["during"]["ms"])
    print("  (%d calls during the unlock, which was %s; without an unlock: %d ms over %d calls)"
          % (m["during"]["calls"], m["unlock"], m["idle"]["ms"], m["idle"]["calls"]))
' "$stall" | tee "$artifacts/unlock-stall.txt"

# Quitting: a signal to end the application starts the quit flow, which tells the page and lets
# it answer before the process ends. A listener of the page's own records, through a command,
# that it heard the quit; the value is read back from the data directory once the process ended.
quit_mark="quit-heard-$$-$RANDOM"
check "a quit listener is in place" "true" "$(run_async "
  window.VX.onEvent('tray://action', p => {
    if (p && p.action === 'quit') window.VX.inv('ui_kv_set', {key: 'e2e-quit', value: '$quit_mark'});
  }).then(() => arguments[0](true), e => arguments[0](String(e)));")"
kill -TERM "$app_pid"
if read -r -t 30 -u 7 app_rc; then
  app_pid=""
else
  app_rc="still running after 30 s"
fi
check "the application ends with status 0 after the quit flow" "0" "$app_rc"
if [ -n "${XDG_DATA_HOME:-}" ] && [ "${XDG_DATA_HOME#/}" != "$XDG_DATA_HOME" ]; then
  data_dir="$XDG_DATA_HOME/quorvel-app"
else
  data_dir="$HOME/.local/share/quorvel-app"
fi
check "the page answered the quit before the process ended" "$quit_mark" \
  "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("e2e-quit", ""))' "$data_dir/ui-state.json" 2>/dev/null)"
session=""

echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
