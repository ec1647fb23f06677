// Custom slash commands: listed (`commands_list`), written (`commands_save`), switched on and off
// by their file (`commands_toggle`) and deleted (`commands_delete`). Plug-in commands are shown
// but not editable.
(function() {
'use strict';

var D = window.SvDom;
var M = window.SvManage;

window.SvManage.define({
  id: 'commands',
  icon: 'keyboard',
  title: '自定义命令',
  build: function(kit) {
    var list = kit.section(
        '自定义命令', 'commands', [kit.button('新建命令', 'command-new', function() { edit(null); })]);
    var editor = D.el('div');
    list.parentNode.appendChild(editor);

    function load() {
      var sid = kit.sessionId();
      return kit.call('commands_list', sid ? {session_id: sid} : {}).then(function(d) {
        kit.fill(list, (d && d.commands) || [], function(c) {
          var off = c.disabled === true;
          return {
            key: c.name,
            title: '/' + c.name,
            sub: c.description || '',
            badges: [
              c.source === 'plugin' ? '插件：' + (c.plugin || '') :
                                      (c.source === 'workspace' ? '工作空间' : ''),
              off ? '已停用' : ''
            ],
            actions: [
              c.path ?
                  kit.button(
                      off ? '启用' : '停用', 'command-toggle',
                      function() { kit.call('commands_toggle', {path: c.path, enabled: off}).then(load); }) :
                  null,
              c.editable === false ? null : kit.button('编辑', 'command-edit', function() { edit(c); }),
              c.editable === false ?
                  null :
                  kit.confirmButton(
                      '删除', 'command-delete',
                      function() { kit.call('commands_delete', {name: c.name}).then(load); })
            ]
          };
        }, '还没有自定义命令');
      });
    }

    function edit(c) {
      c = c || {};
      var f = kit.form(
          [
            {key: 'name', label: '名称', value: c.name, readonly: !!c.name},
            {key: 'description', label: '说明', value: c.description},
            {key: 'argument_hint', label: '参数提示', value: c.argumentHint},
            {key: 'skills', label: '挂载技能（逗号分隔）', value: (c.skills || []).join(', ')}, {
              key: 'disable_noninteractive',
              label: '禁止非交互调用',
              type: 'checkbox',
              value: c.disableNoninteractive === true
            },
            {key: 'body', label: '内容', type: 'textarea', rows: 8, value: c.body}
          ],
          [
            [
              '保存', 'command-save',
              function(v) {
                var params = {
                  name: v.name.trim(),
                  description: v.description,
                  skills: M.splitList(v.skills),
                  disable_noninteractive: v.disable_noninteractive,
                  body: v.body
                };
                if (v.argument_hint.trim()) params.argument_hint = v.argument_hint.trim();
                if (c.ws) params.ws_root = c.ws;
                kit.call('commands_save', params).then(function() {
                  kit.open(editor, null);
                  kit.say('已保存');
                  load();
                });
              },
              'sv-primary'
            ],
            ['取消', 'cancel', function() { kit.open(editor, null); }]
          ],
          c.name ? '编辑命令' : '新建命令');
      kit.open(editor, f.element);
    }

    return {load: load};
  }
});
})();
