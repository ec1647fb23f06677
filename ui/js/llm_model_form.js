// The create and edit form of a served model: vendor and model chosen from the presets
// (llm_presets.js), the key, the base URL with its lock, the avatar, and the advanced part
// (profile, home node, billing). Page global `LlmModelForm`, opened by llm_models.js.
(function() {
'use strict';

var CUSTOM = '__custom__';
var AVATAR_MAX_CHARS = 204800;

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function esc(s) { return window.escHtml(s); }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e === undefined || e === null ? '' : e); }
function text(x) { return x === undefined || x === null ? '' : String(x); }
function presets() { return window.LlmPresets; }
function profile() { return window.Profile || null; }

// The home of a new model: the node this window is connected to, else the first node service.
function defaultHome() {
  var ns = window.NodeSvc;
  var list = ns && typeof ns.list === 'function' ? ns.list() : [];
  var s = window.CURRENT_SVC && window.CURRENT_SVC.node ? window.CURRENT_SVC : list && list[0];
  if (!s || !s.node) return null;
  return {
    node: s.node,
    mode: s.mode || 'nat',
    relayUrls: Array.isArray(s.relayUrls) ? s.relayUrls : [],
    pkarrUrl: s.pkarrUrl || null,
    dnsOrigin: s.dnsOrigin || null
  };
}

function opts(values, chosen) {
  return values
      .map(function(v) {
        var val = Array.isArray(v) ? v[0] : v;
        var label = Array.isArray(v) ? v[1] : v;
        return '<option value="' + esc(val) + '"' + (val === chosen ? ' selected' : '') + '>' + esc(label) +
            '</option>';
      })
      .join('');
}

function ctxLabel(n) {
  var c = Number(n) || 0;
  if (!c) return '';
  return c >= 1000 ? Math.round(c / 1000) + 'k' : String(c);
}

function open(rec) {
  var isNew = !rec || !rec.localId;
  var t = window.Tabs;
  var key = isNew ? 'llm:new' : 'llm:' + rec.localId;
  var title = isNew ? '新本地模型' : (rec.displayName || rec.model || '本地模型');
  var render = function() { draw(rec || {}, isNew); };
  if (t)
    t.open({key: key, kind: 'llm-model', title: title, ico: 'llm', render: render});
  else
    render();
}

function draw(r, isNew) {
  var conv = $('conv');
  if (!conv) return;
  var home = isNew ? defaultHome() : null;
  var vendors = presets().list();
  var nameOf = r.displayName || r.model || '';
  conv.innerHTML = '<div class="detail llm-form">' +
      '<div class="detail-head">' + esc(isNew ? '添加本地模型' : '编辑 · ' + nameOf) + '</div>' +
      '<div class="detail-sec"><div class="detail-sec-h">上游连接</div>' +
      '<label class="f-label">模型厂商</label><select class="f-in" name="vendor">' +
      opts(vendors.map(function(v) {
                     return [v.id, v.label];
                   }),
           '') +
      '</select><div class="f-hint" data-h="vendor"></div>' +
      '<label class="f-label">模型</label><select class="f-in" name="modelSel"></select><div class="f-hint" data-h="model"></div>' +
      '<div class="llm-manual"><label class="f-label">上游模型 ID（手工）</label>' +
      '<input class="f-in" name="modelManual" placeholder="如 gpt-4o / qwen-plus"></div>' +
      '<input type="hidden" name="provider" value="' + esc(r.provider || 'openai') + '">' +
      '<label class="f-label">显示名称</label><input class="f-in" name="displayName" placeholder="对端目录里显示的名字" value="' +
      esc(r.displayName || '') + '">' +
      '<label class="f-label">模型头像</label><div class="f-line"><span class="llm-av-prev"></span>' +
      '<button type="button" class="btn-ghost" data-f="pick">选择图片</button>' +
      '<button type="button" class="btn-ghost" data-f="unpick">移除</button>' +
      '<input type="file" accept="image/*" name="avatarFile" hidden></div>' +
      '<div class="f-hint">正方形最佳；保存后随档案发布到对端目录（与人/群头像同一套内容寻址存储）</div>' +
      '<label class="f-label">API Key' + (r.hasKey ? '（已保存，留空不改）' : '') + '</label>' +
      '<input class="f-in" type="password" name="apiKey" autocomplete="off"><div class="f-hint" data-h="key"></div>' +
      '<label class="f-label">Base URL</label><div class="f-line"><input class="f-in" name="baseUrl">' +
      '<button type="button" class="btn-ghost" data-f="lock"></button></div>' +
      '<div class="f-hint" data-h="base">选择厂商后自动填入；点「预设」可改为手工编辑</div></div>' +
      '<button type="button" class="btn-ghost" data-f="adv">高级选项（网络 / 收费 / 简介）</button>' +
      '<div class="llm-adv">' +
      '<label class="f-label">简介（对端可见）</label><textarea class="f-in" name="bio" rows="2">' +
      esc(r.bio || '') + '</textarea>' +
      '<label class="f-label">状态文案</label><input class="f-in" name="statusText" placeholder="闲置 / 高峰限流…" value="' +
      esc(r.statusText || '') + '">' +
      '<div class="detail-sec-h">P2P 网络</div><label class="f-label">Home 节点</label>' +
      '<textarea class="f-in" name="homeNode" rows="2" placeholder="节点公钥 hex 或节点地址 JSON">' +
      esc(isNew ? (home ? home.node : '') : (r.homeNode || '')) + '</textarea><div class="f-hint">' +
      (isNew && home ? '已从当前节点服务自动填入' : '新建时会尝试用节点服务列表首项预填') + '</div>' +
      '<label class="f-label">连接模式</label><select class="f-in" name="mode">' +
      opts([['nat', 'nat（公共中继网络）'], ['lan', 'lan'], ['selfhost', 'selfhost']],
           isNew ? (home ? home.mode : 'nat') : (r.mode || 'nat')) +
      '</select>' +
      '<div class="detail-sec-h">收费与授权</div>' +
      '<label class="f-label">计量方式</label><select class="f-in" name="metering">' +
      opts(['token', 'request', 'time'], r.metering || 'token') + '</select>' +
      '<label class="f-label">收费模式</label><select class="f-in" name="billing">' +
      opts(['friend_quota', 'free', 'paid', 'pass'], r.billing || 'friend_quota') + '</select>' +
      '<label class="f-label">价格文案</label><input class="f-in" name="price" placeholder="好友免费 / 日 200k tokens" value="' +
      esc(r.price || '') + '">' +
      '<label class="f-label">并发上限</label><input class="f-in" type="number" min="1" name="concurrency" value="' +
      esc(r.concurrency || 4) + '">' +
      '<label class="f-label">最大上下文</label><input class="f-in" type="number" min="0" name="maxContext" placeholder="0=默认" value="' +
      esc(Number(r.maxContext) || 0) + '">' +
      '<label class="f-check"><input type="checkbox" name="requireGrant"' +
      (isNew || r.requireGrant !== false ? ' checked' : '') + '>需要 Grant 才能调用</label>' +
      '<label class="f-check"><input type="checkbox" name="autostart"' + (r.autostart ? ' checked' : '') +
      '>解锁后自动上线(期望态自启)</label></div>' +
      '<div class="f-actions"><button type="button" class="btn-primary" data-f="save">保存</button>' +
      '<button type="button" class="btn-ghost" data-f="cancel">取消</button></div>' +
      '<div class="f-hint">主路径：选厂商 → 选模型 → 填 Key → 保存。保存后在详情页点「启动」上线到 P2P。</div></div>';
  bindForm(conv.querySelector('.llm-form'), r, isNew, home);
}

function bindForm(root, r, isNew, home) {
  var q = function(n) { return root.querySelector('[name="' + n + '"]'); };
  var hint = function(n, s) { root.querySelector('[data-h="' + n + '"]').textContent = s; };
  var sel = q('modelSel');
  var manualBox = root.querySelector('.llm-manual');
  var manualIn = q('modelManual');
  var base = q('baseUrl');
  var lockBtn = root.querySelector('[data-f="lock"]');
  var adv = root.querySelector('.llm-adv');
  var state = {vendor: null, manual: false, applying: false, nameTyped: false, avatar: undefined};
  adv.hidden = !(!isNew || !home);

  function lockBase(locked) {
    base.readOnly = locked;
    base.classList.toggle('locked', locked);
    lockBtn.textContent = locked ? '预设' : '手工';
    // The hint names the button by the label it shows now, and offers the vendor's address back
    // only where the vendor has one (the custom vendor has none).
    var preset = !!state.vendor && state.vendor.id !== 'custom' && !!state.vendor.baseUrl;
    hint('base', locked ? '选择厂商后自动填入；点「预设」可改为手工编辑' :
                          state.manual && preset ? '正在手工编辑；点「手工」可换回厂商预设的地址' : '请手工填写 Base URL');
  }
  // The vendor's key page is named only beside its own address: a form filled for another endpoint
  // (a proxy, a local server) takes its key from elsewhere.
  function keyLine() {
    var v = state.vendor;
    var own = function(u) { return String(u || '').trim().replace(/\/+$/, '').toLowerCase(); };
    hint('key', v.id === 'custom' || own(base.value) === own(v.baseUrl) ? v.keyHelp || '' : '');
  }
  function relock() {
    var v = state.vendor;
    lockBase(v.id !== 'custom' && !!v.baseUrl && !state.manual);
  }

  function fillModels(v, prefer) {
    sel.innerHTML = v.models
                        .map(function(m) {
                          var c = ctxLabel(m.context);
                          return '<option value="' + esc(m.id) + '">' +
                              esc((m.label || m.id) + (c ? ' · ' + c : '')) + '</option>';
                        })
                        .join('') +
        '<option value="' + CUSTOM + '">其他（手工输入模型 ID）</option>';
    var listed = prefer && v.models.some(function(m) { return m.id === prefer; });
    if (listed)
      sel.value = prefer;
    else if (prefer || !v.models.length)
      sel.value = CUSTOM;
    else
      sel.value = v.models[0].id;
  }

  function applyChoice(vendorChange) {
    if (state.applying) return;
    state.applying = true;
    try {
      var v = state.vendor;
      var custom = sel.value === CUSTOM || v.id === 'custom';
      if (sel.value !== CUSTOM) manualIn.value = sel.value;
      if (vendorChange && v.id === 'custom' && isNew) manualIn.value = '';
      manualBox.hidden = !custom;
      var id = manualIn.value.trim() || (sel.value !== CUSTOM ? sel.value : '');
      var preset = presets().modelInVendor(v, id);
      if (preset) {
        if (vendorChange || isNew || !Number(r.maxContext))
          q('maxContext').value = String(preset.context || 0);
        if (!state.nameTyped && (isNew || vendorChange)) q('displayName').value = preset.label || preset.id;
      }
      if (custom)
        hint('model', '请填写上游实际接受的 model 字段');
      else if (id)
        hint(
            'model',
            '模型 ID：' + id +
                (preset && preset.context ?
                     ' · 上下文约 ' + Number(preset.context).toLocaleString() + ' tokens' :
                     ''));
      else
        hint('model', '');
    } finally {
      state.applying = false;
    }
  }

  function applyVendor(v, o) {
    state.vendor = v;
    q('vendor').value = v.id;
    q('provider').value = v.provider;
    var help = v.keyHelp || (v.id === 'custom' ? '手动填写 Base URL 与模型 ID' : '');
    hint('vendor', help);
    q('apiKey').placeholder = r.hasKey ? '••••••••' : (v.keyHint || '');
    if (!o.preserveBase && !state.manual) base.value = v.id === 'custom' && isNew ? '' : v.baseUrl;
    keyLine();
    relock();
    fillModels(v, o.prefer);
    applyChoice(!!o.vendorChange);
  }

  q('vendor').addEventListener('change', function() {
    state.manual = false;
    applyVendor(presets().get(q('vendor').value) || presets().get('custom'), {vendorChange: true});
  });
  sel.addEventListener('change', function() { applyChoice(false); });
  manualIn.addEventListener('input', function() {
    sel.value = CUSTOM;
    applyChoice(false);
  });
  q('displayName').addEventListener('input', function() { state.nameTyped = true; });
  base.addEventListener('input', keyLine);
  lockBtn.addEventListener('click', function() {
    var v = state.vendor;
    if (state.manual) {
      state.manual = false;
      if (v.baseUrl) base.value = v.baseUrl;
    } else {
      state.manual = true;
    }
    keyLine();
    relock();
  });
  root.querySelector('[data-f="adv"]').addEventListener('click', function() { adv.hidden = !adv.hidden; });

  // Avatar.
  var prev = root.querySelector('.llm-av-prev');
  function preview(uri) {
    prev.textContent = '';
    if (!uri) return;
    var img = document.createElement('img');
    img.src = uri;
    img.alt = '';
    prev.appendChild(img);
  }
  var models = window.LlmModels;
  preview(models && r.avatar ? models.avatarOf(r) : '');
  root.querySelector('[data-f="pick"]').addEventListener('click', function() { q('avatarFile').click(); });
  q('avatarFile').addEventListener('change', function() {
    var file = q('avatarFile').files && q('avatarFile').files[0];
    if (file) pickAvatar(file, state, preview);
  });
  root.querySelector('[data-f="unpick"]').addEventListener('click', function() {
    state.avatar = '';
    preview('');
  });

  root.querySelector('[data-f="cancel"]').addEventListener('click', function() {
    var t = window.Tabs;
    if (isNew) {
      if (t && t.has('llm:new')) t.close('llm:new');
      if (t) t.showEmpty();
    } else if (window.LlmModels) {
      window.LlmModels.showDetail(r.localId);
    }
  });
  root.querySelector('[data-f="save"]')
      .addEventListener('click', function() { save(root, r, isNew, home, state); });

  // Initial state.
  var v0 = presets().match(r.provider, r.baseUrl, r.model);
  applyVendor(v0, {preserveBase: !!r.baseUrl, prefer: r.model || ''});
  if (r.baseUrl) base.value = r.baseUrl;
  keyLine();
  if (r.model) {
    manualIn.value = r.model;
    if (!presets().modelInVendor(v0, r.model)) {
      sel.value = CUSTOM;
      manualBox.hidden = false;
    }
  }
  applyChoice(false);
}

function reencode(uri, size, quality) {
  return new Promise(function(resolve, reject) {
    var img = new Image();
    img.onload = function() {
      var c = document.createElement('canvas');
      c.width = size;
      c.height = size;
      c.getContext('2d').drawImage(img, 0, 0, size, size);
      resolve(c.toDataURL('image/jpeg', quality));
    };
    img.onerror = function() { reject(new Error('图片无法解码')); };
    img.src = uri;
  });
}

function pickAvatar(file, state, preview) {
  var p = profile();
  if (!p || typeof p.fileToAvatar !== 'function') {
    toast('设置头像失败：头像模块不可用');
    return Promise.resolve();
  }
  return Promise.resolve(p.fileToAvatar(file, 256, 0.85))
      .then(function(uri) {
        if (!uri) return null;
        return (uri.length > AVATAR_MAX_CHARS ? reencode(uri, 192, 0.72) : Promise.resolve(uri))
            .then(function(small) {
              if (small.length > AVATAR_MAX_CHARS) {
                toast('图片太大，请换更简单的图');
                return null;
              }
              preview(small);
              var put = typeof p.putBlob === 'function' ? p.putBlob(small) : null;
              return Promise.resolve(put).then(function(ref) { state.avatar = ref || small; });
            });
      })
      .catch(function(e) { toast('设置头像失败：' + errText(e)); });
}

function save(root, r, isNew, home, state) {
  var q = function(n) { return root.querySelector('[name="' + n + '"]'); };
  var sel = q('modelSel').value;
  var model = sel !== CUSTOM ? sel : q('modelManual').value.trim();
  var baseUrl = q('baseUrl').value.trim();
  var key = q('apiKey').value.trim();
  var homeNode = q('homeNode').value.trim();
  if (!model) return toast('请选择或填写上游模型');
  if (!baseUrl) return toast('请填写 Base URL');
  if (isNew && !key) return toast('请填写 API Key');
  if (!homeNode) {
    root.querySelector('.llm-adv').hidden = false;
    return toast('请填写 Home 节点（高级选项）');
  }
  var v = state.vendor || {};
  var num = function(n) { return parseInt(q(n).value, 10); };
  var conc = num('concurrency');
  var ctx = num('maxContext');
  var pick = function(k, fallback) {
    if (r[k] !== undefined && r[k] !== null) return r[k];
    if (home && home[k] !== undefined) return home[k];
    return fallback;
  };
  var share = {
    localId: r.localId || '',
    entityId: r.entityId || '',
    displayName: q('displayName').value.trim() || model,
    model: model,
    provider: q('provider').value.trim() || v.provider || 'openai',
    baseUrl: baseUrl,
    homeNode: homeNode,
    mode: q('mode').value || 'nat',
    bio: q('bio').value.trim(),
    statusText: q('statusText').value.trim(),
    metering: q('metering').value.trim() || 'token',
    billing: q('billing').value.trim() || 'friend_quota',
    price: q('price').value.trim(),
    requireGrant: q('requireGrant') ? q('requireGrant').checked : true,
    autostart: !!(q('autostart') && q('autostart').checked),
    concurrency: conc > 0 ? conc : 4,
    maxContext: ctx > 0 ? ctx : 0,
    avatar: state.avatar ? state.avatar : (r.avatar || ''),
    links: Array.isArray(r.links) ? r.links : [],
    locale: r.locale || '',
    relayUrls: pick('relayUrls', []),
    pkarrUrl: pick('pkarrUrl', null),
    dnsOrigin: pick('dnsOrigin', null),
    hasKey: !!r.hasKey,
    online: false
  };
  var x = vx();
  if (!x) return undefined;
  return x.inv('llm_model_upsert', {share: share})
      .then(function(saved) {
        var done = saved || {};
        // A retry after a failed key updates this record instead of adding a second one.
        r.localId = done.localId || r.localId;
        r.entityId = done.entityId || r.entityId;
        var keyStep =
            key ? x.inv('llm_model_set_key', {localId: done.localId, apiKey: key}) : Promise.resolve();
        return keyStep.then(function() {
          toast('已保存');
          return window.LlmModels ? window.LlmModels.afterSave(done, isNew) : null;
        });
      })
      .catch(function(e) { toast(errText(e)); });
}

window.LlmModelForm = {
  open: open
};
})();
