// The groups view: the page's list of the user's groups and its list box, a group's detail tab,
// the member panel beside a group chat, and every group operation of the page (create, edit name,
// topic and avatar, add members from the directory or by key, kick, promote, demote, leave,
// dissolve), its dialogs drawn through groups_dialogs.js, its detail tab and member panel through
// groups_detail.js. The node holds the groups; after each change the whole list is read again.
//
// The own id belongs to the connected identity: it is asked again whenever the identity that
// the messaging views started for changes, so roles and "我" never belong to the one before.
(function() {
'use strict';

// The view's one dialog and its text prompt (groups_dialogs.js, loaded before this one).
var GD = window.GroupsDialogs;
var closeModal = GD.closeModal, openModal = GD.openModal, askText = GD.askText;
// A group's detail tab and the member panel beside its chat (groups_detail.js, loaded before
// this one): they draw from this view's list and run its operations, lent to them below.
var DT = window.GroupsDetail;
var paintDetail = DT.paint, detailShown = DT.shown, openGroupDetail = DT.open;
var renderMembersPanel = DT.renderMembersPanel;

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
// Every group command is answered by the home node: its transport failures name it (see
// vxErrorText).
function inv(cmd, args) {
  var x = vx();
  return x ? x.inv(cmd, args || {}, 'homeNode') : Promise.reject(new Error('仅桌面版可用'));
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

// The group's name as its node holds it, for the editor to edit and write back unchanged; the list's
// "name" is the one cleaned for showing.
function nodeName(g) { return typeof g.nodeName === 'string' ? g.nodeName : g.name || ''; }

// After a change of name, topic or avatar: everything that shows the group follows, its tabs titled
// with the name as shown.
function afterSave(id) {
  return refresh().then(function() {
    var tabs = window.Tabs;
    var shown = byId(id);
    var title = (shown && shown.name) || '群';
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
    name: nodeName(g),
    bio: g.topic || '',
    avatar: storedAvatar(g),
    homeNode: g.homeNode || '',
    namePh: '群名称',
    bioLabel: '简介',
    bioPh: '群公告 / 一句话简介',
    onSave: function(out) {
      return inv('group_set_meta',
                 {groupId: id, name: out.name || nodeName(g), topic: out.bio, avatar: out.avatar})
          .then(function() { return afterSave(id); })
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
                       {groupId: id, name: nodeName(g), topic: g.topic || '', avatar: avatar})
                .then(function() {
                  showPicture(id, avatar, pic);
                  return afterSave(id);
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

DT.bind({
  noRole: NO_ROLE,
  unnamed: UNNAMED,
  byId: byId,
  myId: function() { return myId; },
  members: members,
  myRole: myRole,
  roleOf: roleOf,
  roleLabel: roleLabel,
  nameOf: nameOf,
  tr: tr,
  profile: profile,
  has: has,
  isRef: isRef,
  isImg: isImg,
  colorOf: colorOf,
  shortNode: shortNode,
  groupAvatar: groupAvatar,
  faceOf: faceOf,
  resolveEntries: resolveEntries,
  memberAction: memberAction,
  editGroup: editGroup,
  setAvatar: setAvatar,
  openAddDialog: openAddDialog,
  leaveOrDissolve: leaveOrDissolve
});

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
