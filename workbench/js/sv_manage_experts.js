// Experts: listed by scope (`list_experts`), written (`get_expert`, `save_expert`), copied
// (`duplicate_expert`), checked (`expert_readiness`), removed (`remove_expert`), exported and
// imported as bundles, and summoned as the persona of the open session.
(function() {
'use strict';

var D = window.SvDom;
var M = window.SvManage;
var B = window.SvManageBundle;

var LISTS = ['tags', 'skills', 'connectors', 'plugins', 'welcome_prompts'];

window.SvManage.define({
  id: 'experts',
  icon: 'person',
  title: '专家',
  build: function(kit) {
    var bundles = B.tools(kit, 'expert', '专家', function() { load(); });
    var persona = B.persona(kit);
    var listAsked = kit.latest();  // only the answer to the latest listing is drawn
    var current = kit.section('当前会话', 'expert-persona');
    current.appendChild(persona.element);
    var list = kit.section('专家', 'experts', [
      kit.button('新建专家', 'expert-new', function() { edit(null, null); }),
      kit.button('导入', 'expert-import-open', function() { bundles.importForm(); })
    ]);
    var editor = D.el('div');
    list.parentNode.appendChild(editor);
    list.parentNode.appendChild(bundles.element);
    var spaces = kit.section('工作空间专家', 'experts-ws');

    function edit(profile, wsRoot) {
      var p = profile || {};
      var fields = [
        {
          key: 'id',
          label: '标识',
          value: p.id,
          readonly: !!p.id,
          placeholder: '小写字母开头，如 data-analyst'
        },
        {key: 'name', label: '名称', value: p.name}, {key: 'avatar', label: '头像', value: p.avatar},
        {key: 'description', label: '简介', value: p.description},
        {key: 'author', label: '作者', value: p.author}, {key: 'version', label: '版本', value: p.version},
        {key: 'prompt', label: '人设提示词', type: 'textarea', rows: 8, value: p.prompt},
        {key: 'tags', label: '标签（逗号分隔）', value: (p.tags || []).join(', ')},
        {key: 'skills', label: '技能（逗号分隔）', value: (p.skills || []).join(', ')},
        {key: 'connectors', label: '连接器（逗号分隔）', value: (p.connectors || []).join(', ')},
        {key: 'plugins', label: '依赖插件（逗号分隔）', value: (p.plugins || []).join(', ')}, {
          key: 'welcome_prompts',
          label: '开场示例（每行一条）',
          type: 'textarea',
          rows: 3,
          value: (p.welcome_prompts || []).join('\n')
        }
      ];
      var f = kit.form(
          fields,
          [
            [
              '保存', 'expert-save',
              function(v) {
                // What the form does not show (tool selection, memory scope) is kept as loaded.
                var out = Object.assign({}, p);
                delete out.market;
                Object.keys(v).forEach(function(
                    k) { out[k] = LISTS.indexOf(k) >= 0 ? M.splitList(v[k]) : v[k]; });
                out.id = out.id.trim();
                if (!out.id) {
                  kit.say('请填写「标识」：小写字母开头，只用小写字母、数字、- 和 _，最多 48 个字符', true);
                  return;
                }
                var params = {profile: out};
                if (wsRoot) params.ws_root = wsRoot;
                kit.callForm('save_expert', params, {'id': '标识'}).then(function() {
                  kit.open(editor, null);
                  kit.say('已保存');
                  load();
                });
              },
              'sv-primary'
            ],
            ['取消', 'cancel', function() { kit.open(editor, null); }]
          ],
          p.id ? '编辑专家' : '新建专家');
      kit.open(editor, f.element);
    }

    function row(e, wsRoot) {
      // The row's own layer goes with the persona: a workspace's expert of the user's id shadows it,
      // and a session made from either row speaks as the one clicked.
      var ref = 'expert@' + (wsRoot ? 'workspace' : 'user') + ':' + e.id;
      var shadow = (e.shadowed_by || []).length ?
          '与工作区「' + e.shadowed_by.join('、') + '」的专家同名，在那里已被遮蔽' :
          e.shadows ? '与用户专家同名，在本工作区遮蔽了它' : '';
      return {
        key: e.id,
        title: (e.avatar ? e.avatar + ' ' : '') + (e.name || e.id),
        sub: e.description || '',
        badges: [e.id, e.market ? '市场：' + e.market : '', e.version || '', shadow],
        actions: [
          kit.button('用于当前会话', 'expert-use', function() { persona.use(ref); }, 'sv-primary'),
          kit.button('以此开始新会话', 'expert-start', function() { kit.newSession(ref); }),
          kit.button(
              '编辑', 'expert-edit',
              function() {
                if (wsRoot) return edit(e, wsRoot);
                kit.call('get_expert', {id: e.id}).then(function(full) { edit(full, null); });
              }),
          wsRoot ? null :
                   kit.button(
                       '复制', 'expert-duplicate',
                       function() {
                         kit.call('duplicate_expert', {id: e.id}).then(function(r) {
                           kit.say('已复制为「' + ((r && r.saved) || '') + '」');
                           load();
                         });
                       }),
          wsRoot ? null :
                   kit.button(
                       '检查', 'expert-readiness',
                       function() {
                         kit.call('expert_readiness', {id: e.id})
                             .then(function(r) { kit.say(B.readinessText(r)); });
                       }),
          wsRoot ? null : kit.button('导出', 'expert-export', function() { bundles.exportOne(e.id); }),
          kit.confirmButton(
              '删除', 'expert-remove',
              function() {
                var params = {id: e.id};
                if (wsRoot) params.ws_root = wsRoot;
                kit.call('remove_expert', params).then(load);
              })
        ]
      };
    }

    function load() {
      persona.load();
      var latest = listAsked();
      return kit.call('list_experts', {}).then(function(d) {
        if (!latest()) return;
        kit.fill(list, (d && d.experts) || [], function(e) { return row(e, null); }, '还没有专家');
        D.clear(spaces);
        ((d && d.workspaces) || []).forEach(function(ws) {
          var box = D.el('div', 'sv-mspace', null, {'data-ws': ws.path});
          box.appendChild(D.el('div', 'sv-form-label', (ws.name || '') + '（' + ws.path + '）'));
          (ws.entries || []).forEach(function(e) { box.appendChild(kit.row(row(e, ws.path))); });
          spaces.appendChild(box);
        });
        if (!spaces.firstChild) spaces.appendChild(D.el('div', 'sv-empty-small', '工作空间里没有专家'));
      });
    }

    return {load: load};
  }
});
})();
