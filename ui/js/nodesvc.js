// Node-service panel: the list, the shared edit form (`buildSvcForm`, also used by the
// log-in page) and the detail view with the users registered on a node.
(function() {
'use strict';

var MODE_SHORT = {nat: '穿透', lan: '同网', selfhost: '自建'};
// A node is named by its key or by its address (the JSON with its key and the ways to reach it).
var NODE_PLACEHOLDER = '64 位公钥 hex 或节点地址 JSON';
var NODE_REFUSED = '节点需为 64 位公钥 hex 或有效的节点地址 JSON（含 id 与 addrs）：请向节点的提供者要来后粘贴';
var shownId = null;

function $(id) { return document.getElementById(id); }
function esc(s) { return window.escHtml(s); }
function ico(name) { return window.vxIcon ? window.vxIcon(name) : ''; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e); }
function keyText(svc) { return window.shortNode(window.NodeSvc.pubkeyOf(svc.node) || svc.node); }

function field(label, name, value, placeholder) {
  return '<label class="f-label">' + esc(label) + '</label><input class="f-in" name="' + name + '" value="' +
      esc(value) + '"' + (placeholder ? ' placeholder="' + esc(placeholder) + '"' : '') + '>';
}

function buildSvcForm(container, svc, onDone) {
  var s = svc || {};
  var mode = s.mode || 'nat';
  container.innerHTML = '<div class="svc-form">' +
      '<div class="svc-form-title">' + (s.id ? '编辑节点服务' : '新建节点服务') + '</div>' +
      field('名称', 'name', s.name || '', '如 演示节点 / 上海机房') +
      '<label class="f-label">连接模式</label><select class="f-in" name="mode">' +
      '<option value="nat">nat · 公共中继 + 打洞</option>' +
      '<option value="lan">lan · 仅同网直连</option>' +
      '<option value="selfhost">selfhost · 自建 relay + pkarr</option></select>' +
      field('节点公钥 / 地址', 'node', s.node || '', NODE_PLACEHOLDER) +
      '<div class="svc-selfhost">' +
      field('中继 relay（逗号分隔）', 'relayUrls', (s.relayUrls || []).join(', '), '') +
      field('pkarr 端点', 'pkarrUrl', s.pkarrUrl || '', '') +
      field('DNS origin（可选）', 'dnsOrigin', s.dnsOrigin || '', '') + '</div>' +
      field('联系方式', 'contact', s.contact || '', '电话 / 邮箱 / 微信（可选）') +
      field('地理位置', 'location', s.location || '', '城市 / 地址 / 经纬度（可选）') +
      field('备注', 'note', s.note || '', '其他说明（可选）') +
      '<div class="f-actions"><button type="button" class="btn-ghost" data-svc="cancel">取消</button>' +
      '<button type="button" class="btn-primary" data-svc="save">保存</button></div></div>';
  var q = function(n) { return container.querySelector('[name="' + n + '"]'); };
  var modeSel = q('mode');
  var selfhost = container.querySelector('.svc-selfhost');
  modeSel.value = window.NodeSvc.MODES.indexOf(mode) >= 0 ? mode : 'nat';
  function syncMode() { selfhost.hidden = modeSel.value !== 'selfhost'; }
  modeSel.addEventListener('change', syncMode);
  syncMode();
  function closeForm() {
    container.hidden = true;
    container.textContent = '';
  }
  container.querySelector('[data-svc="cancel"]').addEventListener('click', closeForm);
  container.querySelector('[data-svc="save"]').addEventListener('click', function() {
    var node = q('node').value;
    if (!window.NodeSvc.pubkeyOf(node)) {
      toast(NODE_REFUSED);
      return;
    }
    var rec = window.NodeSvc.put({
      id: s.id,
      name: q('name').value,
      mode: modeSel.value,
      node: node,
      relayUrls: q('relayUrls').value.split(',').map(function(x) { return x.trim(); }).filter(Boolean),
      pkarrUrl: q('pkarrUrl').value.trim() || null,
      dnsOrigin: q('dnsOrigin').value.trim() || null,
      contact: q('contact').value,
      location: q('location').value,
      note: q('note').value
    });
    closeForm();
    toast(s.id ? '已更新节点服务' : '已新建节点服务');
    if (typeof onDone === 'function') onDone(rec);
  });
  container.hidden = false;
  q('name').focus();
}

function changed() {
  renderList();
  if (typeof window.fillConnectServices === 'function') window.fillConnectServices();
}

function renderList() {
  var box = $('nodesvc-list');
  if (!box || !window.NodeSvc) return;
  var needle = (($('ns-search') || {}).value || '').trim().toLowerCase();
  var all = window.NodeSvc.list();
  var rows = all.filter(function(s) {
    if (!needle) return true;
    return [s.name, s.node, s.contact].some(function(
        v) { return String(v || '').toLowerCase().indexOf(needle) >= 0; });
  });
  if (!rows.length) {
    box.innerHTML = '<div class="list-empty">' +
        (all.length ? '没有匹配的节点服务' : '还没有节点服务。点上方加号新建。') + '</div>';
    return;
  }
  box.innerHTML = rows.map(function(s) {
                        var extra = [s.contact, s.location].filter(Boolean).join(' · ');
                        return '<div class="row ns-row' + (s.id === shownId ? ' on' : '') + '" data-id="' +
                            esc(s.id) + '">' +
                            '<span class="row-ico">' + ico('nodes') +
                            '</span><div class="row-main"><div class="row-t">' + esc(s.name || '(未命名)') +
                            '</div><div class="row-s">' + esc(keyText(s) + (extra ? ' · ' + extra : '')) +
                            '</div></div><button type="button" class="tb-btn" data-ns="edit" title="编辑">' +
                            ico('edit') +
                            '</button><button type="button" class="tb-btn" data-ns="del" title="删除">' +
                            ico('trash') + '</button></div>';
                      })
                      .join('');
}

function openForm(svc) {
  var box = $('nodesvc-form');
  if (!box) return;
  buildSvcForm(box, svc, function(rec) {
    changed();
    if (shownId === rec.id) renderDetail(rec.id);
  });
}

function openDetail(id) {
  var svc = window.NodeSvc.get(id);
  if (!svc) return;
  shownId = id;
  renderList();
  if (window.Tabs) {
    window.Tabs.open({
      key: 'n:' + id,
      kind: 'nodesvc',
      title: svc.name || '(未命名)' || id,
      ico: 'nodes',
      render: function() { renderDetail(id); }
    });
  } else {
    renderDetail(id);
  }
}

function detailRow(label, value) {
  return '<div class="kv"><span class="kv-k">' + esc(label) + '</span><span class="kv-v">' + esc(value) +
      '</span></div>';
}

function renderDetail(id) {
  var conv = $('conv');
  var svc = window.NodeSvc.get(id);
  if (!conv || !svc) return;
  var rows = detailRow('连接方式', svc.mode) +
      '<div class="kv"><span class="kv-k">公钥</span><span class="kv-v">' + esc(keyText(svc)) +
      ' <button type="button" class="tb-btn" data-nd="copy" title="复制">' + ico('copy') +
      '</button></span></div>';
  if (svc.mode === 'selfhost') {
    if (svc.relayUrls.length) rows += detailRow('中继 relay', svc.relayUrls.join(', '));
    if (svc.pkarrUrl) rows += detailRow('pkarr 端点', svc.pkarrUrl);
    if (svc.dnsOrigin) rows += detailRow('DNS origin', svc.dnsOrigin);
  }
  if (svc.contact) rows += detailRow('联系方式', svc.contact);
  if (svc.location) rows += detailRow('地理位置', svc.location);
  if (svc.note) rows += detailRow('备注', svc.note);
  conv.innerHTML = '<div class="detail ns-detail"><div class="detail-head">节点服务</div>' +
      '<div class="detail-title"><span class="detail-name">' + esc(svc.name || '(未命名)') + '</span>' +
      '<span class="chip">' + esc(MODE_SHORT[svc.mode] || svc.mode) + '</span></div>' + rows +
      '<div class="f-actions"><button type="button" class="btn-ghost" data-nd="edit">' + ico('edit') +
      '编辑</button>' +
      '<button type="button" class="btn-danger" data-nd="del">' + ico('trash') + '删除</button></div>' +
      '<div class="detail-sec"><div class="detail-sec-h">此节点上的用户<button type="button" class="tb-btn" data-nd="users" title="刷新">' +
      ico('refresh') + '</button></div><div class="ns-users">点刷新加载该节点的用户</div></div></div>';
  conv.querySelector('[data-nd="copy"]').addEventListener('click', function() {
    var clip = window.navigator.clipboard;
    Promise.resolve()
        .then(function() { return clip.writeText(svc.node); })
        .then(function() { toast('已复制节点公钥/地址'); }, function() { toast('复制失败，请手动选中'); });
  });
  conv.querySelector('[data-nd="edit"]').addEventListener('click', function() { openForm(svc); });
  conv.querySelector('[data-nd="del"]').addEventListener('click', function() {
    window.NodeSvc.remove(svc.id);
    changed();
    conv.innerHTML = '<div class="detail-empty">节点服务已删除</div>';
  });
  var btn = conv.querySelector('[data-nd="users"]');
  btn.addEventListener('click', function() { loadUsers(svc, conv.querySelector('.ns-users'), btn); });
}

function loadUsers(svc, box, btn) {
  box.textContent = '加载中…（临时连接该节点查询目录）';
  btn.disabled = true;
  return window.VX
      .inv('node_users', {
        mode: svc.mode,
        node: svc.node,
        relayUrls: svc.relayUrls || [],
        pkarrUrl: svc.pkarrUrl || null,
        dnsOrigin: svc.dnsOrigin || null
      })
      .then(function(users) {
        users = Array.isArray(users) ? users : [];
        if (!users.length) {
          box.textContent = '该节点暂无已注册用户';
          return;
        }
        var draw = function(list) {
          box.textContent = '';
          list.forEach(function(u) {
            var row = document.createElement('div');
            row.className = 'row';
            var face = document.createElement('span');
            face.className = 'row-ico';
            if (window.Profile && typeof window.Profile.faceHtml === 'function') {
              face.innerHTML = window.Profile.faceHtml(u.id, u.name, 32, '', u.avatar);
            }
            var main = document.createElement('div');
            main.className = 'row-main';
            var t = document.createElement('div');
            t.className = 'row-t';
            t.textContent = u.name || window.shortNode(u.id);
            var sub = document.createElement('div');
            sub.className = 'row-s';
            var meta = typeof window.typeMeta === 'function' ? window.typeMeta(u.kind) : null;
            sub.textContent = meta && meta.label ? meta.label : String(u.kind || '');
            main.appendChild(t);
            main.appendChild(sub);
            var add = document.createElement('button');
            add.type = 'button';
            add.className = 'btn-ghost';
            add.textContent = '添加到目录';
            add.addEventListener('click', function() {
              if (typeof window.addKnownEntity !== 'function') return;
              Promise.resolve(window.addKnownEntity(u.id, u.kind, u.name)).then(function() {
                add.disabled = true;
                add.title = '已添加';
                toast('已添加到实体目录');
              });
            });
            row.appendChild(face);
            row.appendChild(main);
            row.appendChild(add);
            box.appendChild(row);
          });
        };
        if (window.Profile && typeof window.Profile.resolveList === 'function')
          window.Profile.resolveList(users, draw);
        else
          draw(users);
      })
      .catch(function(e) { box.textContent = '加载失败：' + errText(e); })
      .then(function() { btn.disabled = false; });
}

function bind() {
  var list = $('nodesvc-list');
  if (list)
    list.addEventListener('click', function(ev) {
      var row = ev.target.closest('.ns-row');
      if (!row) return;
      var id = row.getAttribute('data-id');
      var act = ev.target.closest('[data-ns]');
      if (act && act.getAttribute('data-ns') === 'edit') {
        openForm(window.NodeSvc.get(id));
        return;
      }
      if (act && act.getAttribute('data-ns') === 'del') {
        window.NodeSvc.remove(id);
        changed();
        if (window.Tabs && window.Tabs.has('n:' + id)) window.Tabs.close('n:' + id);
        return;
      }
      openDetail(id);
    });
  var search = $('ns-search');
  if (search) search.addEventListener('input', renderList);
  var add = $('ns-new');
  if (add) add.addEventListener('click', function() { openForm(null); });
}

window.buildSvcForm = buildSvcForm;
window.renderNodeSvcList = renderList;
window.openNodeSvc = openDetail;

bind();
})();
