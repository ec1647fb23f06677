// The messaging view's lists: the conversation list (im-list), the entity directory
// (entity-list: friends by domain, then groups), the entity detail tab and the form that adds
// a friend by public key. The state they draw belongs to the controller (im.js); everything
// from others reaches the page escaped.
(function() {
'use strict';

var NO_CHAT = '还没有会话。去左侧「实体目录」选一个朋友开始聊。';
var KEY_HINT = '请输入 64 位公钥 hex（或含该公钥的节点地址 JSON）';
var HEX64 = /^[0-9a-fA-F]{64}$/;

var folded = new Set();
var collator = typeof Intl !== 'undefined' && Intl.Collator ? new Intl.Collator('zh') : null;

function H() { return window.ImHelpers; }
function $(id) { return document.getElementById(id); }
function esc(s) { return H().escapeHtml(s); }
function has(m, fn) { return !!(m && typeof m[fn] === 'function'); }
function profile() { return window.Profile || null; }
function icon(name) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : ''; }
var toast = window.ImHelpers.toast;
function tr(key, fallback) {
  if (typeof window.t !== 'function') return fallback;
  var text = window.t(key);
  return text && text !== key ? text : fallback;
}
function entities() { return typeof window.mergedEntities === 'function' ? window.mergedEntities() : []; }
function searchText(id) {
  var el = $(id);
  return el ? String(el.value || '').trim().toLowerCase() : '';
}
function compare(a, b) { return collator ? collator.compare(a, b) : (a < b ? -1 : a > b ? 1 : 0); }
function isImg(v) { return typeof v === 'string' && v.indexOf('data:image/') === 0; }

// ---- rows ----

function presenceDot(value, size) {
  var p = profile();
  if (has(p, 'presenceDot')) return p.presenceDot(value, size);
  return '';
}

function faceHtml(e, size) {
  var kind = String(e.kind || '');
  if (kind === 'group' || kind === 'channel') {
    var ico = kind === 'group' ? 'groups' : 'channels';
    if (isImg(e.avatar)) {
      return '<img class="im-face" alt="" style="width:' + size + 'px;height:' + size + 'px" src="' +
          esc(e.avatar) + '">';
    }
    return '<span class="im-face im-face-ico" style="width:' + size + 'px;height:' + size + 'px;background:' +
        esc(H().avatarColor(e.id)) + '">' + icon(ico) + '</span>';
  }
  var dot = '<span class="im-face-dot">' + presenceDot(e.presence, 11) + '</span>';
  var p = profile();
  if (has(p, 'faceHtml')) return p.faceHtml(e.id, e.name, size, dot, e.avatar);
  var letter = Array.from(String(e.name || '?'))[0] || '?';
  return '<span class="av" style="width:' + size + 'px;height:' + size + 'px;background:' +
      esc(H().avatarColor(e.id)) + '">' + esc(letter) + dot + '</span>';
}

// One list row. o: {id, entity, time, sub (markup), unread, selected, noHandle, attrs}.
function itemHtml(o) {
  var e = o.entity || {id: o.id};
  var name = e.name || H().shortId(o.id);
  var handle = !o.time && !o.noHandle && e.handle ?
      ' <span class="vx-handle">' + esc(e.handle) + '</span>' :
      '';
  var badge = H().formatUnread(o.unread);
  // A person's or a model's key tells who it is; a group's or a channel's 64-digit id tells nothing.
  var tip = e.kind === 'group' || e.kind === 'channel' ? name : o.id;
  return '<div class="row im-row' + (o.selected ? ' on' : '') + '" ' + (o.attrs || '') + ' title="' + esc(tip) +
      '">' + faceHtml(e, 40) + '<div class="row-main"><div class="im-row-top"><span class="row-t">' + esc(name) +
      '</span>' + handle + (o.time ? '<span class="im-row-time">' + esc(o.time) + '</span>' : '') +
      '</div><div class="im-row-bottom"><span class="row-s">' + (o.sub || '') + '</span>' +
      (badge ? '<span class="im-unread' + (badge.length > 2 ? ' im-unread-lg' : '') + '">' + esc(badge) + '</span>' :
               '') +
      '</div></div></div>';
}

// ---- the conversation list ----

function lastOf(entry) {
  if (Array.isArray(entry)) return entry[entry.length - 1] || null;
  return entry && entry.last ? entry.last : null;
}

// A list row shows one line of the last message: a longer text would only cost the layout.
var PREVIEW_CHARS = 200;

function previewOf(m) {
  var c = window.Composer;
  var text = has(c, 'preview') ? c.preview(m) : (m.body || '');
  text = String(text === undefined || text === null ? '' : text);
  if (text.length > PREVIEW_CHARS) text = text.slice(0, window.ImText.cutEnd(text, PREVIEW_CHARS)) + '…';
  return (m.from && m.from === window.MY_ID ? '我: ' : '') + text;
}

function renderImList() {
  var box = $('im-list');
  if (!box) return;
  var log = window.ChatLog;
  var index = has(log, 'index') ? log.index() || {} : window.CONVOS || {};
  var convos = index.convos && typeof index.convos === 'object' ? index.convos : index;
  var q = searchText('im-search-input');
  var peerOf = window.ImController ? window.ImController.peerOf : function(id) { return {id: id}; };
  var rows = [];
  Object.keys(convos).forEach(function(id) {
    var last = lastOf(convos[id]);
    if (!last) return;
    var peer = peerOf(id);
    if (q && String(peer.name || '').toLowerCase().indexOf(q) < 0 && id.indexOf(q) < 0) return;
    rows.push({id: id, peer: peer, last: last});
  });
  rows.sort(function(a, b) { return (Number(b.last.ts) || 0) - (Number(a.last.ts) || 0); });
  if (!rows.length) {
    box.innerHTML = '<div class="list-empty">' + esc(tr('list.noChat', NO_CHAT)) + '</div>';
    return;
  }
  box.innerHTML = rows
                      .map(function(r) {
                        return itemHtml({
                          id: r.id,
                          entity: Object.assign({}, r.peer, {id: r.id}),
                          time: H().listTime(r.last.ts),
                          sub: esc(previewOf(r.last)),
                          unread: (window.UNREAD || {})[r.id],
                          selected: r.id === window.ACTIVE,
                          attrs: 'data-conv-id="' + esc(r.id) + '"'
                        });
                      })
                      .join('');
}

// ---- the entity directory ----

// The domain of a friend: after the last "@" of the handle (else the name), lower-cased.
function domainOf(e) {
  var from = e.handle || e.name || '';
  var s = String(from);
  var at = s.lastIndexOf('@');
  if (at <= 0 || at === s.length - 1 || /\s/.test(s)) return '';
  return s.slice(at + 1).toLowerCase();
}

function matches(e, q) {
  if (!q) return true;
  return String(e.name || '').toLowerCase().indexOf(q) >= 0 ||
      String(e.handle || '').toLowerCase().indexOf(q) >= 0 || String(e.id).indexOf(q) >= 0;
}

// The directory's sections: [{key, label, icon, rows: [{kind, entity}]}].
function directorySections(q) {
  var me = window.MY_ID;
  var byDomain = new Map();
  entities().forEach(function(e) {
    if (!e.id || e.id === me || H().kindType(e.kind) !== 'person' || !matches(e, q)) return;
    var d = domainOf(e);
    if (!byDomain.has(d)) byDomain.set(d, []);
    byDomain.get(d).push(e);
  });
  var domains = Array.from(byDomain.keys()).sort(function(a, b) {
    if (!a) return b ? 1 : 0;
    if (!b) return -1;
    return a < b ? -1 : a > b ? 1 : 0;
  });
  var sections = domains.map(function(d) {
    var rows = byDomain.get(d).slice().sort(function(a, b) { return compare(a.name || a.id, b.name || b.id); });
    return {
      key: 'person:' + (d || '_'),
      label: d || '无域名',
      icon: 'person',
      rows: rows.map(function(e) { return {kind: 'person', entity: e}; })
    };
  });
  var g = window.Groups;
  var groups = [];
  try {
    groups = has(g, 'list') ? g.list() || [] : [];
  } catch (e) {
    groups = [];
  }
  if (groups.length) {
    var shown = groups.filter(function(gr) {
      return gr && gr.id && (!q || String(gr.name || '').toLowerCase().indexOf(q) >= 0 || gr.id.indexOf(q) >= 0);
    });
    sections.push({
      key: 'group',
      label: '群组',
      icon: 'groups',
      rows: shown.map(function(gr) {
        return {
          kind: 'group',
          entity: {id: gr.id, name: gr.name || '群', kind: 'group', avatar: gr.avatar || ''}
        };
      })
    });
  }
  return sections;
}

function rowOf(r) {
  var e = r.entity;
  if (r.kind === 'group') {
    return itemHtml({
      id: e.id,
      entity: e,
      sub: '群组',
      unread: (window.UNREAD || {})[e.id],
      selected: e.id === window.ACTIVE,
      attrs: 'data-group-id="' + esc(e.id) + '"'
    });
  }
  var sub = e.handle ? '<span class="vx-handle">' + esc(e.handle) + '</span>' + (e.added ? ' · 手动' : '') :
                       (e.added ? '手动' : esc(H().typeMeta(e.kind).label));
  return itemHtml({
    id: e.id,
    entity: e,
    sub: sub,
    noHandle: true,
    selected: e.id === window.DETAIL_ID,
    attrs: 'data-entity-id="' + esc(e.id) + '"'
  });
}

function renderEntityList() {
  var box = $('entity-list');
  if (!box) return;
  var q = searchText('entity-search-input');
  var sections = directorySections(q);
  if (!sections.length) {
    box.innerHTML = '<div class="list-empty">暂无朋友或群组</div>';
    return;
  }
  box.innerHTML = sections
                      .map(function(s) {
                        var shut = !q && (folded.has(s.key) || !s.rows.length);
                        return '<div class="im-sec' + (shut ? ' folded' : '') + '" data-sec="' + esc(s.key) +
                            '"><div class="im-sec-head" data-sec-head="' + esc(s.key) + '">' + icon(s.icon) +
                            '<span class="im-sec-label">' + esc(s.label) + '</span><span class="im-sec-count">' +
                            s.rows.length + '</span></div>' +
                            (shut ? '' : '<div class="im-sec-rows">' + s.rows.map(rowOf).join('') + '</div>') +
                            '</div>';
                      })
                      .join('');
}

// ---- entity detail ----

function kv(label, valueHtml) {
  return '<div class="kv"><div class="kv-k">' + esc(label) + '</div><div class="kv-v">' + valueHtml + '</div></div>';
}

function proxyBoxHtml() {
  var kit = window.LlmProxyKit;
  var token = kit && typeof kit.token === 'function' ? kit.token() : '';
  // Drawn in the stopped state; bindModelProxyUi (llm_proxy_ui.js) shows the proxy's own.
  return '<div id="ed-proxy-box" class="detail-sec ed-proxy"><div class="detail-sec-h">模型代理 <span id="ed-proxy-status">查询中…</span></div>' +
      '<div class="ed-note">进程内 · 使用当前登录身份转发</div>' +
      '<input id="ed-proxy-listen" class="f-in" placeholder="空=自动 18081+">' +
      '<label>Token <input id="ed-proxy-token" class="f-in" value="' + esc(token) + '"></label>' +
      '<label>Grant <input id="ed-proxy-grant" class="f-in" placeholder="没有可留空；有则粘贴对方签发的 Grant（base64），点「存」后聊天和代理共用"></label>' +
      '<button id="ed-grant-save" class="btn-ghost" type="button">存</button>' +
      '<div id="ed-grant-note" class="ed-note">代理在启动时取用已存的 Grant：运行中的代理停止后重新启动，才用新存的 Grant。</div>' +
      '<div class="f-actions"><button id="ed-proxy-start" class="btn-primary" type="button">启动</button>' +
      '<button id="ed-proxy-stop" class="btn-ghost" type="button" hidden>停止</button>' +
      '<button id="ed-proxy-manage" class="btn-ghost" type="button" hidden>管理与监控</button>' +
      '<button id="ed-proxy-copy" class="btn-ghost" type="button" hidden>复制 BASE_URL</button></div>' +
      '<div id="ed-proxy-hint" class="ed-note" hidden><pre id="ed-proxy-env" class="ed-env"></pre></div></div>';
}

function detailHtml(id, e) {
  var compute = H().kindType(e.kind) === 'compute';
  var p = profile();
  var shown = has(p, 'displayAvatar') ? p.displayAvatar(id, e.avatar) : (isImg(e.avatar) ? e.avatar : '');
  var letter = Array.from(String(e.name || '?'))[0] || '?';
  var face = isImg(shown) ?
      '<img class="ed-av" alt="" src="' + esc(shown) + '">' :
      '<span class="ed-av" style="background:' + esc(H().avatarColor(id)) + '">' + esc(letter) + '</span>';
  var label = has(p, 'presenceLabel') ? p.presenceLabel(e.presence) : (e.presence || '离线');
  var links = Array.isArray(e.links) ? e.links.join(' · ') : (e.links ? String(e.links) : '');
  var rows = '';
  rows += kv('类型', esc(compute ? '远端模型' : H().typeMeta(e.kind).label));
  [['账号', e.handle], ['模型', e.model], ['厂商', e.provider], ['计量', e.metering], ['收费', e.billing],
   ['价格', e.price], ['授权', e.auth], ['签名', e.statusText], ['简介', e.bio], ['链接', links]]
      .forEach(function(r) {
        if (r[1] !== undefined && r[1] !== null && r[1] !== '') rows += kv(r[0], esc(r[1]));
      });
  rows += kv('公钥', '<span class="ed-pk">' + esc(H().shortId(id)) +
      '</span><button class="tb-btn" type="button" data-ed="copy" title="复制公钥">' + icon('copy') + '</button>');
  rows += kv('来源', esc(e.added ? '手动添加' : (compute ? 'P2P 目录发现' : '目录发现')));
  return '<div class="detail ed"><div class="detail-head">' + (compute ? '远端模型' : '资料') + '</div>' +
      '<div class="detail-title"><span class="ed-face">' + face + '<span class="ed-dot">' +
      presenceDot(e.presence, 14) + '</span></span><div><div class="detail-name">' + esc(e.name || '(未命名)') +
      '</div><div class="ed-sub">' + esc(label || '离线') + (e.statusText ? ' · ' + esc(e.statusText) : '') +
      '</div></div></div><div class="f-actions ed-actions">' +
      '<button class="btn-primary" type="button" data-ed="msg">' + (compute ? '对话' : '发消息') + '</button>' +
      (e.added ? '<button class="btn-ghost" type="button" data-ed="remove">从目录移除</button>' : '') + '</div>' +
      rows + (compute ? proxyBoxHtml() : '') + '</div>';
}

function drawDetail(id) {
  window.DETAIL_ID = id;
  window.ACTIVE = null;
  if (typeof window.renderPanels === 'function') window.renderPanels();
  var conv = $('conv');
  if (!conv) return;
  var e = (typeof window.entityById === 'function' ? window.entityById(id) : null) || {id: id};
  conv.innerHTML = detailHtml(id, e);
  conv.querySelectorAll('[data-ed]').forEach(function(btn) {
    btn.addEventListener('click', function() { detailAction(id, btn.getAttribute('data-ed')); });
  });
  if (H().kindType(e.kind) === 'compute' && typeof window.bindModelProxyUi === 'function') {
    try {
      window.bindModelProxyUi(id, e);
    } catch (err) {
      console.error('model proxy', err);
    }
  }
}

function detailAction(id, act) {
  if (act === 'msg' && typeof window.selectContact === 'function') window.selectContact(id);
  if (act === 'remove' && window.ImController) window.ImController.removeEntity(id);
  if (act === 'copy') {
    var clip = navigator.clipboard;
    var done = clip && clip.writeText ? clip.writeText(id) : Promise.reject(new Error('no clipboard'));
    Promise.resolve(done).then(function() { toast('公钥已复制'); }, function() { toast('复制失败，请手动选中'); });
  }
}

function showEntityDetail(id) {
  if (!id) return;
  var e = typeof window.entityById === 'function' ? window.entityById(id) : null;
  var tabs = window.Tabs;
  if (!has(tabs, 'open')) {
    drawDetail(id);
    return;
  }
  tabs.open({
    key: 'e:' + id,
    kind: 'entity',
    title: (e && e.name) || H().shortId(id),
    ico: e ? H().typeMeta(e.kind).icon : 'contacts',
    render: function() { drawDetail(id); }
  });
}

// ---- the add form ----

function formHtml() {
  return '<div class="svc-form"><div class="svc-form-title">添加朋友</div>' +
      '<label class="f-label" for="ent-add-key">公钥（64 位 hex，可粘贴）</label>' +
      '<input id="ent-add-key" class="f-in" placeholder="粘贴或输入 64 位公钥 hex">' +
      '<label class="f-label" for="ent-add-name">名称（可选）</label>' +
      '<input id="ent-add-name" class="f-in" placeholder="备注名">' +
      '<div class="f-actions"><button class="btn-ghost" type="button" data-ent="cancel">取消</button>' +
      '<button class="btn-primary" type="submit" data-ent="add">添加</button></div></div>';
}

function toggleForm(show) {
  var form = $('entity-form');
  if (!form) return;
  var open = show === undefined ? form.hidden : show;
  if (!open) {
    form.hidden = true;
    form.innerHTML = '';
    return;
  }
  form.innerHTML = formHtml();
  form.hidden = false;
  var key = $('ent-add-key');
  if (key) key.focus();
}

// The key of a friend: 64 hex digits, or a node address whose id is such a key.
function keyOf(text) {
  var s = String(text || '').trim();
  if (HEX64.test(s)) return s.toLowerCase();
  var ns = window.NodeSvc;
  var pk = has(ns, 'pubkeyOf') ? ns.pubkeyOf(s) : '';
  return typeof pk === 'string' && HEX64.test(pk) ? pk.toLowerCase() : '';
}

function submitForm(ev) {
  if (ev) ev.preventDefault();
  var key = keyOf(($('ent-add-key') || {}).value);
  if (!key) {
    toast(KEY_HINT);
    return Promise.resolve(false);
  }
  var name = String(($('ent-add-name') || {}).value || '').trim();
  toggleForm(false);
  if (!window.ImController) return Promise.resolve(false);
  return window.ImController.addEntity(key, 'person', name).then(function() { return true; });
}

// ---- controls ----

function onListClick(ev) {
  var t = ev.target;
  if (!t || !t.closest) return;
  var head = t.closest('[data-sec-head]');
  if (head) {
    var key = head.getAttribute('data-sec-head');
    if (folded.has(key))
      folded.delete(key);
    else
      folded.add(key);
    renderEntityList();
    return;
  }
  var row = t.closest('[data-entity-id],[data-group-id],[data-conv-id]');
  if (!row) return;
  if (row.hasAttribute('data-entity-id')) showEntityDetail(row.getAttribute('data-entity-id'));
  if (row.hasAttribute('data-group-id') && typeof window.openGroupChat === 'function')
    window.openGroupChat(row.getAttribute('data-group-id'));
  if (row.hasAttribute('data-conv-id') && typeof window.selectContact === 'function')
    window.selectContact(row.getAttribute('data-conv-id'));
}

function bindLists() {
  var im = $('im-search-input');
  if (im) im.addEventListener('input', renderImList);
  var ent = $('entity-search-input');
  if (ent) ent.addEventListener('input', renderEntityList);
  ['im-list', 'entity-list'].forEach(function(id) {
    var el = $(id);
    if (el) el.addEventListener('click', onListClick);
  });
  var add = $('ent-add-btn');
  if (add) add.addEventListener('click', function() { toggleForm(); });
  var form = $('entity-form');
  if (form) {
    form.addEventListener('submit', submitForm);
    form.addEventListener('click', function(ev) {
      var b = ev.target && ev.target.closest ? ev.target.closest('[data-ent]') : null;
      if (!b) return;
      if (b.getAttribute('data-ent') === 'cancel') toggleForm(false);
    });
  }
}

window.renderImList = renderImList;
window.renderEntityList = renderEntityList;
window.showEntityDetail = showEntityDetail;
window.imBindLists = bindLists;
window.ImLists = {
  itemHtml: itemHtml,
  domainOf: domainOf,
  directorySections: directorySections,
  keyOf: keyOf,
  submitForm: submitForm,
  toggleForm: toggleForm
};
})();
