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

    // A label of the roster ("名字 · 头衔") without its empty parts.
    function label(text) {
      return String(text || '').split(' · ').filter(function(part) { return part.trim(); }).join(' · ');
    }

    // A team as the user reads it: its name and description, the leader, and each member as the
    // roster shows it (with the expert or sub-agent it stands for).
    function teamText(full) {
      full = full || {};
      var lines = [(full.avatar ? full.avatar + ' ' : '') + (full.name || full.id || '') +
                   (full.description ? ' — ' + full.description : '')];
      // A team whose stored files cannot be used has nothing else to draw: why, as the service says.
      if (full.invalid) {
        lines.push('无法使用：' + full.invalid);
        return lines.join('\n');
      }
      var leader = full.leader || {};
      if (leader.name || leader.title)
        lines.push('主理人：' + [leader.name, leader.title].filter(Boolean).join(' · '));
      var roster = (full.roster || full.members || []).filter(function(m) { return m && !m.absent; });
      var absent = [];
      (full.roster || []).forEach(function(m) {
        if (m && Array.isArray(m.absent)) absent = absent.concat(m.absent.map(label));
      });
      lines.push('成员（' + roster.length + '）：');
      roster.forEach(function(m) {
        var shown = label(m.display) || [m.name, m.title].filter(Boolean).join(' · ') || m.id || '';
        // The roster's source: "inline", "expert", or the name of the sub-agent the member stands for.
        var from = m.source === 'expert'                   ? '专家「' + (m.expert_name || m.expert_id || m.expert || '') + '」' :
            m.source && m.source !== 'inline' ? '子代理「' + m.source + '」' :
                                                           '';
        lines.push('· ' + shown + (from ? '（' + from + '）' : ''));
      });
      if (absent.length) lines.push('找不到的成员：' + absent.join('、'));
      return lines.join('\n');
    }

    function row(t) {
      var members = t.members || t.experts || [];
      // As for experts: the row's layer goes with the persona, and the shadowing is said.
      var ref = 'team@' + (t.ws ? 'workspace' : 'user') + ':' + t.id;
      var shadow = (t.shadowed_by || []).length ? '与工作区的团队同名，在那里已被遮蔽' :
          t.shadows ? '与用户团队同名，在本工作区遮蔽了它' : '';
      return {
        key: t.id,
        title: (t.avatar ? t.avatar + ' ' : '') + (t.name || t.id),
        sub: t.description || '',
        badges: [t.id, members.length ? members.length + ' 位成员' : '', t.ws ? '工作空间' : '', shadow],
        actions: [
          kit.button('用于当前会话', 'team-use', function() { persona.use(ref); }, 'sv-primary'),
          kit.button('以此开始新会话', 'team-start', function() { kit.newSession(ref); }),
          kit.button(
              '查看', 'team-open',
              function() {
                kit.call('get_team', scoped(t)).then(function(full) { showText(teamText(full)); });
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
