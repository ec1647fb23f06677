// The models panel: the user's served models ("本地模型") and the directory's model entities
// ("远端模型") with their proxy buttons, over a cache of the back end's model records. A served
// model's pages are drawn by llm_model_pages.js, its form by llm_model_form.js. Page globals
// `renderLlmModelList` (also `renderModels`), `openLlmProvide` and `LlmModels`.
(function() {
'use strict';

var PROXY_TIMEOUT_SECS = 120;

var models = [];
var selection = null;
var folded = {};
var runs = {};
var avatars = {};
var avatarFailed = {};

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function esc(s) { return window.escHtml(s); }
function ico(name) { return window.vxIcon ? window.vxIcon(name) : ''; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e === undefined || e === null ? '' : e); }
function text(x) { return x === undefined || x === null ? '' : String(x); }
function lower(x) { return text(x).toLowerCase(); }
function tabs() { return window.Tabs || null; }
function fn(name) { return typeof window[name] === 'function' ? window[name] : null; }
function profile() { return window.Profile || null; }
function myId() { return window.MY_ID ? lower(window.MY_ID) : ''; }

function kindType(kind) {
  var f = fn('kindType') || (window.ImHelpers && window.ImHelpers.kindType);
  return f ? f(kind) : 'other';
}

function merged() {
  var f = fn('mergedEntities');
  if (!f) return [];
  try {
    var list = f();
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

function nameOf(m) { return m.displayName || m.model || '未命名'; }
function isOnline(presence) {
  var p = lower(presence);
  return p !== '' && p !== 'offline';
}
function byLocal(id) {
  return models.find(function(m) { return m.localId === id; }) || null;
}

// ---- the cache ----

function loadModels() {
  var x = vx();
  if (!x) {
    models = [];
    return Promise.resolve(models);
  }
  return x.inv('llm_model_list', {})
      .then(
          function(list) {
            models = Array.isArray(list) ? list : [];
            return models;
          },
          function(e) {
            models = [];
            toast(errText(e));
            return models;
          });
}

function isRef(v) {
  var p = profile();
  return !!(p && typeof p.isRef === 'function' && p.isRef(v));
}

function avatarOf(m) {
  var a = text(m && m.avatar);
  if (!a) return '';
  if (a.indexOf('data:') === 0) return a;
  if (isRef(a)) return avatars[a] || '';
  return '';
}

// Resolves the unresolved blob references of the cached models, all at once; answers whether
// something new was resolved.
function resolveAvatars(list) {
  var p = profile();
  if (!p || typeof p.resolveAvatar !== 'function') return Promise.resolve(false);
  var todo = (list || models).filter(function(m) {
    var a = text(m.avatar);
    return isRef(a) && !avatars[a] && !avatarFailed[a];
  });
  return Promise
      .all(todo.map(function(m) {
        var ref = text(m.avatar);
        return Promise.resolve()
            .then(function() { return p.resolveAvatar(ref, m.homeNode); })
            .then(
                function(uri) {
                  if (uri)
                    avatars[ref] = uri;
                  else
                    avatarFailed[ref] = true;
                  return !!uri;
                },
                function() {
                  avatarFailed[ref] = true;
                  return false;
                });
      }))
      .then(function(got) { return got.some(Boolean); });
}

function loadRuns() {
  var x = vx();
  var next = {};
  if (!x) {
    runs = next;
    return Promise.resolve(runs);
  }
  return x.inv('llm_proxy_list', {})
      .then(
          function(list) {
            (Array.isArray(list) ? list : []).forEach(function(p) {
              if (p && p.running && p.providerId) next[lower(p.providerId)] = p;
            });
            runs = next;
            return runs;
          },
          function() {
            runs = {};
            return runs;
          });
}

// The proxies run through the signed-in account's connection: when the account logs out (切换账号,
// a revoked or frozen device, a switch to another identity), those it started stop, so that
// nothing it opened goes on as the next account or shows in that account's list.
function stopProxies() {
  var x = vx();
  runs = {};
  if (!x) return Promise.resolve();
  return x.inv('llm_proxy_list', {})
      .then(function(list) {
        return Promise.all((Array.isArray(list) ? list : [])
                               .filter(function(p) { return p && p.running && p.providerId; })
                               .map(function(p) {
                                 return x.inv('llm_proxy_stop', {providerId: p.providerId}).catch(function() {});
                               }));
      })
      .catch(function() {});
}

// ---- the sidebar list ----

function face(id, name, size, hint) {
  var p = profile();
  if (p && typeof p.faceHtml === 'function') return p.faceHtml(id, name, size, '', hint);
  return '<span class="llm-face" style="width:' + size + 'px;height:' + size + 'px">' +
      esc(text(name).charAt(0) || '?') + '</span>';
}

// A failing upstream leads the line: at the list's width the end of the line is cut off.
function localSubtitle(m) {
  var parts = [m.model, m.provider].filter(Boolean);
  if (m.hasKey === false)
    parts.push('缺 Key');
  else if (m.online && m.upstreamError)
    parts.unshift('上游调用失败');
  else if (m.online)
    parts.push('对外');
  return parts.length ? parts.join(' · ') : '未配置上游';
}

function stateLabel(m) {
  if (m.online && m.upstreamError) return '对外服务中，但上游最近一次调用失败';
  if (m.online) return m.pid ? '对外服务中 · pid ' + m.pid : '对外服务中';
  return '未对外提供';
}

function renderLlmModelList() {
  var needle = lower(($('llm-search') || {}).value).trim();
  return loadModels().then(function() { return resolveAvatars(); }).then(loadRuns).then(function() {
    drawList(needle);
  });
}

function drawList(needle) {
  var box = $('llm-list');
  if (!box) return;
  var localIds = {};
  models.forEach(function(m) {
    if (m.entityId) localIds[lower(m.entityId)] = true;
  });
  var local = models.filter(function(m) {
    return !needle ||
        lower([m.displayName, m.model, m.provider, m.entityId, m.localId].map(text).join(' '))
            .indexOf(needle) >= 0;
  });
  var me = myId();
  var remote = merged().filter(function(e) {
    if (!e || !e.id || lower(e.id) === me || kindType(e.kind) !== 'compute' || localIds[lower(e.id)])
      return false;
    return !needle ||
        lower([e.name, e.model, e.provider, e.price, e.id, e.handle].map(text).join(' ')).indexOf(needle) >=
        0;
  });
  var remoteIds = {};
  remote.forEach(function(e) { remoteIds[lower(e.id)] = true; });
  Object.keys(runs).forEach(function(id) {
    if (remoteIds[id] || localIds[id]) return;
    var p = runs[id];
    var row =
        {id: p.providerId, name: p.displayName || '', model: p.model || '', presence: '', kind: 'compute'};
    if (needle && lower([row.name, row.model, id].join(' ')).indexOf(needle) < 0) return;
    remote.push(row);
  });
  box.textContent = '';
  if (!local.length && !remote.length) {
    box.innerHTML =
        '<div class="list-empty">暂无大模型。<br>点 + 添加本机模型并对外提供；远端模型上线后会出现在此。</div>';
    return;
  }
  box.appendChild(section('llm-local', '本地模型', 'device', local.map(localRow), needle));
  box.appendChild(section('llm-remote', '远端模型', 'llm', remote.map(remoteRow), needle));
}

function section(key, label, icon, rows, needle) {
  var sec = document.createElement('div');
  sec.className = 'llm-sec';
  sec.setAttribute('data-sec', key);
  var isFolded = !needle && (folded[key] || !rows.length);
  sec.innerHTML = '<div class="llm-sec-h' + (isFolded ? ' folded' : '') + '"><span class="llm-chev">' +
      ico('chevron') + '</span>' + ico(icon) + '<span class="llm-sec-t">' + esc(label) +
      '</span><span class="llm-count">' + rows.length + '</span></div><div class="llm-sec-b"></div>';
  var body = sec.querySelector('.llm-sec-b');
  body.hidden = isFolded;
  if (!rows.length) body.innerHTML = '<div class="list-empty">暂无</div>';
  rows.forEach(function(r) { body.appendChild(r); });
  sec.querySelector('.llm-sec-h').addEventListener('click', function() {
    folded[key] = !folded[key];
    drawList(lower(($('llm-search') || {}).value).trim());
  });
  return sec;
}

function localRow(m) {
  var row = document.createElement('div');
  row.className = 'row llm-row' + (selection === m.localId ? ' on' : '');
  row.setAttribute('data-local', text(m.localId));
  row.title = stateLabel(m);
  row.innerHTML = '<span class="row-ico">' + face(m.entityId || m.localId, nameOf(m), 40, avatarOf(m)) +
      '</span>' +
      '<div class="row-main"><div class="row-t"></div><div class="row-s"></div></div>' +
      '<button type="button" class="tb-btn" data-llm="chat" title="对话">' + ico('chat') + '</button>' +
      '<span class="llm-dot' + (m.online ? ' on' : '') + (m.online && m.upstreamError ? ' err' : '') + '"></span>';
  row.querySelector('.row-t').textContent = nameOf(m);
  row.querySelector('.row-s').textContent = localSubtitle(m);
  row.addEventListener('click', function(ev) {
    if (ev.target.closest('[data-llm="chat"]')) {
      var open = fn('selectContact');
      if (open && m.entityId) open(m.entityId);
      return;
    }
    openDetail(m.localId);
  });
  return row;
}

// Remote models whose last answer to this user failed (its closing text began with "⚠ "), by
// lower-case entity id: 'grant' when the model refused for want of a grant (the closing text is
// the grant hint), else 'answer'; the next whole answer clears the mark. A model can be online
// and still answer nothing but failures while its owner's upstream is down. The marks are the
// signed-in account's: another account (a switch, a re-pair as another one) starts without them.
var failing = {};
var failingFor = '';
var GRANT_REFUSAL = '⚠ 没有授权：';

function failingMarks() {
  var me = myId();
  if (me !== failingFor) {
    failing = {};
    failingFor = me;
  }
  return failing;
}

function noteAnswer(entityId, ok, text) {
  var k = lower(entityId);
  var mark = ok ? '' : String(text || '').indexOf(GRANT_REFUSAL) === 0 ? 'grant' : 'answer';
  var marks = failingMarks();
  if (!k || (marks[k] || '') === mark) return;
  if (mark)
    marks[k] = mark;
  else
    delete marks[k];
  if ($('llm-list')) drawList(lower(($('llm-search') || {}).value).trim());
}

function remoteRow(e) {
  var id = text(e.id);
  var online = isOnline(e.presence);
  var sub = [e.model, e.provider, e.price].filter(Boolean).join(' · ') || '远端模型';
  if (e.added) sub += ' · 手动';
  var broken = online ? failingMarks()[lower(id)] : '';
  if (broken) sub = (broken === 'grant' ? '没有授权 · ' : '最近的回答失败 · ') + sub;
  var row = null;
  var item = fn('itemHtml');
  if (item) {
    var holder = document.createElement('div');
    holder.innerHTML = item(e, sub, 0, selection === 'r:' + id ? id : null, {});
    row = holder.firstElementChild;
  }
  if (!row) {
    row = document.createElement('div');
    row.className = 'row im-item';
    row.innerHTML = '<span class="row-ico">' + face(id, e.name || id, 40, '') +
        '</span><div class="row-main"><div class="row-t"></div><div class="row-s"></div></div>';
    row.querySelector('.row-t').textContent = e.name || id.slice(0, 8) + '…';
    row.querySelector('.row-s').textContent = sub;
  }
  row.classList.add('llm-rrow');
  row.setAttribute('data-remote', id);
  if (broken) {
    row.classList.add('llm-rrow--failing');
    row.title = broken === 'grant' ?
        '这个模型开启了 Grant 准入，你还没有它的 Grant：请向模型提供方索取，在该模型详情页粘贴保存后重试' :
        '这个模型在线，但最近给你的回答失败了（对方的上游可能出了问题）';
  }
  var run = runs[lower(id)];
  var chat = document.createElement('button');
  chat.type = 'button';
  chat.className = 'tb-btn';
  chat.setAttribute('data-llm', 'rchat');
  chat.title = online ? '对话' : '离线,无法对话';
  chat.disabled = !online;
  chat.innerHTML = ico('chat');
  var px = document.createElement('button');
  px.type = 'button';
  px.className = 'tb-btn';
  px.setAttribute('data-llm', 'rproxy');
  if (run) {
    px.innerHTML = ico('stop');
    px.title = '停止代理 · ' + text(run.listen);
  } else {
    px.innerHTML = ico('play');
    px.title = online ? '启动本地代理' : '离线,无法启动代理';
    px.disabled = !online;
  }
  row.appendChild(chat);
  row.appendChild(px);
  row.addEventListener('click', function(ev) {
    var btn = ev.target.closest('[data-llm]');
    if (btn && btn.getAttribute('data-llm') === 'rchat') {
      if (!btn.disabled && fn('selectContact')) fn('selectContact')(id);
      return;
    }
    if (btn && btn.getAttribute('data-llm') === 'rproxy') {
      if (!btn.disabled) toggleProxy(e, btn);
      return;
    }
    selection = 'r:' + id;
    if (fn('showEntityDetail')) fn('showEntityDetail')(id);
  });
  return row;
}

function toggleProxy(e, btn) {
  var x = vx();
  if (!x) return Promise.resolve();
  var id = text(e.id);
  var run = runs[lower(id)];
  btn.disabled = true;
  var step = run ? x.inv('llm_proxy_stop', {providerId: id}).then(function() { toast('代理已停止'); }) :
                   x.inv('llm_proxy_start', {
                      args: {
                        providerId: id,
                        displayName: text(e.name),
                        model: text(e.model),
                        listen: '',
                        localToken: '',
                        grantB64: '',
                        timeoutSecs: PROXY_TIMEOUT_SECS
                      }
                    }).then(function(st) { toast('代理已启动 ' + text(st && st.listen)); });
  return step
      .then(
          function() {
            if (fn('renderLlmProxies')) fn('renderLlmProxies')();
          },
          function(err) { toast(errText(err)); })
      .then(function() {
        btn.disabled = false;
        return renderLlmModelList();
      });
}

// ---- the form (llm_model_form.js draws it) ----

function pages() { return window.LlmModelPages || null; }
function openDetail(localId) {
  if (pages()) pages().openDetail(localId);
}
function renderDetail(localId) {
  if (pages()) pages().renderDetail(localId);
}
function stopMonitor() {
  if (pages()) pages().stopMonitor();
}

function openForm(m) {
  stopMonitor();
  if (window.LlmModelForm) window.LlmModelForm.open(m || null);
}

function openLlmProvide() {
  selection = null;
  var svc = window.NodeSvc && typeof window.NodeSvc.load === 'function' ? window.NodeSvc.load() : null;
  return Promise.all([loadModels(), Promise.resolve(svc).catch(function() {})])
      .then(function() { openForm(null); });
}

// What the form calls once a record was saved (or on cancel of an edit).
function afterSave(saved, isNew) {
  return loadModels().then(function() {
    selection = saved.localId;
    var t = tabs();
    if (isNew && t && t.has('llm:new')) t.remove('llm:new');
    if (t) {
      t.open({
        key: 'llm:' + saved.localId,
        kind: 'llm-model',
        title: saved.displayName || saved.model || '本地模型',
        ico: 'llm',
        render: function() { renderDetail(saved.localId); }
      });
    } else {
      renderDetail(saved.localId);
    }
    return renderLlmModelList();
  });
}

// ---- events and binding ----

function onEvent(p) {
  if (!p) return;
  if (p.type === 'llm_proxy') {
    renderLlmModelList();
    return;
  }
  if (p.type !== 'llm_model') return;
  var id = text(p.localId);
  renderLlmModelList().then(function() {
    var t = tabs();
    var active = t ? t.active() : null;
    var conv = $('conv');
    if (active === 'llm:' + id && conv && conv.querySelector('.llm-detail .llm-actions')) renderDetail(id);
    if (active === 'llm-mon:' + id && pages()) pages().renderMonitor(id);
  });
}

var bound = false;
function bind() {
  if (bound) return;
  bound = true;
  var add = $('llm-new');
  if (add) {
    add.title = '增加本地模型';
    add.addEventListener('click', openLlmProvide);
  }
  var refresh = $('llm-refresh');
  if (refresh) refresh.addEventListener('click', renderLlmModelList);
  var search = $('llm-search');
  if (search) search.addEventListener('input', renderLlmModelList);
  if (window.VX) window.VX.onCoreEvent(onEvent);
}

window.renderLlmModelList = renderLlmModelList;
window.renderModels = renderLlmModelList;
window.openLlmProvide = openLlmProvide;
window.LlmModels = {
  byEntity: function(id) {
    var k = lower(id);
    if (!k) return null;
    return models.find(function(m) { return lower(m.entityId) === k; }) || null;
  },
  avatarOf: avatarOf,
  // The conversation views report how each streamed answer of a model ended.
  noteAnswer: noteAnswer,
  // For the form and page modules.
  cached: byLocal,
  afterSave: afterSave,
  stopProxies: stopProxies,
  showDetail: renderDetail,
  stopMonitor: stopMonitor,
  view: {
    nameOf: nameOf,
    face: face,
    subtitle: localSubtitle,
    resolveAvatars: resolveAvatars,
    reload: loadModels,
    redrawList: renderLlmModelList,
    select: function(id) { selection = id; }
  }
};
bind();
})();
