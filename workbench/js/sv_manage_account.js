// The account at the portal, where one is configured: who is signed in (`current_user`), signing
// in and registering (`login`, `register` when `ui_config` allows it), changing the password
// (`change_password`, which signs out) and signing out (`logout`). Without a portal the view says
// that accounts are not configured and offers no form that could only be refused.
(function() {
'use strict';

var D = window.SvDom;
var NO_PORTAL = '未配置认证服务';

// Whether the server has a portal shows only in its account commands: a change of password with
// nothing filled in is refused before anything is sent, with NO_PORTAL when there is none (else
// because nobody is signed in or the fields are empty).
function portalConfigured(kit) {
  return kit.request('change_password', {old_password: '', new_password: ''})
      .then(function() { return true; }, function(e) { return !(e && e.message === NO_PORTAL); });
}

window.SvManage.define({
  id: 'account',
  icon: 'key',
  title: '账号',
  build: function(kit) {
    var box = kit.section('账号', 'account');
    var forms = D.el('div');
    box.parentNode.appendChild(forms);

    function signedIn(u) {
      D.clear(box);
      box.appendChild(D.el('div', 'sv-set-current', '已登录：' + (u.nickname || u.username)));
      var f = kit.form(
          [
            {key: 'old_password', label: '当前密码', type: 'password'},
            {key: 'new_password', label: '新密码', type: 'password'}
          ],
          [
            [
              '修改密码', 'password-change',
              function(v) {
                kit.call(
                       'change_password', {old_password: v.old_password, new_password: v.new_password}, true)
                    .then(function() {
                      kit.say('密码已修改，请重新登录');
                      load();
                    });
              },
              'sv-primary'
            ],
            [
              '退出登录', 'account-logout',
              function() {
                kit.call('logout', {}).then(function() {
                  kit.say('已退出登录');
                  load();
                });
              }
            ]
          ],
          '修改密码');
      kit.open(forms, f.element);
    }

    function signedOut(registerEnabled) {
      D.clear(box);
      box.appendChild(D.el('div', 'sv-set-current', '未登录'));
      var fields = [{key: 'username', label: '用户名'}, {key: 'password', label: '密码', type: 'password'}];
      if (registerEnabled) fields.push({key: 'nickname', label: '昵称（注册时可选）'});
      var buttons = [[
        '登录', 'account-login',
        function(v) {
          kit.call('login', {username: v.username.trim(), password: v.password}, true).then(function() {
            kit.say('已登录');
            load();
          });
        },
        'sv-primary'
      ]];
      if (registerEnabled) {
        buttons.push([
          '注册', 'account-register',
          function(v) {
            var params = {username: v.username.trim(), password: v.password};
            if (v.nickname.trim()) params.nickname = v.nickname.trim();
            kit.call('register', params, true).then(function() {
              kit.say('注册成功，已登录');
              load();
            });
          }
        ]);
      }
      kit.open(forms, kit.form(fields, buttons, registerEnabled ? '登录或注册' : '登录').element);
    }

    function noPortal() {
      D.clear(box);
      kit.open(forms, null);
      box.appendChild(D.el('div', 'sv-set-current', '未配置账号：此工作台没有连接门户认证服务，无需登录'));
    }

    function load() {
      return Promise.all([portalConfigured(kit), kit.call('ui_config', {}), kit.call('current_user', {})])
          .then(function(r) {
            if (!r[0]) return noPortal();
            var u = r[2] && r[2].user;
            if (u)
              signedIn(u);
            else
              signedOut(!!(r[1] && r[1].register_enabled));
          });
    }

    return {load: load};
  }
});
})();
