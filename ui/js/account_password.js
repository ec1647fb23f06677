// `AccountPassword`: the account view's dialog that changes the account password from the main
// view (old password, new one twice, at least MIN_PASSWORD characters), sent with
// `account_passwd` for the last account. create(parts) takes the view's helpers and state readers
// (account.js) and answers the dialog's opener, `openAccountPassword`.
//
// The dialog opens only while the connected identity is the one that the last account's name
// maps to, so old and new passwords never reach the node of another identity.
(function() {
'use strict';

function create(parts) {
  var $ = parts.$, inv = parts.inv, toast = parts.toast, icon = parts.icon, explain = parts.explain;
  var lastAccount = parts.lastAccount, lastName = parts.lastName, accountKeys = parts.accountKeys;
  var currentIdentity = parts.currentIdentity, MIN_PASSWORD = parts.MIN_PASSWORD;

  var PW_MARKUP =
      '<div class="sec-box acct-pw-box" role="dialog"><div class="sec-head"><span class="acct-pw-h">' +
      '<span class="acct-pw-ico"></span><span><b>修改登录密码</b><small>用于在 Home Node 登录</small></span></span>' +
      '<button class="sec-x" type="button" data-apw="close" title="关闭"></button></div>' +
      '<div class="sec-body acct-pw-body"><aside class="acct-pw-side"><div class="acct-pw-name"></div>' +
      '<p class="tp-note">新密码只以 <b>Argon2 哈希</b>保存在 Home Node，本机不留存。修改后其它设备下次登录需用新密码。</p></aside>' +
      '<div class="acct-pw-form"><label class="f-label">旧密码</label>' +
      '<input class="f-in" type="password" data-apw="old" autocomplete="current-password">' +
      '<label class="f-label">新密码</label><input class="f-in" type="password" data-apw="new" placeholder="至少 8 位" ' +
      'autocomplete="new-password"><label class="f-label">确认</label>' +
      '<input class="f-in" type="password" data-apw="again" placeholder="再输入一次" autocomplete="new-password"></div></div>' +
      '<div class="sec-actions"><span class="acct-pw-msg f-error"></span>' +
      '<button class="btn-ghost" type="button" data-apw="cancel">取消</button>' +
      '<button class="btn-primary" type="button" data-apw="save">保存</button></div></div>';

  function openAccountPassword() {
    var last = lastAccount();
    var me = currentIdentity();
    var owner = last ? accountKeys()[lastName()] : '';
    if (!last || !me || owner !== me) {
      toast('当前账号不是从登录页进入的，无法修改登录密码');
      return null;
    }
    var old = $('acct-pw-modal');
    if (old) old.remove();
    var m = document.createElement('div');
    m.id = 'acct-pw-modal';
    m.className = 'sec-overlay on acct-pw-modal';
    m.innerHTML = PW_MARKUP;
    m.querySelector('.acct-pw-ico').innerHTML = icon('lock');
    m.querySelector('[data-apw="close"]').innerHTML = icon('close');
    m.querySelector('.acct-pw-name').textContent = last.local + '@' + last.domain;
    var field = function(k) { return m.querySelector('[data-apw="' + k + '"]'); };
    var msg = m.querySelector('.acct-pw-msg');
    var saving = false;
    var dropMismatch = function() {
      if (msg.textContent === '两次新密码不一致' && field('new').value === field('again').value)
        msg.textContent = '';
    };
    field('new').addEventListener('input', dropMismatch);
    field('again').addEventListener('input', dropMismatch);
    var save = function() {
      if (saving) return Promise.resolve();
      var oldPw = field('old').value;
      var newPw = field('new').value;
      msg.textContent = '';
      if (!oldPw || !newPw) {
        msg.textContent = '请填写旧密码和新密码';
        return Promise.resolve();
      }
      if (newPw.length < MIN_PASSWORD) {
        msg.textContent = '密码至少 8 位';
        return Promise.resolve();
      }
      if (newPw !== field('again').value) {
        msg.textContent = '两次新密码不一致';
        return Promise.resolve();
      }
      saving = true;
      field('save').disabled = true;
      return inv('account_passwd',
                 {local: last.local, domain: last.domain, oldPassword: oldPw, password: newPw})
          .then(
              function() {
                m.remove();
                toast('登录密码已更新');
              },
              function(e) { msg.textContent = explain(e); })
          .then(function() {
            saving = false;
            field('save').disabled = false;
          });
    };
    m.addEventListener('click', function(ev) {
      var t = ev.target;
      var b = t.closest ? t.closest('[data-apw]') : null;
      var act = b ? b.getAttribute('data-apw') : '';
      if (t === m || act === 'close' || act === 'cancel') m.remove();
      if (act === 'save') save();
    });
    m.addEventListener('keydown', function(ev) {
      if (ev.key === 'Enter' && ev.target && ev.target.tagName === 'INPUT') {
        ev.preventDefault();
        save();
      }
    });
    document.body.appendChild(m);
    setTimeout(function() { field('old').focus(); }, 30);
    return m;
  }

  return openAccountPassword;
}

window.AccountPassword = {
  create: create
};
})();
