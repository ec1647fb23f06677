// What the experts' and the teams' views share: a bundle exported to a file (`export_expert` /
// `export_team`), a bundle imported from a file or pasted text (`import_expert` / `import_team`,
// asking before it overwrites one of the same id), and the persona of the open session
// (`get_session_persona`, `set_session_persona` with "expert:<id>" or "team:<id>").
(function() {
'use strict';

var D = window.SvDom;

function download(name, text) {
  if (typeof URL.createObjectURL !== 'function') return;
  var url = URL.createObjectURL(new Blob([text], {type: 'application/json'}));
  var a = D.el('a', null, null, {href: url, download: name});
  a.click();
  setTimeout(function() { URL.revokeObjectURL(url); }, 0);
}

// kind: 'expert' or 'team'; reload() after an import.
function tools(kit, kind, label, reload) {
  var holder = D.el('div');

  function exportOne(id) {
    return kit.call('export_' + kind, {id: id}).then(function(bundle) {
      download(id + '.' + kind + '.json', JSON.stringify(bundle, null, 2));
      kit.say('已导出「' + id + '」');
    });
  }

  function send(bundle, overwrite) {
    return kit.request('import_' + kind, {bundle: bundle, overwrite: overwrite})
        .then(
            function(r) {
              kit.open(holder, null);
              kit.say(
                  '已导入「' + ((r && r.imported) || '') + '」' +
                  (((r && r.notes) || []).length ? '：' + r.notes.join('；') : ''));
              reload();
            },
            function(e) {
              var id = overwrite ? null : duplicateId(e);
              if (id !== null) return askOverwrite(bundle, id);
              kit.fail(e);
            });
  }

  // The id of a stored expert or team the import would replace: the refusal's code is
  // bad_request and its message, after the reply's head, is "DUPLICATE:" and the id.
  function duplicateId(e) {
    if (!e || e.code !== 'bad_request' || typeof e.message !== 'string') return null;
    var m = /^(?:bad request: )?DUPLICATE:([^\n]*)$/.exec(e.message);
    return m ? m[1] : null;
  }

  function askOverwrite(bundle, id) {
    var box = D.el('div', 'sv-card sv-approval');
    box.appendChild(D.el('div', 'sv-card-title', '已存在「' + id + '」，要覆盖它吗？'));
    var row = D.el('div', 'sv-card-actions');
    row.appendChild(
        kit.button('覆盖', kind + '-import-overwrite', function() { send(bundle, true); }, 'sv-danger'));
    row.appendChild(kit.button('取消', 'cancel', function() { kit.open(holder, null); }));
    box.appendChild(row);
    kit.open(holder, box);
  }

  function importForm() {
    var file = D.el(
        'input', null, null,
        {type: 'file', accept: '.json,application/json', 'data-role': kind + '-import-file'});
    var f = kit.form(
        [{key: 'bundle', label: label + '包（JSON）', type: 'textarea', rows: 6}],
        [
          [
            '导入', kind + '-import',
            function(v) {
              var read = window.SvJsonText.fromText(v.bundle, label + '包');
              if (read.error) {
                kit.say(read.error, true);
                return;
              }
              send(read.value, false);
            },
            'sv-primary'
          ],
          ['取消', 'cancel', function() { kit.open(holder, null); }]
        ],
        '导入' + label);
    file.addEventListener('change', function() {
      var picked = file.files && file.files[0];
      if (!picked || typeof picked.text !== 'function') return;
      picked.text().then(function(t) { f.input('bundle').value = t; });
    });
    f.element.insertBefore(file, f.element.lastChild);
    kit.open(holder, f.element);
  }

  return {element: holder, exportOne: exportOne, importForm: importForm};
}

// The persona line of the open session; use(ref) binds it.
function persona(kit) {
  var box = D.el('div', 'sv-set-current', null, {'data-role': 'persona'});

  function load() {
    var sid = kit.sessionId();
    if (!sid) {
      box.textContent = '当前没有打开的会话';
      return Promise.resolve();
    }
    return kit.call('get_session_persona', {session_id: sid}).then(function(r) {
      var p = r && r.persona;
      box.textContent = p ?
          '当前会话的人设：' + (p.name || p.id) + (p.invalid ? '（不可用：' + p.invalid + '）' : '') :
          '当前会话没有人设';
    });
  }

  function use(ref) {
    var sid = kit.sessionId();
    if (!sid) {
      kit.say('请先在对话中打开一个会话', true);
      return Promise.resolve();
    }
    return kit.call('set_session_persona', {session_id: sid, persona: ref}).then(function(p) {
      kit.say('已将「' + ((p && (p.name || p.id)) || ref) + '」设为当前会话的人设');
      return load();
    });
  }

  return {element: box, load: load, use: use};
}

// The readiness of an expert or team as lines of text.
function readinessText(r) {
  r = r || {};
  var lines = [];
  ['skills', 'connectors', 'plugins'].forEach(function(k) {
    (r[k] || []).forEach(function(i) {
      lines.push(
          i.name + '：' + (i.status_zh || i.status) + (i.description ? '（' + i.description + '）' : ''));
    });
  });
  (r.unknown_tools || []).forEach(function(t) { lines.push('未知工具：' + t); });
  (r.absent || []).forEach(function(t) { lines.push('缺少：' + t); });
  var missing = typeof r.missing === 'number' ? r.missing : (Array.isArray(r.missing) ? r.missing.length : 0);
  lines.unshift(missing ? '有 ' + missing + ' 项未就绪' : '全部就绪');
  return lines.join('\n');
}

window.SvManageBundle = {
  tools: tools,
  persona: persona,
  readinessText: readinessText
};
})();
