// The reading side of the composer: recognising chat media records in message bodies, their
// one-line previews and bubbles, and fetching, showing, playing, saving and opening received
// media (what a click on them does is composer_media_clicks.js). `Composer` (composer.js)
// publishes these as its members; this file is loaded first.
//
// Every field of a record comes from its sender: each one is escaped wherever it enters
// markup, blob references and node keys are used only in their exact forms, and a location
// opens only for finite numbers.
(function() {
'use strict';

var CHAT_TYPE_URL = 'quorvel.v1/chat';
var CHANNEL_PREFIX = 'VXCHAT1 ';
var KINDS = ['image', 'voice', 'video', 'file', 'card', 'location', 'transfer'];
var MEDIA_KINDS = ['image', 'voice', 'video'];
var LARGE_VIDEO = 12582912;
var URL_CACHE_MAX = 64;
var STICK_PX = 160;
var REF_RE = /^b3:[0-9a-fA-F]{64}$/;
var HOME_RE = /^[0-9a-fA-F]{64}$/;

var LABELS = {
  image: ['media.image', '[图片]'],
  voice: ['media.voice', '[语音]'],
  video: ['media.video', '[视频]'],
  file: ['media.file', '[文件]'],
  card: ['media.card', '[名片]'],
  location: ['media.location', '[位置]'],
  transfer: ['media.transfer', '[转账]']
};
var DEFAULT_MIME = {voice: 'audio/webm', video: 'video/mp4', image: 'image/jpeg'};

// Object URLs of shown media, keyed by their part references joined with "|".
var urls = new Map();
// Files known to be on this machine (sent from it, found in its cache or saved), keyed as `urls`:
// a bubble drawn again for one of them is drawn as held at once, not as a download first.
var heldFiles = new Set();

// What a click on received media does (composer_media_clicks.js, loaded before this one; lent
// this file's drawing and cache below).
var MC = window.ComposerMediaClicks;
var markBusy = MC.markBusy;

function $(id) { return document.getElementById(id); }
function esc(s) { return window.ImHelpers.escapeHtml(s); }
function tr(key, fallback) {
  var v = typeof window.t === 'function' ? window.t(key) : '';
  return typeof v === 'string' && v && v !== key ? v : fallback;
}
function icon(name) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : ''; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function vx() { return window.VX && typeof window.VX.inv === 'function' ? window.VX : null; }
function inv(cmd, args) {
  var x = vx();
  return x ? x.inv(cmd, args) : Promise.reject(new Error('仅桌面版可用'));
}
// The error's message, else its text, else "失败".
function errText(e) {
  if (e && typeof e.message === 'string' && e.message) return e.message;
  if (typeof e === 'string' && e) return e;
  return '失败';
}
function str(v) { return typeof v === 'string' ? v : ''; }
// A medium's or a file's name as its sender gave it, without what reorders it or shows nothing.
function nameOf(rec) { return window.ImHelpers.shownFileName(str(rec.name)); }
function num(v) { return typeof v === 'number' && isFinite(v) && v > 0 ? v : 0; }

// ---- records ----

function isKind(k) { return KINDS.indexOf(k) >= 0; }
function isRef(r) { return typeof r === 'string' && REF_RE.test(r); }
function homeOf(h) { return typeof h === 'string' && HOME_RE.test(h) ? h : ''; }
function isRecord(v) { return !!v && typeof v === 'object' && !Array.isArray(v) && isKind(v.kind); }

// The chat media record of a body, or null for plain text.
function parseChat(body, typeUrl) {
  if (typeof body !== 'string') return null;
  var text;
  if (body.indexOf(CHANNEL_PREFIX) === 0)
    text = body.slice(CHANNEL_PREFIX.length);
  else if (typeUrl === CHAT_TYPE_URL)
    text = body;
  else
    return null;
  var v;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return null;
  }
  return isRecord(v) ? v : null;
}

function recordOf(row) {
  if (!row || typeof row !== 'object') return null;
  if (isRecord(row.media)) return row.media;
  return parseChat(row.body, row.typeUrl);
}

// The parts of a medium, or null when any is not a blob reference.
function partsOf(rec) {
  var p = rec && Array.isArray(rec.parts) ? rec.parts : null;
  if (!p || !p.length || !p.every(isRef)) return null;
  return p.slice();
}

function kindLabel(kind) {
  var l = LABELS[kind];
  return l ? tr(l[0], l[1]) : tr('media.msg', '[消息]');
}

function preview(row) {
  var rec = recordOf(row);
  if (!rec) return row && typeof row.body === 'string' ? row.body : '';
  var label = kindLabel(rec.kind);
  var extra = rec.kind === 'file' ? nameOf(rec) : rec.kind === 'card' ? str(rec.name) : str(rec.text);
  return extra ? label + ' ' + extra : label;
}

function absorb(row) {
  if (!row || typeof row !== 'object') return row;
  var out = Object.assign({}, row);
  if (isRecord(out.media)) {
    out.body = preview(out);
    return out;
  }
  var rec = parseChat(out.body, out.typeUrl);
  if (rec) {
    out.kind = rec.kind;
    out.text = str(rec.text);
    out.media = rec;
    out.body = preview(out);
  } else {
    out.kind = 'text';
    out.text = typeof out.body === 'string' ? out.body : '';
  }
  return out;
}

// ---- labels ----

function fmtSize(n) {
  var v = Number(n) || 0;
  if (v < 1024) return v + ' B';
  if (v < 1048576) return (v / 1024).toFixed(v < 10240 ? 1 : 0) + ' KB';
  return (v / 1048576).toFixed(1) + ' MB';
}

function fmtDur(ms) {
  var s = Math.round((Number(ms) || 0) / 1000);
  var sec = s % 60;
  return Math.floor(s / 60) + ':' + (sec < 10 ? '0' : '') + sec;
}

// The last dot-separated ending of one to eight ASCII letters or digits, lower-cased.
function extOf(name, fallback) {
  var m = /\.([A-Za-z0-9]{1,8})$/.exec(str(name));
  return m ? m[1].toLowerCase() : fallback;
}

// ---- bubbles ----

function attr(name, value) { return ' data-' + name + '="' + esc(value) + '"'; }

function mediaSub(rec, kind) {
  var size = num(rec.size);
  if (kind === 'voice') return '语音 ' + fmtDur(num(rec.dur));
  var head = kind === 'video' ? (nameOf(rec) || '视频') : '图片';
  return size ? head + ' · ' + fmtSize(size) : head;
}

function mediaHtml(rec, parts) {
  var kind = rec.kind;
  return '<div class="im-media im-media--' + kind + '"' + attr('kind', kind) + attr('mime', str(rec.mime)) +
      attr('home', homeOf(rec.home)) + attr('parts', parts.join(',')) + attr('name', nameOf(rec)) +
      attr('thumb', isRef(rec.thumb) ? rec.thumb : '') + attr('dur', num(rec.dur)) + attr('size', num(rec.size)) +
      '>' + downloadHtml(rec, kind) + '</div>';
}

function downloadHtml(rec, kind) {
  return '<button type="button" class="im-media-dl" data-act="fetch-media">' +
      icon(kind === 'voice' ? 'mic' : kind) + '<b>' + esc(tr('media.download', '点击下载')) + '</b><small>' +
      esc(mediaSub(rec, kind)) + '</small></button>';
}

function fileHtml(rec, parts) {
  var name = nameOf(rec) || tr('conv.file', '文件');
  var held = heldFiles.has(parts.join('|'));
  return '<button type="button" class="im-file' + (held ? ' is-local' : '') + '" data-act="save-file"' +
      attr('home', homeOf(rec.home)) + attr('parts', parts.join(',')) + attr('name', name) +
      attr('size', num(rec.size)) + '>' + icon('file') + '<span class="im-file-main"><b>' + esc(name) +
      '</b><small class="im-file-sub">' + esc(fmtSize(num(rec.size)) + (held ? '' : ' · 点击下载')) +
      '</small></span></button>';
}

function cardHtml(rec) {
  var id = str(rec.card);
  var name = str(rec.name);
  var P = window.Profile;
  var face = P && typeof P.faceHtml === 'function' ? P.faceHtml(id, name, 32) : '';
  return '<button type="button" class="im-card" data-act="open-card"' + attr('id', id) + '>' + face +
      '<span class="im-card-main"><b>' + esc(name || tr('media.cardName', '名片')) + '</b><small>' +
      esc(tr('media.cardName', '名片')) + '</small></span></button>';
}

function isPoint(rec) {
  return typeof rec.lat === 'number' && isFinite(rec.lat) && typeof rec.lng === 'number' && isFinite(rec.lng);
}

function locationHtml(rec) {
  var point = isPoint(rec);
  var sub = str(rec.address) || (point ? rec.lat.toFixed(5) + ', ' + rec.lng.toFixed(5) : '');
  var inner = icon('map') + '<span class="im-location-main"><b>' + esc(str(rec.name) || tr('media.location', '位置')) +
      '</b><small>' + esc(sub) + '</small></span>';
  if (!point) return '<div class="im-location">' + inner + '</div>';
  return '<button type="button" class="im-location" data-act="open-location"' + attr('lat', rec.lat) +
      attr('lng', rec.lng) + '>' + inner + '</button>';
}

function transferHtml(rec) {
  var state = str(rec.state);
  var note = state === 'accepted' ? '已收款' :
      state === 'refunded'        ? '已退回' :
                                    str(rec.note) || tr('media.transferNote', '转账给你');
  var amount = typeof rec.amount === 'number' || typeof rec.amount === 'string' ? String(rec.amount) : '';
  return '<div class="im-transfer' + (state === 'accepted' || state === 'refunded' ? ' im-transfer--done' : '') +
      '">' + icon('coin') + '<span class="im-transfer-main"><b>' + esc(amount + ' ' + (str(rec.currency) || 'VXC')) +
      '</b><small>' + esc(note) + '</small></span></div>';
}

function unsupportedHtml(rec) {
  var text = rec ? str(rec.text) : '';
  return esc(text || tr('media.unsupported', '不支持的消息'));
}

function plainHtml(row) {
  var text = typeof row.text === 'string' && row.kind === 'text' ? row.text : str(row.body);
  return esc(text).replace(/\n/g, '<br>');
}

function bubble(row) {
  var rec = recordOf(row || {});
  if (!rec) return {cls: '', html: plainHtml(row || {})};
  var parts = partsOf(rec);
  if (MEDIA_KINDS.indexOf(rec.kind) >= 0)
    return parts ? {cls: 'im-bubble--media', html: mediaHtml(rec, parts)} : {cls: '', html: unsupportedHtml(rec)};
  if (rec.kind === 'file')
    return parts ? {cls: 'im-bubble--media', html: fileHtml(rec, parts)} : {cls: '', html: unsupportedHtml(rec)};
  if (rec.kind === 'card') return {cls: '', html: cardHtml(rec)};
  if (rec.kind === 'location') return {cls: '', html: locationHtml(rec)};
  if (rec.kind === 'transfer') return {cls: 'im-bubble--media im-bubble--transfer', html: transferHtml(rec)};
  return {cls: '', html: unsupportedHtml(rec)};
}

function bubbleMd(row) {
  var text = row && typeof row.text === 'string' && row.text ? row.text : str(row && row.body);
  var md = window.ChannelMd;
  if (md && typeof md.render === 'function')
    return {cls: 'im-bubble--md', html: '<div class="im-md chn-post-md">' + md.render(text) + '</div>'};
  return {cls: '', html: esc(text)};
}

// ---- bytes and object URLs ----

function b64Bytes(dataUri) {
  var s = String(dataUri);
  var bin = atob(s.slice(s.indexOf(',') + 1));
  var out = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function keysInPage() {
  var keys = new Set();
  document.querySelectorAll('.im-media[data-parts]').forEach(function(el) {
    keys.add(el.getAttribute('data-parts').split(',').join('|'));
  });
  return keys;
}

// Past the bound, the URLs of media no longer in the page are released.
function pruneUrls(keep) {
  if (urls.size <= URL_CACHE_MAX) return;
  var live = keysInPage();
  urls.forEach(function(url, key) {
    if (key === keep || live.has(key)) return;
    try {
      URL.revokeObjectURL(url);
    } catch (e) {
      // nothing to release
    }
    urls.delete(key);
  });
}

function objectUrl(parts, dataUris, mime) {
  var key = parts.join('|');
  if (urls.has(key)) return urls.get(key);
  var chunks = dataUris.map(b64Bytes);
  var url = URL.createObjectURL(new Blob(chunks, {type: mime}));
  urls.set(key, url);
  pruneUrls(key);
  return url;
}

function allCached(answer, n) {
  return Array.isArray(answer) && answer.length === n &&
      answer.every(function(u) { return typeof u === 'string' && u.indexOf('data:') === 0; });
}

function cached(refs) {
  return Promise.resolve(inv('blob_cached', {references: refs})).then(function(a) {
    return allCached(a, refs.length) ? a : null;
  });
}

// ---- keeping the log at its bottom while media grow ----

function logEl() { return $('conv-log'); }

function nearBottom(log) { return log.scrollHeight - log.scrollTop - log.clientHeight < STICK_PX; }

function watchGrowth(el) {
  var last = el.offsetHeight;
  var grew = function() {
    var log = logEl();
    var h = el.offsetHeight;
    var delta = h - last;
    last = h;
    if (!log || !(delta > 1)) return;
    if (log.scrollHeight - delta - log.scrollTop - log.clientHeight < STICK_PX) log.scrollTop = log.scrollHeight;
  };
  ['load', 'error', 'loadedmetadata', 'loadeddata'].forEach(function(ev) { el.addEventListener(ev, grew, true); });
  if (typeof window.ResizeObserver === 'function') {
    var ro = new window.ResizeObserver(function() {
      if (!el.isConnected) {
        ro.disconnect();
        return;
      }
      grew();
    });
    ro.observe(el);
  }
}

// ---- showing ----

function dataOf(el) {
  var parts = str(el.getAttribute('data-parts')).split(',').filter(isRef);
  return {
    kind: el.getAttribute('data-kind') || '',
    mime: el.getAttribute('data-mime') || '',
    home: homeOf(el.getAttribute('data-home')),
    parts: parts,
    name: el.getAttribute('data-name') || '',
    thumb: isRef(el.getAttribute('data-thumb')) ? el.getAttribute('data-thumb') : '',
    dur: Number(el.getAttribute('data-dur')) || 0,
    size: Number(el.getAttribute('data-size')) || 0
  };
}

function isLargeVideo(d) { return d.kind === 'video' && d.size > LARGE_VIDEO; }

function node(tag, cls, text) {
  var n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined) n.textContent = text;
  return n;
}

function showPlay(el, d) {
  el.textContent = '';
  var b = node('button', 'im-media-play');
  b.type = 'button';
  b.setAttribute('data-act', 'play-video');
  b.innerHTML = icon('video');
  b.appendChild(node('b', '', d.name || '视频'));
  b.appendChild(node('small', '', fmtDur(d.dur) + ' · 播放'));
  el.appendChild(b);
  el.setAttribute('data-state', 'play');
}

function showMedia(el, d, dataUris, poster) {
  var url = objectUrl(d.parts, dataUris, d.mime || DEFAULT_MIME[d.kind] || 'application/octet-stream');
  showUrl(el, d, url, poster);
}

function showUrl(el, d, url, poster) {
  var media;
  el.textContent = '';
  if (d.kind === 'image') {
    media = node('img', 'im-photo');
    media.setAttribute('data-act', 'zoom');
    media.alt = d.name;
    media.src = url;
    el.appendChild(media);
  } else if (d.kind === 'voice') {
    media = node('audio');
    media.controls = true;
    media.preload = 'metadata';
    media.src = url;
    el.appendChild(media);
    el.appendChild(node('small', 'im-media-dur', fmtDur(d.dur)));
  } else {
    media = node('video');
    media.controls = true;
    media.preload = 'metadata';
    media.setAttribute('playsinline', '');
    if (poster) media.poster = poster;
    media.src = url;
    el.appendChild(media);
  }
  el.setAttribute('data-state', 'shown');
  watchGrowth(el);
}

function cachedThumb(d) {
  if (!d.thumb) return Promise.resolve('');
  return cached([d.thumb]).then(function(a) { return a ? a[0] : ''; }, function() { return ''; });
}

function fetchedThumb(d) {
  return cachedThumb(d).then(function(uri) {
    if (uri || !d.thumb) return uri;
    return Promise.resolve(inv('blob_get', {reference: d.thumb, homeNode: d.home}))
        .then(function(u) { return typeof u === 'string' ? u : ''; }, function() { return ''; });
  });
}

// The parts of a file uploaded from here: its bubbles are drawn as held from the first on.
function heldHere(parts) {
  if (Array.isArray(parts) && parts.length) heldFiles.add(parts.join('|'));
}

function markLocal(el) {
  heldHere(str(el.getAttribute('data-parts')).split(',').filter(isRef));
  el.classList.add('is-local');
  var sub = el.querySelector('.im-file-sub');
  if (sub) sub.textContent = fmtSize(Number(el.getAttribute('data-size')) || 0);
}

function hydrateOne(el) {
  if (el.getAttribute('data-state')) return Promise.resolve();
  var d = dataOf(el);
  if (!d.parts.length) return Promise.resolve();
  if (MC.isDownloading(d.parts.join('|'))) {
    // Drawn again while its download runs: the row says so, and the download fills it.
    markBusy(el);
    return Promise.resolve();
  }
  var known = urls.get(d.parts.join('|'));
  if (known && !isLargeVideo(d)) {
    // Shown before: at once, so a repainted log does not flash its download buttons.
    showUrl(el, d, known, '');
    if (d.kind !== 'video') return Promise.resolve();
    return cachedThumb(d).then(function(poster) {
      var v = el.querySelector('video');
      if (v && poster) v.poster = poster;
    });
  }
  // Only checking: a click meanwhile starts the download (and the row is then left to it).
  el.setAttribute('data-state', 'checking');
  return cached(d.parts)
      .then(function(uris) {
        if (!uris || el.getAttribute('data-state') !== 'checking') return;
        if (isLargeVideo(d)) return showPlay(el, d);
        return (d.kind === 'video' ? cachedThumb(d) : Promise.resolve('')).then(function(poster) {
          if (el.getAttribute('data-state') === 'checking') showMedia(el, d, uris, poster);
        });
      })
      .catch(function() {})
      .then(function() {
        if (el.getAttribute('data-state') === 'checking') el.removeAttribute('data-state');
      });
}

function hydrateFile(el) {
  if (el.classList.contains('is-local')) return Promise.resolve();
  var parts = str(el.getAttribute('data-parts')).split(',').filter(isRef);
  if (!parts.length) return Promise.resolve();
  return cached(parts).then(function(uris) {
    if (uris) markLocal(el);
  }, function() {});
}

function hydrate(root) {
  if (!root || !vx()) return Promise.resolve();
  var sel = '.im-media, .im-file';
  var list = root.matches && root.matches(sel) ? [root] : Array.from(root.querySelectorAll(sel));
  var log = logEl();
  var stick = log ? nearBottom(log) : false;
  var jobs = list.map(function(el) { return el.classList.contains('im-file') ? hydrateFile(el) : hydrateOne(el); });
  return Promise.all(jobs).then(function() {
    var l = logEl();
    if (stick && l) l.scrollTop = l.scrollHeight;
  });
}

MC.bind({
  dataOf: dataOf,
  downloadHtml: downloadHtml,
  isLargeVideo: isLargeVideo,
  extOf: extOf,
  showPlay: showPlay,
  showMedia: showMedia,
  cached: cached,
  fetchedThumb: fetchedThumb,
  homeOf: homeOf,
  markLocal: markLocal,
  node: node,
  isRef: isRef,
  inv: inv,
  errText: errText,
  toast: toast,
  str: str
});

window.ComposerMedia = {
  CHAT_TYPE_URL: CHAT_TYPE_URL,
  CHANNEL_PREFIX: CHANNEL_PREFIX,
  KINDS: KINDS,
  parseChat: parseChat,
  recordOf: recordOf,
  kindLabel: kindLabel,
  preview: preview,
  absorb: absorb,
  bubble: bubble,
  bubbleMd: bubbleMd,
  hydrate: hydrate,
  heldHere: heldHere,
  mediaClick: MC.mediaClick,
  closeLightbox: MC.closeLightbox,
  fmtSize: fmtSize,
  fmtDur: fmtDur,
  extOf: extOf,
  errText: errText,
  urlCount: function() { return urls.size; }
};
})();
