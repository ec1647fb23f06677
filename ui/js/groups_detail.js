// `GroupsDetail`: a group's detail tab (its card, its actions and its members with their roles)
// and the member panel beside a group chat. The groups view (groups.js, loaded after this one)
// lends it the list, the roles and the operations as it loads (`GroupsDetail.bind`); the tab and
// the panel draw from that list and run those operations.
(function() {
'use strict';

// What groups.js lends: the list and roles, the drawing helpers and the operations.
var G = null;

function bind(lent) { G = lent; }

function $(id) { return document.getElementById(id); }
function esc(s) { return window.ImHelpers.escapeHtml(s); }
function icon(name) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : ''; }
function isMailLike(s) { return typeof s === 'string' && s.indexOf('@', 1) >= 1; }

// ---- the detail tab ----

function canRemove(g, target) {
  var role = G.myRole(g);
  var adminLevel = role === 'owner' || role === 'admin';
  if (!adminLevel || target === g.owner || target === G.myId()) return false;
  return G.roleOf(g, target) !== 'admin' || role === 'owner';
}

function button(act, label, ico, target, cls) {
  return '<button class="' + (cls || 'btn-ghost') + '" type="button" data-gd="' + act + '"' +
      (target ? ' data-target="' + esc(target) + '"' : '') + ' title="' + esc(label) + '">' + icon(ico) +
      '<span>' + esc(label) + '</span></button>';
}

function memberRowHtml(g, m) {
  var e = typeof window.entityById === 'function' ? window.entityById(m) : null;
  var name = G.nameOf(m);
  var owner = G.myRole(g) === 'owner';
  var btns = '';
  if (canRemove(g, m)) btns += button('kick', '移除成员', 'user-minus', m);
  if (owner && m !== g.owner) {
    btns += G.roleOf(g, m) === 'admin' ? button('demote', '取消管理', 'person', m) :
                                         button('promote', '设为管理', 'crown', m);
  }
  return '<div class="grp-member" data-member="' + esc(m) + '">' + G.faceOf(m, name, e ? e.avatar : '') +
      '<span class="grp-m-name">' + esc(name) + '</span><span class="grp-m-role">' +
      esc(G.roleLabel(G.roleOf(g, m))) + '</span><span class="grp-m-btns">' + btns + '</span></div>';
}

function detailHtml(g) {
  var role = G.myRole(g);
  var owner = role === 'owner';
  var adminLevel = owner || role === 'admin';
  var people = G.members(g);
  var slot = adminLevel ?
      '<button class="grp-hero-av" type="button" data-grp-av data-gd="avatar" title="设置群头像" style="background:' +
          esc(G.colorOf(g.id)) + '">' + G.groupAvatar(g, 64) + '</button>' +
          button('avatar', '设置头像', 'image') :
      '<span class="grp-hero-av" data-grp-av style="background:' + esc(G.colorOf(g.id)) + '">' +
          G.groupAvatar(g, 64) + '</span>';
  var actions = button('chat', '进入群聊', 'chat', '', 'btn-primary');
  if (adminLevel) {
    actions += button('edit', '编辑群信息', 'edit') + button('add', '添加成员', 'user-plus') +
        button('invite', '邀请链接', 'link');
  }
  actions += owner ? button('dissolve', '解散群', 'trash') : button('leave', '退出群', 'logout');
  return '<div class="detail grp-detail" data-grp-detail="' + esc(g.id) +
      '"><div class="detail-head">群资料</div>' +
      '<div class="detail-title grp-hero">' + slot + '<div><div class="detail-name">' +
      esc(g.name || G.unnamed) + '</div><div class="ed-sub">' + people.length + ' 人' +
      (g.topic ? ' · ' + esc(g.topic) : '') + '</div></div></div>' +
      '<div class="f-actions ed-actions">' + actions + '</div>' +
      '<div class="kv"><div class="kv-k">我的角色</div><div class="kv-v">' +
      esc(G.roleLabel(role) || G.noRole) +
      '</div></div><div class="kv"><div class="kv-k">群 id</div><div class="kv-v" title="' + esc(g.id) +
      '">' + esc(G.shortNode(g.id)) + '</div></div>' +
      '<div class="detail-sec"><div class="detail-sec-h">成员（' + people.length + '）</div>' +
      people.map(function(m) { return memberRowHtml(g, m); }).join('') + '</div></div>';
}

function detailShown(id) {
  var conv = $('conv');
  var el = conv && conv.querySelector('[data-grp-detail]');
  return !!el && el.getAttribute('data-grp-detail') === id;
}

function paintDetail(id, askAvatars) {
  var conv = $('conv');
  var g = G.byId(id);
  if (!conv || !g) return;
  conv.innerHTML = detailHtml(g);
  conv.querySelectorAll('[data-gd]').forEach(function(btn) {
    btn.addEventListener(
        'click',
        function() { detailAction(id, btn.getAttribute('data-gd'), btn.getAttribute('data-target')); });
  });
  var p = G.profile();
  if (G.isRef(g.avatar) && G.has(p, 'resolveAvatar')) {
    var ref = g.avatar;
    p.resolveAvatar(ref, g.homeNode || '').then(function(uri) {
      var slot = conv.querySelector('[data-grp-av]');
      if (!G.isImg(uri) || !slot || !detailShown(id)) return;
      slot.innerHTML = G.groupAvatar({id: id, avatar: uri}, 64);
    });
  }
  if (!askAvatars) return;
  var entries =
      G.members(g)
          .map(function(m) { return typeof window.entityById === 'function' ? window.entityById(m) : null; })
          .filter(function(e) { return e && G.isRef(e.avatar); });
  if (!entries.length) return;
  G.resolveEntries(entries).then(function() {
    if (detailShown(id)) paintDetail(id, false);
  });
}

function detailAction(id, act, target) {
  if (act === 'chat' && typeof window.openGroupChat === 'function') return window.openGroupChat(id);
  if (act === 'avatar') return G.setAvatar(id);
  if (act === 'edit') return G.editGroup(id);
  if (act === 'add') return G.openAddDialog(id);
  if (act === 'invite') {
    var invite = window.Invite;
    return G.has(invite, 'generateAndCopy') ? invite.generateAndCopy({groupId: id}).catch(function() {}) :
                                              null;
  }
  if (act === 'leave' || act === 'dissolve') return G.leaveOrDissolve(id, act === 'dissolve', false);
  var cmd = {kick: 'group_kick', promote: 'group_promote', demote: 'group_demote'}[act];
  if (!cmd || !target) return null;
  return G.memberAction(cmd, {groupId: id, target: target}).then(function() { openGroupDetail(id); });
}

function openGroupDetail(id) {
  var key = String(id || '');
  if (!key) return;
  var g = G.byId(key);
  var title = g ? g.name || '群' : key.slice(0, 8) + '…';
  var tabs = window.Tabs;
  if (tabs && typeof tabs.open === 'function') {
    tabs.open({
      key: 'g:' + key,
      kind: 'group',
      title: title,
      ico: 'groups',
      render: function() { paintDetail(key, true); }
    });
  } else {
    paintDetail(key, true);
  }
}

// ---- the member panel beside a group chat ----

function panelRowHtml(g, m) {
  var e = typeof window.entityById === 'function' ? window.entityById(m) : null;
  var handle = '';
  if (e && isMailLike(e.handle)) {
    handle = e.handle;
  } else if (e && isMailLike(e.name)) {
    handle = e.name;
  } else if (m === G.myId() && window.Account && typeof window.Account.federationId === 'function') {
    var fed = window.Account.federationId(m);
    if (isMailLike(fed)) handle = fed;
  }
  var nick = '';
  if (m === G.myId()) {
    nick = '我';
  } else if (e && e.name && e.name !== handle) {
    nick = e.name;
  } else if (window.Identity && typeof window.Identity.nameOf === 'function') {
    var local = window.Identity.nameOf(m) || '';
    if (local && local !== m && local !== handle) nick = local;
  }
  var title, second, tip, titleCls = '';
  if (nick) {
    title = nick;
    second = handle ? '<small class="grp-m-email">' + esc(handle) + '</small>' :
                      '<small class="grp-m-id">' + esc(m) + '</small>';
    tip = nick + ' · ' + (handle || m);
  } else {
    title = handle || m;
    titleCls = handle ? ' is-email' : '';
    second = handle ? '<small class="grp-m-id">' + esc(m) + '</small>' : '';
    tip = handle ? handle + ' · ' + m : m;
  }
  var role = G.roleOf(g, m);
  var badge = role === 'owner' ?
      '<span class="grp-badge" title="' + esc(G.roleLabel('owner')) + '">' + icon('crown') + '</span>' :
      (role === 'admin' ?
           '<span class="grp-badge" title="' + esc(G.roleLabel('admin')) + '">' + icon('shield') + '</span>' :
           '');
  var p = G.profile();
  var face =
      G.has(p, 'faceHtml') ? p.faceHtml(m, title, 32, badge, e ? e.avatar : '') : G.faceOf(m, title, '');
  var owner = G.myRole(g) === 'owner';
  var btns = '';
  if (m !== G.myId()) btns += panelButton('chat', '私聊', 'chat', m);
  if (owner && m !== g.owner) {
    btns += role === 'admin' ? panelButton('demote', '取消管理员', 'person', m) :
                               panelButton('promote', '设为管理员', 'crown', m);
  }
  if (canRemove(g, m)) btns += panelButton('kick', '移出群', 'user-minus', m);
  return '<div class="grp-m" title="' + esc(tip) + '">' + face +
      '<div class="grp-m-text"><b class="grp-m-title' + titleCls + '">' + esc(title) + '</b>' + second +
      '</div><div class="grp-m-btns">' + btns + '</div></div>';
}

function panelButton(act, label, ico, target) {
  return '<button class="tb-btn" type="button" data-gp="' + act + '"' +
      (target ? ' data-target="' + esc(target) + '"' : '') + ' title="' + esc(label) + '">' + icon(ico) +
      '</button>';
}

function renderMembersPanel(groupId, el) {
  if (!el) return;
  var g = G.byId(groupId);
  el.onclick = function(ev) {
    var b = ev.target && ev.target.closest ? ev.target.closest('[data-gp]') : null;
    if (b && el.contains(b))
      panelAction(groupId, el, b.getAttribute('data-gp'), b.getAttribute('data-target'));
  };
  if (!g) {
    el.innerHTML = '<div class="list-empty">群不存在或已解散</div>';
    return;
  }
  var role = G.myRole(g);
  var owner = role === 'owner';
  var head = '';
  if (owner || role === 'admin')
    head += panelHeadButton('add', G.tr('grp.add', '加人'), 'user-plus') +
        panelHeadButton('info', G.tr('grp.info', '群信息'), 'edit');
  head += owner ? panelHeadButton('dissolve', G.tr('grp.dissolve', '解散'), 'trash') :
                  panelHeadButton('leave', G.tr('grp.leave', '退群'), 'logout');
  el.innerHTML = '<div class="grp-m-head"><span>' + esc(G.tr('grp.members', '成员')) + ' <b>' +
      G.members(g).length + '</b></span>' +
      '<span class="grp-m-tools">' + head + '</span></div>' +
      G.members(g).map(function(m) { return panelRowHtml(g, m); }).join('');
  if (el.getAttribute('data-avatars-asked') === groupId) return;
  el.setAttribute('data-avatars-asked', groupId);
  var entries =
      G.members(g)
          .map(function(m) { return typeof window.entityById === 'function' ? window.entityById(m) : null; })
          .filter(function(e) { return e && G.isRef(e.avatar); });
  if (!entries.length) return;
  G.resolveEntries(entries).then(function() {
    if (el.isConnected) renderMembersPanel(groupId, el);
  });
}

function panelHeadButton(act, label, ico) {
  return '<button class="tb-btn" type="button" data-gp="' + act + '" title="' + esc(label) + '">' +
      icon(ico) + '<span>' + esc(label) + '</span></button>';
}

function peopleText(n) { return G.tr('conv.people', n + ' 人', {n: n}); }

function panelAction(groupId, el, act, target) {
  if (act === 'chat' && target && typeof window.selectContact === 'function')
    return window.selectContact(target);
  if (act === 'add') return G.openAddDialog(groupId);
  if (act === 'info') return G.editGroup(groupId);
  if (act === 'leave' || act === 'dissolve') return G.leaveOrDissolve(groupId, act === 'dissolve', true);
  var cmd = {kick: 'group_kick', promote: 'group_promote', demote: 'group_demote'}[act];
  if (!cmd || !target) return null;
  return G.memberAction(cmd, {groupId: groupId, target: target}).then(function() {
    renderMembersPanel(groupId, el);
    if (act !== 'kick') return;
    var count = $('conv-grp-count');
    var g = G.byId(groupId);
    if (count && g) count.textContent = peopleText(G.members(g).length);
  });
}

window.GroupsDetail = {
  bind: bind,
  shown: detailShown,
  paint: paintDetail,
  open: openGroupDetail,
  renderMembersPanel: renderMembersPanel
};
})();
