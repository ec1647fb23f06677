// Channels: the channel panel (list, search, create, subscribe, refresh), invitation links and
// the share dialog, and the priming of a channel (subscription plus history) that fills the
// local chat log with its posts.
(function() {
'use strict';

var PRIME_TRIES = 6;
var PRIME_PAUSE_MS = 1500;
var BACKFILL_FULL = 500;
// The newest stored posts looked at for a gap: the largest page the chat store answers.
var GAP_WINDOW = 200;
var LINK_PREFIX = 'quorvel:channel/';
var TEXT_NO_CHANNEL = '还没有频道。点上方加号新建，或用订阅按钮粘贴频道 id。';
var TEXT_NO_HIT = '没有匹配的频道';

var list = [];
var ownId = '';
// Channels being primed: whether another request came meanwhile, and its name.
var priming = new Map();

function $(id) { return document.getElementById(id); }
function H() { return window.ImHelpers; }
function esc(s) { return H().escapeHtml(s); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e); }
function t(key, fallback) {
  if (typeof window.t !== 'function') return fallback;
  var v = window.t(key);
  return v && v !== key ? v : fallback;
}
function pause(ms) {
  return new Promise(function(r) { setTimeout(r, ms); });
}

function byId(id) {
  for (var i = 0; i < list.length; i++)
    if (list[i].id === id) return list[i];
  return null;
}

function isOwner(id) {
  var c = byId(id);
  return !!(c && ownId && c.owner === ownId);
}

function canPublishEntry(c) { return !!(c && ownId && (c.owner === ownId || c.pubPolicy !== 1)); }
function canPublish(id) { return canPublishEntry(byId(id)); }

function hydrate(items) {
  list = Array.isArray(items) ? items.slice() : [];
  pictureRefs = new Map();
  paint();
}

function refresh() {
  var x = vx();
  if (!x) return Promise.resolve(list);
  // Signed in as another identity since (without the page starting again): its own id is asked.
  if (ownId && window.MY_ID && String(window.MY_ID).toLowerCase() !== ownId.toLowerCase()) ownId = '';
  var own = ownId ? Promise.resolve(ownId) :
                    x.inv('my_id', {})
                        .then(
                            function(id) {
                              ownId = String(id || '');
                              return ownId;
                            },
                            function() { return ''; });
  return own.then(function() { return x.inv('channel_list', {}); })
      .then(
          function(answer) {
            list = Array.isArray(answer) ? answer : [];
            pictureRefs = new Map();
            if (window.ListCache && typeof window.ListCache.put === 'function')
              window.ListCache.put({channels: list});
            return list;
          },
          function() {
            if (!list.length) toast('频道列表刷新失败');
            return list;
          });
}

function isInline(v) { return typeof v === 'string' && v.indexOf('data:image/') === 0; }

function rowHtml(c) {
  var color = H().avatarColor(c.id);
  var av = isInline(c.avatar) ? '<img class="chn-av" alt="" src="' + esc(c.avatar) + '">' :
                                '<span class="chn-av" style="background:' + esc(color) + '">#</span>';
  var active = window.Tabs && window.Tabs.active() === 'c:' + c.id;
  return '<div class="item chn-item' + (active ? ' on' : '') + '" data-chn="' + esc(c.id) + '" title="' +
      esc(c.id) + '">' + av + '<div class="chn-text"><b>' + esc(c.name || '(未命名频道)') + '</b><small>' +
      esc(c.topic || '频道') + '</small></div></div>';
}

function paint() {
  var el = $('channels-list');
  if (!el) return;
  var q = (($('chn-search') || {}).value || '').trim().toLowerCase();
  var shown = list.filter(function(c) {
    if (!q) return true;
    return String(c.name || '').toLowerCase().indexOf(q) >= 0 ||
        String(c.topic || '').toLowerCase().indexOf(q) >= 0;
  });
  if (!shown.length) {
    el.innerHTML = '<div class="list-empty">' +
        esc(list.length ? t('list.noChannelHit', TEXT_NO_HIT) : t('list.noChannel', TEXT_NO_CHANNEL)) +
        '</div>';
  } else {
    el.innerHTML = shown.map(rowHtml).join('');
  }
  list.forEach(function(c) {
    if (window.Tabs && window.Tabs.has('c:' + c.id))
      window.Tabs.retitle('c:' + c.id, c.name || '频道', 'channels');
  });
}

function syncSelection(key) {
  var el = $('channels-list');
  if (!el) return;
  el.querySelectorAll('[data-chn]')
      .forEach(function(row) { row.classList.toggle('on', key === 'c:' + row.getAttribute('data-chn')); });
}

// The blob references of the avatars and covers resolved in place, by channel id: {avatar, cover}.
var pictureRefs = new Map();

// The avatar or cover (`k`) a channel was given at the node: the blob reference even after its
// picture arrived, so that a save writes back the reference, not the picture.
function storedPicture(c, k) {
  var v = c[k] || '';
  var refs = pictureRefs.get(c.id);
  return isInline(v) && refs && refs[k] ? refs[k] : v;
}

// Blob references of avatars and covers, resolved to data URIs in memory.
function resolvePictures() {
  var P = window.Profile;
  if (!P || typeof P.resolveAvatar !== 'function') return Promise.resolve();
  var jobs = [];
  list.forEach(function(c) {
    ['avatar', 'cover'].forEach(function(k) {
      if (typeof c[k] !== 'string' || c[k].indexOf('b3:') !== 0) return;
      jobs.push(Promise.resolve(P.resolveAvatar(c[k], c.homeNode))
                    .then(
                        function(uri) {
                          if (!isInline(uri)) return;
                          var refs = pictureRefs.get(c.id) || {};
                          refs[k] = c[k];
                          pictureRefs.set(c.id, refs);
                          c[k] = uri;
                        },
                        function() {}));
    });
  });
  return Promise.all(jobs).then(function() {
    paint();
    var active = window.ACTIVE;
    if (active && byId(active) && window.ChannelView) window.ChannelView.render();
  });
}

function renderChannelsList() {
  return refresh().then(function() {
    paint();
    return resolvePictures();
  });
}

// ---- invitation links ----

function buildInvite(id, name) {
  return LINK_PREFIX + id + (name ? '?name=' + encodeURIComponent(name) : '');
}

// {id, name} of a pasted link or bare id; null when it is neither (a broken "%" sequence in
// the name included).
function parseInvite(text) {
  var s = String(text === null || text === undefined ? '' : text).trim();
  if (s.indexOf(LINK_PREFIX) === 0) {
    var rest = s.slice(LINK_PREFIX.length);
    var m = /^[0-9a-fA-F]{64}/.exec(rest);
    if (!m) return null;
    var after = rest.slice(64);
    var name = '';
    if (after.indexOf('?name=') === 0) {
      var raw = after.slice(6).split('&')[0];
      try {
        name = decodeURIComponent(raw);
      } catch (e) {
        return null;
      }
    }
    return {id: m[0].toLowerCase(), name: name};
  }
  if (/^[0-9a-fA-F]{64}$/.test(s)) return {id: s.toLowerCase(), name: ''};
  return null;
}

function copyText(text) {
  var clip = navigator.clipboard;
  if (!clip || typeof clip.writeText !== 'function') return Promise.reject(new Error('no clipboard'));
  return clip.writeText(text);
}

function copyInvite(id) {
  var c = byId(id);
  return copyText(buildInvite(id, c && c.name))
      .then(function() { toast('邀请链接已复制'); }, function() { toast('复制失败'); });
}

function closeOverlay(el) {
  if (el && el.parentNode) el.parentNode.removeChild(el);
}

function shareChannel(id) {
  var c = byId(id);
  var link = buildInvite(id, c && c.name);
  var box = document.createElement('div');
  box.className = 'chn-overlay';
  box.innerHTML = '<div class="chn-dialog" role="dialog"><h3>分享频道</h3>' +
      '<p>把邀请链接发给好友，对方在「频道 → 订阅」粘贴即可加入：</p>' +
      '<input class="chn-link" type="text" readonly>' +
      '<div class="chn-actions"><button class="btn-ghost" type="button" data-chn-close>关闭</button>' +
      '<button class="btn-primary" type="button" data-chn-copy>复制链接</button></div></div>';
  document.body.appendChild(box);
  var input = box.querySelector('.chn-link');
  input.value = link;
  input.focus();
  input.select();
  box.addEventListener('click', function(ev) {
    if (ev.target === box || ev.target.closest('[data-chn-close]')) closeOverlay(box);
    if (ev.target.closest('[data-chn-copy]')) {
      copyText(link).then(
          function() {
            toast('邀请链接已复制');
            closeOverlay(box);
          },
          function() { closeOverlay(box); });
    }
  });
  return box;
}

// The page's text dialog; answers the trimmed text, or null when cancelled. `empty`: what it says
// when confirmed with nothing typed.
function askText(title, placeholder, empty) { return window.vxAskText(title, placeholder, empty); }

var NO_INVITE = '请先粘贴频道邀请链接或 64 位频道 id';

function subscribeByPaste() {
  return askText('订阅频道', '粘贴频道邀请链接或 64 位 hex id', NO_INVITE).then(function(text) {
    if (!text) return false;
    var inv = parseInvite(text);
    if (!inv) {
      toast('请输入邀请链接或 64 位频道 id');
      return false;
    }
    var x = vx();
    if (!x) return false;
    return x.inv('channel_sub', {channelId: inv.id, name: inv.name})
        .then(function() { return refresh(); })
        .then(function() {
          paint();
          return prime(inv.id, inv.name);
        })
        .then(function() {
          if (typeof window.openChannel === 'function') window.openChannel(inv.id);
          toast('已订阅');
          return true;
        })
        .catch(function(e) {
          toast('订阅失败：' + errText(e));
          return false;
        });
  });
}

// ---- priming: subscription and history ----

// The seq to pull after (a decimal text): just below the first post missing from the stored ones (a
// post that went to a connection given up during a stall leaves a gap under later posts), else the
// last stored. Only the newest GAP_WINDOW rows are looked at; below a full window nothing is known
// missing (the catch-up keeps its own mark from then on: channel_catchup.js).
function seqsOf(rows) {
  var seen = {};
  var out = [];
  var seqOf = window.ChannelCatchUp.seqOf;
  (Array.isArray(rows) ? rows : []).forEach(function(m) {
    var seq = seqOf(m && m.seq);
    if (seq !== null && seq > 0n && !seen[seq]) {
      seen[seq] = true;
      out.push(seq);
    }
  });
  return out.sort(function(a, b) { return a < b ? -1 : a > b ? 1 : 0; });
}

function sinceSeq(id) {
  var log = window.ChatLog;
  if (!log || typeof log.tail !== 'function') return Promise.resolve('0');
  return Promise.resolve(log.tail(id, GAP_WINDOW)).then(function(rows) {
    var seqs = seqsOf(rows);
    if (!seqs.length) return '0';
    var whole = !Array.isArray(rows) || rows.length < GAP_WINDOW;
    // The whole log is here: posts from the first on are expected.
    if (whole && seqs[0] > 1n) return '0';
    for (var i = 1; i < seqs.length; i++)
      if (seqs[i] !== seqs[i - 1] + 1n) return seqs[i - 1].toString();
    return seqs[seqs.length - 1].toString();
  }, function() { return '0'; });
}

function postRow(id, m) {
  return {id: id + ':' + m.seq, from: m.from, body: m.body, ts: m.ts, seq: m.seq, channel: true, to: id};
}

// A channel asked for while its priming runs is primed once more when that one ends: what the
// request was to bring may have come after the running one pulled.
function prime(id, name) {
  var x = vx();
  if (!x) return Promise.resolve();
  if (priming.has(id)) {
    priming.set(id, {again: true, name: name});
    return Promise.resolve();
  }
  priming.set(id, {again: false, name: name});
  var attempt = function(n) {
    return sinceSeq(id).then(function(since) {
      return x.inv('channel_backfill', {channelId: id, sinceSeq: since});
    }).then(function(msgs) {
      var got = Array.isArray(msgs) ? msgs : [];
      var stored = got.length && typeof window.imBackfill === 'function' ?
          window.imBackfill(id, got.map(function(m) { return postRow(id, m); })) :
          null;
      return Promise.resolve(stored).then(function() {
        if (got.length > 0 && got.length < BACKFILL_FULL && n > 1) return;
        if (n >= PRIME_TRIES) return;
        return pause(PRIME_PAUSE_MS).then(function() { return attempt(n + 1); });
      });
    });
  };
  return x.inv('channel_sub', {channelId: id, name: name || ''})
      .then(function() { return attempt(1); })
      .catch(function() {})
      .then(function() {
        var state = priming.get(id);
        priming.delete(id);
        if (state && state.again) return prime(id, state.name);
      });
}

function pullHistory(id) {
  var c = byId(id);
  return prime(id, c ? c.name : '');
}

function primeChannels() {
  return refresh().then(function(items) {
    return items.reduce(
        function(chain, c) { return chain.then(function() { return prime(c.id, c.name); }); },
        Promise.resolve());
  });
}

// After a reconnect: posts the node handed to the connection that was given up never arrived. Every
// listed channel is pulled once, a few side by side, from its first missing post; a reconnect
// while one runs has it run once more after it.
var catching = null;
// The identity whose marks these are: the page's current identity, else the id a refresh asked for.
function owner() { return String(window.MY_ID || '') || ownId; }
var catchAgain = false;

function told(id, text) {
  toast(text);
  if (window.ChannelView && typeof window.ChannelView.paint === 'function') window.ChannelView.paint(false);
}

function catchUp() {
  var x = vx();
  if (!x) return Promise.resolve();
  if (catching) {
    catchAgain = true;
    return catching;
  }
  var d = {
    owner: owner,
    subscribe: function(id) {
      var c = byId(id);
      return x.inv('channel_sub', {channelId: id, name: c ? c.name || '' : ''});
    },
    since: sinceSeq,
    backfill: function(id, since) { return x.inv('channel_backfill', {channelId: id, sinceSeq: since}); },
    store: function(id, msgs) {
      if (typeof window.imBackfill !== 'function') return null;
      return window.imBackfill(id, msgs.map(function(m) { return postRow(id, m); }));
    },
    told: told
  };
  catching = refresh()
                 .then(function(items) {
                   return window.ChannelCatchUp.pullAll(d, items.map(function(c) { return c.id; }));
                 })
                 .catch(function() {})
                 .then(function() {
                   catching = null;
                   if (!catchAgain) return undefined;
                   catchAgain = false;
                   return catchUp();
                 });
  return catching;
}

// A post of channel `id` stored as it came live.
function notePost(id, seq) { window.ChannelCatchUp.notePost(owner(), id, seq); }

// ---- creating and editing ----

// The shared information editor, with the cover: the channel's options under the editor's own
// names (its "cover" is the current cover, "withCover" shows the cover's controls).
function editor(opts) {
  var P = window.Profile;
  if (P && typeof P.metaEditor === 'function') {
    var meta = {
      title: opts.title,
      sub: opts.subtitle,
      ico: opts.icon,
      withCover: true,
      name: opts.name || '',
      bio: opts.bio || '',
      avatar: opts.avatar || '',
      cover: opts.coverValue || '',
      homeNode: opts.homeNode || '',
      onSave: opts.onSave
    };
    if (opts.namePlaceholder) meta.namePh = opts.namePlaceholder;
    if (opts.bioLabel) meta.bioLabel = opts.bioLabel;
    if (opts.bioPlaceholder) meta.bioPh = opts.bioPlaceholder;
    return P.metaEditor(meta);
  }
  return askText(opts.title, opts.namePlaceholder).then(function(name) {
    return name === null ? null : opts.onSave({name: name, bio: '', avatar: '', cover: ''});
  });
}

function createChannel() {
  var x = vx();
  if (!x) return Promise.resolve(null);
  return editor({
    title: '新建频道',
    subtitle: '名称、简介、头像与封面',
    icon: 'channels',
    cover: true,
    namePlaceholder: '频道名称',
    bioLabel: '简介',
    bioPlaceholder: '一句话简介（可选）',
    onSave: function(v) {
      return x.inv('channel_create', {name: v.name || '新频道', topic: v.bio || '', avatar: v.avatar || ''})
          .then(function(id) {
            var cover = v.cover ? x.inv('channel_set_meta', {
                                     channelId: id,
                                     name: v.name || '新频道',
                                     topic: v.bio || '',
                                     avatar: v.avatar || '',
                                     cover: v.cover
                                   }).catch(function() {}) :
                                  null;
            return Promise.resolve(cover).then(function() { return refresh(); }).then(function() {
              paint();
              if (typeof window.openChannel === 'function') window.openChannel(id);
              toast('频道已创建');
              shareChannel(id);
              return id;
            });
          });
    }
  });
}

// The channel's name as its node holds it, for the editor to edit and write back unchanged; the
// list's "name" is the one cleaned for showing.
function nodeName(c) { return typeof c.nodeName === 'string' ? c.nodeName : c.name || ''; }

function editChannel(id) {
  var c = byId(id);
  var x = vx();
  if (!c || !isOwner(id) || !x) return Promise.resolve(null);
  return editor({
    title: '编辑频道信息',
    subtitle: '名称、简介、头像与封面',
    icon: 'channels',
    cover: true,
    name: nodeName(c),
    bio: c.topic,
    avatar: storedPicture(c, 'avatar'),
    coverValue: storedPicture(c, 'cover'),
    homeNode: c.homeNode,
    bioPlaceholder: '一句话简介',
    onSave: function(v) {
      return x
          .inv('channel_set_meta', {
            channelId: id,
            name: v.name || nodeName(c),
            topic: v.bio || '',
            avatar: v.avatar || '',
            cover: v.cover || ''
          })
          .then(function() { return refresh(); })
          .then(function() {
            paint();
            if (window.Tabs) window.Tabs.retitle('c:' + id, (byId(id) || c).name || '频道', 'channels');
            if (typeof window.renderConversation === 'function') window.renderConversation();
            toast('频道信息已更新');
          });
    }
  });
}

function bind() {
  var el = $('channels-list');
  if (el) {
    el.addEventListener('click', function(ev) {
      var row = ev.target.closest('[data-chn]');
      if (row && typeof window.openChannel === 'function') window.openChannel(row.getAttribute('data-chn'));
    });
  }
  var search = $('chn-search');
  if (search) search.addEventListener('input', paint);
  var on = function(id, fn) {
    var b = $(id);
    if (b) b.addEventListener('click', fn);
  };
  on('chn-new-btn', createChannel);
  on('chn-sub-btn', subscribeByPaste);
  on('chn-refresh-btn', renderChannelsList);
}

bind();

window.renderChannelsList = renderChannelsList;
window.Channels = {
  refresh: refresh,
  hydrate: hydrate,
  byId: byId,
  isOwner: isOwner,
  canPublish: canPublish,
  canPublishEntry: canPublishEntry,
  editChannel: editChannel,
  list: function() { return list.slice(); },
  primeChannels: primeChannels,
  catchUp: catchUp,
  notePost: notePost,
  ownId: owner,
  pullHistory: pullHistory,
  syncSelection: syncSelection,
  copyInvite: copyInvite,
  buildInvite: buildInvite,
  parseInvite: parseInvite,
  shareChannel: shareChannel,
  subscribeByPaste: subscribeByPaste,
  create: createChannel
};
})();
