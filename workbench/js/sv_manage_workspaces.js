// Workspaces and their files: the registry (`list_workspaces`, `create_workspace`,
// `add_local_workspace` with the folder dialog `pick_local_directory`, `select_workspace`,
// `remove_workspace`, `open_workspace_folder`) and a file tree of the chosen workspace
// (`list_workspace_dir`, a text preview by `read_workspace_file`, `reveal_workspace_path`,
// `search_workspace_files`).
(function() {
'use strict';

var D = window.SvDom;

window.SvManage.define({
  id: 'workspaces',
  icon: 'file',
  title: '工作空间与文件',
  build: function(kit) {
    var browsing = null;  // workspace id whose files are shown
    var currentId = null;
    // Only the latest listing of the workspaces and the latest reading of the tree are drawn, so
    // a late answer cannot bring back an older state.
    var listAsked = kit.latest();
    var treeAsked = kit.latest();
    var list = kit.section('工作空间', 'workspaces', [
      kit.button('新建空间', 'ws-new', function() { newForm(); }),
      kit.button('添加本地文件夹', 'ws-add-local', function() { localForm(''); })
    ]);
    var editor = D.el('div');
    list.parentNode.appendChild(editor);
    var files = kit.section('文件', 'files');
    var search = D.el(
        'input', 'sv-input', null, {type: 'search', placeholder: '搜索文件名…', 'data-role': 'file-search'});
    var tree = D.el('div', 'sv-mtree');
    var preview = D.el('pre', 'sv-card-summary sv-mpreview', null, {hidden: true, 'data-role': 'file-text'});
    [search, tree, preview].forEach(function(n) { files.appendChild(n); });

    function drawList(d) {
      d = d || {};
      var current = d.current && d.current.id;
      // Another current workspace brings its own files into view.
      var moved = !!current && current !== currentId;
      currentId = current || null;
      kit.fill(list, d.workspaces, function(w) {
        return {
          key: w.id,
          title: w.name || w.id,
          sub: w.path,
          badges: [w.id === current ? '当前' : '', w.kind === 'local' ? '本地' : ''],
          actions: [
            w.id === current ?
                null :
                kit.button(
                    '切换到此', 'ws-select',
                    function() {
                      var draw = latestList();
                      kit.call('select_workspace', {id: w.id}).then(function(r) {
                        // A caution about the folder added before does not carry over to the
                        // workspace switched to.
                        kit.say('');
                        draw(r);
                      });
                    }),
            kit.button('浏览文件', 'ws-browse', function() { browse(w.id, ''); }),
            kit.button(
                '打开文件夹', 'ws-open',
                function() {
                  // Named as the list names it: the id is the registry's, not the user's.
                  kit.call('open_workspace_folder', {id: w.id}).then(function() { kit.say('已打开：' + (w.name || w.id)); });
                }),
            w.id === 'default' ? null :
                                 kit.confirmButton(
                                     '移除', 'ws-remove',
                                     function() {
                                       var draw = latestList();
                                       kit.call('remove_workspace', {id: w.id}).then(function(r) {
                                         if (browsing === w.id) browsing = null;
                                         kit.say('');
                                         draw(r);
                                       });
                                     })
          ]
        };
      }, '还没有工作空间');
      // A repeated id is named as the list names the workspace it kept, by its name.
      D.setAsideNote(list, d.setAside, function(id) {
        var kept = (d.workspaces || []).find(function(w) { return w.id === id; });
        return kept && kept.name;
      });
      if (current && (!browsing || moved)) browse(current, '');
    }

    // Draws the answer of the list request made now unless a later one was made meanwhile.
    function latestList() {
      var current = listAsked();
      return function(d) {
        if (current()) drawList(d);
      };
    }

    function load() { return kit.call('list_workspaces', {}).then(latestList()); }

    function newForm() {
      var f = kit.form(
          [{key: 'name', label: '名称'}],
          [
            [
              '创建', 'ws-create',
              function(v) {
                var draw = latestList();
                kit.call('create_workspace', {name: v.name.trim()}).then(function(r) {
                  kit.say('');
                  kit.open(editor, null);
                  draw(r);
                });
              },
              'sv-primary'
            ],
            ['取消', 'cancel', function() { kit.open(editor, null); }]
          ],
          '新建工作空间');
      kit.open(editor, f.element);
    }

    function localForm(path) {
      var f = kit.form(
          [
            {key: 'path', label: '文件夹', value: path, placeholder: '/home/…'},
            {key: 'name', label: '名称（可选）'}
          ],
          [
            [
              '选择文件夹…', 'ws-pick',
              function() {
                kit.call('pick_local_directory', {}).then(function(r) {
                  if (r && r.picked) f.input('path').value = r.picked;
                });
              }
            ],
            [
              '添加', 'ws-add',
              function(v) {
                var params = {path: v.path.trim()};
                if (v.name.trim()) params.name = v.name.trim();
                var draw = latestList();
                kit.call('add_local_workspace', params).then(function(r) {
                  // An earlier failure's line goes with the success; a read-only folder is named
                  // as a caution, not as a success.
                  if (r && r.note)
                    kit.say(r.note, 'warn');
                  else
                    kit.say('');
                  kit.open(editor, null);
                  draw(r);
                });
              },
              'sv-primary'
            ],
            ['取消', 'cancel', function() { kit.open(editor, null); }]
          ],
          '添加本地文件夹');
      kit.open(editor, f.element);
    }

    function entryRow(entry) {
      var isDir = entry.type === 'dir';
      return {
        key: entry.path,
        title: (isDir ? '📁 ' : '') + entry.name,
        sub: entry.path,
        actions: [
          isDir ? kit.button('打开', 'dir-open', function() { browse(browsing, entry.path); }) :
                  kit.button('预览', 'file-preview', function() { show(entry.path); }),
          kit.button(
              '在文件管理器中显示', 'file-reveal',
              function() {
                kit.call('reveal_workspace_path', {workspace_id: browsing, path: entry.path})
                    .then(function() { kit.say('已在文件管理器中显示'); });
              })
        ]
      };
    }

    function browse(id, path) {
      browsing = id;
      preview.hidden = true;
      var current = treeAsked();
      var params = {workspace_id: id};
      if (path) params.path = path;
      return kit.call('list_workspace_dir', params).then(function(r) {
        if (!current()) return;
        var entries = ((r && r.entries) || []).slice();
        if (path) {
          var up = path.split('/').slice(0, -1).join('/');
          entries.unshift({name: '..', path: up, type: 'dir', up: true});
        }
        kit.fill(tree, entries, function(e) {
          if (!e.up) return entryRow(e);
          return {
            key: '..',
            title: '⬆ 上一级',
            actions: [kit.button('打开', 'dir-up', function() { browse(id, e.path); })]
          };
        }, '空文件夹');
      });
    }

    function show(path) {
      return kit.call('read_workspace_file', {workspace_id: browsing, path: path, mode: 'text'})
          .then(function(r) {
            r = r || {};
            preview.hidden = false;
            if (r.is_binary) {
              preview.textContent = '二进制文件，无法预览（' + (r.total_bytes || 0) + ' 字节）';
            } else {
              preview.textContent = String(r.content || '') + (r.truncated ? '\n…（已截断）' : '');
            }
          });
    }

    search.addEventListener('keydown', function(e) {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      var q = search.value.trim();
      if (!q) {
        if (browsing) browse(browsing, '');
        return;
      }
      // The search runs in the current workspace, so its hits are previewed there.
      var current = treeAsked();
      kit.call('search_workspace_files', {query: q, limit: 50}).then(function(r) {
        if (!current()) return;
        browsing = currentId;
        kit.fill(tree, (r && r.files) || [], entryRow, '没有找到匹配的文件');
      });
    });

    return {load: load};
  }
});
})();
