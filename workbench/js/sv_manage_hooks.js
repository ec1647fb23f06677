// Hooks: the user's hooks and each workspace's (`hooks_get`, saved by `hooks_save`), the hooks
// that plug-ins bring (`list_plugin_hooks`, read only), and the trust of a workspace's hooks
// (`hooks_ws_trust`): before the user trusts them the prompt shows every command they would run.
// The editor draws each row's command under its fields, and 保存 first shows every row it keeps.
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

// A row as its trust prompt and the editor draw it: the event, the tools it matches, and what it
// runs, its arguments quoted as the trust rows quote them.
function rowLine(h) {
  return eventText(h.event) + (h.matcher ? '（' + h.matcher + '）' : '') + '：' + window.SvManage.hookLine(h);
}

var TYPES = [['command', '命令行'], ['process', '程序']];

// What saving the rows keeps, one block a row, each value drawn by the rule for outside text.
function rowFacts(rows) {
  var fact = window.SvManage.fact;
  var box = D.el('div', 'sv-run-facts', null, {'data-role': 'run-facts'});
  rows.forEach(function(h, i) {
    var type = TYPES.filter(function(t) { return t[0] === h.type; })[0];
    box.appendChild(D.el('div', 'sv-run-head', '第 ' + (i + 1) + ' 条'));
    box.appendChild(fact('事件：', eventText(h.event), 'event'));
    box.appendChild(fact('匹配：', h.matcher || '全部工具', 'matcher'));
    box.appendChild(fact('类型：', type ? type[1] + '（' + type[0] + '）' : h.type, 'type'));
    box.appendChild(fact('命令：', h.command, 'command'));
    var args = (h.args || []).map(function(a) { return window.SvManage.commandLine(a, []); });
    box.appendChild(fact('参数：', args.length ? args.join(' ') : '无', 'args'));
  });
  return box;
}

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
        names.concat(names.indexOf(h.event) < 0 ? [h.event] : []).forEach(function(e) {
          ev.appendChild(D.el('option', null, window.visibleText(eventText(e)), {value: e}));
        });
        ev.value = h.event;
        var matcher = D.el(
            'input', 'sv-input', null,
            {type: 'text', placeholder: '匹配工具（留空为全部）', 'data-field': 'matcher'});
        matcher.value = h.matcher || '';
        var type = D.el('select', 'sv-input', null, {'data-field': 'type'});
        TYPES.forEach(function(t) { type.appendChild(D.el('option', null, t[1], {value: t[0]})); });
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
        // The fields show what was typed or pasted as it stands, where a control character can hide
        // or turn it: the line under them draws what the row runs by the rule, kept up as it is edited.
        var drawn = D.el('div', 'sv-hook-drawn', null, {'data-role': 'hook-row-drawn'});
        var redraw = function() {
          D.clear(drawn);
          drawn.appendChild(window.visibleSpan(rowLine(r.read())));
        };
        [ev, matcher, type, command, args, ms, del, drawn].forEach(function(n) { r.appendChild(n); });
        r.addEventListener('input', redraw);
        r.addEventListener('change', redraw);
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
        redraw();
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
        var rows = Array.prototype.map.call(table.children, function(r) { return r.read(); });
        if (!rows.length) return save(t, rows);
        kit.checkStep(check, {
          title: '保存后这些钩子会在你的电脑上运行以下命令，请核对：',
          facts: rowFacts(rows),
          confirm: '确认并保存',
          role: 'hooks-save',
          go: function() { save(t, rows); }
        });
      }, 'sv-primary'));
      box.appendChild(actions);
      // The step before saving stands for the rows it shows: an edit, an added or removed row clears it.
      var check = D.el('div', null, null, {'data-role': 'hooks-check'});
      box.appendChild(check);
      var stale = function(e) {
        if (!check.contains(e.target)) D.clear(check);
      };
      box.addEventListener('input', stale);
      box.addEventListener('change', stale);
      box.addEventListener('click', function(e) {
        var role = e.target && e.target.getAttribute && e.target.getAttribute('data-role');
        if (role === 'hook-row-add' || role === 'hook-row-remove') D.clear(check);
      });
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
      var lines = (ws.rows || []).map(rowLine);
      (ws.rows || []).forEach(function(h, i) {
        box.appendChild(window.SvVisible.visibleSpan(lines[i], {tag: 'pre', cls: 'sv-card-summary'}));
        // Trusted once, lapsed since: a file it runs changed, named here.
        if (typeof h.lapse === 'string' && h.lapse)
          box.appendChild(window.SvVisible.visibleSpan(h.lapse, {tag: 'div', cls: 'sv-card-note'}));
      });
      // Said before the choice, as the approval card says it: right-to-left letters drawn in
      // their own order, a word mixing scripts.
      var said = window.SvVisible.notesLine(lines);
      if (said) box.appendChild(said);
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
            title: window.visibleSpan(eventText(h.event) + (h.matcher ? '（' + h.matcher + '）' : '')),
            sub: window.visibleSpan(window.SvManage.hookLine(h)),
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
