// The activity bar: entries of the built-in table (actbar.json) merged by id with the
// user's table (actbar_load), drawn sorted by order. Frame entries open a page in an
// embedded frame over the main area, as a tab. Page global `Actbar`.
(function() {
'use strict';

var FALLBACK = [
  {id: 'im', title: '即时通讯', icon: 'chat', type: 'panel', panel: 'im', order: 10},
  {id: 'zel', title: '智能体工作台', icon: 'robot', type: 'workbench', order: 20},
  {id: 'entities', title: '实体目录', icon: 'contacts', type: 'panel', panel: 'entities', order: 30},
  {id: 'models', title: '大模型', icon: 'llm', type: 'panel', panel: 'models', order: 40},
  {id: 'channels', title: '频道', icon: 'channels', type: 'panel', panel: 'channels', order: 50}
];

var merged = [];

function esc(v) {
  return String(v === undefined || v === null ? '' : v)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}
function ico(name) { return window.vxIcon ? window.vxIcon(name) : ''; }
function hasId(e) { return e && typeof e === 'object' && typeof e.id === 'string' && e.id !== ''; }
function orderOf(e) {
  var n = typeof e.order === 'number' ?
      e.order :
      (typeof e.order === 'string' && e.order.trim() !== '' ? Number(e.order) : 0);
  return isFinite(n) ? n : 0;
}
function kind(e) { return e.type === 'workbench' || e.type === 'iframe' ? e.type : 'panel'; }

function loadBuiltin() {
  if (typeof window.fetch !== 'function') return Promise.resolve(FALLBACK.slice());
  return window.fetch('actbar.json')
      .then(function(r) {
        if (!r.ok) throw new Error('status ' + r.status);
        return r.json();
      })
      .then(function(v) {
        var items = Array.isArray(v) ? v : (v && v.items);
        return Array.isArray(items) && items.length ? items : FALLBACK.slice();
      })
      .catch(function() { return FALLBACK.slice(); });
}

function loadUser() {
  if (!window.VX || !window.VX.hasShell()) return Promise.resolve([]);
  return window.VX.inv('actbar_load', {})
      .then(function(answer) {
        var v = answer === null || answer === undefined || answer === '' ?
            [] :
            (typeof answer === 'string' ? JSON.parse(answer) : answer);
        return Array.isArray(v) ? v : [];
      })
      .catch(function() { return []; });
}

function merge(builtin, user) {
  var map = new Map();
  builtin.forEach(function(e) {
    if (hasId(e)) map.set(e.id, Object.assign({}, e));
  });
  user.forEach(function(e) {
    if (!hasId(e)) return;
    map.set(e.id, Object.assign(map.get(e.id) || {}, e));
  });
  var list = [];
  map.forEach(function(e) {
    if (!e.hidden) list.push(e);
  });
  // Array.prototype.sort is stable, so ties keep the order of first entry.
  return list.sort(function(a, b) { return orderOf(a) - orderOf(b); });
}

function buttonHtml(e) {
  var title = e.title === undefined || e.title === null || e.title === '' ? e.id : e.title;
  var icon = ico(e.icon || 'file');
  if (kind(e) === 'iframe') {
    return '<button type="button" class="act" data-actbar-id="' + esc(e.id) +
        '" data-panel="ext:' + esc(e.id) + '" title="' + esc(title) + '">' + icon + '</button>';
  }
  var panel = kind(e) === 'workbench' ? 'zel' : (e.panel || e.id);
  return '<button type="button" class="act' + (panel === 'im' ? ' active' : '') + '" id="act-' + esc(e.id) +
      '" data-act="showPanel" data-panel="' + esc(panel) + '" title="' + esc(title) + '">' + icon +
      '</button>';
}

function draw() {
  var box = document.getElementById('actbar-items');
  if (!box) return;
  box.innerHTML = merged.map(buttonHtml).join('');
  box.querySelectorAll('[data-actbar-id]').forEach(function(btn) {
    btn.addEventListener('click', function() {
      var id = btn.getAttribute('data-actbar-id');
      var entry = merged.find(function(e) { return e.id === id; });
      if (entry) openFrame(entry);
    });
  });
}

function openFrame(entry) {
  if (window.Tabs && typeof window.Tabs.open === 'function') {
    window.Tabs.open({
      key: 'ext:' + entry.id,
      kind: 'ext',
      title: entry.title || entry.id,
      ico: entry.icon || 'link',
      render: function() { showFrame(entry); }
    });
  } else {
    showFrame(entry);
  }
}

// Only web pages load in a frame: a script or data address would run inside the page.
function frameUrl(url) {
  if (typeof url !== 'string' || !url.trim()) return 'about:blank';
  var scheme = /^\s*([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(url);
  if (!scheme) return url;
  var s = scheme[1].toLowerCase();
  return s === 'http' || s === 'https' || url.trim() === 'about:blank' ? url : 'about:blank';
}

function showFrame(entry) {
  var stage = document.getElementById('ext-stage');
  if (!stage) return;
  var sub = null;
  Array.prototype.forEach.call(stage.children, function(el) {
    if (el.getAttribute('data-ext') === entry.id) sub = el;
  });
  if (!sub) {
    sub = document.createElement('div');
    sub.className = 'ext-sub';
    sub.setAttribute('data-ext', entry.id);
    var frame = document.createElement('iframe');
    frame.className = 'ext-frame';
    frame.src = frameUrl(entry.url);
    sub.appendChild(frame);
    stage.appendChild(sub);
  }
  Array.prototype.forEach.call(stage.querySelectorAll('.ext-sub'), function(el) { el.hidden = el !== sub; });
  stage.hidden = false;
  document.body.classList.add('zel-full');
  document.querySelectorAll('.activitybar .act').forEach(function(el) {
    el.classList.toggle('active', el.getAttribute('data-panel') === 'ext:' + entry.id);
  });
}

function onTabChanged(ev) {
  var key = ev && ev.detail ? ev.detail.key : null;
  var stage = document.getElementById('ext-stage');
  if (typeof key === 'string' && key.indexOf('ext:') === 0) {
    var entry = merged.find(function(e) { return 'ext:' + e.id === key; });
    if (entry) showFrame(entry);
    return;
  }
  if (stage) stage.hidden = true;
}

function reload() {
  return Promise.all([loadBuiltin(), loadUser()]).then(function(tables) {
    merged = merge(tables[0], tables[1]);
    draw();
    if (typeof window.paintActUnread === 'function') {
      try {
        window.paintActUnread();
      } catch (e) {
        console.error('actbar badge', e);
      }
    }
  });
}

function register(item) {
  return window.VX.inv('actbar_register', {item: item}).then(function() {});
}

function remove(id) {
  return window.VX.inv('actbar_remove', {id: id}).then(function() {});
}

window.Actbar = {
  list: function() { return merged.map(function(e) { return Object.assign({}, e); }); },
  register: register,
  remove: remove,
  reload: reload
};

document.addEventListener('vx-tab-changed', onTabChanged);
if (window.VX) {
  window.VX.onCoreEvent(function(ev) {
    if (ev && ev.type === 'actbar') reload();
  });
}
if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', function() { reload(); });
else
  reload();
})();
