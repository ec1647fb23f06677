// The composer: the input area under every conversation and channel. It keeps a draft per
// conversation (text and pending chips), gathers pictures, shots, videos, files, voice notes,
// cards, emoji and mentions, uploads their bytes as blobs in parts and hands finished message
// records to its host (the conversation or channel view) for sending, and searches the loaded
// history. Its pop-up over the tool row (shots, windows, mentions, cards, emoji) is
// composer_popups.js; turning picked files, shots and recordings into pending items is
// composer_intake.js; the reading side (records, previews, bubbles, received media) is
// composer_media.js, published here as members of `Composer`.
//
// Host object: sendText(text), sendRich(record) (promises), mentions(), cards() ([{id, name}]),
// messages() (loaded rows), search(q) (stored rows that match), reveal(id) (loads and shows a row).
(function() {
'use strict';

var PART_BYTES = 786432;
var HISTORY_ROWS = 80;
var INPUT_MIN_PX = 88;
var INPUT_MAX_PX = 180;
var FLASH_MS = 1200;


var drafts = {};
var cur = {id: '', room: false, channel: false};
var host = null;
// The conversations whose send is on its way: a second press there waits for it; others send.
var sending = new Set();
var installed = false;
var historySeq = 0;

// The pop-up over the tool row (composer_popups.js, loaded before this one; lent this
// composer's draft and host below).
var P = window.ComposerPopups;
var closePop = P.close, togglePop = P.toggle, insertAtCaret = P.insertAtCaret;

function M() { return window.ComposerMedia; }
function I() { return window.ComposerIntake; }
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
function errText(e) { return M().errText(e); }
function hasShell() { return !!(window.VX && typeof window.VX.hasShell === 'function' && window.VX.hasShell()); }
function inv(cmd, args) {
  return window.VX ? window.VX.inv(cmd, args) : Promise.reject(new Error('仅桌面版可用'));
}

function draft(id) {
  var key = id || '';
  if (!drafts[key]) drafts[key] = {text: '', pending: []};
  return drafts[key];
}

// ---- wire forms ----

function encode(record) { return JSON.stringify(record); }
function channelBody(record) { return M().CHANNEL_PREFIX + encode(record); }

// ---- markup ----

function toolHtml(act, ico, title, extraId) {
  return '<button type="button" class="im-tool" data-cx="' + act + '"' + (extraId ? ' id="' + extraId + '"' : '') +
      ' title="' + esc(title) + '" aria-label="' + esc(title) + '">' + icon(ico) + '</button>';
}

function caretHtml(act, title) {
  return '<button type="button" class="im-caret" data-cx="' + act + '" title="' + esc(title) + '" aria-label="' +
      esc(title) + '">' + icon('chevron') + '</button>';
}

function chipLabel(p) {
  if (p.kind === 'voice') return '语音 ' + M().fmtDur(p.dur);
  return p.name || M().kindLabel(p.kind);
}

function chipsHtml(d) {
  return d.pending
      .map(function(p) {
        var face = p.previewUrl ? '<img class="im-chip-img" alt="" src="' + esc(p.previewUrl) + '">' :
                                  '<span class="im-chip-ico">' +
                icon(p.kind === 'voice' ? 'mic' : p.kind === 'video' ? 'video' : 'file') + '</span>';
        var note = p.jpegFrom ?
            '<small class="im-chip-note">' + esc('由「' + p.jpegFrom + '」压缩为 JPEG') + '</small>' : '';
        return '<span class="im-chip" data-local="' + esc(p.localId) + '">' + face + '<b>' + esc(chipLabel(p)) +
            '</b>' + note + '<button type="button" class="im-chip-x" data-cx="remove" data-local="' + esc(p.localId) +
            '" title="移除">×</button></span>';
      })
      .join('');
}

function sendTitle() { return cur.channel ? '发布到频道' : tr('conv.send', '发送'); }

function markup() {
  var d = draft(cur.id);
  var ph = cur.channel ? '写一篇帖子… 完整 Markdown/GFM；Enter 发布，Shift+Enter 换行' :
                         tr('conv.placeholder', 'Enter 发送，Shift+Enter 换行');
  var ready = d.text.trim() || d.pending.length;
  var people = cur.room ? tr('conv.mention', '提及成员') : tr('conv.card', '发送名片');
  return '<div class="im-composer' + (cur.channel ? ' im-composer--channel' : '') + '">' +
      '<div id="conv-history" class="im-history" hidden><input id="conv-history-q" type="search" placeholder="' +
      esc(tr('conv.historyPh', '搜索当前会话')) + '"><div id="conv-history-list" class="im-history-list"></div></div>' +
      '<div class="im-tools">' + toolHtml('emoji', 'smile', tr('conv.emoji', '表情')) +
      toolHtml('shot', 'scissors', tr('conv.shot', '截图')) + caretHtml('shot-menu', tr('conv.shotHow', '截图方式')) +
      toolHtml('window', 'crop', tr('conv.window', '截取窗口')) +
      caretHtml('window-menu', tr('conv.pickWindow', '选择窗口')) +
      toolHtml('image', 'image', tr('conv.image', '图片')) + toolHtml('video', 'video', tr('conv.video', '视频')) +
      toolHtml('file', 'file', tr('conv.file', '文件')) +
      '<button type="button" class="im-tool' + (I().recording() ? ' is-rec' : '') + '" data-cx="mic" id="conv-mic" title="' +
      esc(tr('conv.voice', '语音')) + '" aria-label="' + esc(tr('conv.voice', '语音')) + '">' + icon('mic') +
      '</button>' +
      (cur.channel ? '' : toolHtml('people', cur.room ? 'at' : 'person', people) + caretHtml('people-menu', people)) +
      '<span class="im-tools-gap"></span>' + toolHtml('history', 'clock', tr('conv.history', '会话记录')) + '</div>' +
      '<div id="conv-pending" class="im-pending"' + (d.pending.length ? '' : ' hidden') + '>' + chipsHtml(d) +
      '</div>' +
      '<div class="im-input-row"><textarea id="conv-input" rows="3" placeholder="' + esc(ph) + '" aria-label="' +
      esc(sendTitle()) + '">' + esc(d.text) + '</textarea><button id="conv-send" class="im-send' +
      (ready ? ' is-ready' : '') + '" type="button" data-cx="send" title="' + esc(sendTitle()) + '">' + icon('send') +
      '</button></div>' +
      '<div id="conv-pop" class="im-pop" hidden></div>' +
      '<input id="conv-pick-image" type="file" accept="image/*" multiple hidden>' +
      '<input id="conv-pick-video" type="file" accept="video/mp4,video/webm,video/quicktime,.mp4,.webm,.mov" hidden>' +
      '<input id="conv-pick-file" type="file" hidden></div>';
}

function repaintChips() {
  var box = $('conv-pending');
  if (!box) return;
  var d = draft(cur.id);
  box.innerHTML = chipsHtml(d);
  box.hidden = !d.pending.length;
  updateReady();
}

function updateReady() {
  var send = $('conv-send');
  var input = $('conv-input');
  if (!send) return;
  var text = input ? input.value : draft(cur.id).text;
  send.classList.toggle('is-ready', !!(text.trim() || draft(cur.id).pending.length));
}

function fit() {
  var input = $('conv-input');
  if (!input) return;
  input.style.height = 'auto';
  input.style.height = Math.max(INPUT_MIN_PX, Math.min(INPUT_MAX_PX, input.scrollHeight)) + 'px';
}

// ---- conversations ----

function snapshot() {
  var input = $('conv-input');
  if (input && input.closest('.im-composer')) draft(cur.id).text = input.value;
}

function prepare(id, room, channel) {
  if (id && typeof id === 'object') return prepare(id.id, id.room, id.channel);
  snapshot();
  closePop();
  cur = {id: id ? String(id) : '', room: !!room, channel: !!channel};
  draft(cur.id);
}

function attach(h) {
  host = h || null;
  if (!installed) {
    installed = true;
    document.addEventListener('click', closeOnOutside);
  }
  var input = $('conv-input');
  if (!input || input.getAttribute('data-wired')) return;
  input.setAttribute('data-wired', '1');
  input.addEventListener('keydown', function(ev) {
    if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing || ev.keyCode === 229) return;
    ev.preventDefault();
    send();
  });
  input.addEventListener('input', function() {
    draft(cur.id).text = input.value;
    fit();
    updateReady();
  });
  // Once the chooser closes, with files or cancelled, the keys go back to the message box.
  var pick = function(id, take) {
    var el = $(id);
    if (!el) return;
    el.addEventListener('change', function() {
      var files = Array.from(el.files || []);
      el.value = '';
      input.focus();
      take(files);
    });
    el.addEventListener('cancel', function() { input.focus(); });
  };
  pick('conv-pick-image', function(files) { I().takePictures(files); });
  pick('conv-pick-video', function(files) {
    if (files[0]) I().takeVideo(files[0]);
  });
  pick('conv-pick-file', function(files) {
    if (files[0]) I().takeFile(files[0]);
  });
  var q = $('conv-history-q');
  if (q) q.addEventListener('input', paintHistory);
  fit();
  updateReady();
  input.focus();
}

// ---- clicks ----

function stop(ev) {
  if (ev && typeof ev.stopImmediatePropagation === 'function') ev.stopImmediatePropagation();
}

function onComposerClick(ev, el) {
  var act = el.getAttribute('data-cx');
  switch (act) {
    case 'send':
      send();
      break;
    case 'remove':
      removePending(el.getAttribute('data-local'));
      break;
    case 'emoji':
      stop(ev);
      togglePop('emoji', el);
      break;
    case 'emoji-tab':
      P.showEmojiTab(el.getAttribute('data-tab'));
      break;
    case 'emoji-pick':
      insertAtCaret(el.getAttribute('data-emoji'));
      P.rememberEmoji(el.getAttribute('data-emoji'));
      closePop();
      break;
    case 'shot':
      I().shootScreen(false);
      break;
    case 'shot-menu':
      stop(ev);
      togglePop('shot', el);
      break;
    case 'shot-full':
      closePop();
      I().shootScreen(false);
      break;
    case 'shot-hide':
      closePop();
      I().shootScreen(true);
      break;
    case 'window':
    case 'window-menu':
      stop(ev);
      togglePop('windows', el);
      break;
    case 'window-pick':
      closePop();
      I().shootWindow(Number(el.getAttribute('data-win')) || 0);
      break;
    case 'people':
    case 'people-menu':
      stop(ev);
      togglePop('people', el);
      break;
    case 'mention':
      insertAtCaret('@' + (el.getAttribute('data-name') || '') + ' ');
      closePop();
      break;
    case 'card':
      closePop();
      sendCard(el.getAttribute('data-id'), el.getAttribute('data-name') || '');
      break;
    case 'image':
    case 'video':
    case 'file':
      var picker = $('conv-pick-' + act);
      if (picker) picker.click();
      break;
    case 'mic':
      I().toggleVoice();
      break;
    case 'history':
      toggleHistory();
      break;
    case 'hist':
      jumpTo(el.getAttribute('data-mid'));
      break;
    default:
      break;
  }
}

// The one document click router: composer actions and received media.
function route(ev) {
  var t = ev.target;
  if (!t || !t.closest) return;
  var inComposer = t.closest('.im-composer');
  if (inComposer) {
    var el = t.closest('[data-cx]');
    if (el && inComposer.contains(el)) onComposerClick(ev, el);
    return;
  }
  if (t.closest('.im-media, .im-file, .im-card, .im-location, .im-lightbox, .chn-md-img')) M().mediaClick(ev);
}

// The event's path, also for targets that a repaint detached before this listener ran.
function pathOf(ev) {
  var p = typeof ev.composedPath === 'function' ? ev.composedPath() : [];
  if (p && p.length) return p;
  var out = [];
  for (var n = ev.target; n; n = n.parentNode) out.push(n);
  return out;
}

function closeOnOutside(ev) {
  if (!P.kind()) return;
  var inside = pathOf(ev).some(function(n) {
    return n && n.nodeType === 1 &&
        (n.id === 'conv-pop' || (n.classList && (n.classList.contains('im-tool') || n.classList.contains('im-caret') ||
                                                  n.classList.contains('im-pop'))));
  });
  if (!inside) closePop();
}

// ---- pending items ----

function addPending(id, item) {
  draft(id).pending.push(item);
  if (cur.id === id) repaintChips();
}

function removePending(lid) {
  var d = draft(cur.id);
  d.pending = d.pending.filter(function(p) {
    if (p.localId !== lid) return true;
    I().revoke(p.previewUrl);
    return false;
  });
  repaintChips();
}

// ---- sending ----

function putPart(bytes, mime) {
  return Promise.resolve(inv('blob_put_ref', {dataB64: I().toB64(bytes), mime: mime})).then(function(a) {
    if (!a || typeof a.ref !== 'string' || !a.ref) throw new Error('上传没有返回地址');
    return a;
  });
}

// Uploads the bytes in parts; answers {parts, home}.
function uploadBytes(bytes, mime) {
  if (!bytes || !bytes.length) return Promise.reject(new Error('没有可上传的内容'));
  var parts = [];
  var home = '';
  var chain = Promise.resolve();
  for (var off = 0; off < bytes.length; off += PART_BYTES) {
    (function(start) {
      chain = chain.then(function() {
        var first = start === 0;
        return putPart(bytes.subarray(start, Math.min(bytes.length, start + PART_BYTES)),
                       first ? mime || 'application/octet-stream' : 'application/octet-stream')
            .then(function(a) {
              parts.push(a.ref);
              if (typeof a.home === 'string' && a.home) home = a.home;
            });
      });
    })(off);
  }
  return chain.then(function() { return {parts: parts, home: home}; });
}

function upload(item) {
  return uploadBytes(item.bytes, item.mime).then(function(up) {
    // The upload keeps the bytes in this machine's cache: the file's bubble is drawn as held.
    if (item.kind === 'file') M().heldHere(up.parts);
    var thumb = item.thumbBytes && item.thumbBytes.length ?
        uploadBytes(item.thumbBytes, 'image/jpeg').then(function(t) { return t.parts[0]; }, function() { return ''; }) :
        Promise.resolve('');
    return thumb.then(function(th) {
      return {
        v: 1,
        kind: item.kind,
        text: '',
        mime: item.mime || '',
        name: item.name || '',
        size: item.size || item.bytes.length,
        w: item.w || 0,
        h: item.h || 0,
        dur: item.dur || 0,
        parts: up.parts,
        home: up.home,
        thumb: th
      };
    });
  });
}

function send() {
  if (!host) return Promise.resolve();
  var id = cur.id;
  if (sending.has(id)) return Promise.resolve();
  var d = draft(id);
  var input = $('conv-input');
  var text = (input ? input.value : d.text).trim();
  if (!text && !d.pending.length) return Promise.resolve();
  sending.add(id);
  var h = host;
  var items = d.pending.slice();
  // The text is cleared once handed over, unless the user has typed something else since.
  var clearText = function() {
    var box = cur.id === id ? $('conv-input') : null;
    if (box && box.value.trim() === text) box.value = '';
    if (box) d.text = box.value;
    else if (d.text.trim() === text) d.text = '';
    fit();
  };
  var first = text ? Promise.resolve().then(function() { return h.sendText(text); }).then(clearText) :
                     Promise.resolve();
  return first
      .then(function() {
        return items.reduce(function(p, item) {
          return p.then(function() {
            return upload(item).then(function(record) { return h.sendRich(record); }).then(function() {
              d.pending = d.pending.filter(function(x) { return x !== item; });
              I().revoke(item.previewUrl);
              if (cur.id === id) repaintChips();
            });
          });
        }, Promise.resolve());
      })
      .catch(function(e) { toast('发送失败：' + errText(e)); })
      .then(function() {
        sending.delete(id);
        updateReady();
      });
}

function sendCard(id, name) {
  if (!host || !id) return Promise.resolve();
  var record = {v: 1, kind: 'card', card: id, name: name, text: name};
  return Promise.resolve()
      .then(function() { return host.sendRich(record); })
      .catch(function(e) { toast('名片发送失败：' + errText(e)); });
}

// ---- history ----

function clock(ts) {
  var n = Number(ts);
  if (!(n > 0)) return '';
  var d = new Date(n);
  if (isNaN(d.getTime())) return '';
  var two = function(v) { return (v < 10 ? '0' : '') + v; };
  return two(d.getHours()) + ':' + two(d.getMinutes());
}

function haystack(m) {
  var media = M().recordOf(m);
  return (M().preview(m) + '\n' + (typeof m.text === 'string' ? m.text : '') + '\n' +
          (media && typeof media.name === 'string' ? media.name : ''))
      .toLowerCase();
}

function historyRows(q) {
  if (q && host && typeof host.search === 'function') {
    return Promise.resolve()
        .then(function() { return host.search(q); })
        .then(function(rows) { return Array.isArray(rows) ? rows.slice().reverse() : []; }, function() { return []; });
  }
  var all = [];
  try {
    all = host && typeof host.messages === 'function' ? host.messages() || [] : [];
  } catch (e) {
    all = [];
  }
  var hits = all.filter(function(m) { return m && (!q || haystack(m).indexOf(q) >= 0); });
  return Promise.resolve(hits.slice(-HISTORY_ROWS).reverse());
}

function paintHistory() {
  var list = $('conv-history-list');
  var field = $('conv-history-q');
  if (!list) return Promise.resolve();
  var q = field ? field.value.trim().toLowerCase() : '';
  var seq = ++historySeq;
  return historyRows(q).then(function(rows) {
    if (seq !== historySeq) return;
    if (!rows.length) {
      list.innerHTML = '<div class="im-history-none">' + esc(tr('conv.noHistory', '没有匹配的记录')) + '</div>';
      return;
    }
    list.innerHTML = rows
                         .map(function(m) {
                           return '<button type="button" class="im-history-row" data-cx="hist" data-mid="' +
                               esc(m.id) + '"><time>' + esc(clock(m.ts)) + '</time><span>' + esc(M().preview(m)) +
                               '</span></button>';
                         })
                         .join('');
  });
}

function toggleHistory() {
  var panel = $('conv-history');
  if (!panel) return Promise.resolve();
  panel.hidden = !panel.hidden;
  if (panel.hidden) return Promise.resolve();
  var field = $('conv-history-q');
  if (field) field.focus();
  return paintHistory();
}

function findRow(id) {
  var found = null;
  document.querySelectorAll('.im-msg[data-mid], .chn-post[data-mid]').forEach(function(el) {
    if (!found && el.getAttribute('data-mid') === id) found = el;
  });
  return found;
}

function jumpTo(id) {
  if (!id) return Promise.resolve();
  var el = findRow(id);
  var canReveal = !el && host && typeof host.reveal === 'function';
  var ready = canReveal ? Promise.resolve().then(function() { return host.reveal(id); }) : Promise.resolve();
  return ready.catch(function() {}).then(function() {
    var row = findRow(id);
    if (!row) return;
    if (typeof row.scrollIntoView === 'function') row.scrollIntoView({block: 'center'});
    row.classList.add('im-flash');
    setTimeout(function() { row.classList.remove('im-flash'); }, FLASH_MS);
  });
}

document.addEventListener('click', route);
// Escape closes the pop-up and an enlarged picture, also where no composer was attached (the
// feed of a channel the user only reads).
document.addEventListener('keydown', function(ev) {
  if (ev.key !== 'Escape') return;
  closePop();
  M().closeLightbox();
});
P.bind({
  cur: function() { return cur; },
  host: function() { return host; },
  draft: draft,
  fit: fit,
  updateReady: updateReady,
  inv: inv,
  errText: errText
});
I().bind({
  current: function() { return cur.id; },
  add: addPending,
  toast: toast,
  errText: errText,
  inv: inv,
  hasShell: hasShell
});

var media = M();
window.Composer = {
  prepare: prepare,
  markup: markup,
  attach: attach,
  snapshot: snapshot,
  encode: encode,
  channelBody: channelBody,
  toggleHistory: toggleHistory,
  absorb: media.absorb,
  preview: media.preview,
  bubble: media.bubble,
  bubbleMd: media.bubbleMd,
  hydrate: media.hydrate,
  parseChat: media.parseChat,
  send: send,
  sizeLabel: media.fmtSize,
  durationLabel: media.fmtDur
};
})();
