// The groups view: the page's list of the user's groups and its list box, a group's detail tab,
// the member panel beside a group chat, and every group operation of the page (create, edit name,
// topic and avatar, add members from the directory or by key, kick, promote, demote, leave,
// dissolve), its dialogs drawn through groups_dialogs.js. The node holds the groups; after each
// change the whole list is read again.
//
// The own id belongs to the connected identity: it is asked again whenever the identity that
// the messaging views started for changes, so roles and "我" never belong to the one before.
(function() {
'use strict';

// The view's one dialog and its text prompt (groups_dialogs.js, loaded before this one).
var GD = window.GroupsDialogs;
var closeModal = GD.closeModal, openModal = GD.openModal, askText = GD.askText;

var AVATAR_MAX = 200 * 1024;
var AVATAR_SIDE = 192;
var AVATAR_QUALITY = 0.72;
var NO_ROLE = '非成员';
var UNNAMED = '(未命名群)';
var OK_TEXT = {
  group_kick: '已移除',
  group_promote: '已设为管理员',
  group_demote: '已取消管理员',
  group_add: '已添加',
  group_leave: '已退出',
  group_dissolve: '群已解散'
};
var HEX64 = /^[0-9a-fA-F]{64}$/;

var list = [];
var myId = '';
// The connected identity the own id was answered for.
var myIdFor = null;
// Blob references of avatars that were replaced in the list by their resolved pictures.
var avatarRefs = new Map();

function $(id) { return document.getElementById(id); }
function esc(s) { return window.ImHelpers.escapeHtml(s); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function inv(cmd, args) {
  var x = vx();
  return x ? x.inv(cmd, args || {}) : Promise.reject(new Error('仅桌面版可用'));
}
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? String(e.message) : String(e); }
function icon(name) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : ''; }
function tr(key, fallback, values) {
  if (typeof window.t !== 'function') return fallback;
  var v = window.t(key, values);
  return v && v !== key ? v : fallback;
}
function profile() { return window.Profile || null; }
function has(m, fn) { return !!(m && typeof m[fn] === 'function'); }
function isImg(v) {
  var p = profile();
  return has(p, 'isImg') ? p.isImg(v) : typeof v === 'string' && v.indexOf('data:image/') === 0;
}
function isRef(v) {
  var p = profile();
  return has(p, 'isRef') ? p.isRef(v) : typeof v === 'string' && /^b3:[0-9a-fA-F]{64}$/.test(v);
}
function colorOf(id) { return typeof window.avatarColor === 'function' ? window.avatarColor(id) : '#3987e5'; }
function shortNode(id) {
  if (typeof window.shortNode === 'function') return window.shortNode(id);
  var s = String(id || '');
  return s.length <= 24 ? s : s.slice(0, 12) + '…' + s.slice(-8);
}
function isMailLike(s) { return typeof s === 'string' && s.indexOf('@', 1) >= 1; }
function connectedId() { return String(window.MY_ID || ''); }
function members(g) { return Array.isArray(g.members) ? g.members : []; }

// ---- the list and roles ----

function byId(id) {
  for (var i = 0; i < list.length; i++)
    if (list[i] && list[i].id === id) return list[i];
  return null;
}

function roleOf(g, id) {
  if (!g || !id) return '';
  if (g.owner === id) return 'owner';
  if (Array.isArray(g.admins) && g.admins.indexOf(id) >= 0) return 'admin';
  if (members(g).indexOf(id) >= 0) return 'member';
  return '';
}

function myRole(g) { return roleOf(g, myId); }

function roleLabel(role) {
  if (role === 'owner') return tr('role.owner', '群主');
  if (role === 'admin') return tr('role.admin', '管理员');
  if (role === 'member') return tr('role.member', '成员');
  return '';
}

function nameOf(id) {
  if (id && id === myId) return '我';
  if (typeof window.entityName === 'function') return window.entityName(id);
  return String(id || '').slice(0, 8) + '…';
}

function cachedCopy() {
  return list.map(function(g) {
    var copy = Object.assign({}, g);
    if (typeof copy.avatar === 'string' && copy.avatar.indexOf('data:') === 0) delete copy.avatar;
    return copy;
  });
}

function putCache() {
  var lc = window.ListCache;
  if (has(lc, 'put')) lc.put({groups: cachedCopy()});
}

function refresh() {
  var x = vx();
  if (!x) return Promise.resolve();
  var who = connectedId();
  if (myIdFor !== who) myId = '';
  var own = myId ? Promise.resolve() :
                   x.inv('my_id', {})
                       .then(
                           function(id) {
                             if (connectedId() !== who) return;
                             myId = String(id || '');
                             myIdFor = who;
                           },
                           function() {});
  return own.then(function() { return x.inv('group_list', {}); })
      .then(
          function(answer) {
            list = Array.isArray(answer) ? answer : [];
            avatarRefs = new Map();
            putCache();
          },
          function() {
            if (!list.length) toast('群列表刷新失败');
          });
}

function hydrate(items) {
  list = Array.isArray(items) ? items.map(function(g) { return Object.assign({}, g); }) : [];
  avatarRefs = new Map();
  paintList();
}

// Resolves the blob-reference avatars of `entries` in place; answers once done.
function resolveEntries(entries) {
  var p = profile();
  if (!has(p, 'resolveList')) return Promise.resolve();
  return new Promise(function(resolve) {
    try {
      p.resolveList(entries, function() { resolve(); });
    } catch (e) {
      resolve();
    }
  });
}

// The avatar a group was given at the node: the blob reference even after its picture arrived.
function storedAvatar(g) {
  var a = g.avatar || '';
  return isImg(a) && avatarRefs.has(g.id) ? avatarRefs.get(g.id) : a;
}

// ---- the list box ----

function groupAvatar(g, size) {
  var s = Number(size) || 40;
  if (isImg(g.avatar)) {
    return '<img class="grp-av" alt="" src="' + esc(g.avatar) + '" style="width:' + s + 'px;height:' + s +
        'px;border-radius:var(--avatar-radius);object-fit:cover">';
  }
  return '<span class="grp-av" style="width:' + s + 'px;height:' + s + 'px;background:' + esc(colorOf(g.id)) +
      '">' + icon('groups') + '</span>';
}

function rowHtml(g) {
  var role = roleLabel(myRole(g)) || NO_ROLE;
  // The tooltip names the group as its row does; its id is on its detail page.
  var tip = (g.name || UNNAMED) + ' · ' + members(g).length + ' 人 · ' + role;
  return '<div class="item grp-item" data-grp="' + esc(g.id) + '" title="' + esc(tip) + '">' +
      groupAvatar(g, 40) + '<div class="grp-text"><b>' + esc(g.name || UNNAMED) + '</b><small>' +
      members(g).length + ' 人 · ' + esc(role) + '</small></div></div>';
}

function paintList() {
  var el = $('groups-list');
  if (el) {
    var q = (($('grp-search') || {}).value || '').trim().toLowerCase();
    var shown = list.filter(function(g) {
      if (!q) return true;
      return String(g.name || '').toLowerCase().indexOf(q) >= 0 ||
          String(g.topic || '').toLowerCase().indexOf(q) >= 0;
    });
    if (!shown.length) {
      var empty = list.length ? tr('list.noGroupHit', '没有匹配的群') :
                                tr('list.noGroup', '还没有群组。点上方加号新建。');
      el.innerHTML = '<div class="list-empty">' + esc(empty) + '</div>';
    } else {
      el.innerHTML = shown.map(rowHtml).join('');
    }
    syncSelection();
  }
  retitleTabs();
}

function activeGroupId() {
  var tabs = window.Tabs;
  var key = tabs && typeof tabs.active === 'function' ? tabs.active() : null;
  if (typeof key !== 'string') return null;
  if (key.indexOf('g:') === 0) return key.slice(2);
  if (key.indexOf('c:') === 0 && byId(key.slice(2))) return key.slice(2);
  return null;
}

function syncSelection() {
  var el = $('groups-list');
  if (!el) return;
  var id = activeGroupId();
  el.querySelectorAll('[data-grp]')
      .forEach(function(row) { row.classList.toggle('on', row.getAttribute('data-grp') === id); });
}

function retitleTabs() {
  var tabs = window.Tabs;
  if (!tabs || typeof tabs.has !== 'function' || typeof tabs.retitle !== 'function') return;
  list.forEach(function(g) {
    ['c:', 'g:'].forEach(function(prefix) {
      if (tabs.has(prefix + g.id)) tabs.retitle(prefix + g.id, g.name || '群', 'groups');
    });
  });
}

function renderGroupsList() {
  return refresh().then(function() {
    paintList();
    var refs = list.filter(function(g) { return g && isRef(g.avatar); });
    if (!refs.length) return null;
    refs.forEach(function(g) { avatarRefs.set(g.id, g.avatar); });
    return resolveEntries(list).then(paintList);
  });
}

// ---- operations ----

// A member command: answers true on success, after the list was read again.
function memberAction(cmd, args) {
  return inv(cmd, args)
      .then(function() {
        return refresh().then(function() {
          toast(OK_TEXT[cmd]);
          return true;
        });
      })
      .catch(function(e) {
        toast('操作失败：' + errText(e));
        return false;
      });
}

function createGroup() {
  return askText('新建群', '群名称', '').then(function(name) {
    if (name === null) return null;
    return inv('group_create', {name: name || '新群'})
        .then(function(id) {
          return renderGroupsList().then(function() {
            if (typeof window.renderEntityList === 'function') window.renderEntityList();
            openGroupDetail(String(id));
            toast('群已创建');
          });
        })
        .catch(function(e) { toast('建群失败：' + errText(e)); });
  });
}

function leaveOrDissolve(id, dissolve, fromPanel) {
  var question = !dissolve ? '退出该群？' :
                             (fromPanel ? '解散该群？此操作不可恢复。' : '确定解散该群？此操作不可恢复。');
  var opts = {title: dissolve ? '解散群' : '退出群', ok: dissolve ? '解散' : '退出', danger: true};
  return window.vxConfirm(question, opts).then(function(yes) {
    return yes ? leaveNow(id, dissolve, fromPanel) : false;
  });
}

function leaveNow(id, dissolve, fromPanel) {
  return memberAction(dissolve ? 'group_dissolve' : 'group_leave', {groupId: id}).then(function(ok) {
    var tabs = window.Tabs;
    if (tabs && typeof tabs.close === 'function') {
      tabs.close((fromPanel ? 'c:' : 'g:') + id);
    } else if (!fromPanel) {
      var conv = $('conv');
      if (conv) {
        conv.innerHTML =
            '<div class="detail-empty grp-empty">' + icon('groups') + '<span>选择或新建一个群</span></div>';
      }
    }
    paintList();
    return ok;
  });
}

// After a change of name, topic or avatar: everything that shows the group follows.
function afterSave(id, title) {
  return refresh().then(function() {
    var tabs = window.Tabs;
    if (tabs && typeof tabs.retitle === 'function') {
      tabs.retitle('g:' + id, title, 'groups');
      tabs.retitle('c:' + id, title, 'groups');
    }
    paintList();
    var conv = $('conv');
    if (conv && conv.querySelector('[data-grp-av]')) paintDetail(id, true);
    var panel = $('grp-members');
    if (panel) renderMembersPanel(id, panel);
    if (window.ACTIVE === id && typeof window.renderConversation === 'function') window.renderConversation();
  });
}

function editGroup(id) {
  var g = byId(id);
  var p = profile();
  if (!g || !has(p, 'metaEditor')) return null;
  return p.metaEditor({
    title: '编辑群信息',
    sub: '名称、简介与头像',
    ico: 'groups',
    name: g.name || '',
    bio: g.topic || '',
    avatar: storedAvatar(g),
    homeNode: g.homeNode || '',
    namePh: '群名称',
    bioLabel: '简介',
    bioPh: '群公告 / 一句话简介',
    onSave: function(out) {
      var old = g.name || '';
      return inv('group_set_meta', {groupId: id, name: out.name || old, topic: out.bio, avatar: out.avatar})
          .then(function() { return afterSave(id, out.name || old || '群'); })
          .then(function() { toast('群信息已更新'); });
    }
  });
}

// A cropped avatar within 200 KiB of text: redrawn smaller once; null when still too long.
function fitAvatar(uri) {
  if (uri.length <= AVATAR_MAX) return Promise.resolve(uri);
  var p = profile();
  if (!has(p, 'redraw')) return Promise.reject(new Error('重编码失败'));
  return p.redraw(uri, AVATAR_SIDE, AVATAR_SIDE, AVATAR_QUALITY, '重编码失败')
      .then(function(out) { return out.length > AVATAR_MAX ? null : out; });
}

// The avatar to store: the uploaded blob's reference, or the data URI itself; null when the
// upload failed (already reported).
function uploadAvatar(uri) {
  var m = /^data:([^;,]+);base64,(.*)$/.exec(uri);
  var x = vx();
  if (!m || !x) return Promise.resolve(uri);
  return x.inv('blob_put', {dataB64: m[2], mime: m[1]})
      .then(
          function(ref) { return ref ? String(ref) : uri; },
          function(e) {
            toast('头像上传失败：' + errText(e));
            return null;
          });
}

// The group's entry shows the new picture at once; answers whether it changed.
function showPicture(id, avatar, pic) {
  var g = byId(id);
  if (!g) return false;
  var shown = isRef(avatar) && isImg(pic) ? pic : avatar;
  if (shown === pic && shown !== avatar) avatarRefs.set(id, avatar);
  if (g.avatar === shown) return false;
  g.avatar = shown;
  return true;
}

function applyAvatar(id, file) {
  var p = profile();
  return Promise.resolve()
      .then(function() { return p.openAvatarCrop(file, 256, 0.85); })
      .then(function(cropped) {
        if (!cropped) return null;
        return fitAvatar(String(cropped)).then(function(pic) {
          if (pic === null) {
            toast('图片太大，请换更简单的图');
            return null;
          }
          return uploadAvatar(pic).then(function(avatar) {
            if (avatar === null) return null;
            var g = byId(id) || {};
            return inv('group_set_meta',
                       {groupId: id, name: g.name || '', topic: g.topic || '', avatar: avatar})
                .then(function() {
                  showPicture(id, avatar, pic);
                  var shown = byId(id);
                  return afterSave(id, (shown && shown.name) || '群');
                })
                .then(function() {
                  // The list read again holds the reference: the picture stays until it resolves.
                  if (showPicture(id, avatar, pic)) {
                    paintList();
                    if (detailShown(id)) paintDetail(id, false);
                  }
                  toast('群头像已更新');
                });
          });
        });
      })
      .catch(function(e) {
        if (errText(e) === 'cancelled') return;
        toast('设置头像失败：' + errText(e));
      });
}

function setAvatar(id) {
  var g = byId(id);
  var role = myRole(g);
  if (role !== 'owner' && role !== 'admin') {
    toast('仅群主或管理员可设置头像');
    return;
  }
  if (!has(profile(), 'openAvatarCrop')) {
    toast('头像组件不可用');
    return;
  }
  window.Profile.pickImage(function(file) { applyAvatar(id, file); });
}

function keyOf(text) {
  var t = String(text || '').trim();
  var ns = window.NodeSvc;
  if (has(ns, 'pubkeyOf')) return ns.pubkeyOf(t) || '';
  return HEX64.test(t) ? t.toLowerCase() : '';
}

function faceOf(id, name, hint) {
  var p = profile();
  if (has(p, 'faceHtml')) return p.faceHtml(id, name, 32, '', hint);
  var letter = Array.from(String(name || '?'))[0] || '?';
  return '<span class="av" style="width:32px;height:32px;background-color:' + esc(colorOf(id)) + '">' +
      esc(letter) + '</span>';
}

function openAddDialog(id) {
  var g = byId(id);
  if (!g) return Promise.resolve();
  return inv('directory_query', {kindPrefix: ''}).catch(function() { return null; }).then(function(entries) {
    var inGroup = members(g);
    var rows = (Array.isArray(entries) ? entries : []).filter(function(e) {
      return e && typeof e.id === 'string' && e.id && inGroup.indexOf(e.id) < 0;
    });
    return resolveEntries(rows).then(function() { paintAddDialog(id, g, rows); });
  });
}

function paintAddDialog(id, g, rows) {
  var body = '<div class="grp-add-list" style="max-height:46vh;overflow-y:auto">' +
      (rows.length ? rows.map(function(e) {
                           return '<div class="grp-add-row">' + faceOf(e.id, e.name, e.avatar) +
                               '<div class="grp-m-text"><b>' + esc(e.name || shortNode(e.id)) +
                               '</b><small>' + esc(shortNode(e.id)) + '</small></div>' +
                               '<button class="btn-ghost" type="button" data-add="' + esc(e.id) +
                               '" title="添加">' + icon('user-plus') + '<span>添加</span></button></div>';
                         })
                         .join('') :
                     '<div class="list-empty">目录里没有可添加的联系人</div>') +
      '</div><label class="f-label">或公钥</label><div class="f-line">' +
      '<input class="f-in grp-add-key" type="text" placeholder="粘贴 64 位公钥 hex">' +
      '<button class="btn-primary" type="button" data-add-key>按公钥添加</button></div>';
  var m = openModal('添加成员到「' + (g.name || '群') + '」', body);
  m.querySelectorAll('[data-add]').forEach(function(btn) {
    btn.addEventListener('click', function() {
      btn.disabled = true;
      memberAction('group_add', {groupId: id, target: btn.getAttribute('data-add')}).then(function(ok) {
        if (ok) {
          btn.textContent = '已添加';
        } else {
          btn.disabled = false;
        }
      });
    });
  });
  m.querySelector('[data-add-key]').addEventListener('click', function() {
    var key = keyOf(m.querySelector('.grp-add-key').value);
    if (!key) {
      toast('请输入 64 位公钥 hex');
      return;
    }
    memberAction('group_add', {groupId: id, target: key}).then(function(ok) {
      if (!ok) return;
      closeModal();
      openGroupDetail(id);
    });
  });
}

// ---- the detail tab ----

function canRemove(g, target) {
  var role = myRole(g);
  var adminLevel = role === 'owner' || role === 'admin';
  if (!adminLevel || target === g.owner || target === myId) return false;
  return roleOf(g, target) !== 'admin' || role === 'owner';
}

function button(act, label, ico, target, cls) {
  return '<button class="' + (cls || 'btn-ghost') + '" type="button" data-gd="' + act + '"' +
      (target ? ' data-target="' + esc(target) + '"' : '') + ' title="' + esc(label) + '">' + icon(ico) +
      '<span>' + esc(label) + '</span></button>';
}

function memberRowHtml(g, m) {
  var e = typeof window.entityById === 'function' ? window.entityById(m) : null;
  var name = nameOf(m);
  var owner = myRole(g) === 'owner';
  var btns = '';
  if (canRemove(g, m)) btns += button('kick', '移除成员', 'user-minus', m);
  if (owner && m !== g.owner) {
    btns += roleOf(g, m) === 'admin' ? button('demote', '取消管理', 'person', m) :
                                       button('promote', '设为管理', 'crown', m);
  }
  return '<div class="grp-member" data-member="' + esc(m) + '">' + faceOf(m, name, e ? e.avatar : '') +
      '<span class="grp-m-name">' + esc(name) + '</span><span class="grp-m-role">' +
      esc(roleLabel(roleOf(g, m))) + '</span><span class="grp-m-btns">' + btns + '</span></div>';
}

function detailHtml(g) {
  var role = myRole(g);
  var owner = role === 'owner';
  var adminLevel = owner || role === 'admin';
  var people = members(g);
  var slot = adminLevel ?
      '<button class="grp-hero-av" type="button" data-grp-av data-gd="avatar" title="设置群头像" style="background:' +
          esc(colorOf(g.id)) + '">' + groupAvatar(g, 64) + '</button>' +
          button('avatar', '设置头像', 'image') :
      '<span class="grp-hero-av" data-grp-av style="background:' + esc(colorOf(g.id)) + '">' +
          groupAvatar(g, 64) + '</span>';
  var actions = button('chat', '进入群聊', 'chat', '', 'btn-primary');
  if (adminLevel) {
    actions += button('edit', '编辑群信息', 'edit') + button('add', '添加成员', 'user-plus') +
        button('invite', '邀请链接', 'link');
  }
  actions += owner ? button('dissolve', '解散群', 'trash') : button('leave', '退出群', 'logout');
  return '<div class="detail grp-detail" data-grp-detail="' + esc(g.id) +
      '"><div class="detail-head">群资料</div>' +
      '<div class="detail-title grp-hero">' + slot + '<div><div class="detail-name">' +
      esc(g.name || UNNAMED) + '</div><div class="ed-sub">' + people.length + ' 人' +
      (g.topic ? ' · ' + esc(g.topic) : '') + '</div></div></div>' +
      '<div class="f-actions ed-actions">' + actions + '</div>' +
      '<div class="kv"><div class="kv-k">我的角色</div><div class="kv-v">' + esc(roleLabel(role) || NO_ROLE) +
      '</div></div><div class="kv"><div class="kv-k">群 id</div><div class="kv-v" title="' + esc(g.id) +
      '">' + esc(shortNode(g.id)) + '</div></div>' +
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
  var g = byId(id);
  if (!conv || !g) return;
  conv.innerHTML = detailHtml(g);
  conv.querySelectorAll('[data-gd]').forEach(function(btn) {
    btn.addEventListener(
        'click',
        function() { detailAction(id, btn.getAttribute('data-gd'), btn.getAttribute('data-target')); });
  });
  var p = profile();
  if (isRef(g.avatar) && has(p, 'resolveAvatar')) {
    var ref = g.avatar;
    p.resolveAvatar(ref, g.homeNode || '').then(function(uri) {
      var slot = conv.querySelector('[data-grp-av]');
      if (!isImg(uri) || !slot || !detailShown(id)) return;
      slot.innerHTML = groupAvatar({id: id, avatar: uri}, 64);
    });
  }
  if (!askAvatars) return;
  var entries =
      members(g)
          .map(function(m) { return typeof window.entityById === 'function' ? window.entityById(m) : null; })
          .filter(function(e) { return e && isRef(e.avatar); });
  if (!entries.length) return;
  resolveEntries(entries).then(function() {
    if (detailShown(id)) paintDetail(id, false);
  });
}

function detailAction(id, act, target) {
  if (act === 'chat' && typeof window.openGroupChat === 'function') return window.openGroupChat(id);
  if (act === 'avatar') return setAvatar(id);
  if (act === 'edit') return editGroup(id);
  if (act === 'add') return openAddDialog(id);
  if (act === 'invite') {
    var invite = window.Invite;
    return has(invite, 'generateAndCopy') ? invite.generateAndCopy({groupId: id}).catch(function() {}) : null;
  }
  if (act === 'leave' || act === 'dissolve') return leaveOrDissolve(id, act === 'dissolve', false);
  var cmd = {kick: 'group_kick', promote: 'group_promote', demote: 'group_demote'}[act];
  if (!cmd || !target) return null;
  return memberAction(cmd, {groupId: id, target: target}).then(function() { openGroupDetail(id); });
}

function openGroupDetail(id) {
  var key = String(id || '');
  if (!key) return;
  var g = byId(key);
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
  } else if (m === myId && window.Account && typeof window.Account.federationId === 'function') {
    var fed = window.Account.federationId(m);
    if (isMailLike(fed)) handle = fed;
  }
  var nick = '';
  if (m === myId) {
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
  var role = roleOf(g, m);
  var badge = role === 'owner' ?
      '<span class="grp-badge" title="' + esc(roleLabel('owner')) + '">' + icon('crown') + '</span>' :
      (role === 'admin' ?
           '<span class="grp-badge" title="' + esc(roleLabel('admin')) + '">' + icon('shield') + '</span>' :
           '');
  var p = profile();
  var face = has(p, 'faceHtml') ? p.faceHtml(m, title, 32, badge, e ? e.avatar : '') : faceOf(m, title, '');
  var owner = myRole(g) === 'owner';
  var btns = '';
  if (m !== myId) btns += panelButton('chat', '私聊', 'chat', m);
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
  var g = byId(groupId);
  el.onclick = function(ev) {
    var b = ev.target && ev.target.closest ? ev.target.closest('[data-gp]') : null;
    if (b && el.contains(b))
      panelAction(groupId, el, b.getAttribute('data-gp'), b.getAttribute('data-target'));
  };
  if (!g) {
    el.innerHTML = '<div class="list-empty">群不存在或已解散</div>';
    return;
  }
  var role = myRole(g);
  var owner = role === 'owner';
  var head = '';
  if (owner || role === 'admin')
    head += panelHeadButton('add', tr('grp.add', '加人'), 'user-plus') +
        panelHeadButton('info', tr('grp.info', '群信息'), 'edit');
  head += owner ? panelHeadButton('dissolve', tr('grp.dissolve', '解散'), 'trash') :
                  panelHeadButton('leave', tr('grp.leave', '退群'), 'logout');
  el.innerHTML = '<div class="grp-m-head"><span>' + esc(tr('grp.members', '成员')) + ' <b>' +
      members(g).length + '</b></span>' +
      '<span class="grp-m-tools">' + head + '</span></div>' +
      members(g).map(function(m) { return panelRowHtml(g, m); }).join('');
  if (el.getAttribute('data-avatars-asked') === groupId) return;
  el.setAttribute('data-avatars-asked', groupId);
  var entries =
      members(g)
          .map(function(m) { return typeof window.entityById === 'function' ? window.entityById(m) : null; })
          .filter(function(e) { return e && isRef(e.avatar); });
  if (!entries.length) return;
  resolveEntries(entries).then(function() {
    if (el.isConnected) renderMembersPanel(groupId, el);
  });
}

function panelHeadButton(act, label, ico) {
  return '<button class="tb-btn" type="button" data-gp="' + act + '" title="' + esc(label) + '">' +
      icon(ico) + '<span>' + esc(label) + '</span></button>';
}

function peopleText(n) { return tr('conv.people', n + ' 人', {n: n}); }

function panelAction(groupId, el, act, target) {
  if (act === 'chat' && target && typeof window.selectContact === 'function')
    return window.selectContact(target);
  if (act === 'add') return openAddDialog(groupId);
  if (act === 'info') return editGroup(groupId);
  if (act === 'leave' || act === 'dissolve') return leaveOrDissolve(groupId, act === 'dissolve', true);
  var cmd = {kick: 'group_kick', promote: 'group_promote', demote: 'group_demote'}[act];
  if (!cmd || !target) return null;
  return memberAction(cmd, {groupId: groupId, target: target}).then(function() {
    renderMembersPanel(groupId, el);
    if (act !== 'kick') return;
    var count = $('conv-grp-count');
    var g = byId(groupId);
    if (count && g) count.textContent = peopleText(members(g).length);
  });
}

// ---- start-up ----

function bind() {
  ['grp-new-btn', 'ent-new-group'].forEach(function(id) {
    var b = $(id);
    if (b) b.addEventListener('click', function() { createGroup(); });
  });
  var refreshBtn = $('grp-refresh-btn');
  if (refreshBtn) refreshBtn.addEventListener('click', function() { renderGroupsList(); });
  var search = $('grp-search');
  if (search) search.addEventListener('input', paintList);
  var box = $('groups-list');
  if (box) {
    box.addEventListener('click', function(ev) {
      var row = ev.target && ev.target.closest ? ev.target.closest('[data-grp]') : null;
      if (row) openGroupDetail(row.getAttribute('data-grp'));
    });
  }
}

window.Groups = {
  refresh: refresh,
  hydrate: hydrate,
  byId: byId,
  myRole: myRole,
  nameOf: nameOf,
  roleLabel: roleLabel,
  list: function() { return list; },
  renderMembersPanel: renderMembersPanel,
  syncSelection: syncSelection,
  create: createGroup,
  openAddDialog: openAddDialog,
  setAvatar: setAvatar,
  applyAvatar: applyAvatar
};
window.renderGroupsList = renderGroupsList;
window.openGroupDetail = openGroupDetail;

bind();
})();
