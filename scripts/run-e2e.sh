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

# The account registry: a fake HTTPS service with a test CA, the application's default registry
# for this run (it starts with the environment set here). Its answers file is filled in once the
# fake home node runs; the service reads it again for every request.
registry_dir="$artifacts/registry"
rm -rf "$registry_dir"
mkdir -p "$registry_dir"
echo '{}' >"$registry_dir/answers.json"
"$build_dir/tests/tv_fake_https_server" "$registry_dir" "$registry_dir/answers.json" \
  >"$registry_dir/server.out" 2>"$registry_dir/server.log" &
fake_registry=$!
for _ in $(seq 100); do [ "$(wc -l <"$registry_dir/server.out")" -ge 2 ] && break; sleep 0.1; done
TILVARON_REGISTRY_URL=$(sed -n 1p "$registry_dir/server.out")
SSL_CERT_FILE=$(sed -n 2p "$registry_dir/server.out")
export TILVARON_REGISTRY_URL SSL_CERT_FILE

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port" >"$artifacts/webdriver.log" 2>&1 &
driver=$!
session=""
fake_node=""
cleanup() {
  [ -n "$session" ] && curl -s -X DELETE "http://127.0.0.1:$port/session/$session" >/dev/null || true
  [ -n "$fake_node" ] && kill "$fake_node" 2>/dev/null || true
  [ -n "${fake_registry:-}" ] && kill "$fake_registry" 2>/dev/null || true
  [ -n "${record_server:-}" ] && kill "$record_server" 2>/dev/null || true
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
check() {  # name expected actual [the step's own answer, when actual is made from it]
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); echo "ok: $1"
  else
    failed=$((failed + 1)); echo "FAILED: $1: expected [$2], got [$3]"
    if [ -n "${4:-}" ] && [ "$4" != "$3" ]; then echo "  the step answered: [$4]"; fi
  fi
}

for _ in $(seq 100); do wd GET /status >/dev/null 2>&1 && break; sleep 0.1; done
caps=$(python3 -c 'import json,sys; print(json.dumps({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":sys.argv[1],"args":sys.argv[2:]}}}}))' \
  "$here/e2e-app-wrapper.sh" "$app_report" "$app" --automation)
session=$(wd POST /session "$caps" | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')
read -r -t 30 -u 7 app_pid || { echo "run-e2e: the application's process id was not reported"; exit 1; }

check "page loads from the app scheme" "quorvel://localhost/index.html" "$(wd GET "/session/$session/url" | value)"
check "window title" "TILVARON" "$(wd GET "/session/$session/title" | value)"
check "page scripts ran" "true" "$(run_async 'arguments[0](typeof window.VX === "object" && typeof window.Views === "object")')"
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

# WebKit answers a screenshot after the page's next painted frame; painted without compositing, a
# page at rest paints none. The page is kept painting (tests/e2e/window_run.py's REPAINT_START and
# REPAINT_STOP) until the screenshot has been taken.
repaint() {  # START or STOP
  run_async "$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import window_run; print(getattr(window_run, "REPAINT_" + sys.argv[2]))' "$here/../tests/e2e" "$1")" >/dev/null
}
screenshot() {  # file name
  repaint START
  wd GET "/session/$session/screenshot" | python3 -c 'import base64,json,sys; open(sys.argv[1],"wb").write(base64.b64decode(json.load(sys.stdin)["value"]))' "$artifacts/$1"
  repaint STOP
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
# The node starts from the known state of its seed file (entities, presence, names, groups).
# Reaching by key: the fake node also files its signed address record with a fake record server.
# Outputs of an earlier run go first: the waits below must not read them before the new ones.
rm -f "$artifacts/record-server.out" "$artifacts/fake-node.out"
"$build_dir/tests/tv_fake_record_server" >"$artifacts/record-server.out" 2>"$artifacts/record-server.log" &
record_server=$!
for _ in $(seq 100); do [ -s "$artifacts/record-server.out" ] && break; sleep 0.1; done
pkarr_url=$(head -n 1 "$artifacts/record-server.out")
"$build_dir/tests/tv_fake_node" --pkarr "$pkarr_url" "$here/../tests/fakes/tool/fake_node_seed.json" \
  >"$artifacts/fake-node.out" 2>"$artifacts/fake-node.log" &
fake_node=$!
for _ in $(seq 100); do [ -s "$artifacts/fake-node.out" ] && break; sleep 0.1; done
node_addr=$(python3 -c 'import json,sys; print(json.dumps(open(sys.argv[1]).readline().strip()))' "$artifacts/fake-node.out")
# The log-in card's own road, as a user takes it: the connect form is opened, a new identity is
# made with its "新建" box, the node service is entered with "导入", and "连接" opens the main view.
check "connect through the log-in card's connect form" "shown/identity/service/flex/on" "$(run_async "
  const done = arguments[0];
  const \$ = (id) => document.getElementById(id);
  const until = async (ok) => {
    for (let n = 0; n < 300 && !ok(); n++) await new Promise(r => setTimeout(r, 50));
    return ok();
  };
  const type = (el, value) => { el.value = value; el.dispatchEvent(new Event('input', {bubbles: true}));
                                el.dispatchEvent(new Event('change', {bubbles: true})); };
  (async () => {
    const steps = [];
    const form = \$('connect-form');
    // The account form comes first; its link leads to the connect form.
    if (form.style.display === 'none') \$('login-road').click();
    steps.push(form.style.display !== 'none' && form.offsetParent !== null ? 'shown' : 'hidden');
    const status = await window.VX.inv('auth_status');
    if (!status.unlocked) await window.VX.inv('setup_master', {password: 'tv-e2e-master'});
    \$('c-newuser').click();
    type(\$('newuser-name'), 'e2e 用户');
    \$('newuser-ok').click();
    steps.push(await until(() => \$('c-user').value !== '') ? 'identity' : 'no identity');
    \$('c-newsvc').click();
    const box = \$('svc-form-box');
    type(box.querySelector('[name=name]'), 'e2e 节点');
    type(box.querySelector('[name=mode]'), 'lan');
    type(box.querySelector('[name=node]'), $node_addr);
    box.querySelector('[data-svc=save]').click();
    steps.push(await until(() => \$('c-service').value !== '') ? 'service' : 'no service');
    \$('c-submit').click();
    await until(() => \$('main-view').style.display === 'flex' || \$('c-error').textContent !== '');
    steps.push(\$('main-view').style.display || 'none');
    steps.push(\$('sb-dot').classList.contains('on') ? 'on' : 'off: ' + \$('c-error').textContent);
    done(steps.join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
screenshot connect-form-main.png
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
# Reaching by key: the same identity connects again through a self-hosted service that names the
# node by its id alone; the endpoint finds the node's address through the record server.
node_id=$(python3 -c 'import json,sys; print(json.dumps(json.loads(open(sys.argv[1]).readline())["id"]))' "$artifacts/fake-node.out")
check "connect to the fake node given its id alone, through the record server" "true/true" "$(run_async "
  const done = arguments[0];
  const inv = (c, a) => window.VX.inv(c, a || {});
  (async () => {
    const user = await inv('my_id');
    const svc = window.NodeSvc.put({name: 'e2e-key', mode: 'selfhost', node: $node_id, relayUrls: [],
                                    pkarrUrl: '$pkarr_url'});
    const own = await window.connectAs(user, svc, 'e2e');
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    done([own === user, document.getElementById('sb-dot').classList.contains('on')].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
for theme in dark light; do
  run_async "window.applyTheme('$theme'); requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))" >/dev/null
  screenshot "main-$theme.png"
done
run_async 'window.applyTheme("dark"); arguments[0](true)' >/dev/null

# The seeded person answers a direct message with the same words; the answer comes through the
# inbox pump, which runs on the runtime's threads: its event must still reach the page's listener
# (events are carried to the main thread).
check "an event sent from a runtime thread reaches a page listener" "true" "$(run_async "
  const done = arguments[0];
  (async () => {
    const seed = '11'.repeat(32);
    const text = 'e2e-loop-' + Date.now();
    const heard = new Promise(resolve => window.VX.onCoreEvent(p => {
      if (p && p.type === 'message' && p.msg && p.msg.body === text && p.msg.from === seed) resolve(true);
    }));
    await window.VX.inv('send_to', {target: seed, text: text});
    done(String(await Promise.race([heard, new Promise(r => setTimeout(() => r(false), 15000))])));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"

# The home node's groups, roster, names and directory, as the page calls them. The seed file's
# entity and presence are there before anything was written.
check "the seeded directory and presence are served" "种子用户/来自种子文件/away" "$(run_async "
  const done = arguments[0];
  const seed = '11'.repeat(32);
  (async () => {
    const people = await window.VX.inv('directory_query', {kindPrefix: 'person'});
    const e = people.find(p => p.id === seed) || {};
    const seen = await window.VX.inv('presence_query', {ids: [seed]});
    done([e.name, e.bio, seen[seed]].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
check "group_create then group_list shows the group with the user as owner" "E2E 群/owner/member" "$(run_async "
  const done = arguments[0];
  (async () => {
    const me = await window.VX.inv('my_id', {});
    const id = await window.VX.inv('group_create', {name: ' E2E 群 '});
    const g = (await window.VX.inv('group_list', {})).find(x => x.id === id) || {};
    done([g.name, g.owner === me ? 'owner' : 'owner ' + g.owner, (g.members || []).includes(me) ? 'member' : 'no member'].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
check "a roster entry added is listed" "种子用户/person" "$(run_async "
  const done = arguments[0];
  (async () => {
    const seed = '11'.repeat(32);
    await window.VX.inv('roster_add', {id: seed.toUpperCase(), kind: 'person', name: '种子用户', handle: 'seed@fake.quorvel', remark: ''});
    const row = (await window.VX.inv('roster_list', {})).find(r => r.id === seed) || {};
    done(row.name + '/' + row.kind);
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
# The claim dialog as the user sees it, for the artifacts.
run_async 'window.Naming.claim(); requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))' >/dev/null
screenshot name-claim.png
run_async 'document.querySelectorAll(".nm-claim").forEach(b => b.remove()); arguments[0](true)' >/dev/null
check "a name claimed in the dialog resolves to my_id" "e2e-user@fake.quorvel/true/true" "$(run_async "
  const done = arguments[0];
  const until = async (ok) => {
    for (let n = 0; n < 200 && !ok(); n++) await new Promise(r => setTimeout(r, 50));
    return ok();
  };
  (async () => {
    const me = await window.VX.inv('my_id', {});
    document.getElementById('name-claim-btn').click();
    const input = document.querySelector('.nm-claim .nm-input');
    input.value = 'E2E-User';
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));
    await until(() => !document.querySelector('.nm-claim'));
    const handle = window.Naming.myHandle(me);
    const key = await window.VX.inv('name_resolve', {name: handle});
    const back = await window.VX.inv('name_reverse', {pubkey: me});
    done([handle, key === me, back === handle].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
check "update_profile then directory_query lists the own entity with the new bio" "e2e 档案/新的简介/busy" "$(run_async "
  const done = arguments[0];
  (async () => {
    const me = await window.VX.inv('my_id', {});
    await window.VX.inv('update_profile', {displayName: ' e2e 档案 ', bio: '新的简介', statusText: '', links: [],
      locale: 'zh-CN', status: ' busy ', avatar: '', attributes: [{key: 'city', value: '上海', note: ''}]});
    const own = (await window.VX.inv('directory_query', {kindPrefix: 'person'})).find(e => e.id === me) || {};
    done([own.name, own.bio, own.status].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
check "an invite link made here is read back with this node as its seed" "true/true" "$(run_async "
  const done = arguments[0];
  (async () => {
    const gid = (await window.VX.inv('group_list', {}))[0].id;
    const link = await window.VX.inv('invite_create', {groupId: gid, channelId: null, ttlSecs: 3600});
    const inv = await window.VX.inv('invite_parse', {link: link});
    done([inv.groupId === gid, /^quorvel:\/\/invite\/[A-Za-z0-9_-]+$/.test(link)].join('/'));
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
  "$(python3 -c 'import json,sys; print(str(json.loads(sys.argv[1]).get("cached")).lower())' "$media")" "$media"
downloads="${HOME:-/tmp}/Downloads"
[ -n "${HOME:-}" ] && [ -d "$downloads" ] || downloads=$(python3 -c 'import tempfile; print(tempfile.gettempdir())')
saved=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("path", ""))' "$media")
check "the saved picture lies in the downloads directory" "$(realpath "$downloads")" \
  "$(if [ -n "$saved" ]; then dirname "$(realpath "$saved")"; fi)" "$media"
check "the saved picture holds the uploaded bytes" "$png_b64" \
  "$(if [ -f "$saved" ]; then base64 -w0 "$saved"; fi)"
[ -f "$saved" ] && rm -f "$saved"

# The models panel as the user takes it: the form on the custom vendor with a base URL, a model
# id and a key, the home node from the node service; the model is listed under "本地模型" and its
# page shows the saved key. Then a proxy for a provider outside the directory: the proxies panel
# lists it and opens its page, and its "远端模型" row in the models panel stops it.
llm_js_start='
  const $ = (id) => document.getElementById(id);
  const until = async (ok, what) => {
    for (let n = 0; n < 300; n++) {
      const v = ok();
      if (v) return v;
      await new Promise(r => setTimeout(r, 50));
    }
    throw new Error("timed out waiting for " + what);
  };
  const type = (el, value, ev) => { el.value = value; el.dispatchEvent(new Event(ev || "input", {bubbles: true})); };'
check "a model made through the form is listed under 本地模型, and its page shows the saved key" \
  "本地模型/e2e 模型/e2e-model · custom/API Key 已保存" "$(run_async "
  const done = arguments[0];
  $llm_js_start
  (async () => {
    document.querySelector('.act[data-panel=models]').click();
    \$('llm-new').click();
    const form = await until(() => document.querySelector('#conv .llm-form'), 'the form');
    const f = (n) => form.querySelector('[name=' + n + ']');
    type(f('vendor'), 'custom', 'change');
    type(f('modelManual'), 'e2e-model');
    type(f('baseUrl'), 'http://127.0.0.1:9/v1');
    type(f('apiKey'), 'sk-e2e');
    type(f('displayName'), 'e2e 模型');
    if (!f('homeNode').value) throw new Error('no home node from the node service');
    form.querySelector('[data-f=save]').click();
    const row = await until(() => Array.from(document.querySelectorAll('[data-sec=llm-local] .llm-row'))
        .find(r => r.querySelector('.row-t').textContent === 'e2e 模型'), 'the listed model');
    const head = document.querySelector('[data-sec=llm-local] .llm-sec-t').textContent;
    row.click();
    const key = await until(() => Array.from(document.querySelectorAll('#conv .llm-detail .kv'))
        .find(k => k.querySelector('.kv-k').textContent === 'API Key'), 'the model page');
    done([head, row.querySelector('.row-t').textContent, row.querySelector('.row-s').textContent,
          'API Key ' + key.querySelector('.kv-v').textContent].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
llm_orphan=$(python3 -c 'print("5a" * 32)')
check "the proxies panel lists a started proxy and opens its page" "e2e 代理/代理 · e2e 代理/● 运行中" "$(run_async "
  const done = arguments[0];
  $llm_js_start
  (async () => {
    await window.VX.inv('llm_proxy_start', {args: {providerId: '$llm_orphan', displayName: 'e2e 代理', model: 'm',
      listen: '', localToken: '', grantB64: '', timeoutSecs: 120}});
    window.showPanel('proxies');
    const row = await until(() => document.querySelector('#px-list .px-row'), 'the proxy row');
    const name = row.querySelector('.row-t').firstChild.textContent.trim();
    row.click();
    const page = await until(() => document.querySelector('#px-detail-$llm_orphan .px-grid') &&
                                   document.getElementById('px-detail-$llm_orphan'), 'the proxy page');
    done([name, page.querySelector('.detail-name').textContent, page.querySelector('.px-head-badge').textContent].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
screenshot proxy-page.png
check "a proxy outside the directory gets a 远端模型 row" "停止代理 · 127.0.0.1" "$(run_async "
  const done = arguments[0];
  $llm_js_start
  (async () => {
    document.querySelector('.act[data-panel=models]').click();
    const btn = await until(() => document.querySelector('[data-sec=llm-remote] [data-remote=\"$llm_orphan\"] [data-llm=rproxy]'),
                            'the remote row');
    requestAnimationFrame(() => requestAnimationFrame(() => done(btn.title.replace(/:\\d+\$/, ''))));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
screenshot models-panel.png
check "its stop button ends the proxy" "[]" "$(run_async "
  const done = arguments[0];
  $llm_js_start
  (async () => {
    document.querySelector('[data-remote=\"$llm_orphan\"] [data-llm=rproxy]').click();
    await until(() => !document.querySelector('[data-remote=\"$llm_orphan\"]'), 'the row to go');
    done(JSON.stringify(await window.VX.inv('llm_proxy_list', {})));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"

# Conversations between two application instances against the same fake node: a second
# instance (B) runs with its own data and runtime directories under a WebDriver of its own.
# Each window's messaging start-up after connecting wires what the conversation view reads (its
# own id, the chat log, the core event handler).
peer_b="$artifacts/peer-b"
rm -rf "$peer_b"
mkdir -p "$peer_b/data" "$peer_b/run"
chmod 700 "$peer_b/run"
b_report="$peer_b/app-report.fifo"
mkfifo "$b_report"
exec 8<>"$b_report"
port_b=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WebKitWebDriver --port="$port_b" >"$artifacts/webdriver-b.log" 2>&1 &
driver_b=$!
session_b=""
b_pid=""
stop_peer_b() {
  [ -n "$session_b" ] && curl -s -X DELETE "http://127.0.0.1:$port_b/session/$session_b" >/dev/null || true
  [ -n "$b_pid" ] && kill "$b_pid" 2>/dev/null || true
  kill "$driver_b" 2>/dev/null || true
  session_b=""
  b_pid=""
}
trap 'stop_peer_b; cleanup' EXIT
wd_b() {
  curl -s --max-time 60 -X "$1" "http://127.0.0.1:$port_b$2" -H 'content-type: application/json' ${3:+-d "$3"}
}
run_b() {
  wd_b POST "/session/$session_b/execute/async" \
    "$(python3 -c 'import json,sys; print(json.dumps({"script": sys.argv[1], "args": []}))' "$1")" | value
}
for _ in $(seq 100); do wd_b GET /status >/dev/null 2>&1 && break; sleep 0.1; done
caps_b=$(python3 -c 'import json,sys; print(json.dumps({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":sys.argv[1],"args":sys.argv[2:]}}}}))' \
  "$here/e2e-app-wrapper.sh" "$b_report" env "XDG_DATA_HOME=$peer_b/data" "XDG_RUNTIME_DIR=$peer_b/run" "$app" --automation)
session_b=$(wd_b POST /session "$caps_b" | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')
read -r -t 30 -u 8 b_pid || { echo "run-e2e: the second instance's process id was not reported"; exit 1; }

messaging_start='
  const inv = (c, a) => window.VX.inv(c, a || {});
  const until = async (test, what, ms) => {
    const end = Date.now() + (ms || 15000);
    for (;;) {
      const v = await test();
      if (v) return v;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise(r => setTimeout(r, 50));
    }
  };
  const start = async () => {
    const me = await inv("my_id");
    // The messaging start-up after connecting opened the chat log and listens to core events.
    await until(() => window.MY_ID === me, "the messaging start-up");
    await inv("presence_set", {status: "online"});
    return me;
  };'
b_id=$(run_b "
  const done = arguments[0];
  $messaging_start
  (async () => {
    // A fresh data directory: start-up creates and opens the vault; asked for it too, the back
    // end answers once that is done. Only a vault that did not open is set up here.
    await inv('ensure_device').catch(() => {});
    if (!(await inv('auth_status')).unlocked) await inv('setup_master', {password: 'tv-e2e-master-b'});
    const user = await inv('create_identity');
    const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: $node_addr, relayUrls: []});
    await window.connectAs(user, svc, 'peer-b');
    done(await start());
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")
check "the second instance connects under its own identity" "64" "${#b_id}" "$b_id"
a_id=$(run_async "
  const done = arguments[0];
  $messaging_start
  start().then(done, e => done('error: ' + (e && e.message ? e.message : e)));")
check "the first instance starts its messaging" "64" "${#a_id}" "$a_id"

check "A sends B a text and a picture; the ticks reach 2" "对方已收到,对方已收到" "$(run_async "
  const done = arguments[0];
  $messaging_start
  (async () => {
    await window.ImConversation.open('$b_id');
    await window.ImConversation.sendMsg('你好，B');
    const picture = JSON.stringify({v: 1, kind: 'image', mime: 'image/png', name: 'e2e.png', size: 68, w: 1, h: 1,
      parts: ['b3:' + 'ab'.repeat(32)], text: '一张图'});
    await window.ImConversation.sendRich(picture);
    const ticks = () => Array.from(document.querySelectorAll('#conv-log .im-tick')).map(t => t.title).join(',');
    done(await until(() => ticks() === '对方已收到,对方已收到' && ticks(), 'two receipts'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
check "B sees the text and the picture, not yet downloaded" "你好，B|quorvel.v1/text;下载图片 · 68 B|quorvel.v1/chat" "$(run_b "
  const done = arguments[0];
  $messaging_start
  (async () => {
    await until(() => (window.ChatLog.meta('$a_id') || {}).count >= 2, 'two stored messages');
    await window.ImConversation.open('$a_id');
    const rows = window.VIEW.rows.map(r => r.typeUrl);
    const shown = Array.from(document.querySelectorAll('#conv-log .im-bubble')).map(b => b.textContent);
    done(shown.map((s, i) => s + '|' + rows[i]).join(';'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
screenshot conversation-a.png

channel_link=$(run_async "
  const done = arguments[0];
  $messaging_start
  (async () => {
    const id = await inv('channel_create', {name: 'E2E 频道', topic: '端到端', avatar: ''});
    await window.Channels.refresh();
    await window.openChannel(id);
    await until(() => document.getElementById('chn-view'), 'the channel view');
    await window.ImConversation.sendMsg('**第一帖** 来自 A');
    await until(() => document.querySelector('#conv-log .chn-post strong'), 'the post delivered back');
    done(window.Channels.buildInvite(id, 'E2E 频道'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")
check "A creates a channel and posts to it" "quorvel:channel/" "${channel_link:0:16}"
check "B subscribes by the invite link and sees A's post after backfill" "第一帖|E2E 频道" "$(run_b "
  const done = arguments[0];
  $messaging_start
  (async () => {
    const asked = window.Channels.subscribeByPaste();
    const input = await until(() => document.querySelector('.chn-ask'), 'the subscribe dialog');
    input.value = '$channel_link';
    input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));
    if (!(await asked)) throw new Error('subscription refused');
    const strong = await until(() => document.querySelector('#chn-view #conv-log .chn-post strong'), 'the backfilled post');
    done(strong.textContent + '|' + document.querySelector('.chn-hero-title b').textContent);
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
wd_b GET "/session/$session_b/screenshot" | python3 -c 'import base64,json,sys; open(sys.argv[1],"wb").write(base64.b64decode(json.load(sys.stdin)["value"]))' "$artifacts/channel-b.png"
check "presence shows B online on A" "online/在线" "$(run_async "
  const done = arguments[0];
  $messaging_start
  (async () => {
    const seen = await inv('presence_query', {ids: ['$b_id']});
    window.PRESENCE = seen;
    await window.ImConversation.open('$b_id');
    done(seen['$b_id'] + '/' + document.getElementById('conv-sub').textContent);
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"
stop_peer_b

# Accounts: the fake registry (the default registry of this run) names the fake node's key for the
# domain e2e.test; registration makes a new identity, connects it as this device and binds the
# name; after a disconnect, logging in by name and password connects the same identity again.
python3 -c 'import json,sys; json.dump({"/api/resolve?domain=e2e.test": {"status": 200, "body": {"domain": "e2e.test", "pubkey": sys.argv[2]}}}, open(sys.argv[1], "w"))' \
  "$registry_dir/answers.json" "$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["id"])' "$artifacts/fake-node.out")"
check "account registration, then log-in by name after a disconnect, leave my_id on the account" \
  "e2e-account@e2e.test/true/true/true" "$(run_async "
  const done = arguments[0];
  const inv = (c, a) => window.VX.inv(c, a || {});
  const infra = {registry: '', relayUrls: [], pkarrUrl: '$pkarr_url', dnsOrigin: null};
  (async () => {
    const reg = await inv('account_register', Object.assign({local: 'E2E-Account', domain: 'E2E.test',
                                                             nickname: '', password: 'e2e-password'}, infra));
    const first = (await inv('my_id')) === reg.user;
    await inv('disconnect');
    const login = await inv('account_login', Object.assign({local: 'e2e-account', domain: 'e2e.test',
                                                            password: 'e2e-password', user: '', nickname: ''}, infra));
    done([reg.name, first, login.user === reg.user, (await inv('my_id')) === reg.user].join('/'));
  })().catch(e => done('error: ' + (e && e.message ? e.message : e)));")"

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

# A data directory that cannot be written: the page shows the failure at start-up, standard error
# names it, and the application still comes up. Root writes through file modes, so for root the
# directory is made read-only by a read-only bind mount in a private mount namespace. A second
# WebDriver carries the environment of this start.
ro_home="$artifacts/readonly-home"
rm -rf "$ro_home"
mkdir -p "$ro_home/data/quorvel-app" "$ro_home/runtime"
chmod 700 "$ro_home/runtime"
if [ "$(id -u)" -eq 0 ]; then
  ro_run=(unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"' _
          "$ro_home/data")
else
  chmod a-w "$ro_home/data/quorvel-app"
  ro_run=()
fi
kill "$driver" 2>/dev/null || true
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
XDG_DATA_HOME="$ro_home/data" XDG_RUNTIME_DIR="$ro_home/runtime" \
  WebKitWebDriver --port="$port" >"$artifacts/webdriver-readonly.log" 2>&1 &
driver=$!
for _ in $(seq 100); do wd GET /status >/dev/null 2>&1 && break; sleep 0.1; done
caps=$(python3 -c 'import json,sys; print(json.dumps({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":sys.argv[1],"args":sys.argv[2:]}}}}))' \
  "$here/e2e-app-wrapper.sh" "$app_report" "${ro_run[@]}" "$app" --automation)
session=$(wd POST /session "$caps" | python3 -c 'import json,sys; print(json.load(sys.stdin)["value"]["sessionId"])')
read -r -t 30 -u 7 app_pid || { echo "run-e2e: the read-only start's process id was not reported"; exit 1; }
check "a read-only data directory is shown at start-up" \
  "TILVARON 无法保存数据|应用数据目录不可用：$ro_home/data/quorvel-app：" "$(run_async '
  const done = arguments[0];
  const poll = (n) => {
    const box = document.getElementById("app-notice");
    if (box || n === 0) {
      const text = (cls) => (box && box.querySelector("." + cls) || {}).textContent || "";
      return done(text("app-notice-title") + "|" + text("app-notice-detail").replace(/(quorvel-app：).*$/, "$1"));
    }
    setTimeout(() => poll(n - 1), 50);
  };
  poll(200);')"
run_async 'requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))' >/dev/null
screenshot readonly-data-dir.png
check "the log-in view comes up behind the notice" "block" "$(run_async '
  const done = arguments[0];
  const shown = () => document.getElementById("login-view").style.display;
  const poll = (n) => shown() === "block" || n === 0 ? done(shown()) : setTimeout(() => poll(n - 1), 50);
  poll(200);')"
kill -TERM "$app_pid" 2>/dev/null || true
read -r -t 30 -u 7 _ || kill -KILL "$app_pid" 2>/dev/null || true
app_pid=""
check "standard error names the directory" "true" \
  "$(grep -q "应用数据目录不可用：$ro_home/data/quorvel-app：" "$artifacts/webdriver-readonly.log" && echo true || echo false)"
session=""
chmod -R u+w "$ro_home" 2>/dev/null || true

echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
