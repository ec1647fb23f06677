// ChannelView: the main area while a channel's tab is active: the hero (cover, avatar, title,
// topic), the feed of posts rendered from Markdown, and the publishing dock for those who may
// publish. Posts come from the conversation's rows; publishing goes through its sends.
(function() {
'use strict';

var TOPIC_FOLD = 72;
var STICK_PX = 80;
var INPUT_MIN_PX = 96;
var INPUT_MAX_PX = 220;
var FALLBACK_COLOR = '#1fb182';
var SEARCH_LIMIT = 80;

var expanded = false;

function $(id) { return document.getElementById(id); }
function H() { return window.ImHelpers; }
function esc(s) { return H().escapeHtml(s); }
function me() { return window.MY_ID ? String(window.MY_ID) : ''; }
function channels() { return window.Channels || null; }
function active() {
  var id = window.ACTIVE;
  var c = channels();
  return id && c ? c.byId(id) : null;
}
function storage(key, value) { return H().storage(key, value); }

function renderMarkdown(text) {
  if (window.ChannelMd && typeof window.ChannelMd.render === 'function') return window.ChannelMd.render(text);
  return '<p>' + esc(text).replace(/\n/g, '<br>') + '</p>';
}

function canPublish(entry) {
  var c = channels();
  return !!(c && entry && typeof c.canPublishEntry === 'function' && c.canPublishEntry(entry));
}

function colorOf(id) { return id ? H().avatarColor(id) : FALLBACK_COLOR; }

function isActive() { return !!($('chn-view') && active()); }

function heroHtml(entry, owner, publish) {
  var topic = entry.topic || '';
  var long = topic.length > TOPIC_FOLD;
  var shown = !long || expanded ? topic : topic.slice(0, TOPIC_FOLD) + '…';
  var inline = typeof entry.avatar === 'string' && entry.avatar.indexOf('data:image/') === 0;
  var av = inline ? '<img class="chn-hero-av" alt="">' :
                    '<span class="chn-hero-av" style="background:' + esc(colorOf(entry.id)) + '">#</span>';
  return '<div class="chn-hero"><div id="chn-cover" class="chn-cover"></div><div class="chn-hero-main">' +
      av + '<div class="chn-hero-text"><div class="chn-hero-title"><b>' + esc(entry.name || '频道') +
      '</b><span class="chn-badge">频道</span></div>' +
      '<p class="chn-topic">' + esc(shown || '暂无简介') +
      (long ? ' <button class="chn-fold" type="button">' + (expanded ? '收起' : '展开') + '</button>' : '') +
      '</p>' +
      '<small class="chn-status">' + (owner ? '你是管理员 · ' : '') + '已订阅' +
      (publish ? ' · 可发布' : '') + '</small></div><div class="chn-hero-tools">' +
      '<button class="tb-btn" type="button" data-chv="share" title="分享邀请">⇪</button>' +
      '<button class="tb-btn" type="button" data-chv="search" title="搜索帖子">⌕</button>' +
      (owner ? '<button class="tb-btn" type="button" data-chv="edit" title="编辑频道">✎</button>' : '') +
      '</div></div></div>';
}

function dockHtml(entry, open) {
  var c = window.Composer;
  var inner = c && typeof c.markup === 'function' ?
      c.markup() :
      '<div class="conv-compose"><textarea id="conv-input"></textarea>' +
          '<button id="conv-send" class="btn-primary" type="button">发布</button></div>';
  return '<div class="chn-dock' + (open ? ' open' : '') +
      '"><button class="chn-dock-toggle" type="button">撰写新帖' +
      '<small>支持 Markdown · Ctrl+Enter 发布</small></button><div class="chn-dock-body">' + inner +
      '</div></div>';
}

function layCover(entry) {
  var el = $('chn-cover');
  if (!el) return;
  var cover = entry.cover || '';
  var color = colorOf(entry.id);
  if (cover.indexOf('data:image/') === 0) {
    el.style.backgroundImage = 'url("' + cover.replace(/["\\\n]/g, '') + '")';
    el.style.backgroundRepeat = 'repeat';
    el.style.backgroundPosition = 'center';
  } else if (cover.indexOf('b3:') === 0) {
    el.style.background = 'linear-gradient(135deg, ' + color + ', transparent)';
  } else {
    el.style.background = 'radial-gradient(circle at 20% 30%, ' + color + ', transparent 60%), ' +
        'radial-gradient(circle at 80% 70%, ' + color + '55, transparent 55%)';
  }
  var img = document.querySelector('img.chn-hero-av');
  if (img) img.src = entry.avatar;
}

function attachComposer(entry) {
  var input = $('conv-input');
  var send = $('conv-send');
  var conv = window.ImConversation;
  var draftKey = 'vx.chn.draft.' + entry.id;
  var c = window.Composer;
  if (c && typeof c.attach === 'function') {
    c.attach({
      sendText: function(text) { return conv ? conv.sendMsg(text) : Promise.resolve(false); },
      sendRich: function(record) {
        return conv ? conv.sendRich(record, entry.id) : Promise.reject(new Error('没有打开的会话'));
      },
      mentions: function() { return []; },
      cards: function() { return []; },
      messages: function() { return window.VIEW && window.VIEW.id === entry.id ? window.VIEW.rows : []; },
      search: function(q) { return window.ChatLog.search(entry.id, q, SEARCH_LIMIT); },
      reveal: function() { return Promise.resolve(false); }
    });
  }
  if (!input) return;
  if (!input.value) input.value = storage(draftKey) || '';
  input.placeholder = '写一篇帖子… 完整 Markdown / GFM（标题、列表、表格、代码块、任务、图片…）';
  var fit = function() {
    input.style.height = 'auto';
    input.style.height = Math.max(INPUT_MIN_PX, Math.min(INPUT_MAX_PX, input.scrollHeight)) + 'px';
  };
  input.addEventListener('input', function() {
    storage(draftKey, input.value ? input.value : null);
    fit();
  });
  input.addEventListener('keydown', function(ev) {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      if (send) send.click();
    }
    if (ev.key === 'Escape') toggleDock(entry, false);
  });
  if (send) {
    send.title = '发布到频道';
    if (!(c && typeof c.attach === 'function')) {
      send.addEventListener('click', function() {
        var text = input.value;
        if (!text.trim() || !conv) return;
        input.value = '';
        conv.sendMsg(text).catch(function(e) {
          input.value = text;
          if (typeof window.toast === 'function') window.toast(e && e.message ? e.message : String(e));
        });
      });
    }
  }
  fit();
}

function toggleDock(entry, open) {
  var dock = document.querySelector('.chn-dock');
  if (!dock) return;
  var now = open === undefined ? !dock.classList.contains('open') : open;
  dock.classList.toggle('open', now);
  storage('vx.chn.dock.' + entry.id, now ? '1' : '0');
  if (now && $('conv-input')) $('conv-input').focus();
}

function build(keepExpanded) {
  var entry = active();
  var conv = $('conv');
  if (!entry || !conv) return;
  if (!keepExpanded) expanded = false;
  var owner = channels().isOwner(entry.id);
  var publish = canPublish(entry);
  var open = storage('vx.chn.dock.' + entry.id) === '1';
  var c = window.Composer;
  if (c && typeof c.prepare === 'function') c.prepare(entry.id, true, true);
  conv.innerHTML = '<div id="chn-view" class="chn-view">' + heroHtml(entry, owner, publish) +
      '<div id="conv-log" class="conv-log chn-feed"></div>' + (publish ? dockHtml(entry, open) : '') +
      '</div>';
  layCover(entry);
  var fold = conv.querySelector('.chn-fold');
  if (fold) {
    fold.addEventListener('click', function() {
      expanded = !expanded;
      build(true);
    });
  }
  conv.querySelectorAll('[data-chv]').forEach(function(b) {
    b.addEventListener('click', function() {
      var act = b.getAttribute('data-chv');
      if (act === 'share') channels().shareChannel(entry.id);
      if (act === 'edit') channels().editChannel(entry.id);
      if (act === 'search' && c && typeof c.toggleHistory === 'function') c.toggleHistory();
    });
  });
  var toggle = conv.querySelector('.chn-dock-toggle');
  if (toggle) toggle.addEventListener('click', function() { toggleDock(entry); });
  if (publish) attachComposer(entry);
  paint(true);
}

function render() { build(false); }

function postHtml(m, prev) {
  var out = '';
  if (!prev || !H().sameDay(prev.ts, m.ts))
    out += '<div class="im-day"><span>' + esc(H().dayLabel(m.ts)) + '</span></div>';
  var mine = m.from === me();
  var name = mine ?
      (window.Identity && typeof window.Identity.label === 'function' ? window.Identity.label() : '') ||
          '我' :
      (typeof window.entityName === 'function' ? window.entityName(m.from) : H().shortId(m.from));
  var cont = H().continues(prev, m);
  var c = window.Composer;
  var body;
  if (m.media && m.media.kind && m.media.kind !== 'text' && c && typeof c.bubble === 'function') {
    var rich = c.bubble(m) || {};
    body = '<div class="chn-rich' + (rich.cls ? ' ' + esc(rich.cls) : '') + '">' + (rich.html || '') + '</div>' +
        (m.media.text ? '<div class="chn-md">' + renderMarkdown(m.media.text) + '</div>' : '');
  } else {
    body = '<div class="chn-md">' + renderMarkdown(m.text || m.body) + '</div>';
  }
  var seq = m.seq !== undefined && m.seq !== null && m.seq !== '' ?
      ' <span class="chn-seq">#' + esc(m.seq) + '</span>' :
      '';
  return out + '<article class="chn-post' + (cont ? ' chn-post--cont' : '') + '" data-mid="' + esc(m.id) +
      '">' +
      (cont ? '' :
              '<header><span class="chn-face" style="background:' + esc(colorOf(m.from)) + '">' +
               esc(name.slice(0, 1)) + '</span><b>' + esc(name) + '</b><time>' + esc(H().msgClock(m.ts)) +
               '</time>' + seq + '</header>') +
      body + '</article>';
}

// What the channel says of posts its node no longer keeps (the catch-up found them gone).
function goneNotes(entry) {
  var cu = window.ChannelCatchUp;
  var ch = channels();
  if (!cu || !ch || typeof ch.ownId !== 'function') return '';
  return cu.gone(ch.ownId(), entry.id)
      .map(function(g) { return '<div class="chn-gone im-day"><span>' + esc(cu.goneText(g.count)) + '</span></div>'; })
      .join('');
}

function paint(stick) {
  var log = $('conv-log');
  var entry = active();
  var v = window.VIEW;
  if (!log || !entry || !v || v.id !== entry.id) return;
  var near = log.scrollHeight - log.scrollTop - log.clientHeight <= STICK_PX;
  var seen = new Set();
  var rows = v.rows.filter(function(r) {
    if (seen.has(r.id)) return false;
    seen.add(r.id);
    return true;
  });
  if (!rows.length) {
    log.innerHTML = '<div class="im-empty"><b>还没有帖子</b><small>' +
        (canPublish(entry) ? '在下方撰写并发布第一篇内容' : '等待管理员发布内容') + '</small></div>';
  } else {
    var html = goneNotes(entry);
    for (var i = 0; i < rows.length; i++) html += postHtml(rows[i], rows[i - 1]);
    log.innerHTML = html;
  }
  var c = window.Composer;
  if (c && typeof c.hydrate === 'function') c.hydrate(log);
  if (stick || near) log.scrollTop = log.scrollHeight;
  var input = $('conv-input');
  if (input && !input.value.trim()) storage('vx.chn.draft.' + entry.id, null);
}

window.ChannelView = {
  render: render,
  paint: paint,
  isActive: isActive,
  renderMarkdown: renderMarkdown,
  canPublish: canPublish
};
})();
