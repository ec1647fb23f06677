// `Profile`: the local profile cache, the profile editor and its extension attributes (their
// dialog in profile_attrs.js), avatar upload as content-addressed blobs (cropping and shrinking in
// profile_image.js), avatar resolution for every list, the shared name/bio/avatar editor of
// groups and channels (profile_meta.js), and the presence helpers.
// Pictures are only ever used as image sources when they are "data:image/" URIs.
(function() {
'use strict';

// The pictures' part of the module (profile_image.js, loaded before this one).
var PI = window.ProfileImage;
var isImg = PI.isImg, esc = PI.esc, icon = PI.icon;
var shrinkAvatar = PI.shrinkAvatar, shrinkCover = PI.shrinkCover, redraw = PI.redraw;
var openImageCrop = PI.openImageCrop, openAvatarCrop = PI.openAvatarCrop;
var fileToAvatar = PI.fileToAvatar, fileToCover = PI.fileToCover, pickFile = PI.pickFile;
// The extension-attribute dialog and the shared information editor of groups and channels
// (profile_attrs.js and profile_meta.js, loaded before this one; lent this module's cache and
// helpers below).
var openAttrEditor = window.ProfileAttrs.open;
var metaEditor = window.ProfileMeta.open;

var STATUS_OPTIONS = [['', '（不设置）'], ['online', '在线'], ['away', '离开'], ['busy', '忙碌'], ['dnd', '勿扰']];
var RESERVED = ['status', 'presence', 'name'];
var PRESENCE_COLORS = {online: '#22c55e', away: '#f59e0b', busy: '#ef4444', dnd: '#ef4444'};
var PRESENCE_FALLBACK = {online: '在线', away: '离开', busy: '忙碌', dnd: '勿扰', offline: '离线'};
var REF_RE = /^b3:[0-9a-fA-F]{64}$/;

var profiles = {};
var avatarCache = new Map();
var entityAvatars = new Map();
var pendingAvatar = null;

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function errText(e) { return e && e.message ? e.message : String(e); }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function tr(key, fallback) {
  if (typeof window.t !== 'function') return fallback;
  var text = window.t(key);
  return text && text !== key ? text : fallback;
}
function identity() { return window.Identity || null; }
function currentId() {
  var id = identity();
  return id && typeof id.current === 'function' ? String(id.current() || '') : '';
}
function text(v) { return v === undefined || v === null ? '' : String(v); }

function isRef(v) { return typeof v === 'string' && REF_RE.test(v); }

// ---- the profile cache ----

function refreshUser(key) {
  var id = identity();
  if (id && typeof id.hydrateUser === 'function' && (!key || key === currentId())) id.hydrateUser();
}

function load() {
  profiles = {};
  var x = vx();
  var done = x ? x.inv('profile_load', {}).then(function(answer) {
    var v = typeof answer === 'string' ? JSON.parse(answer || '{}') : answer;
    if (v && typeof v === 'object' && !Array.isArray(v)) profiles = v;
  }).catch(function() { profiles = {}; }) : Promise.resolve();
  return done.then(function() {
    refreshUser();
    return profiles;
  });
}

function get(key) {
  var rec = profiles[key];
  return rec && typeof rec === 'object' ? JSON.parse(JSON.stringify(rec)) : {};
}

function save(key, rec) {
  if (!key) return Promise.resolve();
  profiles[key] = JSON.parse(JSON.stringify(rec || {}));
  var x = vx();
  var write = x ? x.inv('profile_save', {id: key, data: JSON.stringify(profiles[key])}).catch(function() {}) :
                  Promise.resolve();
  refreshUser(key);
  return write;
}

function normalizeExtAttrs(rows) {
  var out = [];
  var seen = new Set();
  (Array.isArray(rows) ? rows : []).forEach(function(r) {
    if (!r || typeof r !== 'object' || Array.isArray(r)) return;
    var key = text(r.key).trim();
    if (!key || isReservedKey(key) || seen.has(key)) return;
    seen.add(key);
    out.push({key: key, value: text(r.value), note: text(r.note)});
  });
  return out;
}

function isReservedKey(key) { return RESERVED.indexOf(key) >= 0 || key.indexOf('__note:') === 0; }

function extAttrRows(key) { return normalizeExtAttrs(get(key).extAttrs); }

function splitLinks(v) {
  if (Array.isArray(v)) return v.map(text).map(function(s) { return s.trim(); }).filter(Boolean);
  return text(v).split(/[,\n\r]+/).map(function(s) { return s.trim(); }).filter(Boolean);
}

function publish() {
  var key = currentId();
  if (!key || !vx()) return Promise.resolve(false);
  var rec = get(key);
  var id = identity();
  var displayName = text(rec.displayName || (id && typeof id.nameOf === 'function' ? id.nameOf(key) : '')).trim();
  var avatar = isRef(rec.avatar) || isImg(rec.avatar) ? rec.avatar : '';
  var upload = isImg(rec.avatarData) ? putBlob(rec.avatarData) : Promise.resolve(null);
  return upload.then(function(ref) {
    if (ref) {
      avatar = ref;
      avatarCache.set(ref, rec.avatarData);
    }
    return vx()
        .inv('update_profile', {
          displayName: displayName,
          bio: text(rec.bio),
          statusText: text(rec.statusText),
          links: splitLinks(rec.links),
          locale: text(rec.locale),
          status: text(rec.status),
          avatar: avatar,
          attributes: normalizeExtAttrs(rec.extAttrs)
        })
        .then(function() { return true; }, function(e) {
          toast('资料发布失败：' + errText(e));
          return false;
        });
  });
}

function applyPresence() {
  var key = currentId();
  var x = vx();
  if (!key || !x) return Promise.resolve();
  return x.inv('presence_set', {status: get(key).status || 'online'}).then(function() {}, function() {});
}

function statusLabel(v) {
  if (v === undefined || v === null) return '';
  for (var i = 0; i < STATUS_OPTIONS.length; i++)
    if (STATUS_OPTIONS[i][0] === v) return STATUS_OPTIONS[i][1];
  return String(v);
}

// ---- presence ----

function presenceColor(v) { return PRESENCE_COLORS[v] || '#94a3b8'; }

function presenceLabel(v) {
  var k = PRESENCE_COLORS[v] ? v : 'offline';
  return tr('presence.' + k, PRESENCE_FALLBACK[k]);
}

function presenceDot(v, size) {
  var d = Number(size) || 10;
  return '<span class="pdot" style="width:' + d + 'px;height:' + d + 'px;background:' + presenceColor(v) +
      '"></span>';
}

// ---- faces ----

function colorOf(id, fallback) {
  return typeof window.avatarColor === 'function' ? window.avatarColor(id) : fallback;
}

function ownAvatar(key) {
  var rec = get(key);
  if (isImg(rec.avatarData)) return rec.avatarData;
  return isImg(rec.avatar) ? rec.avatar : '';
}

function displayAvatar(id, hint) {
  if (id && id === currentId()) {
    var own = ownAvatar(id);
    if (own) return own;
  }
  if (isImg(hint)) return hint;
  var mem = entityAvatars.get(id);
  if (mem && !(isRef(hint) && hint !== mem.ref)) return mem.uri;
  var e = typeof window.entityById === 'function' ? window.entityById(id) : null;
  if (e && isImg(e.avatar)) return e.avatar;
  if (isRef(hint) && avatarCache.has(hint)) return avatarCache.get(hint);
  return '';
}

function faceHtml(id, name, size, extra, hint, elId) {
  var s = Number(size) || 32;
  var bg = colorOf(id, '#3987e5');
  var img = displayAvatar(id, hint);
  var cls = 'av' + (s <= 28 ? ' av-sm' : '');
  var idAttr = elId ? ' id="' + esc(elId) + '"' : '';
  var style = 'width:' + s + 'px;height:' + s + 'px;background-color:' + esc(bg);
  if (img) {
    return '<span' + idAttr + ' class="' + cls + ' av-img" style="' + style +
        ';padding:0;background-image:url(&quot;' + esc(img.replace(/["\\\n\r]/g, '')) +
        '&quot;);background-size:cover;background-position:center;border-radius:var(--avatar-radius)">' +
        (extra || '') + '</span>';
  }
  var letter = Array.from(text(name))[0] || '?';
  return '<span' + idAttr + ' class="' + cls + '" style="' + style + '">' + esc(letter) + (extra || '') + '</span>';
}

function avatarHtml(image, letter, size, background) {
  var s = Number(size) || 40;
  if (isImg(image)) {
    return '<img class="av-img" alt="" src="' + esc(image) + '" style="width:' + s + 'px;height:' + s +
        'px;border-radius:var(--avatar-radius);object-fit:cover">';
  }
  return '<span class="av" style="width:' + s + 'px;height:' + s + 'px;font-size:' + Math.round(0.42 * s) +
      'px;border-radius:var(--avatar-radius);background:' + esc(background || 'var(--accent)') + '">' +
      esc(Array.from(text(letter))[0] || '?') + '</span>';
}

// ---- avatars ----

function rememberEntityAvatar(id, ref, uri) {
  if (!id || !isImg(uri)) return;
  var r = typeof ref === 'string' ? ref : '';
  entityAvatars.set(id, {ref: r, uri: uri});
  if (isRef(r)) avatarCache.set(r, uri);
}

function invalidateEntityAvatar(id) { entityAvatars.delete(id); }

function resolveAvatar(ref, homeNode, opts) {
  var o = opts || {};
  if (isImg(ref)) return Promise.resolve(ref);
  if (!isRef(ref)) return Promise.resolve('');
  if (!o.force && avatarCache.has(ref)) return Promise.resolve(avatarCache.get(ref));
  var x = vx();
  if (!x) return Promise.resolve('');
  return x.inv('blob_cached', {references: [ref]})
      .then(function(list) {
        var uri = Array.isArray(list) ? list[0] : '';
        if (isImg(uri)) {
          avatarCache.set(ref, uri);
          return uri;
        }
        if (o.cacheOnly) return '';
        return x.inv('blob_get', {reference: ref, homeNode: homeNode || ''}).then(function(got) {
          if (!isImg(got)) return '';
          avatarCache.set(ref, got);
          return got;
        });
      })
      .catch(function() { return ''; });
}

function resolveList(entries, cb) {
  var list = Array.isArray(entries) ? entries : [];
  var done = function() {
    if (typeof cb === 'function') cb(list);
  };
  var misses = [];
  list.forEach(function(e) {
    if (!e || !e.id) return;
    var a = e.avatar;
    if (isImg(a)) {
      rememberEntityAvatar(e.id, '', a);
      return;
    }
    if (!isRef(a)) return;
    var mem = entityAvatars.get(e.id);
    if (mem && mem.ref === a) {
      e.avatar = mem.uri;
      return;
    }
    if (avatarCache.has(a)) {
      e.avatar = avatarCache.get(a);
      rememberEntityAvatar(e.id, a, e.avatar);
      return;
    }
    misses.push(e);
  });
  var x = vx();
  if (!misses.length || !x) {
    done();
    return Promise.resolve();
  }
  var refs = misses.map(function(e) { return e.avatar; });
  return x.inv('blob_cached', {references: refs})
      .then(function(found) {
        var rest = [];
        misses.forEach(function(e, i) {
          var uri = Array.isArray(found) ? found[i] : '';
          if (isImg(uri)) {
            avatarCache.set(refs[i], uri);
            rememberEntityAvatar(e.id, refs[i], uri);
            e.avatar = uri;
          } else {
            rest.push(e);
          }
        });
        return rest;
      }, function() { return misses; })
      .then(function(rest) {
        return Promise.all(rest.map(function(e) {
          var ref = e.avatar;
          return resolveAvatar(ref, e.homeNode).then(function(uri) {
            if (!isImg(uri)) return;
            rememberEntityAvatar(e.id, ref, uri);
            e.avatar = uri;
          });
        }));
      })
      .then(done, done);
}

function putBlob(uri) {
  var m = /^data:([^;,]+);base64,(.*)$/.exec(typeof uri === 'string' ? uri : '');
  var x = vx();
  if (!m || !x) return Promise.resolve(null);
  return x.inv('blob_put', {dataB64: m[2], mime: m[1]}).then(function(ref) { return ref || null; }, function(e) {
    toast('头像上传失败：' + errText(e));
    return null;
  });
}

// ---- the profile editor ----

function modalShell(id, ico, title, sub, body, foot) {
  return '<div class="sec-box pf-box" role="dialog"><div class="sec-head"><span class="pf-h">' + icon(ico) +
      '<span><b>' + esc(title) + '</b><small>' + esc(sub) + '</small></span></span>' +
      '<button class="sec-x" type="button" data-pf="close" title="关闭">' + icon('close') + '</button></div>' +
      '<div class="sec-body">' + body + '</div><div class="sec-actions pf-foot"><span class="pf-msg sec-msg"></span>' +
      foot + '</div></div>';
}

function attrsTip(key) {
  var n = extAttrRows(key).length;
  return n ? '已配置 ' + n + ' 项' : '未配置';
}

function buildEditor() {
  var m = document.createElement('div');
  m.id = 'profile-modal';
  m.className = 'sec-overlay';
  var options = STATUS_OPTIONS.map(function(o) {
    return '<option value="' + esc(o[0]) + '">' + esc(o[1]) + '</option>';
  }).join('');
  var body = '<div class="pf-grid"><div class="pf-side"><div id="pf-av-prev" class="pf-av-prev"></div>' +
      '<div class="pf-av-btns"><button class="btn-ghost" type="button" data-pf="pick">更换头像</button>' +
      '<button class="btn-ghost" type="button" data-pf="unset">移除</button></div>' +
      '<input id="pf-file" type="file" accept="image/*" hidden>' +
      '<p class="pf-note">头像存放在你的 Home Node，资料里只带内容哈希，其他节点按需拉取并缓存。</p></div>' +
      '<div class="pf-form">' +
      '<label class="f-label">昵称</label><input id="pf-name" class="f-in" placeholder="显示名">' +
      '<label class="f-label">状态</label><div class="f-line pf-status-line"><select id="pf-status">' + options +
      '</select><input id="pf-stext" class="f-in" placeholder="状态文本，如：在开会"></div>' +
      '<label class="f-label">简介</label><input id="pf-bio" class="f-in" placeholder="一句话介绍自己">' +
      '<label class="f-label">链接</label><input id="pf-links" class="f-in" placeholder="主页 / 社交，逗号分隔">' +
      '<label class="f-label">语言</label><input id="pf-locale" class="f-in" placeholder="如 zh-CN">' +
      '<label class="f-label">扩展</label><div class="f-line"><button class="btn-ghost" type="button" data-pf="attrs">' +
      icon('list') + '管理扩展属性</button><span id="pf-attrs-tip" class="pf-note"></span></div></div></div>';
  m.innerHTML = modalShell('profile-modal', 'contacts', '编辑资料', '保存后同步给联系人', body,
                           '<button class="btn-ghost" type="button" data-pf="close">取消</button>' +
                               '<button class="btn-primary" type="button" data-pf="save">保存并发布</button>');
  document.body.appendChild(m);
  m.addEventListener('click', function(ev) {
    if (ev.target === m) {
      closeEditor();
      return;
    }
    var b = ev.target.closest ? ev.target.closest('[data-pf]') : null;
    if (!b) return;
    var act = b.getAttribute('data-pf');
    if (act === 'close') closeEditor();
    if (act === 'pick') $('pf-file').click();
    if (act === 'unset') {
      pendingAvatar = '';
      paintPreview();
    }
    if (act === 'attrs') openAttrEditor();
    if (act === 'save') saveEditor();
  });
  $('pf-file').addEventListener('change', function() {
    var input = $('pf-file');
    var f = input.files && input.files[0];
    input.value = '';
    if (f) takeAvatarFile(f);
  });
  return m;
}

function takeAvatarFile(f) {
  return fileToAvatar(f, 256, 0.85)
      .then(function(uri) {
        if (!uri) return null;
        return shrinkAvatar(uri).then(function(small) {
          pendingAvatar = small;
          paintPreview();
          return small;
        });
      })
      .catch(function(e) {
        var msg = errText(e);
        toast(msg === '图片太大，请换更简单的图' || msg === '图片重编码失败' ? msg : '处理图片失败：' + msg);
        return null;
      });
}

function paintPreview() {
  var el = $('pf-av-prev');
  if (!el) return;
  var key = currentId();
  var img = pendingAvatar === null ? ownAvatar(key) : pendingAvatar;
  var id = identity();
  var name = $('pf-name') ? $('pf-name').value : (id && id.nameOf ? id.nameOf(key) : '');
  el.innerHTML = avatarHtml(img, name || '?', 96, colorOf(key, 'var(--accent)'));
}

function closeEditor() {
  var m = $('profile-modal');
  if (m) m.classList.remove('on');
}

function open() {
  var m = $('profile-modal') || buildEditor();
  var key = currentId();
  var rec = get(key);
  var id = identity();
  $('pf-name').value = text(rec.displayName || (id && typeof id.nameOf === 'function' ? id.nameOf(key) : ''));
  $('pf-status').value = text(rec.status);
  $('pf-stext').value = text(rec.statusText);
  $('pf-bio').value = text(rec.bio);
  $('pf-links').value = splitLinks(rec.links).join(', ');
  $('pf-locale').value = text(rec.locale);
  $('pf-attrs-tip').textContent = attrsTip(key);
  m.querySelector('.pf-msg').textContent = '';
  pendingAvatar = null;
  paintPreview();
  m.classList.add('on');
}

function saveEditor() {
  var key = currentId();
  var msg = document.querySelector('#profile-modal .pf-msg');
  if (!key) {
    if (msg) msg.textContent = '未登录';
    return Promise.resolve(false);
  }
  var stored = get(key);
  var avatar = isRef(stored.avatar) || isImg(stored.avatar) ? stored.avatar : '';
  var avatarData = isImg(stored.avatarData) ? stored.avatarData : (isImg(stored.avatar) ? stored.avatar : '');
  var step = Promise.resolve();
  if (pendingAvatar === '') {
    avatar = '';
    avatarData = '';
  } else if (isImg(pendingAvatar)) {
    var pic = pendingAvatar;
    avatarData = pic;
    step = putBlob(pic).then(function(ref) {
      if (ref) avatarCache.set(ref, pic);
      avatar = ref || pic;
    });
  }
  return step.then(function() {
    var name = $('pf-name').value.trim();
    var rec = {
      displayName: name,
      status: $('pf-status').value,
      statusText: $('pf-stext').value.trim(),
      bio: $('pf-bio').value.trim(),
      links: splitLinks($('pf-links').value),
      locale: $('pf-locale').value.trim(),
      avatar: avatar,
      avatarData: avatarData,
      extAttrs: normalizeExtAttrs(stored.extAttrs)
    };
    return save(key, rec).then(function() {
      var id = identity();
      if (name && id && typeof id.setName === 'function') id.setName(key, name);
      if (typeof window.updateUserChip === 'function') window.updateUserChip();
      closeEditor();
      return publish();
    });
  }).then(function(ok) {
    return applyPresence().then(function() {
      toast(ok ? '资料已保存并发布' : '资料已本地保存（连接后自动发布）');
      return ok;
    });
  });
}

window.ProfileAttrs.bind({
  get: get,
  save: save,
  publish: publish,
  extAttrRows: extAttrRows,
  normalizeExtAttrs: normalizeExtAttrs,
  isReservedKey: isReservedKey,
  attrsTip: attrsTip,
  modalShell: modalShell,
  currentId: currentId,
  text: text,
  toast: toast
});
window.ProfileMeta.bind({
  modalShell: modalShell,
  text: text,
  isRef: isRef,
  resolveAvatar: resolveAvatar,
  avatarHtml: avatarHtml,
  putBlob: putBlob,
  cacheAvatar: function(ref, pic) { avatarCache.set(ref, pic); },
  errText: errText,
  toast: toast
});

window.Profile = {
  load: load,
  get: get,
  save: save,
  publish: publish,
  open: open,
  statusLabel: statusLabel,
  avatarHtml: avatarHtml,
  faceHtml: faceHtml,
  displayAvatar: displayAvatar,
  isImg: isImg,
  isRef: isRef,
  resolveAvatar: resolveAvatar,
  resolveList: resolveList,
  ownAvatar: ownAvatar,
  fileToAvatar: fileToAvatar,
  putBlob: putBlob,
  presenceColor: presenceColor,
  presenceLabel: presenceLabel,
  presenceDot: presenceDot,
  applyPresence: applyPresence,
  metaEditor: metaEditor,
  openAvatarCrop: openAvatarCrop,
  openImageCrop: openImageCrop,
  extAttrRows: extAttrRows,
  normalizeExtAttrs: normalizeExtAttrs,
  invalidateEntityAvatar: invalidateEntityAvatar,
  rememberEntityAvatar: rememberEntityAvatar,
  shrinkAvatar: shrinkAvatar,
  shrinkCover: shrinkCover,
  redraw: redraw,
  pickImage: pickFile,
  saveEditor: saveEditor
};
window.openProfileModal = open;
window.faceHtml = faceHtml;
window.resolveList = resolveList;
})();
