// Skills: the skills within reach (`list_skill_details`), switched on and off one by one
// (`set_skill_enabled`) or all of the workspace's at once (`enable_all_workspace_skills`), user
// skills deleted (`delete_skill`) and every skill root read again (`reload_skills`).
(function() {
'use strict';

window.SvManage.define({
  id: 'skills',
  icon: 'list',
  title: '技能',
  build: function(kit) {
    function scope() {
      var sid = kit.sessionId();
      return sid ? {session_id: sid} : {};
    }
    var list = kit.section('技能', 'skills', [
      kit.button(
          '启用空间内全部技能', 'skills-enable-all',
          function() {
            kit.call('enable_all_workspace_skills', scope()).then(function(r) {
              kit.say('已启用 ' + ((r && r.count) || 0) + ' 个技能');
              load();
            });
          }),
      kit.button(
          '重新扫描', 'skills-reload',
          function() {
            kit.call('reload_skills', scope()).then(function(r) {
              kit.say('共找到 ' + ((r && r.count) || 0) + ' 个技能');
              load();
            });
          })
    ]);

    var SOURCES = {user: '用户', workspace: '工作空间', expert: '专家', plugin: '插件'};
    // The built-in skills live in the user's skills folder and come back at the next start when
    // deleted: they are switched off, not deleted.
    var BUILT_IN = ['create-skill', 'create-expert', 'create-team'];

    function load() {
      return kit.call('list_skill_details', scope()).then(function(d) {
        kit.fill(list, (d && d.skills) || [], function(s) {
          var on = s.enabled !== false;
          var source = String(s.source || '');
          return {
            key: source + '/' + s.name,
            title: s.name,
            sub: [s.description, s.invalid ? '无法使用：' + s.invalid : ''].filter(Boolean).join(' · '),
            badges: [
              SOURCES[source] || source, s.plugin ? s.plugin : '', s.is_new ? '新' : '',
              s.shadowed ? '被同名技能覆盖' : '', on ? '已启用' : '已停用'
            ],
            actions: [
              source === 'expert' || s.toggleable === false ?
                  null :
                  kit.button(
                      on ? '停用' : '启用', 'skill-toggle',
                      function() {
                        var p = Object.assign({source: source, name: s.name, enabled: !on}, scope());
                        kit.call('set_skill_enabled', p).then(load);
                      }),
              source === 'user' && BUILT_IN.indexOf(s.name) < 0 ?
                  kit.confirmButton(
                      '删除', 'skill-delete',
                      function() { kit.call('delete_skill', {source: source, name: s.name}).then(load); }) :
                  null
            ]
          };
        }, '没有可用的技能');
      });
    }

    return {
      load: load,
      onBus: function(bus) {
        if (bus && bus.event && bus.event.kind === 'skills_changed') load();
      }
    };
  }
});
})();
