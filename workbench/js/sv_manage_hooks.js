// Hooks: the user's hooks and each workspace's (`hooks_get`, saved by `hooks_save`), the hooks
// that plug-ins bring (`list_plugin_hooks`, read only), and the trust of a workspace's hooks
// (`hooks_ws_trust`): before the user trusts them the prompt shows every command they would run.
(function() {
'use strict';

var D = window.SvDom;
// The hook events, each with its Chinese label; the files keep the English name, shown beside it.
var EVENTS = [
  ['PreToolUse', '工具调用前'], ['PostToolUse', '工具调用后'], ['PostToolUseFailure', '工具调用失败后'],
  ['PermissionRequest', '请求审批时'], ['UserPromptSubmit', '提交消息时'], ['SessionStart', '会话开始时'],
  ['Stop', '本轮结束时']
];

// "工具调用前 PreToolUse"; a name that is no hook event stays as it is.
function eventText(name) {
  var known = EVENTS.filter(function(e) { return e[0] === name; })[0];
  return known ? known[1] + ' ' + name : String(name || '');
}

function commandLine(h) { return [h.command].concat(h.args || []).join(' '); }

// A program's arguments as typed: separated by spaces, or a JSON list of texts when one of them
// holds a space; shown back the same way.
function argsText(args) {
  var list = args || [];
  return list.some(function(a) { return /\s/.test(a) || a === ''; }) ? JSON.stringify(list) : list.join(' ');
}

function readArgs(text) {
  var t = String(text || '').trim();
  if (t.charAt(0) === '[') {
    try {
      var list = JSON.parse(t);
      if (Array.isArray(list)) return list.map(String);
    } catch (e) { /* read as words below */
    }
  }
  return t.split(/\s+/).filter(Boolean);
}

window.SvManage.define({
  id: 'hooks',
  icon: 'link',
  title: '钩子',
  build: function(kit) {
    var user = kit.section('用户钩子', 'hooks-user');
    var spaces = kit.section('工作空间钩子', 'hooks-ws');
    var plugins = kit.section('插件钩子', 'hooks-plugin');

    // An editor of hook rows with its time-out; save(timeoutMs, rows) stores them.
    function rowsEditor(holder, timeoutMs, rows, save) {
      D.clear(holder);
      var box = D.el('div', 'sv-provider-edit sv-hooks-edit');
      var timeout = D.el('input', 'sv-input', null, {type: 'number', 'data-field': 'timeout_ms'});
      timeout.value = String(timeoutMs || 60000);
      var head = D.el('label', 'sv-form-row');
      head.appendChild(D.el('span', 'sv-form-label', '默认超时（毫秒）'));
      head.appendChild(timeout);
      box.appendChild(head);
      var table = D.el('div', 'sv-hook-rows');
      box.appendChild(table);
      function addRow(h) {
        h = h || {event: 'PreToolUse', matcher: '', type: 'command', command: '', args: []};
        var r = D.el('div', 'sv-form-row sv-hook-row');
        var ev = D.el('select', 'sv-input', null, {'data-field': 'event'});
        var names = EVENTS.map(function(e) { return e[0]; });
        names.concat(names.indexOf(h.event) < 0 ? [h.event] : [])
            .forEach(function(e) { ev.appendChild(D.el('option', null, eventText(e), {value: e})); });
        ev.value = h.event;
        var matcher = D.el(
            'input', 'sv-input', null,
            {type: 'text', placeholder: '匹配工具（留空为全部）', 'data-field': 'matcher'});
        matcher.value = h.matcher || '';
        var type = D.el('select', 'sv-input', null, {'data-field': 'type'});
        [['command', '命令行'], ['process', '程序']].forEach(function(
            t) { type.appendChild(D.el('option', null, t[1], {value: t[0]})); });
        type.value = h.type === 'process' ? 'process' : 'command';
        var command =
            D.el('input', 'sv-input', null, {type: 'text', placeholder: '命令', 'data-field': 'command'});
        command.value = h.command || '';
        var args = D.el(
            'input', 'sv-input', null,
            {type: 'text', placeholder: '参数（空格分隔，含空格时写成 JSON 列表）', 'data-field': 'args'});
        args.value = argsText(h.args);
        var ms =
            D.el('input', 'sv-input', null, {type: 'number', placeholder: '超时', 'data-field': 'timeoutMs'});
        ms.value = h.timeoutMs === undefined || h.timeoutMs === null ? '' : String(h.timeoutMs);
        var del = kit.button('删除', 'hook-row-remove', function() { r.remove(); }, 'sv-danger');
        [ev, matcher, type, command, args, ms, del].forEach(function(n) { r.appendChild(n); });
        r.read = function() {
          var out = {
            event: ev.value,
            matcher: matcher.value,
            type: type.value,
            command: command.value,
            args: readArgs(args.value)
          };
          if (ms.value !== '' && !isNaN(Number(ms.value))) out.timeoutMs = Math.floor(Number(ms.value));
          return out;
        };
        table.appendChild(r);
      }
      (rows || []).forEach(addRow);
      var actions = D.el('div', 'sv-card-actions');
      actions.appendChild(kit.button('添加钩子', 'hook-row-add', function() { addRow(null); }));
      actions.appendChild(kit.button('保存', 'hooks-save', function() {
        // A row's time-out is a whole number of milliseconds, 0 or more, the default one more than
        // 0, each one the request can carry as a whole number: checked here, not by the request
        // decoder's English; a default left empty is 60000.
        // A field the browser could not read as a number ("12-3") has an empty value.
        var unread = function(input) { return !!(input.validity && input.validity.badInput); };
        var bad = Array.prototype.findIndex.call(table.children, function(r) {
          var field = r.querySelector('[data-field="timeoutMs"]');
          var v = field.value;
          return unread(field) || (v !== '' && !(Number.isSafeInteger(Number(v)) && Number(v) >= 0));
        });
        if (bad >= 0) {
          kit.say('第 ' + (bad + 1) + ' 行的超时需为不小于 0 的整数（毫秒），留空则用上方的超时', true);
          return;
        }
        var t = timeout.value.trim() === '' && !unread(timeout) ? 60000 : Number(timeout.value);
        if (!(Number.isSafeInteger(t) && t > 0)) {
          kit.say('默认超时需为大于 0 的整数（毫秒），留空则为 60000', true);
          return;
        }
        save(t, Array.prototype.map.call(table.children, function(r) { return r.read(); }));
      }, 'sv-primary'));
      box.appendChild(actions);
      holder.appendChild(box);
    }

    function save(params) {
      return kit.call('hooks_save', params).then(function() {
        kit.say('已保存');
        load();
      });
    }

    function trustPrompt(ws) {
      var box = D.el('div', 'sv-card sv-approval', null, {'data-trust': ws.path});
      box.appendChild(
          D.el('div', 'sv-card-title', '该空间的钩子会在你的电脑上运行以下命令，确认信任后才会执行：'));
      // The repository wrote these commands: drawn as they run, nothing in them turning the rest.
      (ws.rows || []).forEach(function(h) {
        box.appendChild(window.SvVisible.visibleSpan(
            eventText(h.event) + (h.matcher ? '（' + h.matcher + '）' : '') + '：' + commandLine(h),
            {tag: 'pre', cls: 'sv-card-summary'}));
      });
      var actions = D.el('div', 'sv-card-actions');
      actions.appendChild(kit.button(
          '信任并启用', 'hooks-trust',
          // The digest names the rows shown here: a file changed since is not trusted.
          function() {
            kit.call('hooks_ws_trust', {ws_root: ws.path, trust: true, digest: ws.digest}).then(load);
          },
          'sv-primary'));
      box.appendChild(actions);
      return box;
    }

    function drawSpace(ws) {
      var box = D.el('div', 'sv-mspace', null, {'data-ws': ws.path});
      box.appendChild(kit.row({
        key: ws.path,
        title: ws.name || ws.path,
        sub: ws.path,
        badges: [(ws.rows || []).length + ' 个钩子', ws.pending ? '待信任' : ''],
        actions: [
          kit.button(
              '编辑', 'hooks-ws-edit',
              function() {
                rowsEditor(
                    editHolder, ws.timeoutMs, ws.rows,
                    function(t, rows) { save({timeout_ms: t, hooks: rows, ws_root: ws.path}); });
              }),
          !ws.pending && (ws.rows || []).length ?
              kit.button(
                  '撤销信任', 'hooks-untrust',
                  function() { kit.call('hooks_ws_trust', {ws_root: ws.path, trust: false}).then(load); }) :
              null
        ]
      }));
      if (ws.pending && (ws.rows || []).length) box.appendChild(trustPrompt(ws));
      var editHolder = D.el('div');
      box.appendChild(editHolder);
      return box;
    }

    function load() {
      var a = kit.call('hooks_get', {}).then(function(d) {
        d = d || {};
        rowsEditor(user, d.timeoutMs, d.hooks, function(t, rows) { save({timeout_ms: t, hooks: rows}); });
        D.clear(spaces);
        (d.workspaces || []).forEach(function(ws) { spaces.appendChild(drawSpace(ws)); });
        if (!spaces.firstChild) spaces.appendChild(D.el('div', 'sv-empty-small', '没有已登记的工作空间'));
      });
      var b = kit.call('list_plugin_hooks', {}).then(function(d) {
        kit.fill(plugins, (d && d.hooks) || [], function(h) {
          return {
            key: (h.plugin || '') + h.event + h.command,
            title: eventText(h.event) + (h.matcher ? '（' + h.matcher + '）' : ''),
            sub: commandLine(h),
            badges: [h.plugin || '']
          };
        }, '没有插件钩子');
      });
      return Promise.all([a, b]);
    }

    return {load: load};
  }
});
})();
