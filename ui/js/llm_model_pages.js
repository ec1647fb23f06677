// The pages of one served model: the detail page with grant issuing, and the monitor page
// that polls the gateway's runtime every 2.5 s while its tab is shown. The model records and
// the list come from llm_models.js (`LlmModels`). Page global `LlmModelPages`.
(function() {
'use strict';

var MONITOR_MS = 2500;
// While a started gateway has not registered with its node yet, the detail page looks again.
var CONNECT_POLL_MS = 2000;
var connectTimer = null;
var FOLLOW_PX = 24;
var monTimer = null;

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function esc(s) { return window.escHtml(s); }
function ico(name) { return window.vxIcon ? window.vxIcon(name) : ''; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e === undefined || e === null ? '' : e); }
function text(x) { return x === undefined || x === null ? '' : String(x); }
function tabs() { return window.Tabs || null; }
function V() { return window.LlmModels.view; }
function byLocal(id) { return window.LlmModels.cached(id); }
function nameOf(m) { return V().nameOf(m); }
function face(id, name, size, hint) { return V().face(id, name, size, hint); }
function localSubtitle(m) { return V().subtitle(m); }
function avatarOf(m) { return window.LlmModels.avatarOf(m); }
function loadModels() { return V().reload(); }
function renderLlmModelList() { return V().redrawList(); }

// ---- detail page ----

function detailKey(id) { return 'llm:' + id; }
function monitorKey(id) { return 'llm-mon:' + id; }

function stopMonitor() {
  if (monTimer) clearInterval(monTimer);
  monTimer = null;
}

function openDetail(localId) {
  V().select(localId);
  stopMonitor();
  renderLlmModelList();
  var m = byLocal(localId);
  var t = tabs();
  var render = function() { renderDetail(localId); };
  if (t)
    t.open({
      key: detailKey(localId),
      kind: 'llm-model',
      title: (m && (m.displayName || m.model)) || '本地模型',
      ico: 'llm',
      render: render
    });
  else
    render();
}

// A started gateway runs (● 运行中) only once its node has taken the model's registration
// (`serving`); until then it is connecting, or failing with the reason in `gatewayError`.
function connecting(m) { return !!m.online && m.serving === false; }

function stateBadge(m) {
  if (!m.online) return '<span class="llm-badge c-muted">○ 已停止</span>';
  if (!connecting(m) && m.upstreamError) return '<span class="llm-badge c-danger">● 运行中 · 上游调用失败</span>';
  if (!connecting(m)) return '<span class="llm-badge c-ok">● 运行中</span>';
  return m.gatewayError ? '<span class="llm-badge c-danger">● 连接失败</span>' :
                          '<span class="llm-badge c-muted">◌ 连接节点中…</span>';
}

// What the detail page shows of a running gateway; the page is redrawn when it changes.
function runState(m) {
  return m ? [!!m.online, m.serving, m.gatewayError || '', m.upstreamError || ''].join('|') : '';
}

// While the detail page of a started model is shown, its gateway's state is read again every
// CONNECT_POLL_MS: the node's registration, and an upstream that starts or stops failing, appear
// without a click. The list and the page are redrawn only when that state changed.
function watchConnecting(localId, m) {
  if (connectTimer) clearTimeout(connectTimer);
  connectTimer = null;
  if (!m || !m.online) return;
  var seen = runState(m);
  connectTimer = setTimeout(function() {
    connectTimer = null;
    var t = tabs();
    if (t && t.active() !== detailKey(localId)) return;
    loadModels().then(function() {
      var now = byLocal(localId);
      var shown = $('conv') && $('conv').querySelector('.llm-detail[data-local="' + localId + '"]');
      if (!shown) return;
      if (runState(now) === seen) {
        watchConnecting(localId, now);
        return;
      }
      // What the user was typing into the grant form survives the redraw.
      var aud = shown.querySelector('.llm-aud');
      var days = shown.querySelector('.llm-days');
      var typed = [aud ? aud.value : '', days ? days.value : ''];
      renderLlmModelList();
      renderDetail(localId);
      var again = $('conv').querySelector('.llm-detail[data-local="' + localId + '"]');
      if (again && again.querySelector('.llm-aud')) again.querySelector('.llm-aud').value = typed[0];
      if (again && again.querySelector('.llm-days') && days) again.querySelector('.llm-days').value = typed[1];
    });
  }, CONNECT_POLL_MS);
}

// The gateway serves, but its last call to the upstream failed (cleared by the next answered one):
// users of the model get no answers meanwhile.
function upstreamLine(m) {
  if (!m.online || !m.upstreamError) return '';
  return '<div class="f-hint c-danger llm-up-error">' + esc('上游最近一次调用失败：' + vxErrorText(m.upstreamError)) +
      '</div>';
}

function kv(label, valueHtml) {
  return '<div class="kv"><span class="kv-k">' + esc(label) + '</span><span class="kv-v">' + valueHtml +
      '</span></div>';
}

function homeText(m) {
  var home = text(m.homeNode);
  return (m.mode || 'nat') + ' · ' + (home.length > 64 ? home.slice(0, 40) + '…' : home);
}
function meterText(m) { return (m.metering || 'token') + ' / ' + (m.billing || 'friend_quota'); }
function loadText(m) { return (m.concurrency || 4) + ' / ' + (Number(m.maxContext) ? m.maxContext : '默认'); }

function renderDetail(localId) {
  var conv = $('conv');
  if (!conv) return;
  var m = byLocal(localId);
  if (!m) {
    conv.innerHTML = '<div class="detail-empty">模型不存在或已删除</div>';
    return;
  }
  var b = function(act, label, icon, cls) {
    return '<button type="button" class="' + (cls || 'btn-ghost') + '" data-d="' + act + '">' + ico(icon) +
        esc(label) + '</button>';
  };
  conv.innerHTML = '<div class="detail llm-detail" data-local="' + esc(localId) + '">' +
      '<div class="detail-head">本地模型 ' + stateBadge(m) + '</div>' +
      (connecting(m) && m.gatewayError ? '<div class="f-hint c-danger llm-gw-error">' + esc('连接节点失败：' + vxErrorText(m.gatewayError)) + '</div>' :
                                         '') +
      upstreamLine(m) +
      '<div class="llm-hero"><span class="llm-hero-av">' +
      face(m.entityId || m.localId, nameOf(m), 72, avatarOf(m)) + '</span><div><div class="detail-name">' +
      esc(nameOf(m)) + '</div><div class="row-s">' + esc(localSubtitle(m)) +
      '</div></div><div class="f-actions llm-actions">' +
      (m.online ? b('stop', '停止', 'stop') : b('start', '启动', 'play', 'btn-primary')) +
      b('monitor', '监控', 'list') + b('edit', '编辑属性', 'edit') +
      b('delete', '删除', 'trash', 'btn-danger') + '</div></div>' +
      '<div class="detail-sec"><div class="detail-sec-h">档案</div>' + kv('上游模型', esc(m.model || '—')) +
      kv('厂商 / URL', esc(text(m.provider) + ' · ' + text(m.baseUrl))) +
      kv('API Key', m.hasKey ? '已保存' : '<span class="c-danger">未设置</span>') +
      kv('Home / 模式', esc(homeText(m))) + kv('计量 / 收费', esc(meterText(m))) +
      kv('价格', esc(m.price || '—')) + kv('需要 Grant', m.requireGrant === false ? '否' : '是') +
      kv('并发 / 上下文', esc(loadText(m))) + kv('简介', esc(m.bio || '—')) +
      kv('实体 ID',
         esc(m.entityId || '—') +
             (m.entityId ? ' <button type="button" class="tb-btn" data-d="copy" title="复制">' + ico('copy') +
                      '</button>' :
                           '')) +
      '</div><div class="detail-sec"><div class="detail-sec-h">授权 Grant</div>' +
      '<label class="f-label">消费方公钥</label><textarea class="f-in llm-aud" rows="3" placeholder="每行一个消费方公钥（64 hex），数量不限；也可用逗号/空格分隔"></textarea>' +
      '<label class="f-label">有效天数</label><input class="f-in llm-days" type="number" min="0" value="7">' +
      '<div class="f-hint">Grant 一人一证：多个公钥会各签发一份。单个直接复制 Grant；多个复制「公钥 Grant」清单（每行一对），分别发给对应消费方。</div>' +
      '<button type="button" class="btn-ghost" data-d="grant" title="签发并复制 Grant">' + ico('key') +
      '签发并复制 Grant</button></div></div>';
  conv.querySelectorAll('[data-d]').forEach(function(el) {
    el.addEventListener('click', function() { detailAction(localId, el.getAttribute('data-d'), el); });
  });
  watchConnecting(localId, m);
  V().resolveAvatars([m]).then(function(got) {
    var t = tabs();
    if (got && (!t || t.active() === detailKey(localId))) renderDetail(localId);
  });
}

function switchOnline(localId, on, redraw) {
  var x = vx();
  if (!x) return Promise.resolve();
  return x.inv(on ? 'llm_model_online' : 'llm_model_offline', {localId: localId})
      .then(
          function() {
            toast(on ? '已启动对外服务' : '已停止服务');
            return loadModels().then(function() {
              renderLlmModelList();
              redraw(localId);
            });
          },
          function(e) { toast(errText(e)); });
}

function detailAction(localId, act, el) {
  var m = byLocal(localId) || {};
  switch (act) {
    case 'start':
      return switchOnline(localId, true, renderDetail);
    case 'stop':
      return switchOnline(localId, false, renderDetail);
    case 'monitor':
      return openMonitor(localId);
    case 'edit':
      return openForm(m);
    case 'copy':
      var clip = window.navigator.clipboard;
      return Promise.resolve()
          .then(function() { return clip.writeText(m.entityId); })
          .then(function() { toast('实体 ID 已复制'); }, function() { toast('复制失败'); });
    case 'delete':
      return removeModel(m);
    case 'grant':
      var conv = $('conv');
      return issueGrants(
          localId, conv.querySelector('.llm-aud').value, conv.querySelector('.llm-days').value, el);
    default:
      return Promise.resolve();
  }
}

function removeModel(m) {
  var label = m.displayName || m.model || '该本地模型';
  var ask = '确认删除本地模型「' + label +
      '」？\n\n• 将停止正在运行的对外服务\n• 档案、Key 与运行配置将被清除\n• 此操作不可恢复';
  return window.vxConfirm(ask, {title: '删除本地模型', ok: '删除', danger: true}).then(function(yes) {
    if (!yes) return;
    stopMonitor();
    var x = vx();
    if (!x) return;
    return x.inv('llm_model_delete', {localId: m.localId})
        .then(
            function() {
              V().select(null);
              var t = tabs();
              if (t) {
                [detailKey(m.localId), monitorKey(m.localId)].forEach(function(k) {
                  if (t.has(k)) t.close(k);
                });
              }
              renderLlmModelList();
              toast('已删除');
            },
            function(e) { toast(errText(e)); });
  });
}

// ---- grants ----

var HEX64 = /^[0-9a-fA-F]{64}$/;

function audienceKeys(raw) {
  var seen = {};
  return text(raw).split(/[\s,;，；]+/).filter(function(k) {
    if (!k || seen[k]) return false;
    seen[k] = true;
    return true;
  });
}

function issueGrants(localId, raw, daysText, btn) {
  var keys = audienceKeys(raw);
  if (!keys.length) {
    toast('请填写消费方公钥（可多个，每行一个）');
    return Promise.resolve();
  }
  var bad = keys.find(function(k) { return !HEX64.test(k); });
  if (bad !== undefined) {
    toast('公钥格式错误（须 64 hex）：' + bad.slice(0, 16) + '…');
    return Promise.resolve();
  }
  var days = parseInt(text(daysText).trim(), 10);
  if (!isFinite(days)) days = 7;
  var x = vx();
  if (!x) return Promise.resolve();
  if (btn) btn.disabled = true;
  var ok = [];
  var failed = [];
  var chain = Promise.resolve();
  keys.forEach(function(k) {
    chain = chain.then(function() {
      return x.inv('llm_model_issue_grant', {localId: localId, audience: k, days: days})
          .then(
              function(r) {
                ok.push([k, text(r && r.grantB64)]);
              },
              function(e) { failed.push(k.slice(0, 12) + '…: ' + errText(e)); });
    });
  });
  return chain
      .then(function() {
        if (!ok.length) return null;
        var clipText =
            ok.length === 1 ? ok[0][1] : ok.map(function(p) { return p[0] + ' ' + p[1]; }).join('\n');
        var clip = window.navigator.clipboard;
        return Promise.resolve().then(function() { return clip.writeText(clipText); }).catch(function() {});
      })
      .then(function() {
        if (failed.length)
          toast('成功 ' + ok.length + ' 份,失败 ' + failed.length + ': ' + failed[0]);
        else if (ok.length === 1)
          toast('Grant 已复制到剪贴板');
        else
          toast('已签发 ' + ok.length + ' 份 Grant，「公钥 Grant」清单已复制');
        if (btn) btn.disabled = false;
      });
}

// ---- monitor ----

function openMonitor(localId) {
  stopMonitor();
  var m = byLocal(localId);
  var t = tabs();
  var title = '监控 · ' + ((m && (m.displayName || m.model)) || text(localId).slice(0, 8));
  var render = function() { renderMonitor(localId); };
  if (t)
    t.open({key: monitorKey(localId), kind: 'llm-monitor', title: title, ico: 'list', render: render});
  else
    render();
}

function logSize(n) {
  if (n === undefined || n === null || n === '') return '—';
  var b = Number(n) || 0;
  return b < 1024 ? b + ' B' : (b / 1024).toFixed(1) + ' KB';
}

function renderMonitor(localId) {
  var conv = $('conv');
  if (!conv) return;
  stopMonitor();
  var m = byLocal(localId);
  if (!m) {
    conv.innerHTML = '<div class="detail-empty">模型不存在或已删除</div>';
    return;
  }
  var cell = function(key, label) {
    return '<div class="px-cell"><div class="px-cell-k">' + esc(label) +
        '</div><div class="px-cell-v" data-cell="' + key + '">—</div></div>';
  };
  var price = m.price ? ' · ' + m.price : '';
  conv.innerHTML = '<div class="detail llm-monitor" data-local="' + esc(localId) + '">' +
      '<div class="detail-title"><span class="detail-name">' + esc('监控 · ' + nameOf(m)) +
      '</span><span class="llm-mon-badge">' + stateBadge(m) + upstreamLine(m) + '</span>' +
      (m.online ?
           '<button type="button" class="btn-ghost" data-m="stop">' + ico('stop') + '停止</button>' :
           '<button type="button" class="btn-primary" data-m="start">' + ico('play') + '启动</button>') +
      '<button type="button" class="btn-ghost" data-m="detail">' + ico('settings') + '属性</button></div>' +
      '<div class="detail-sec"><div class="detail-sec-h">运行状态</div><div class="px-grid llm-mon-grid">' +
      cell('online', '服务') + cell('pid', 'PID') + cell('log', '日志大小') + cell('conc', '并发') +
      '</div></div>' +
      '<div class="detail-sec"><div class="detail-sec-h">服务参数</div>' +
      kv('上游', esc(text(m.provider) + ' / ' + (m.model || '—'))) + kv('Base URL', esc(m.baseUrl || '—')) +
      kv('计量 / 收费', esc(meterText(m) + price)) +
      kv('Grant', m.requireGrant === false ? '不需要' : '需要') + kv('并发 / 上下文', esc(loadText(m))) +
      kv('实体 ID', esc(m.entityId || '—')) + kv('日志路径', '<span class="llm-log-path">—</span>') +
      '</div>' +
      '<div class="detail-sec"><div class="detail-sec-h">实时日志 <small class="c-muted">dovureza 输出 · 约每 2.5s 刷新</small>' +
      '<button type="button" class="btn-ghost" data-m="refresh">' + ico('refresh') +
      '立即刷新</button></div>' +
      '<pre class="llm-log">加载中…</pre></div></div>';
  conv.querySelectorAll('[data-m]').forEach(function(el) {
    el.addEventListener('click', function() {
      var act = el.getAttribute('data-m');
      if (act === 'refresh') refreshMonitor(localId);
      if (act === 'detail') openDetail(localId);
      if (act === 'start' || act === 'stop') switchOnline(localId, act === 'start', renderMonitor);
    });
  });
  refreshMonitor(localId);
  monTimer = setInterval(function() {
    var c = $('conv');
    if (!c || (!c.querySelector('.llm-mon-grid') && !c.querySelector('.llm-log'))) {
      stopMonitor();
      return;
    }
    var t = tabs();
    if (t && t.active() !== monitorKey(localId)) return;
    refreshMonitor(localId);
  }, MONITOR_MS);
}

function refreshMonitor(localId) {
  var x = vx();
  if (!x) return Promise.resolve();
  return x.inv('llm_model_runtime', {localId: localId})
      .then(
          function(rt) {
            var conv = $('conv');
            var page = conv && conv.querySelector('.llm-monitor');
            if (!page || page.getAttribute('data-local') !== localId || !rt) return;
            var set = function(key, value) {
              var el = page.querySelector('[data-cell="' + key + '"]');
              if (el) el.textContent = value;
            };
            set('online', rt.online ? '对外中' : '已停');
            set('pid', rt.pid ? String(rt.pid) : '—');
            set('log', logSize(rt.logBytes));
            set('conc', rt.concurrency ? String(rt.concurrency) : '—');
            var path = page.querySelector('.llm-log-path');
            if (path) path.textContent = rt.logPath || '—';
            var badge = page.querySelector('.llm-mon-badge');
            if (badge) {
              badge.innerHTML = stateBadge({online: !!rt.online, serving: rt.serving, gatewayError: rt.gatewayError}) +
                  upstreamLine(rt);
            }
            var box = page.querySelector('.llm-log');
            if (!box) return;
            var follow = box.scrollHeight - box.scrollTop - box.clientHeight <= FOLLOW_PX;
            box.textContent = rt.logTail ? text(rt.logTail) : (rt.online ? '（暂无日志输出）' : '进程未运行');
            if (follow) box.scrollTop = box.scrollHeight;
          },
          function() {});
}

function openForm(m) {
  stopMonitor();
  if (window.LlmModelForm) window.LlmModelForm.open(m || null);
}

window.LlmModelPages = {
  openDetail: openDetail,
  renderDetail: renderDetail,
  renderMonitor: renderMonitor,
  stopMonitor: stopMonitor
};
})();
