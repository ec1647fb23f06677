// Sub-agents: the definitions a turn can delegate to, by origin (`list_agents`), written and
// switched (`save_agent`, for a workspace's own with its root) and removed (`delete_agent`); and
// the sub-tasks running in the open session (`list_active_subtasks`).
(function() {
'use strict';

var D = window.SvDom;
var M = window.SvManage;
var GROUPS = [['custom', '自定义'], ['workspace', '工作空间'], ['plugin', '插件'], ['builtin', '内置']];

window.SvManage.define({
  id: 'agents',
  icon: 'robot',
  title: '子智能体',
  build: function(kit) {
    var list = kit.section(
        '子智能体', 'agents',
        [kit.button('新建子智能体', 'agent-new', function() { edit(null, 'custom'); })]);
    var editor = D.el('div');
    list.parentNode.appendChild(editor);
    var tasks = kit.section(
        '当前会话的子任务', 'subtasks', [kit.button('刷新', 'subtasks-reload', function() { loadTasks(); })]);

    function save(spec, ws) {
      var params = {spec: spec};
      if (ws) params.ws_root = ws;
      return kit.callForm('save_agent', params, {'名称': '标识'}).then(function() {
        kit.open(editor, null);
        kit.say('已保存');
        load();
      });
    }

    // A listed sub-agent as saving takes it back: what the list shows of it, the model only when
    // it has one. A save replaces the whole custom sub-agent, so its connector groups and its grant
    // to delegate go back as listed.
    function specOf(a) {
      var spec = {
        name: a.name,
        title: a.title || '',
        description: a.description || '',
        tools: a.tools || {mode: 'all'},
        system_prompt: a.system_prompt || '',
        enabled: a.enabled !== false
      };
      if (a.model) spec.model = a.model;
      if (Array.isArray(a.mcp_groups)) spec.mcp_groups = a.mcp_groups.slice();
      if (typeof a.task_grant === 'boolean') spec.task_grant = a.task_grant;
      return spec;
    }

    // group: "custom" (or none: a new one), "workspace" (a.ws is its workspace's root) or
    // "plugin", whose sub-agent keeps everything but the model it is given here.
    function edit(a, group) {
      a = a || {};
      var tools = a.tools || {mode: 'all'};
      var fields = [
        {
          key: 'name',
          label: '标识',
          value: a.name,
          readonly: !!a.name,
          placeholder: '小写字母与下划线，如 code_reviewer'
        },
        {key: 'title', label: '显示名', value: a.title, readonly: group === 'plugin'},
        {key: 'description', label: '用途', value: a.description, readonly: group === 'plugin'},
        {key: 'model', label: '模型（可选）', value: a.model}
      ];
      if (group !== 'plugin') {
        fields.push(
            {
              key: 'system_prompt',
              label: '指令',
              type: 'textarea',
              rows: 6,
              value: a.system_prompt
            },
            {
              key: 'mode',
              label: '工具',
              type: 'select',
              value: tools.mode,
              options: [['all', '全部工具'], ['allow', '仅允许'], ['deny', '排除']]
            },
            {key: 'names', label: '工具名（逗号分隔）', value: (tools.names || []).join(', ')},
            {key: 'mcp_groups', label: '连接器（逗号分隔）', value: (a.mcp_groups || []).join(', ')},
            {key: 'enabled', label: '启用', type: 'checkbox', value: a.enabled !== false}, {
              key: 'task_grant',
              label: '允许再委派',
              type: 'checkbox',
              value: a.task_grant === true || a.task === true
            });
      }
      var f = kit.form(
          fields,
          [
            [
              '保存', 'agent-save',
              function(v) {
                if (group === 'plugin') {
                  save(Object.assign(specOf(a), {model: v.model.trim() || undefined}), null);
                  return;
                }
                // A workspace's sub-agent is its file, written whole: without its instructions
                // it would be gone.
                if (group === 'workspace' && !v.system_prompt.trim()) {
                  kit.say('请填写指令', true);
                  return;
                }
                var spec = {
                  name: v.name.trim(),
                  title: v.title,
                  description: v.description,
                  tools: v.mode === 'all' ? {mode: 'all'} : {mode: v.mode, names: M.splitList(v.names)},
                  system_prompt: v.system_prompt,
                  mcp_groups: M.splitList(v.mcp_groups),
                  enabled: v.enabled,
                  task_grant: v.task_grant
                };
                if (v.model.trim()) spec.model = v.model.trim();
                save(spec, a.ws);
              },
              'sv-primary'
            ],
            ['取消', 'cancel', function() { kit.open(editor, null); }]
          ],
          a.name ? '编辑子智能体' : '新建子智能体');
      kit.open(editor, f.element);
    }

    function row(group, a, plugin) {
      var on = a.enabled !== false;
      var remove = kit.confirmButton('删除', 'agent-delete', function() {
        var params = {name: a.name};
        if (a.ws) params.ws_root = a.ws;
        kit.call('delete_agent', params).then(function() {
          kit.say('已删除');
          load();
        });
      });
      var change = kit.button('编辑', 'agent-edit', function() { edit(a, group); });
      var actions = {
        custom: [
          kit.button(
              on ? '停用' : '启用', 'agent-toggle',
              function() { save(Object.assign(specOf(a), {enabled: !on}), null); }),
          change, remove
        ],
        workspace: [change, remove],
        plugin: [change],
        builtin: []
      };
      return {
        key: group + '/' + (plugin ? plugin + '/' : '') + a.name,
        title: (a.title || a.name) + '（' + a.name + '）',
        sub: [a.description, a.ws].filter(Boolean).join(' · '),
        badges:
            [GROUPS.filter(function(g) { return g[0] === group; })[0][1], plugin || '', on ? '' : '已停用'],
        actions: actions[group]
      };
    }

    function loadTasks() {
      var sid = kit.sessionId();
      if (!sid) {
        kit.fill(tasks, [], null, '当前没有打开的会话');
        return Promise.resolve();
      }
      return kit.call('list_active_subtasks', {session_id: sid}).then(function(d) {
        var items = Array.isArray(d) ? d : ((d && (d.active || d.subtasks)) || []);
        kit.fill(tasks, items, function(t) {
          return {
            key: t.task_id,
            title: t.description || t.task_id,
            sub: D.timeText(t.started_at_ms),
            badges: [t.subagent_type, t.background ? '后台' : '']
          };
        }, '没有运行中的子任务');
      });
    }

    function load() {
      loadTasks();
      return kit.call('list_agents', {}).then(function(d) {
        d = d || {};
        var items = [];
        var add = function(group, agents, plugin) {
          (Array.isArray(agents) ? agents : []).forEach(function(a) { items.push([group, a, plugin]); });
        };
        GROUPS.forEach(function(g) {
          if (g[0] !== 'plugin') {
            add(g[0], d[g[0]]);
            return;
          }
          // The plug-ins' sub-agents come by plug-in: {plug-in name: [sub-agents]}.
          var byPlugin = d.plugin && typeof d.plugin === 'object' ? d.plugin : {};
          Object.keys(byPlugin).sort().forEach(function(p) { add('plugin', byPlugin[p], p); });
        });
        kit.fill(list, items, function(t) { return row(t[0], t[1], t[2]); }, '没有子智能体');
        D.setAsideNote(list, d.setAside);
      });
    }

    return {
      load: load,
      onBus: function(bus) {
        var kind = bus && bus.event && String(bus.event.kind || '');
        if (bus.session_id === kit.sessionId() && /subtask|task_/.test(kind)) loadTasks();
      }
    };
  }
});
})();
