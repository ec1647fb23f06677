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
        '子智能体', 'agents', [kit.button('新建子智能体', 'agent-new', function() { edit(null); })]);
    var editor = D.el('div');
    list.parentNode.appendChild(editor);
    var tasks = kit.section(
        '当前会话的子任务', 'subtasks', [kit.button('刷新', 'subtasks-reload', function() { loadTasks(); })]);

    function save(spec, ws) {
      var params = {spec: spec};
      if (ws) params.ws_root = ws;
      return kit.call('save_agent', params).then(function() {
        kit.open(editor, null);
        kit.say('已保存');
        load();
      });
    }

    function edit(a) {
      a = a || {};
      var tools = a.tools || {mode: 'all'};
      var f = kit.form(
          [
            {
              key: 'name',
              label: '标识',
              value: a.name,
              readonly: !!a.name,
              placeholder: '小写字母与下划线，如 code_reviewer'
            },
            {key: 'title', label: '显示名', value: a.title},
            {key: 'description', label: '用途', value: a.description},
            {key: 'model', label: '模型（可选）', value: a.model},
            {key: 'system_prompt', label: '指令', type: 'textarea', rows: 6, value: a.system_prompt}, {
              key: 'mode',
              label: '工具',
              type: 'select',
              value: tools.mode,
              options: [['all', '全部工具'], ['allow', '仅允许'], ['deny', '排除']]
            },
            {key: 'names', label: '工具名（逗号分隔）', value: (tools.names || []).join(', ')},
            {key: 'mcp_groups', label: '连接器（逗号分隔）', value: (a.mcp_groups || []).join(', ')},
            {key: 'enabled', label: '启用', type: 'checkbox', value: a.enabled !== false},
            {key: 'task_grant', label: '允许再委派', type: 'checkbox', value: a.task_grant === true}
          ],
          [
            [
              '保存', 'agent-save',
              function(v) {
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

    function row(group, a) {
      var mine = group === 'custom' || group === 'workspace';
      var on = a.enabled !== false;
      return {
        key: group + '/' + a.name,
        title: (a.title || a.name) + '（' + a.name + '）',
        sub: a.description || '',
        badges: [GROUPS.filter(function(g) { return g[0] === group; })[0][1], on ? '' : '已停用'],
        actions: mine ?
            [
              kit.button(
                  on ? '停用' : '启用', 'agent-toggle',
                  function() {
                    var spec = Object.assign({}, a, {enabled: !on});
                    delete spec.ws;
                    delete spec.builtin;
                    save(spec, a.ws);
                  }),
              kit.button('编辑', 'agent-edit', function() { edit(a); }),
              kit.confirmButton(
                  '删除', 'agent-delete',
                  function() {
                    var params = {name: a.name};
                    if (a.ws) params.ws_root = a.ws;
                    kit.call('delete_agent', params).then(load);
                  })
            ] :
            []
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
        GROUPS.forEach(function(g) { (d[g[0]] || []).forEach(function(a) { items.push([g[0], a]); }); });
        kit.fill(list, items, function(pair) { return row(pair[0], pair[1]); }, '没有子智能体');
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
