// Teams of experts: listed (`list_teams`), opened (`get_team`), copied (`duplicate_team`),
// checked (`team_readiness`), removed (`remove_team`), exported and imported as bundles, and
// summoned as the persona of the open session.
(function() {
'use strict';

var D = window.SvDom;
var B = window.SvManageBundle;

window.SvManage.define({
  id: 'teams',
  icon: 'groups',
  title: '专家团',
  build: function(kit) {
    var bundles = B.tools(kit, 'team', '专家团', function() { load(); });
    var persona = B.persona(kit);
    var current = kit.section('当前会话', 'team-persona');
    current.appendChild(persona.element);
    var list = kit.section(
        '专家团', 'teams', [kit.button('导入', 'team-import-open', function() { bundles.importForm(); })]);
    var detail = D.el('pre', 'sv-card-summary', null, {hidden: true, 'data-role': 'team-detail'});
    list.parentNode.appendChild(detail);
    list.parentNode.appendChild(bundles.element);

    function scoped(t, extra) {
      var p = Object.assign({id: t.id}, extra || {});
      if (t.ws) p.ws_root = t.ws;
      return p;
    }

    function showText(text) {
      detail.hidden = false;
      detail.textContent = text;
    }

    function row(t) {
      var members = t.members || t.experts || [];
      return {
        key: t.id,
        title: (t.avatar ? t.avatar + ' ' : '') + (t.name || t.id),
        sub: t.description || '',
        badges: [t.id, members.length ? members.length + ' 位成员' : '', t.ws ? '工作空间' : ''],
        actions: [
          kit.button('用于当前会话', 'team-use', function() { persona.use('team:' + t.id); }, 'sv-primary'),
          kit.button('以此开始新会话', 'team-start', function() { kit.newSession('team:' + t.id); }),
          kit.button(
              '查看', 'team-open',
              function() {
                kit.call('get_team', scoped(t)).then(function(full) { showText(D.jsonText(full)); });
              }),
          kit.button(
              '复制', 'team-duplicate',
              function() {
                kit.call('duplicate_team', scoped(t)).then(function(r) {
                  kit.say('已复制为「' + ((r && r.saved) || '') + '」');
                  load();
                });
              }),
          kit.button(
              '检查', 'team-readiness',
              function() {
                kit.call('team_readiness', scoped(t)).then(function(r) { showText(B.readinessText(r)); });
              }),
          kit.button('导出', 'team-export', function() { bundles.exportOne(t.id); }),
          kit.confirmButton(
              '删除', 'team-remove', function() { kit.call('remove_team', scoped(t)).then(load); })
        ]
      };
    }

    function load() {
      persona.load();
      detail.hidden = true;
      return kit.call('list_teams', {})
          .then(function(d) { kit.fill(list, (d && d.teams) || [], row, '还没有专家团'); });
    }

    return {load: load};
  }
});
})();
