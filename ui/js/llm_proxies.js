// The proxy list of the proxies panel (`renderLlmProxies`) and the management page of one
// provider's proxy (`openLlmProxyDetail`): statistics and the request log, polled every 2 s
// while the page's tab is shown, and the settings, grant, probe and statistics actions.
(function() {
'use strict';

var POLL_MS = 2000;
var pollTimer = null;
var pollId = null;
var cached = [];

function $(id) { return document.getElementById(id); }
function kit() { return window.LlmProxyKit; }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function esc(s) { return window.escHtml(s); }
function ico(name) { return window.vxIcon ? window.vxIcon(name) : ''; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e === undefined || e === null ? '' : e); }
function text(x) { return x === undefined || x === null ? '' : String(x); }
function tabs() { return window.Tabs || null; }
function tabKey(id) { return 'px:' + id; }
function fail(e) { toast(errText(e)); }

// A failed probe's cause as the page shows it: the back end's English cause in Chinese (the text
// module's vxErrorText), followed by the Chinese hint "（…）" the back end adds to a time-out.
function probeFailure(error) {
  var raw = text(error);
  var parts = /^([\x20-\x7e]*?)\s*(（[\s\S]*）)$/.exec(raw);
  var cause = parts ? parts[1] : raw;
  var hint = parts ? parts[2] : '';
  return (typeof window.vxErrorText === 'function' ? window.vxErrorText(cause) : cause) + hint;
}

// ---- the list ----

function renderLlmProxies() {
  var box = $('px-list');
  var x = vx();
  var load = x ? x.inv('llm_proxy_list', {}).catch(function() { return []; }) : Promise.resolve([]);
  return load.then(function(list) {
    cached = Array.isArray(list) ? list : [];
    if (!box) return;
    var needle = text(($('px-search') || {}).value).trim().toLowerCase();
    var rows = cached.filter(function(p) {
      if (!needle) return true;
      return [
        text(p.displayName).toLowerCase(), text(p.listen), text(p.providerId).toLowerCase(),
        text(p.model).toLowerCase()
      ].some(function(v) { return v.indexOf(needle) >= 0; });
    });
    box.textContent = '';
    if (!rows.length) {
      box.innerHTML =
          '<div class="list-empty">暂无运行中的模型代理。<br>在「大模型」中选中远端模型并启动；每个模型占用一个端口。</div>';
      return;
    }
    rows.forEach(function(p) { box.appendChild(listRow(p)); });
  });
}

function listRow(p) {
  var row = document.createElement('div');
  row.className = 'row px-row';
  row.setAttribute('data-id', text(p.providerId));
  row.innerHTML = '<span class="row-ico">' + ico('proxy') +
      '</span><div class="row-main"><div class="row-t"></div>' +
      '<div class="row-s px-line2"></div><div class="row-s px-line3"></div></div>';
  var t = row.querySelector('.row-t');
  t.textContent = p.displayName || p.model || '代理';
  t.appendChild(document.createTextNode(' '));
  t.appendChild(kit().badgeEl(p));
  var line = text(p.listen) + ' · 请求 ' + (Number(p.requests) || 0);
  if (Number(p.errors)) line += ' · 错 ' + p.errors;
  if (Number(p.lastLatencyMs)) line += ' · ' + p.lastLatencyMs + 'ms';
  row.querySelector('.px-line2').textContent = line;
  row.querySelector('.px-line3').textContent = text(p.providerId).slice(0, 12) + '…';
  row.addEventListener('click', function() { openLlmProxyDetail(p.providerId); });
  return row;
}

// ---- polling ----

function stopPolling() {
  if (pollTimer) clearInterval(pollTimer);
  pollTimer = null;
  pollId = null;
}

function startPolling(id) {
  stopPolling();
  pollId = id;
  pollTimer = setInterval(function() {
    var t = tabs();
    if (!t || !t.has(tabKey(id))) {
      stopPolling();
      return;
    }
    if (t.active() !== tabKey(id)) return;
    refresh(id);
  }, POLL_MS);
}

// ---- the management page ----

function cachedOf(id) {
  return cached.find(function(p) { return p.providerId === id; }) || null;
}

function titleOf(id) {
  var c = cachedOf(id);
  var k = kit().known(id);
  return (c && c.displayName) || (k && k.displayName) || '代理 ' + id.slice(0, 8);
}

function openLlmProxyDetail(id, seed) {
  if (!id) return;
  if (seed) kit().merge(id, seed);
  var t = tabs();
  var render = function() {
    var conv = $('conv');
    if (!conv) return;
    conv.textContent = '';
    var c = document.createElement('div');
    c.id = 'px-detail-' + id;
    c.className = 'px-page';
    c.__built = false;
    c.__running = false;
    conv.appendChild(c);
    refresh(id);
  };
  if (t)
    t.open({key: tabKey(id), kind: 'proxy', title: titleOf(id), ico: 'proxy', render: render});
  else
    render();
  startPolling(id);
}

function pageOf(id) { return $('px-detail-' + id); }

function focusedIn(c) {
  var a = document.activeElement;
  return !!(a && c.contains(a) && /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName));
}

function stoppedRecord(id) {
  var k = kit().known(id) || {};
  return {
    providerId: id,
    displayName: k.displayName || '',
    model: k.model || '',
    listen: k.listen || '',
    localToken: k.localToken || kit().token(),
    baseUrl: '',
    running: false,
    timeoutSecs: k.timeoutSecs || kit().DEFAULT_TIMEOUT_SECS,
    hasGrant: !!(k.grantB64 || k.hasGrant),
    requests: 0,
    success: 0,
    errors: 0,
    inFlight: 0,
    authFails: 0,
    lastLatencyMs: 0,
    avgLatencyMs: 0,
    uptimeSecs: 0,
    bytesIn: 0,
    bytesOut: 0,
    lastError: '',
    lastErrorAtMs: 0,
    lastOkAtMs: 0,
    recent: []
  };
}

function refresh(id) {
  var c = pageOf(id);
  var x = vx();
  if (!c) return Promise.resolve();
  if (!x) {
    drawPage(c, id, stoppedRecord(id));
    return Promise.resolve();
  }
  return x.inv('llm_proxy_status', {providerId: id})
      .then(function(st) {
        kit().noteStatus(st);
        c = pageOf(id);
        if (!c) return null;
        if (!st || !st.running) {
          var focused = focusedIn(c);
          if ((!c.__built || c.__running) && !focused) {
            drawPage(c, id, stoppedRecord(id));
          } else {
            paintMonitor(c, stoppedRecord(id));
            setControls(c, false);
          }
          c.__running = false;
          return null;
        }
        return x.inv('llm_proxy_detail', {providerId: id}).then(function(d) {
          kit().remember(d);
          c = pageOf(id);
          if (!c) return;
          if (c.__built) {
            paintMonitor(c, d);
            var env = c.querySelector('.px-env');
            if (env) env.textContent = kit().envText(d.baseUrl, d.localToken);
            paintHeadBadge(c, d);
            setControls(c, true);
            var listen = c.querySelector('[name="listen"]');
            if (listen && document.activeElement !== listen) listen.value = text(d.listen);
          } else {
            drawPage(c, id, d);
          }
          c.__running = true;
        });
      })
      .catch(function() {
        c = pageOf(id);
        if (!c) return;
        drawPage(c, id, stoppedRecord(id));
        c.__running = false;
      });
}

function cell(label, value, cls) {
  return '<div class="px-cell"><div class="px-cell-k">' + esc(label) + '</div><div class="px-cell-v' +
      (cls ? ' ' + cls : '') + '">' + esc(value) + '</div></div>';
}
function kv(label, valueHtml) {
  return '<div class="kv"><span class="kv-k">' + esc(label) + '</span><span class="kv-v">' + valueHtml +
      '</span></div>';
}

// A failure the proxy logged, in the page's words; the proxy's own text stays in the title.
function shownError(raw) { return typeof window.vxErrorText === 'function' ? window.vxErrorText(raw) : raw; }

function paintMonitor(c, d) {
  var mon = c.querySelector('.px-mon');
  if (!mon) return;
  if (!d.running) {
    mon.innerHTML = '<div class="detail-empty">代理已停止。可修改下方配置后点击「启动」。</div>';
    return;
  }
  var K = kit();
  var b = K.badge(d);
  var err = text(d.lastError);
  var errHtml = err ? '<span class="c-danger" title="' + esc(err) + '">' + esc(shownError(err)) + '</span>' : '—';
  // A time of day never breaks over two lines.
  var clock = function(ms) { return '<span class="px-time">' + esc(K.clock(ms)) + '</span>'; };
  if (err && Number(d.lastErrorAtMs)) errHtml += ' · ' + clock(d.lastErrorAtMs);
  var recent = Array.isArray(d.recent) ? d.recent.slice() : [];
  recent.sort(function(a, z) { return (Number(z.tsMs) || 0) - (Number(a.tsMs) || 0); });
  var table = recent.length ?
      '<table class="px-log"><thead><tr><th>时间</th><th>路径</th><th>状态</th><th>延迟</th><th>入/出</th><th>说明</th></tr></thead><tbody>' +
          recent
              .map(function(r) {
                var raw = text(r.error);
                var note = raw ? shownError(raw) : (r.ok ? 'ok' : '');
                return '<tr><td>' + clock(r.tsMs) + '</td><td>' + esc(r.path) + '</td><td class="' +
                    (r.ok ? 'c-ok' : 'c-danger') + '">' + esc(r.status) + '</td><td>' +
                    esc(Number(r.latencyMs) || 0) + 'ms</td><td>' + esc(K.bytes(r.bytesIn)) + '/' +
                    esc(K.bytes(r.bytesOut)) + '</td><td class="px-note" title="' + esc(raw || note) + '">' +
                    esc(note) + '</td></tr>';
              })
              .join('') +
          '</tbody></table>' :
      '<div class="list-empty">尚无请求</div>';
  mon.innerHTML = '<div class="detail-sec-h">监控 <span class="px-badge ' + b[1] + '">' + esc(b[0]) +
      '</span><small class="c-muted">每 2s 刷新</small></div><div class="px-grid">' +
      cell('监听', d.listen || '—') + cell('总请求', Number(d.requests) || 0) +
      cell('成功', Number(d.success) || 0, 'c-ok') + cell('失败', Number(d.errors) || 0, 'c-danger') +
      cell('进行中', Number(d.inFlight) || 0) + cell('最近延迟', (Number(d.lastLatencyMs) || 0) + 'ms') +
      cell('平均延迟', (Number(d.avgLatencyMs) || 0) + 'ms') + cell('运行时长', K.duration(d.uptimeSecs)) +
      '</div>' +
      kv('流量',
         esc('入 ' + K.bytes(d.bytesIn) + ' · 出 ' + K.bytes(d.bytesOut) + ' · 鉴权失败 ' +
             (Number(d.authFails) || 0))) +
      kv('最近成功', clock(d.lastOkAtMs)) + kv('最近错误', errHtml) +
      kv('Grant', d.hasGrant ? '已配置' : '未配置') + '<div class="detail-sec-h">最近请求</div>' + table;
}

function paintHeadBadge(c, d) {
  var slot = c.querySelector('.px-head-badge');
  if (!slot) return;
  slot.textContent = '';
  slot.appendChild(kit().badgeEl(d));
}

function setControls(c, running) {
  var hide = function(sel, on) { c.querySelectorAll(sel).forEach(function(el) { el.hidden = on; }); };
  hide('[data-px="start"]', running);
  hide('[data-px="stop"], [data-px="save"], [data-px="probe"], [data-px="clear-stats"]', !running);
  var clear = c.querySelector('[data-px="clear-grant"]');
  if (clear) clear.disabled = !running;
  var listen = c.querySelector('[name="listen"]');
  if (listen) listen.disabled = running;
}

function input(name, value, attrs) {
  return '<input class="f-in" name="' + name + '" value="' + esc(value) + '"' + (attrs || '') + '>';
}

function drawPage(c, id, d) {
  var K = kit();
  var k = K.known(id) || {};
  var name = d.displayName || k.displayName || d.model || '未命名';
  var btn = function(act, label, icon, cls) {
    return '<button type="button" class="' + (cls || 'btn-ghost') + '" data-px="' + act + '">' +
        (icon ? ico(icon) : '') + esc(label) + '</button>';
  };
  c.innerHTML = '<div class="detail px-detail"><div class="detail-title"><span class="detail-name"></span>' +
      '<span class="px-head-badge"></span>' + btn('start', '启动', 'play') + btn('stop', '停止', 'stop') +
      '</div>' +
      '<div class="px-mon"></div><div class="detail-sec"><div class="detail-sec-h">管理</div>' +
      kv('显示名', input('displayName', d.displayName || k.displayName || '')) +
      kv('监听', input('listen', d.listen || '', ' placeholder="空=自动 18081+"')) +
      kv('Token', input('token', d.localToken || k.localToken || K.token())) +
      kv('超时(秒)',
         input(
             'timeout', Number(d.timeoutSecs) || k.timeoutSecs || K.DEFAULT_TIMEOUT_SECS,
             ' type="number" min="30"')) +
      kv('模型名', input('model', d.model || k.model || '', ' placeholder="请求未带 model 时回填"')) +
      kv('新 Grant',
         input('grant', '', ' placeholder="粘贴 base64；启动或保存时生效"') + btn('clear-grant', '清除')) +
      kv('Provider', input('provider', id, ' readonly')) + kv('智能体', '<pre class="px-env"></pre>') +
      '</div>' +
      '<div class="f-actions">' + btn('start', '启动代理', 'play', 'btn-primary') + btn('save', '保存配置') +
      btn('copy', '复制环境变量', 'copy') + btn('probe', '连通性探测') + btn('clear-stats', '清空统计') +
      btn('stop', '停止代理', 'stop', 'btn-danger') + '</div><div class="px-probe"></div></div>';
  c.querySelector('.detail-name').textContent = '代理 · ' + name;
  c.querySelector('.px-env').textContent = d.running ? K.envText(d.baseUrl, d.localToken) : '(启动后显示)';
  paintHeadBadge(c, d);
  paintMonitor(c, d);
  setControls(c, !!d.running);
  c.__built = true;
  c.querySelectorAll('[data-px]').forEach(function(el) {
    el.addEventListener('click', function() { act(id, el.getAttribute('data-px'), el); });
  });
}

function readForm(id) {
  var c = pageOf(id);
  var K = kit();
  var k = K.known(id) || {};
  var f = function(n) {
    var el = c && c.querySelector('[name="' + n + '"]');
    return el ? String(el.value || '').trim() : '';
  };
  return {
    displayName: f('displayName') || k.displayName || '',
    model: f('model') || k.model || '',
    listen: f('listen'),
    localToken: f('token') || k.localToken || K.token(),
    timeoutSecs: Number(f('timeout')) || k.timeoutSecs || K.DEFAULT_TIMEOUT_SECS,
    grantB64: f('grant') || k.grantB64 || '',
    newGrant: f('grant')
  };
}

function probeLine(id, msg, cls) {
  var c = pageOf(id);
  var line = c && c.querySelector('.px-probe');
  if (!line) return;
  line.textContent = msg;
  line.className = 'px-probe ' + cls;
}

function act(id, what, el) {
  var x = vx();
  var K = kit();
  if (what === 'copy') {
    var env = pageOf(id) && pageOf(id).querySelector('.px-env');
    return K.copyText(env ? env.textContent : '');
  }
  if (!x) return Promise.resolve();
  var form = readForm(id);
  var after = function() {
    renderLlmProxies();
    return refresh(id);
  };
  switch (what) {
    case 'start':
      K.merge(id, {
        displayName: form.displayName,
        model: form.model,
        listen: form.listen,
        localToken: form.localToken,
        timeoutSecs: form.timeoutSecs,
        grantB64: form.grantB64
      });
      return x
          .inv('llm_proxy_start', {
            args: {
              providerId: id,
              displayName: form.displayName,
              model: form.model,
              listen: form.listen,
              localToken: form.localToken,
              grantB64: form.grantB64,
              timeoutSecs: form.timeoutSecs || K.DEFAULT_TIMEOUT_SECS
            }
          })
          .then(function(st) {
            K.remember(st);
            toast('代理已启动 ' + text(st && st.listen));
            startPolling(id);
            return after();
          }, fail);
    case 'stop':
      K.merge(id, {
        displayName: form.displayName,
        model: form.model,
        localToken: form.localToken,
        timeoutSecs: form.timeoutSecs,
        grantB64: form.grantB64
      });
      return x.inv('llm_proxy_stop', {providerId: id}).then(function() {
        toast('代理已停止');
        return after();
      }, fail);
    case 'save':
      var args = {
        providerId: id,
        localToken: form.localToken,
        timeoutSecs: form.timeoutSecs,
        model: form.model,
        displayName: form.displayName
      };
      if (form.newGrant) args.grantB64 = form.newGrant;
      return x.inv('llm_proxy_update', {args: args}).then(function() {
        K.merge(id, {
          displayName: form.displayName,
          model: form.model,
          localToken: form.localToken,
          timeoutSecs: form.timeoutSecs,
          grantB64: form.newGrant
        });
        var g = pageOf(id) && pageOf(id).querySelector('[name="grant"]');
        if (g) g.value = '';
        toast('配置已保存（不停端口）');
        return after();
      }, fail);
    case 'clear-grant':
      return x.inv('llm_proxy_update', {args: {providerId: id, grantB64: ''}}).then(function() {
        K.forget(id, 'grantB64');
        toast('已清除 Grant');
        return refresh(id);
      }, fail);
    case 'probe':
      probeLine(id, '探测中…（最长约 30s）', 'c-muted');
      if (el) el.disabled = true;
      return x.inv('llm_proxy_probe', {providerId: id})
          .then(
              function(r) {
                var res = r || {};
                if (res.ok)
                  probeLine(
                      id,
                      '探测成功 · ' + (Number(res.latencyMs) || 0) + 'ms · ' + (Number(res.bytes) || 0) +
                          ' bytes',
                      'c-ok');
                else
                  probeLine(
                      id, '探测失败 · ' + (Number(res.latencyMs) || 0) + 'ms · ' + probeFailure(res.error),
                      'c-danger');
                return refresh(id);
              },
              function(e) { probeLine(id, errText(e), 'c-danger'); })
          .then(function() {
            if (el) el.disabled = false;
          });
    case 'clear-stats':
      return x.inv('llm_proxy_clear_stats', {providerId: id}).then(function() {
        toast('统计已清空');
        return after();
      }, fail);
    default:
      return Promise.resolve();
  }
}

function onEvent(p) {
  if (!p || p.type !== 'llm_proxy') return;
  renderLlmProxies();
  var id = text(p.providerId);
  var t = tabs();
  if (id && (id === pollId || (t && t.has(tabKey(id))))) refresh(id);
}

function bind() {
  var btn = $('px-refresh');
  if (btn) btn.addEventListener('click', renderLlmProxies);
  var search = $('px-search');
  if (search) search.addEventListener('input', renderLlmProxies);
  document.addEventListener('vx-tab-changed', function() {
    var t = tabs();
    if (pollId && t && !t.has(tabKey(pollId))) stopPolling();
  });
  if (window.VX) window.VX.onCoreEvent(onEvent);
}

window.renderLlmProxies = renderLlmProxies;
window.openLlmProxyDetail = openLlmProxyDetail;
bind();
})();
