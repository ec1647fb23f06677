// The agent's memory: the switch (`get_memory_config`, `set_memory_config`), the projects
// (`list_memory_projects`), their entries (`list_memory_entries`), one entry read as sanitised
// Markdown (`read_memory_entry`) and opened in another application (`list_memory_open_apps`,
// with their icons from `get_memory_app_icons`, then `open_memory_with`).
(function() {
'use strict';

var D = window.SvDom;
// The entry id that stands for a project's index, MEMORY.md.
var INDEX = '__index__';

// An icon is used only as an image data address.
function iconSrc(icons, id) {
  var v = icons && (Array.isArray(icons) ? null : icons[id]);
  return typeof v === 'string' && /^data:image\/(png|jpeg|gif|webp|x-icon|bmp);base64,/i.test(v) ? v : '';
}

window.SvManage.define({
  id: 'memory',
  icon: 'info',
  title: '记忆',
  build: function(kit) {
    var config = kit.section('记忆设置', 'memory-config');
    var toggle = D.el('input', null, null, {type: 'checkbox', 'data-role': 'memory-enabled'});
    var label = D.el('label', 'sv-form-row');
    label.appendChild(toggle);
    label.appendChild(D.el('span', null, '启用记忆（对话结束后自动提炼要点）'));
    config.appendChild(label);
    var projects = kit.section('项目', 'memory-projects');
    var entries = kit.section('条目', 'memory-entries');
    var reader = D.el('div', 'sv-provider-edit', null, {hidden: true, 'data-role': 'memory-entry'});
    entries.parentNode.appendChild(reader);
    var apps = [];
    var icons = {};

    toggle.addEventListener('change', function() {
      var want = toggle.checked;
      kit.request('set_memory_config', {enabled: want})
          .then(
              function(r) {
                toggle.checked = !!(r && r.enabled);
                kit.say(toggle.checked ? '记忆已启用' : '记忆已关闭');
              },
              function(e) {
                toggle.checked = !want;
                kit.fail(e);
              });
    });

    function openWith(project, entry) {
      var row = D.el('div', 'sv-card-actions');
      apps.forEach(function(a) {
        var b = kit.button(a.name || a.id, 'memory-open-with', function() {
          kit.call('open_memory_with', {project_key: project, entry_id: entry, app_id: a.id})
              .then(function() { kit.say('已用「' + (a.name || a.id) + '」打开'); });
        });
        var src = iconSrc(icons, a.id);
        if (src) b.insertBefore(D.el('img', 'sv-ico', null, {src: src, alt: ''}), b.firstChild);
        row.appendChild(b);
      });
      return row;
    }

    // The reader under the entries, headed by the entry's name and brought into view: what was
    // asked for is answered where it is shown.
    function showReader(title) {
      D.clear(reader);
      reader.hidden = false;
      reader.appendChild(D.el('h4', null, title));
      if (typeof reader.scrollIntoView === 'function') reader.scrollIntoView({block: 'nearest'});
    }

    function read(project, e) {
      var params = {project_key: project, entry_id: e.id};
      return kit.attempt('read_memory_entry', params).then(function(r) {
        r = r || {};
        kit.say('');
        showReader(e.name || e.id);
        var body = D.el('div', 'sv-md');
        D.markdown(body, String(r.content !== undefined ? r.content : (r.text || r.body || '')));
        reader.appendChild(body);
        reader.appendChild(openWith(project, e.id));
      }, function(err) {
        kit.say('');
        showReader(e.name || e.id);
        // A project whose index was never written has nothing to show yet, which is no
        // failure; any other failure is the server's text, drawn as one.
        var none = e.id === INDEX && err && err.code === 'not_found';
        reader.appendChild(D.el(
            'div', none ? 'sv-empty-small' : 'sv-bad',
            none ? '这个项目还没有索引 MEMORY.md：提炼出新的记忆后会自动生成' : D.errorText(err),
            {'data-role': 'memory-entry-note'}));
      });
    }

    function showProject(key) {
      reader.hidden = true;
      return kit.call('list_memory_entries', {project_key: key}).then(function(d) {
        kit.fill(entries, (d && d.entries) || [], function(e) {
          return {
            key: e.id,
            title: e.name || e.id,
            sub: e.description || e.summary || '',
            badges: [e.entry_type || '', D.timeText(e.updated_at)],
            actions: [kit.button('查看', 'memory-read', function() { read(key, e); })]
          };
        }, '这个项目还没有记忆');
      });
    }

    function load() {
      kit.call('get_memory_config', {}).then(function(r) { toggle.checked = !!(r && r.enabled); });
      kit.call('list_memory_open_apps', {}).then(function(r) { apps = (r && r.apps) || []; });
      kit.call('get_memory_app_icons', {}).then(function(r) { icons = (r && r.icons) || {}; });
      return kit.call('list_memory_projects', {}).then(function(d) {
        d = d || {};
        kit.fill(projects, d.projects, function(p) {
          return {
            key: p.key,
            title: p.name || p.key,
            badges: [(p.count || 0) + ' 条', p.key === d.current ? '当前空间' : ''],
            actions: [
              kit.button('查看', 'memory-project', function() { showProject(p.key); }),
              kit.button(
                  '索引', 'memory-index', function() { read(p.key, {id: INDEX, name: 'MEMORY.md'}); })
            ]
          };
        }, '还没有记忆');
        if (d.current) showProject(d.current);
      });
    }

    return {load: load};
  }
});
})();
