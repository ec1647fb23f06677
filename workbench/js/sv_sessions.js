// The list of sessions (`list_sessions`), newest change first: open, create (`create_session`),
// rename in place (`set_session_title`) and delete after a second click (`delete_session`).
// Published events keep it current: titles, running turns, sessions it has not seen yet. An event
// changes only the row of its session; the list is drawn whole only when it is loaded again.
(function() {
'use strict';

var D = window.SvDom;

function newSessionId() {
  return 's-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 8);
}

// ctx: {request(cmd, params), onError(e), onOpen(meta), onCreated(id), onOpenTitle(id, title),
// onDeleted(id), onSettings()}.
function create(ctx) {
  var root = D.el('div', 'sv-sessions');
  var head = D.el('div', 'sv-side-head');
  head.appendChild(D.el('div', 'sv-side-title', '会话'));
  var add = D.iconButton('plus', null, {title: '新建会话', 'data-role': 'new-session'});
  head.appendChild(add);
  // The way to the settings where the activity bar is hidden (inside the window, or by the server).
  var gear = D.iconButton('settings', null, {title: '设置', 'data-role': 'settings'});
  gear.addEventListener('click', function() { ctx.onSettings(); });
  head.appendChild(gear);
  var list = D.el('div', 'sv-session-list');
  root.appendChild(head);
  root.appendChild(list);

  var sessions = [];
  var active = null;
  var running = new Set();
  var reloadTimer = null;

  function byUpdate(a, b) {
    var ua = String(a.updated_at || a.created_at || '');
    var ub = String(b.updated_at || b.created_at || '');
    return ua < ub ? 1 : (ua > ub ? -1 : 0);
  }

  function find(id) {
    for (var i = 0; i < sessions.length; i++)
      if (sessions[i].id === id) return sessions[i];
    return null;
  }

  function rowFor(meta) {
    var row =
        D.el('div', 'sv-session' + (meta.id === active ? ' sv-on' : ''), null, {'data-session': meta.id});
    var name =
        D.el('button', 'sv-session-name', meta.title || '未命名会话', {type: 'button', title: meta.id});
    name.addEventListener('click', function() { select(meta.id); });
    row.appendChild(name);
    if (running.has(meta.id)) row.appendChild(D.el('span', 'sv-dot', null, {title: '运行中'}));
    var rename = D.iconButton('edit', null, {title: '重命名', 'data-role': 'rename'});
    rename.addEventListener('click', function() { editTitle(row, meta); });
    var del = D.iconButton('trash', null, {title: '删除', 'data-role': 'delete'});
    del.addEventListener('click', function() {
      if (!row.classList.contains('sv-confirm')) {
        row.classList.add('sv-confirm');
        del.title = '再点一次确认删除';
        return;
      }
      remove(meta.id);
    });
    row.appendChild(rename);
    row.appendChild(del);
    return row;
  }

  function rowOf(id) {
    var rows = list.children;
    for (var i = 0; i < rows.length; i++)
      if (rows[i].getAttribute('data-session') === id) return rows[i];
    return null;
  }

  // The row of `meta` drawn again in its place (its title or running mark changed).
  function redrawRow(meta) {
    var row = rowOf(meta.id);
    if (row && !row.querySelector('.sv-title-edit'))
      row.replaceWith(rowFor(meta));
    else if (!row)
      draw();
  }

  function draw() {
    D.clear(list);
    if (!sessions.length) list.appendChild(D.el('div', 'sv-empty-small', '还没有会话'));
    sessions.forEach(function(meta) { list.appendChild(rowFor(meta)); });
  }

  function editTitle(row, meta) {
    var input = D.el('input', 'sv-input sv-title-edit', null, {type: 'text', maxlength: 60});
    input.value = meta.title || '';
    var name = row.querySelector('.sv-session-name');
    name.replaceWith(input);
    input.focus();
    var done = false;
    function finish(save) {
      if (done) return;
      done = true;
      if (!save || input.value.trim() === (meta.title || '')) {
        draw();
        return;
      }
      ctx.request('set_session_title', {session_id: meta.id, title: input.value})
          .then(
              function(d) {
                meta.title = d && d.title ? d.title : input.value.trim();
                draw();
                if (meta.id === active) ctx.onOpenTitle(meta.id, meta.title);
              },
              function(e) {
                draw();
                ctx.onError(e);
              });
    }
    input.addEventListener('keydown', function(e) {
      if (e.key === 'Enter') finish(true);
      if (e.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', function() { finish(true); });
  }

  function remove(id) {
    ctx.request('delete_session', {session_id: id})
        .then(
            function() {
              sessions = sessions.filter(function(s) { return s.id !== id; });
              if (active === id) {
                active = null;
                ctx.onDeleted(id);
              }
              draw();
            },
            function(e) {
              draw();
              ctx.onError(e);
            });
  }

  function select(id) {
    var meta = find(id);
    if (!meta) return;
    active = id;
    draw();
    ctx.onOpen(meta);
  }

  function reload() {
    return ctx.request('list_sessions', {})
        .then(
            function(d) {
              // Sub-task sessions are the agent's own; the user sees the sessions they started.
              sessions = ((d && d.sessions) || []).filter(function(s) {
                return s && typeof s.id === 'string' && s.id.indexOf('subtask-') !== 0;
              });
              sessions.sort(byUpdate);
              draw();
              return sessions;
            },
            function(e) {
              ctx.onError(e);
              return sessions;
            });
  }

  // persona: "expert:<id>" or "team:<id>" for a session that starts with one, else nothing. A
  // press of + while one is being made is that one's.
  var creating = null;
  function createSession(persona) {
    if (creating) return creating;
    creating = makeSession(persona);
    var done = function() { creating = null; };
    creating.then(done, done);
    return creating;
  }

  function makeSession(persona) {
    var id = newSessionId();
    var params = {id: id};
    if (typeof persona === 'string' && persona) params.persona = persona;
    // A session the user opens while this one is made is the one he wants now: the new one is
    // only listed then.
    var shown = active;
    return ctx.request('create_session', params).then(function(d) {
      var sid = (d && d.session_id) || id;
      return reload().then(function() {
        if (!find(sid)) sessions.unshift({id: sid, title: null, event_count: 0});
        if (active !== shown) {
          draw();
          return;
        }
        select(sid);
        // The new session is for typing into: the keyboard leaves the + button, where a space or
        // an Enter would make another session.
        if (ctx.onCreated) ctx.onCreated(sid);
      });
    }, ctx.onError);
  }

  add.addEventListener('click', function() { createSession(); });

  // A published event: titles and running turns follow; an unknown session reloads the list.
  function onBus(bus) {
    if (!bus || !bus.session_id || !bus.event) return;
    var meta = find(bus.session_id);
    var kind = bus.event.kind;
    if (!meta) {
      if (bus.session_id.indexOf('subtask-') === 0 || reloadTimer !== null) return;
      reloadTimer = setTimeout(function() {
        reloadTimer = null;
        reload();
      }, 300);
      return;
    }
    if (kind === 'session_title_changed') {
      meta.title = bus.event.title;
      redrawRow(meta);
    } else if (kind === 'turn_started' || kind === 'turn_ended') {
      // A turn stores events: the row no longer stands for a session with none.
      if (typeof meta.event_count === 'number') meta.event_count = Math.max(meta.event_count, 1);
      setRunning(bus.session_id, kind === 'turn_started');
    }
  }

  function setRunning(id, on) {
    if (on === running.has(id)) return;
    if (on)
      running.add(id);
    else
      running.delete(id);
    var meta = find(id);
    if (meta) redrawRow(meta);
  }

  return {
    element: root,
    reload: reload,
    create: createSession,
    select: select,
    onBus: onBus,
    setRunning: setRunning,
    setTitle: function(id, title) {
      var meta = find(id);
      if (meta) {
        meta.title = title;
        redrawRow(meta);
      }
    },
    stop: function() {
      if (reloadTimer !== null) clearTimeout(reloadTimer);
      reloadTimer = null;
    }
  };
}

window.SvSessions = {
  create: create
};
})();
