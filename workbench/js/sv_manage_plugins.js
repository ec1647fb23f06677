// Installed plug-ins (`list_market_plugins`): switched on and off (`set_market_plugin_enabled`),
// their settings read and written (`get_plugin_config`, `set_plugin_config`; a secret shown
// masked goes back as it is and keeps the stored value), their authorization renewed
// (`plugin_auth_start`); and packages imported from files, plug-ins and experts alike: the file
// picked (`pick_*_package`) or typed, its preview shown (`import_*_preview`), then applied
// (`import_*_apply`). The plug-ins a workspace brings run once trusted (`list_ws_plugins`,
// `ws_plugin_trust`).
(function() {
'use strict';

var D = window.SvDom;
var M = window.SvManage;

window.SvManage.define({
  id: 'plugins',
  icon: 'compute',
  title: '插件与导入',
  build: function(kit) {
    var list = kit.section('已安装插件', 'plugins');
    var editor = D.el('div');
    list.parentNode.appendChild(editor);
    var spaces = kit.section('工作空间插件', 'plugins-ws');
    var imports = kit.section('从文件导入', 'imports');
    var importBox = D.el('div');

    function settings(p) {
      return kit.call('get_plugin_config', {name: p.name}).then(function(r) {
        var decl = (r && r.decl) || [];
        var values = (r && r.values) || {};
        if (!decl.length) {
          kit.say('该插件没有可设置的项');
          return;
        }
        var f = kit.form(
            decl.map(function(d) {
              return {
                key: d.key,
                label: d.title || d.label || d.key,
                type: d.sensitive || d.secret ? 'password' : 'text',
                value: values[d.key] !== undefined ? values[d.key] : d.default
              };
            }),
            [
              [
                '保存', 'plugin-config-save',
                function(v) {
                  kit.call('set_plugin_config', {name: p.name, values: v}).then(function() {
                    kit.open(editor, null);
                    kit.say('已保存');
                  });
                },
                'sv-primary'
              ],
              ['取消', 'cancel', function() { kit.open(editor, null); }]
            ],
            '「' + (p.display_name || p.name) + '」的设置');
        kit.open(editor, f.element);
      });
    }

    function pluginRow(p) {
      var on = p.enabled !== false;
      var s = p.summary || {};
      return {
        key: p.name,
        title: (p.display_name || p.name) + (p.version ? ' ' + p.version : ''),
        sub: p.description || '',
        badges: [
          on ? '已启用' : '已停用', p.retired ? '已下架' : '',
          ['skills', 'mcp', 'commands', 'agents'].some(function(k) { return s[k]; }) ?
              '技能 ' + (s.skills || 0) + ' · 连接器 ' + (s.mcp || 0) + ' · 命令 ' + (s.commands || 0) +
                  ' · 智能体 ' + (s.agents || 0) :
              ''
        ],
        actions: [
          kit.button(
              on ? '停用' : '启用', 'plugin-toggle',
              function() { kit.call('set_market_plugin_enabled', {name: p.name, enabled: !on}).then(load); }),
          kit.button('设置', 'plugin-config', function() { settings(p); }),
          p.plugin_auth ? kit.button(
                              '授权', 'plugin-auth',
                              function() {
                                kit.call('plugin_auth_start', {name: p.name}).then(function(r) {
                                  var url = kit.openUrl(r && r.authorization_url);
                                  kit.say('已在浏览器中打开授权页' + (url ? '：' + url : ''));
                                });
                              }) :
                          null
        ]
      };
    }

    // kind: 'plugin' or 'expert'. One file dialog at a time: a second 选择文件… while one is open
    // does nothing; an empty path is said in the form, not sent.
    function importer(kind, label) {
      var picking = false;
      var f = kit.form(
          [{key: 'path', label: label + '文件', placeholder: '/home/…'}],
          [
            [
              '选择文件…', kind + '-pick',
              function() {
                if (picking) return;
                picking = true;
                var done = function() { picking = false; };
                kit.attempt('pick_' + kind + '_package', {})
                    .then(
                        function(r) {
                          if (r && r.picked) f.input('path').value = r.picked;
                        },
                        kit.fail)
                    .then(done, done);
              }
            ],
            [
              '预览', kind + '-preview',
              function(v) {
                var path = v.path.trim();
                if (!path) {
                  kit.say('请先填写或选择' + label + '文件的路径', true);
                  return;
                }
                preview(kind, path);
              },
              'sv-primary'
            ]
          ],
          '导入' + label);
      f.element.setAttribute('data-import', kind);
      imports.appendChild(f.element);
    }

    function preview(kind, path) {
      return kit.call('import_' + kind + '_preview', {path: path}).then(function(p) {
        p = p || {};
        var wanted = M.inputsOf(p);
        var f = kit.form(
            M.inputFields(wanted),
            [
              [
                '确认导入', kind + '-apply',
                function(v) {
                  // A package installs what this step showed, or nothing.
                  var sent = {path: path, inputs: v};
                  if (typeof p.digest === 'string') sent.expected_digest = p.digest;
                  kit.call('import_' + kind + '_apply', sent).then(function(r) {
                    kit.open(importBox, null);
                    if (r && r.auth_pending) {
                      var url = kit.openUrl(r.authorization_url);
                      kit.say('已导入，需要登录：已在浏览器中打开登录页' + (url ? '（' + url + '）' : ''));
                    } else {
                      kit.say('已导入「' + ((r && (r.display_name || r.name)) || p.name || '') + '」');
                    }
                    load();
                  });
                },
                'sv-primary'
              ],
              ['取消', 'cancel', function() { kit.open(importBox, null); }]
            ],
            M.outsideTitle('', (p.display_name || p.name || '') + (p.version ? ' ' + p.version : ''), ''));
        var facts = [
          p.description, p.author ? '作者：' + p.author : '',
          p.installed ? '已安装版本：' + (p.installed.version || '') + '，导入将覆盖' : ''
        ].filter(Boolean);
        facts.forEach(function(
            t) { f.element.insertBefore(D.el('div', 'sv-card-note', t), f.element.children[1]); });
        // Before 确认导入: what the package will run once imported.
        var runs = D.el('div', 'sv-install-facts', null, {'data-role': 'install-facts'});
        runs.appendChild(D.el('div', 'sv-card-note', '导入后将在你的电脑上运行以下内容，请确认：'));
        runs.appendChild(M.installFacts(p));
        f.element.insertBefore(runs, f.element.querySelector('.sv-card-actions'));
        f.element.setAttribute('data-preview', kind);
        kit.open(importBox, f.element);
      });
    }

    importer('plugin', '插件包');
    importer('expert', '专家包');
    imports.appendChild(importBox);

    function load() {
      kit.call('list_ws_plugins', {}).then(function(d) {
        kit.trustGroups(
            spaces, d && d.workspaces, 'ws_plugin_trust', 'plugin-ws-trust', load, '工作空间里没有插件');
      });
      return kit.call('list_market_plugins', {})
          .then(function(d) { kit.fill(list, (d && d.plugins) || [], pluginRow, '还没有安装插件'); });
    }

    return {load: load};
  }
});
})();
