// The composer's two pickers: "/" at the start of the message opens the slash menu of the
// session (`list_slash`: commands, skills, sub-agents and connector prompts), "@" before a word searches the
// session's workspace (`search_workspace_files`) and mentions the chosen file by its path. Arrow
// keys move, Enter or Tab picks, Escape closes; a reply that arrives after the text moved on is
// dropped.
(function() {
'use strict';

var D = window.SvDom;

// What the caret stands in: {kind: '/' | '@', query, start} or null.
function tokenAt(value, caret) {
  var before = value.slice(0, caret);
  var slash = /^\/(\S*)$/.exec(before);
  if (slash) return {kind: '/', query: slash[1], start: 0};
  var at = /(^|\s)@(\S*)$/.exec(before);
  if (at) return {kind: '@', query: at[2], start: before.length - at[2].length - 1};
  return null;
}

// What a row shadowed by an earlier kind of the turn's order says: which kind takes its bare name.
var SHADOWED_BY = {
  command: '被同名命令遮蔽',
  mcp_prompt: '被同名连接器提示遮蔽',
  skill: '被同名技能遮蔽',
  plugin_command: '被同名插件命令遮蔽',
  qualified: '名称与限定写法相同，无法调用'
};

// A row whose bare name the turn would give another kind inserts the name that reaches it
// (`qualified_name`, e.g. "agent:reviewer"); one without such a name cannot be picked.
function slashEntries(d) {
  var out = [];
  [['commands', '命令'], ['skills', '技能'], ['subagents', '子智能体'], ['mcp_prompts', '连接器提示']].forEach(
      function(group) {
        ((d && d[group[0]]) || []).forEach(function(e) {
          if (!e || typeof e.name !== 'string') return;
          var shadowed = typeof e.shadowed_by === 'string' ? (SHADOWED_BY[e.shadowed_by] || '被同名条目遮蔽') : '';
          var qualified = e.qualified_name;
          var typed = shadowed ? (typeof qualified === 'string' && qualified !== '' ? qualified : null) : e.name;
          out.push({
            insert: typed === null ? null : '/' + typed + ' ',
            label: '/' + (typed === null ? e.name : typed),
            names: [e.name, typed || e.name],
            note: noteOf(group, e),
            shadowed: shadowed,
            group: group[1]
          });
        });
      });
  return out;
}

// What an entry says beside its name: its description, or its group's word; a sub-agent's title
// before what it does.
function noteOf(group, e) {
  if (group[0] !== 'subagents') return e.description || group[1];
  var words = [];
  [e.title, e.description].forEach(function(t) {
    if (typeof t === 'string' && t.trim()) words.push(t.trim());
  });
  return words.join(' · ') || group[1];
}

// composer: the composer object (its `text` and `element`); ctx: {request, sessionId()}.
function attach(composer, ctx) {
  var text = composer.text;
  var menu = D.el('div', 'sv-menu', null, {hidden: true, role: 'listbox', 'data-role': 'composer-menu'});
  composer.element.insertBefore(menu, composer.element.firstChild);
  var items = [];
  var chosen = 0;
  var token = null;
  var asked = 0;
  var slashCache = {session: null, entries: null};

  // The slash entries are read once per opening of the menu, so a skill installed meanwhile shows.
  function close() {
    menu.hidden = true;
    items = [];
    token = null;
    slashCache.entries = null;
  }

  function draw(list, tok) {
    D.clear(menu);
    items = list;
    token = tok;
    chosen = 0;
    list.forEach(function(item, i) {
      // Each group of the slash menu under its heading.
      if (item.group && (i === 0 || list[i - 1].group !== item.group))
        menu.appendChild(D.el('div', 'sv-menu-head', item.group, {role: 'presentation'}));
      var b = D.el(
          'button', 'sv-menu-item' + (i === 0 ? ' sv-on' : '') + (item.shadowed ? ' sv-menu-shadowed' : ''), null,
          {type: 'button', 'data-insert': item.insert, disabled: item.insert === null});
      // Names, paths and descriptions come from repositories, plug-ins and connectors: drawn by the rule.
      var label = D.el('span', 'sv-menu-label');
      label.appendChild(window.visibleSpan(item.label));
      b.appendChild(label);
      if (item.shadowed) b.appendChild(D.el('small', 'sv-menu-shadow', item.shadowed));
      if (item.note) {
        var note = D.el('small');
        note.appendChild(window.visibleSpan(item.note));
        b.appendChild(note);
      }
      b.addEventListener('mousedown', function(e) {
        e.preventDefault();
        pick(i);
      });
      menu.appendChild(b);
    });
    menu.hidden = !list.length;
  }

  function pick(i) {
    var item = items[i];
    if (!item || !token || item.insert === null) return;
    var caret = text.selectionStart === undefined ? text.value.length : text.selectionStart;
    text.value = text.value.slice(0, token.start) + item.insert + text.value.slice(caret);
    var at = token.start + item.insert.length;
    if (text.setSelectionRange) text.setSelectionRange(at, at);
    close();
    text.focus();
  }

  function slashList(tok) {
    var sid = ctx.sessionId() || null;
    var have = slashCache.entries && slashCache.session === sid ?
        Promise.resolve(slashCache.entries) :
        ctx.request('list_slash', sid ? {session_id: sid} : {}).then(function(d) {
          slashCache = {session: sid, entries: slashEntries(d)};
          return slashCache.entries;
        });
    return have.then(function(all) {
      var q = tok.query.toLowerCase();
      return all.filter(function(e) {
        return e.names.some(function(n) { return n.toLowerCase().indexOf(q) === 0; });
      });
    });
  }

  function fileList(tok) {
    var params = {query: tok.query, limit: 20};
    if (ctx.sessionId()) params.session_id = ctx.sessionId();
    return ctx.request('search_workspace_files', params).then(function(d) {
      return ((d && d.files) || []).map(function(f) {
        return {insert: '@' + f.path + ' ', label: f.path, names: [f.path], note: f.type === 'dir' ? '文件夹' : ''};
      });
    });
  }

  function update() {
    var caret = text.selectionStart === undefined || text.selectionStart === null ? text.value.length :
                                                                                    text.selectionStart;
    var tok = tokenAt(text.value, caret);
    var mine = ++asked;
    if (!tok) {
      close();
      return Promise.resolve();
    }
    return (tok.kind === '/' ? slashList(tok) : fileList(tok))
        .then(
            function(list) {
              if (mine === asked) draw(list, tok);
            },
            function(e) {
              if (mine !== asked) return;
              draw([], tok);
              D.clear(menu);
              menu.appendChild(D.el('div', 'sv-empty-small', D.errorText(e)));
              menu.hidden = false;
            });
  }

  function move(by) {
    if (!items.length) return;
    chosen = (chosen + by + items.length) % items.length;
    Array.prototype.forEach.call(menu.querySelectorAll('.sv-menu-item'), function(c, i) {
      c.classList.toggle('sv-on', i === chosen);
      if (i === chosen && c.scrollIntoView) c.scrollIntoView({block: 'nearest'});
    });
  }

  // The wheel over the menu scrolls the menu itself, a line a notch, and never the chat behind it.
  menu.addEventListener('wheel', function(e) {
    if (e.ctrlKey || !e.deltaY) return;
    e.preventDefault();
    var lines = e.deltaMode === 1 ? e.deltaY * 20 : (e.deltaMode === 2 ? e.deltaY * menu.clientHeight : e.deltaY);
    menu.scrollTop += lines;
  }, {passive: false});

  text.addEventListener('input', update);
  text.addEventListener('blur', function() { setTimeout(close, 0); });
  // Caught on the way down, before the composer's own Enter sends the message.
  composer.element.addEventListener('keydown', function(e) {
    if (e.target !== text || menu.hidden || !items.length) {
      if (e.key === 'Escape') close();
      return;
    }
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      e.stopPropagation();
      move(e.key === 'ArrowDown' ? 1 : -1);
    } else if ((e.key === 'Enter' && !e.shiftKey && !e.isComposing) || e.key === 'Tab') {
      e.preventDefault();
      e.stopPropagation();
      pick(chosen);
    } else if (e.key === 'Escape') {
      e.stopPropagation();
      close();
    }
  }, true);

  return {update: update, close: close};
}

window.SvComposerMenu = {
  attach: attach,
  tokenAt: tokenAt
};
})();
