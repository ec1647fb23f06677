// `ProfileAttrs`: the dialog that edits the extension attributes of the own profile (key, value
// and note rows; the reserved keys are skipped), saved into the profile and published with it.
// profile.js, loaded after this one, lends it the profile cache and its publishing as it loads
// (`ProfileAttrs.bind`) and opens it from the profile editor.
(function() {
'use strict';

// The pictures' part of the profile module (profile_image.js): its text and icon helpers.
var PI = window.ProfileImage;
var esc = PI.esc, icon = PI.icon;
// What profile.js lends: the profile cache (get, save, publish), the attribute rows and checks,
// the dialog frame, currentId, text and toast.
var P = null;
// The rows being edited in the open dialog.
var attrRowsWorking = [];

function bind(lent) { P = lent; }

function $(id) { return document.getElementById(id); }

function attrTableHtml() {
  if (!attrRowsWorking.length) return '<div class="pf-attrs-empty">暂无扩展属性，点击「添加」新建一行</div>';
  return '<table class="pf-attrs"><thead><tr><th>Key</th><th>Value</th><th>Note</th><th></th></tr></thead><tbody>' +
      attrRowsWorking
          .map(function(r, i) {
            return '<tr data-i="' + i + '"><td><input class="f-in" data-f="key" placeholder="key" value="' +
                esc(r.key) + '"></td><td><input class="f-in" data-f="value" placeholder="value" value="' +
                esc(r.value) +
                '"></td><td><input class="f-in" data-f="note" placeholder="备注（可选）" value="' +
                esc(r.note) + '"></td><td><button class="tb-btn" type="button" data-pa="del" title="删除">' +
                icon('close') + '</button></td></tr>';
          })
          .join('') +
      '</tbody></table>';
}

function openAttrEditor() {
  var old = $('pf-attrs-modal');
  if (old) old.remove();
  var key = P.currentId();
  if (!key) {
    P.toast('未登录');
    return;
  }
  attrRowsWorking = P.extAttrRows(key);
  var m = document.createElement('div');
  m.id = 'pf-attrs-modal';
  m.className = 'sec-overlay on';
  var body = '<div class="pf-attrs-bar"><button class="btn-ghost" type="button" data-pa="add">添加</button>' +
      '<span class="pf-note">勿使用 status / presence / name（系统保留）</span></div><div class="pf-attrs-wrap"></div>';
  m.innerHTML = P.modalShell(
      'pf-attrs-modal', 'list', '扩展属性', '键 / 值 / 备注 · 保存后随资料发布', body,
      '<button class="btn-ghost" type="button" data-pf="close">关闭</button>' +
          '<button class="btn-primary" type="button" data-pa="save">保存</button>');
  document.body.appendChild(m);
  var wrap = m.querySelector('.pf-attrs-wrap');
  var paint = function() { wrap.innerHTML = attrTableHtml(); };
  paint();
  m.addEventListener('input', function(ev) {
    var tr = ev.target.closest ? ev.target.closest('tr[data-i]') : null;
    var f = ev.target.getAttribute ? ev.target.getAttribute('data-f') : null;
    if (tr && f) attrRowsWorking[Number(tr.getAttribute('data-i'))][f] = ev.target.value;
  });
  m.addEventListener('click', function(ev) {
    var b = ev.target.closest ? ev.target.closest('[data-pa],[data-pf]') : null;
    if (!b) return;
    if (b.getAttribute('data-pf') === 'close') {
      m.remove();
      return;
    }
    var act = b.getAttribute('data-pa');
    if (act === 'add') {
      attrRowsWorking.push({key: '', value: '', note: ''});
      paint();
      var inputs = wrap.querySelectorAll('input[data-f=key]');
      if (inputs.length) inputs[inputs.length - 1].focus();
    }
    if (act === 'del') {
      attrRowsWorking.splice(Number(b.closest('tr').getAttribute('data-i')), 1);
      paint();
    }
    if (act === 'save') saveAttrs(m);
  });
}

function saveAttrs(m) {
  var key = P.currentId();
  var rows = P.normalizeExtAttrs(attrRowsWorking);
  var named = attrRowsWorking.filter(function(r) { return P.text(r.key).trim(); });
  var reserved = named.some(function(r) { return P.isReservedKey(P.text(r.key).trim()); });
  if (reserved) {
    P.toast('含系统保留键，已跳过；请改名后再保存');
  } else if (rows.length < named.length) {
    P.toast('已去除空键或重复键');
  }
  var rec = P.get(key);
  rec.extAttrs = rows;
  return P.save(key, rec)
      .then(function() {
        var tip = $('pf-attrs-tip');
        if (tip) tip.textContent = P.attrsTip(key);
        m.remove();
        return P.publish();
      })
      .then(function(ok) {
        P.toast(ok ? '扩展属性已保存并发布' : '扩展属性已本地保存（连接后随资料发布）');
        return ok;
      });
}

window.ProfileAttrs = {
  bind: bind,
  open: openAttrEditor
};
})();
