// The proxy box on a remote model's detail page (`bindModelProxyUi`), and what the proxy
// views share: the last known settings per provider, the default local token, display
// formats and the health badge (page global `LlmProxyKit`, used by llm_proxies.js).
(function() {
'use strict';

var DEFAULT_TIMEOUT_SECS = 120;
// Until the back end's stand-by record names the setting, the shipped default.
var defaultToken = 'kz-dummy-entry';
var known = {};  // provider id → last known settings

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e === undefined || e === null ? '' : e); }
function text(x) { return x === undefined || x === null ? '' : String(x); }

function token() { return defaultToken; }

// A record with running false is the back end's stand-by answer: its token is the default.
function noteStatus(st) {
  if (st && !st.running && typeof st.localToken === 'string' && st.localToken) defaultToken = st.localToken;
  return st;
}

function knownOf(id) { return known[id] || null; }

function remember(rec) {
  if (!rec || !rec.providerId) return null;
  var id = rec.providerId;
  var old = known[id] || {};
  var take = function(
      k) { return rec[k] !== undefined && rec[k] !== null && rec[k] !== '' ? rec[k] : old[k]; };
  known[id] = {
    providerId: id,
    displayName: take('displayName') || '',
    model: take('model') || '',
    listen: take('listen') || '',
    localToken: take('localToken') || defaultToken,
    timeoutSecs: Number(take('timeoutSecs')) || DEFAULT_TIMEOUT_SECS,
    grantB64: old.grantB64 || '',
    hasGrant: !!rec.hasGrant
  };
  return known[id];
}

// Values typed into a form, laid over the last known settings (empty ones keep the old).
function merge(id, values) {
  var old = known[id] || {providerId: id, localToken: defaultToken, timeoutSecs: DEFAULT_TIMEOUT_SECS};
  var next = Object.assign({}, old);
  Object.keys(values || {}).forEach(function(k) {
    var v = values[k];
    if (v !== undefined && v !== null && v !== '') next[k] = v;
  });
  next.providerId = id;
  known[id] = next;
  return next;
}

function forget(id, key) {
  if (known[id]) known[id][key] = key === 'hasGrant' ? false : '';
}

function duration(secs) {
  var s = Math.max(0, Math.floor(Number(secs) || 0));
  if (s < 60) return s + 's';
  if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
  return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
}

function bytes(n) {
  var b = Math.max(0, Number(n) || 0);
  if (b < 1024) return b + ' B';
  if (b < 1048576) return (b / 1024).toFixed(1) + ' KB';
  return (b / 1048576).toFixed(2) + ' MB';
}

function pad(n) { return n < 10 ? '0' + n : String(n); }
function clock(ms) {
  var n = Number(ms) || 0;
  if (!n) return '—';
  var d = new Date(n);
  return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
}

// [text, colour class] of a proxy's health.
function badge(st) {
  if (!st || !st.running) return ['○ 已停', 'c-muted'];
  if (Number(st.inFlight) > 0) return ['● 处理中 ' + st.inFlight, 'c-accent'];
  if (Number(st.errors) > 0 && !Number(st.success)) return ['● 异常', 'c-danger'];
  return ['● 运行中', 'c-ok'];
}

function badgeEl(st) {
  var b = badge(st);
  var el = document.createElement('span');
  el.className = 'px-badge ' + b[1];
  el.textContent = b[0];
  return el;
}

function envText(baseUrl, tok) {
  return 'OPENAI_BASE_URL=' + text(baseUrl) + '\nOPENAI_API_KEY=' + (tok || defaultToken);
}

function copyText(value) {
  var clip = window.navigator.clipboard;
  var done = clip && typeof clip.writeText === 'function' ?
      Promise.resolve().then(function() { return clip.writeText(value); }) :
      Promise.reject(new Error('no clipboard'));
  return done.then(function() { toast('已复制环境变量'); }, function() { toast('复制失败'); });
}

function statusLine(st) {
  var s = '运行中 · ' + text(st.listen);
  if (st.requests !== undefined && st.requests !== null) s += ' · 请求 ' + st.requests;
  if (Number(st.errors)) s += ' · 错 ' + st.errors;
  if (Number(st.lastLatencyMs)) s += ' · ' + st.lastLatencyMs + 'ms';
  return s;
}

function redrawList() {
  if (typeof window.renderLlmProxies === 'function') window.renderLlmProxies();
}

// ---- the proxy box of a remote model's detail page ----

function show(el, on) {
  if (el) el.hidden = !on;
}

var GRANT_PLACEHOLDER = '没有可留空；有则粘贴对方签发的 Grant（base64），点「存」后聊天和代理共用';
var GRANT_SAVED_PLACEHOLDER = '已存 Grant（聊天即用，代理启动时取用）；粘贴新的可替换';

// The grant field tells whether a grant is saved: its text is never shown back.
function paintGrant(st) {
  var field = $('ed-proxy-grant');
  if (!field) return;
  var saved = !!(st && st.grantSaved);
  field.placeholder = saved ? GRANT_SAVED_PLACEHOLDER : GRANT_PLACEHOLDER;
  field.classList.toggle('has-saved', saved);
}

function paintBox(st) {
  var status = $('ed-proxy-status');
  if (!status) return;
  paintGrant(st);
  var running = !!(st && st.running);
  if (running) {
    status.textContent = statusLine(st);
    status.className = 'c-ok';
    var tok = st.localToken || defaultToken;
    if ($('ed-proxy-listen')) $('ed-proxy-listen').value = text(st.listen);
    if ($('ed-proxy-token')) $('ed-proxy-token').value = tok;
    if ($('ed-proxy-env')) $('ed-proxy-env').textContent = envText(st.baseUrl, tok);
  } else {
    status.textContent = '未启动';
    status.className = '';
  }
  show($('ed-proxy-hint'), running);
  show($('ed-proxy-start'), !running);
  show($('ed-proxy-stop'), running);
  show($('ed-proxy-copy'), running);
  show($('ed-proxy-manage'), running);
}

function loadBox(id) {
  var x = vx();
  if (!x) {
    paintBox(null);
    return Promise.resolve();
  }
  return x.inv('llm_proxy_status', {providerId: id})
      .then(
          function(st) {
            var before = defaultToken;
            noteStatus(st);
            // A token field nobody typed in shows the house default the back end named.
            var field = $('ed-proxy-token');
            if (field && (!field.value || field.value === before)) field.value = defaultToken;
            paintBox(st);
          },
          function() { paintBox(null); });
}

function fieldText(id) {
  var el = $(id);
  return el ? String(el.value || '').trim() : '';
}

function bindModelProxyUi(providerId, entity) {
  var box = $('ed-proxy-box');
  if (!box || !providerId) return Promise.resolve();
  var ent = entity || {};
  box.setAttribute('data-provider', providerId);
  var on = function(id, fn) {
    var el = $(id);
    if (el && !el.__pxBound) {
      el.__pxBound = true;
      el.addEventListener('click', fn);
    }
  };
  on('ed-grant-save', function() {
    var x = vx();
    if (!x) return;
    x.inv('llm_grant_save', {providerId: providerId, grantB64: fieldText('ed-proxy-grant')})
        .then(
            function(saved) {
              toast(saved ? 'Grant 已保存（聊天/代理共用）' : 'Grant 已清除');
              var field = $('ed-proxy-grant');
              if (field) field.value = '';
              return loadBox(providerId);
            },
            function(e) { toast('保存失败：' + errText(e)); });
  });
  on('ed-proxy-start', function() {
    var x = vx();
    if (!x) return;
    var args = {
      providerId: providerId,
      displayName: text(ent.name),
      model: text(ent.model),
      listen: fieldText('ed-proxy-listen'),
      localToken: fieldText('ed-proxy-token') || defaultToken,
      grantB64: fieldText('ed-proxy-grant'),
      timeoutSecs: DEFAULT_TIMEOUT_SECS
    };
    x.inv('llm_proxy_start', {args: args})
        .then(
            function(st) {
              remember(st);
              merge(providerId, {
                displayName: args.displayName,
                model: args.model,
                localToken: args.localToken,
                grantB64: args.grantB64
              });
              paintBox(st);
              toast('代理已启动 ' + text(st && st.listen));
              redrawList();
            },
            function(e) { toast(errText(e)); });
  });
  on('ed-proxy-stop', function() {
    var x = vx();
    if (!x) return;
    x.inv('llm_proxy_stop', {providerId: providerId})
        .then(
            function() {
              paintBox(null);
              toast('代理已停止');
              redrawList();
            },
            function(e) { toast(errText(e)); });
  });
  on('ed-proxy-copy', function() { copyText(($('ed-proxy-env') || {}).textContent || ''); });
  on('ed-proxy-manage', function() {
    if (typeof window.openLlmProxyDetail !== 'function') return;
    window.openLlmProxyDetail(providerId, {
      displayName: text(ent.name),
      model: text(ent.model),
      localToken: fieldText('ed-proxy-token') || defaultToken,
      listen: fieldText('ed-proxy-listen'),
      grantB64: fieldText('ed-proxy-grant')
    });
  });
  return loadBox(providerId);
}

function onEvent(p) {
  if (!p || p.type !== 'llm_proxy') return;
  var box = $('ed-proxy-box');
  var shown = window.DETAIL_ID ? String(window.DETAIL_ID).toLowerCase() : '';
  if (!box || !shown || shown !== String(p.providerId || '').toLowerCase()) return;
  if (p.event === 'stopped')
    paintBox(null);
  else
    loadBox(box.getAttribute('data-provider') || p.providerId);
}

window.bindModelProxyUi = bindModelProxyUi;
window.LlmProxyKit = {
  DEFAULT_TIMEOUT_SECS: DEFAULT_TIMEOUT_SECS,
  token: token,
  noteStatus: noteStatus,
  known: knownOf,
  remember: remember,
  merge: merge,
  forget: forget,
  duration: duration,
  bytes: bytes,
  clock: clock,
  badge: badge,
  badgeEl: badgeEl,
  envText: envText,
  copyText: copyText,
  statusLine: statusLine
};
if (window.VX) window.VX.onCoreEvent(onEvent);
})();
