// `ProfileMeta`: the shared name, introduction and avatar editor (with a cover for channels) that
// groups and channels open through `Profile.metaEditor`; a new picture is stored as a blob
// before the editor's `onSave` is called. profile.js, loaded after this one, lends it the dialog
// frame, avatar drawing and resolution and blob upload as it loads (`ProfileMeta.bind`).
(function() {
'use strict';

// The pictures' part of the profile module (profile_image.js): cropping, shrinking and picking.
var PI = window.ProfileImage;
var isImg = PI.isImg, esc = PI.esc, icon = PI.icon;
var shrinkAvatar = PI.shrinkAvatar, shrinkCover = PI.shrinkCover, pickFile = PI.pickFile;
var fileToAvatar = PI.fileToAvatar, fileToCover = PI.fileToCover;
// What profile.js lends: modalShell, text, isRef, resolveAvatar, avatarHtml, putBlob,
// cacheAvatar, errText and toast.
var P = null;

function bind(lent) { P = lent; }

function metaEditor(options) {
  var o = Object.assign(
      {
        title: '编辑信息',
        sub: '名称、简介与头像',
        name: '',
        namePh: '名称',
        bio: '',
        bioLabel: '简介',
        bioPh: '一句话简介',
        avatar: '',
        cover: '',
        withCover: false,
        homeNode: ''
      },
      options || {});
  var ico = o.ico || (o.withCover ? 'channels' : 'groups');
  var avatar = {cur: o.avatar, next: null};
  var cover = {cur: o.cover, next: null};
  var m = document.createElement('div');
  m.className = 'sec-overlay on pf-meta';
  var body = '<div class="pf-grid"><div class="pf-side"><div class="pf-meta-av"></div>' +
      '<div class="pf-av-btns"><button class="btn-ghost" type="button" data-me="av" title="选择头像">' +
      icon('image') + '</button><button class="btn-ghost" type="button" data-me="av-x" title="移除头像">' +
      icon('close') +
      '</button></div><p class="pf-note">建议正方形头像；保存后同步给成员。</p></div><div class="pf-form">' +
      (o.withCover ? '<label class="f-label">封面</label><div class="pf-cover"></div><div class="f-line">' +
               '<button class="btn-ghost" type="button" data-me="cv" title="选择封面">' + icon('image') +
               '</button>' +
               '<button class="btn-ghost" type="button" data-me="cv-x" title="移除封面">' + icon('close') +
               '</button><span class="pf-note">建议宽幅约 3:1；未设置时用品牌色块</span></div>' :
                     '') +
      '<label class="f-label">名称</label><input class="f-in pf-meta-name" placeholder="' + esc(o.namePh) +
      '">' +
      '<label class="f-label">' + esc(o.bioLabel) +
      '</label><textarea class="f-in pf-meta-bio" rows="3" placeholder="' + esc(o.bioPh) +
      '"></textarea></div></div>';
  m.innerHTML = P.modalShell(
      '', ico, o.title, o.sub, body,
      '<button class="btn-ghost" type="button" data-pf="close">取消</button>' +
          '<button class="btn-primary" type="button" data-me="save">保存</button>');
  document.body.appendChild(m);
  var nameEl = m.querySelector('.pf-meta-name');
  var bioEl = m.querySelector('.pf-meta-bio');
  nameEl.value = P.text(o.name);
  bioEl.value = P.text(o.bio);
  setTimeout(function() { nameEl.focus(); }, 30);
  function shownOf(st) { return st.next !== null ? st.next : st.cur; }
  function paint() {
    var a = shownOf(avatar);
    Promise.resolve(P.isRef(a) ? P.resolveAvatar(a, o.homeNode) : a).then(function(img) {
      m.querySelector('.pf-meta-av').innerHTML = P.avatarHtml(img, nameEl.value || o.name || '?', 72);
    });
    var cvEl = m.querySelector('.pf-cover');
    if (!cvEl) return;
    var c = shownOf(cover);
    Promise.resolve(P.isRef(c) ? P.resolveAvatar(c, o.homeNode) : c).then(function(img) {
      cvEl.innerHTML = isImg(img) ? '<div class="pf-cover-img" style="background-image:url(&quot;' +
              esc(img.replace(/["\\\n\r]/g, '')) + '&quot;)"></div>' :
                                    '<div class="pf-note">未设置封面</div>';
    });
  }
  function pick(kind) {
    pickFile(function(f) {
      var crop = kind === 'av' ? fileToAvatar(f, 256, 0.85) : fileToCover(f);
      crop.then(function(uri) {
            if (!uri) return null;
            return (kind === 'av' ? shrinkAvatar(uri) : shrinkCover(uri)).then(function(small) {
              (kind === 'av' ? avatar : cover).next = small;
              paint();
            });
          })
          .catch(function(e) {
            var msg = P.errText(e);
            var own =
                ['图片太大，请换更简单的图', '封面太大，请换更简单的图', '图片重编码失败', '图片加载失败'];
            P.toast(
                own.indexOf(msg) >= 0 ? msg : (kind === 'av' ? '处理图片失败：' : '处理封面失败：') + msg);
          });
    });
  }
  function finalOf(st) {
    if (st.next === '') return Promise.resolve('');
    if (isImg(st.next)) {
      var pic = st.next;
      return P.putBlob(pic).then(function(ref) {
        if (ref) P.cacheAvatar(ref, pic);
        return ref || pic;
      });
    }
    return Promise.resolve(P.isRef(st.cur) || isImg(st.cur) ? st.cur : '');
  }
  m.addEventListener('click', function(ev) {
    if (ev.target === m) {
      m.remove();
      return;
    }
    var b = ev.target.closest ? ev.target.closest('[data-me],[data-pf]') : null;
    if (!b) return;
    if (b.getAttribute('data-pf') === 'close') {
      m.remove();
      return;
    }
    var act = b.getAttribute('data-me');
    if (act === 'av' || act === 'cv') pick(act);
    if (act === 'av-x') {
      avatar.next = '';
      paint();
    }
    if (act === 'cv-x') {
      cover.next = '';
      paint();
    }
    if (act === 'save') {
      Promise.all([finalOf(avatar), o.withCover ? finalOf(cover) : Promise.resolve(o.cover)])
          .then(function(got) {
            m.remove();
            var out = {name: nameEl.value.trim(), bio: bioEl.value.trim(), avatar: got[0], cover: got[1]};
            return typeof o.onSave === 'function' ? o.onSave(out) : out;
          })
          .catch(function(e) { P.toast('保存失败：' + P.errText(e)); });
    }
  });
  paint();
  return m;
}

window.ProfileMeta = {
  bind: bind,
  open: metaEditor
};
})();
