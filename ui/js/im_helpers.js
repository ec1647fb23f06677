// Pure helpers of the messaging views: entity types, the stored form of a message, unread
// labels, clock and day labels, continuation of messages, short ids and avatar colours.
// Each is also a page-wide function of its own name.
(function() {
'use strict';

var ENTITY_TYPES = [
  {key: 'person', label: '朋友', icon: 'person', prefixes: ['person']},
  {key: 'device', label: '设备', icon: 'device', prefixes: ['device']},
  {key: 'vehicle', label: '车辆', icon: 'vehicle', prefixes: ['vehicle']},
  {key: 'agent', label: '智能体', icon: 'agent', prefixes: ['agent']},
  {key: 'robot', label: '机器人', icon: 'robot', prefixes: ['robot']},
  {key: 'compute', label: '大模型', icon: 'llm', prefixes: ['compute', 'model']}
];
var OTHER = {key: 'other', label: '其他', icon: 'file', prefixes: []};
var DAY_MS = 24 * 3600 * 1000;
var PALETTE = ['#3987e5', '#1fb182', '#9085e9', '#d55181', '#eb6834', '#22c55e', '#e5b95f'];
var CONTINUE_MS = 5 * 60 * 1000;

function typeMeta(kind) {
  var k = String(kind || '').toLowerCase();
  for (var i = 0; i < ENTITY_TYPES.length; i++) {
    var t = ENTITY_TYPES[i];
    for (var j = 0; j < t.prefixes.length; j++) {
      var p = t.prefixes[j];
      if (k === p || k.indexOf(p + '.') === 0) return t;
    }
  }
  return OTHER;
}

function kindType(kind) { return typeMeta(kind).key; }

function pad(n) { return n < 10 ? '0' + n : String(n); }

function validDate(ts) {
  var n = Number(ts);
  if (!n || !isFinite(n)) return null;
  var d = new Date(n);
  return isNaN(d.getTime()) ? null : d;
}

function msgClock(ts) {
  var d = validDate(ts);
  return d ? pad(d.getHours()) + ':' + pad(d.getMinutes()) : '';
}

function sameDay(a, b) {
  var x = validDate(a), y = validDate(b);
  if (!x || !y) return false;
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

// The translation of `key`, or `fallback` without the translator.
function tr(key, fallback) {
  if (typeof window.t !== 'function') return fallback;
  var text = window.t(key);
  return text && text !== key ? text : fallback;
}

function dayLabel(ts) {
  var d = validDate(ts);
  if (!d) return '';
  var now = Date.now();
  if (sameDay(ts, now)) return tr('day.today', '今天');
  if (sameDay(ts, now - DAY_MS)) return tr('day.yesterday', '昨天');
  return d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
}

function listTime(ts) {
  var d = validDate(ts);
  if (!d) return '';
  var now = Date.now();
  if (sameDay(ts, now)) return msgClock(ts);
  if (sameDay(ts, now - DAY_MS)) return tr('day.yesterday', '昨天');
  if (d.getFullYear() === new Date(now).getFullYear()) return (d.getMonth() + 1) + '/' + d.getDate();
  return d.getFullYear() + '/' + (d.getMonth() + 1) + '/' + d.getDate();
}

// A message continues the one before: same sender, same day, within five minutes.
function continues(prev, m) {
  if (!prev || !m || prev.from !== m.from) return false;
  if (!sameDay(prev.ts, m.ts)) return false;
  var gap = Number(m.ts) - Number(prev.ts);
  return gap >= 0 && gap < CONTINUE_MS;
}

function shortId(id) {
  var s = String(id === null || id === undefined ? '' : id);
  return s.length <= 12 ? s : s.slice(0, 8) + '…';
}

function avatarColor(id) {
  var s = String(id === null || id === undefined ? '' : id);
  var h = 0;
  for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

// An unread count as a badge shows it: empty for none, "99+" above 99.
function formatUnread(n) {
  var v = Number(n);
  if (!(v > 0)) return '';
  return v > 99 ? '99+' : String(Math.floor(v));
}

var MEDIA_KEYS =
    ['v', 'kind', 'text', 'mime', 'name', 'size', 'w', 'h', 'dur', 'parts', 'home', 'thumb', 'card'];
var MEDIA_DEFAULTS = {
  v: 1, kind: '', text: '', mime: '', name: '', size: 0, w: 0, h: 0, dur: 0, home: '', thumb: '', card: ''
};
var MEDIA_EXTRA = {
  location: {lat: 0, lng: 0, address: ''},
  transfer: {currency: '', note: '', state: ''}
};

function orDefault(v, d) { return v === undefined || v === null ? d : v; }

// The stored form of a message: the members the chat log keeps, each with its default.
function slimMsg(m) {
  var src = m || {};
  var out = {
    id: src.id,
    from: src.from,
    to: src.to,
    body: typeof src.body === 'string' ? src.body : '',
    ts: typeof src.ts === 'number' ? src.ts : Number(src.ts) || 0,
    group: src.group === true,
    channel: src.channel === true,
    typeUrl: typeof src.typeUrl === 'string' ? src.typeUrl : '',
    kind: typeof src.kind === 'string' && src.kind ? src.kind : 'text',
    text: typeof src.text === 'string' ? src.text : '',
    status: typeof src.status === 'number' ? src.status : 0,
    gramId: src.gramId === undefined || src.gramId === null || src.gramId === '' ? 0 : src.gramId
  };
  if (src.media && typeof src.media === 'object') {
    var given = src.media;
    var media = {};
    MEDIA_KEYS.forEach(function(k) {
      media[k] = k === 'parts' ? (Array.isArray(given.parts) ? given.parts : []) : orDefault(given[k], MEDIA_DEFAULTS[k]);
    });
    var extra = MEDIA_EXTRA[media.kind] || {};
    Object.keys(extra).forEach(function(k) { media[k] = orDefault(given[k], extra[k]); });
    if (media.kind === 'transfer') media.amount = given.amount !== undefined ? given.amount : '';
    out.media = media;
  }
  if (src.seq !== undefined && src.seq !== null && src.seq !== '' && Number(src.seq) !== 0) out.seq = src.seq;
  if (src.byAgent === true) out.byAgent = true;
  return out;
}

function escapeHtml(s) {
  return String(s === null || s === undefined ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}

// A notice through the page's toast when it has one.
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e); }
// Calls the page global `name` when it is a function.
function callIf(name, args) {
  if (typeof window[name] === 'function') return window[name].apply(null, args || []);
  return undefined;
}

// What the messaging controller (im.js) and its views (im_views.js) share: the shell's invoke, a
// page global called when it is there (a failure logged, not thrown into the caller), a module of
// the page by name, a registry's entry that may not be there, and a promise whose failure is
// already told elsewhere.
function shellOf() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function invoke(cmd, args) {
  var x = shellOf();
  return x ? x.inv(cmd, args || {}) : Promise.reject(new Error('no shell'));
}
function callGuarded(name, args) {
  if (typeof window[name] !== 'function') return undefined;
  try {
    return window[name].apply(null, args || []);
  } catch (e) {
    console.error(name, e);
    return undefined;
  }
}
function pageModule(name) { return window[name] || null; }
function hasFn(m, fn) { return !!(m && typeof m[fn] === 'function'); }
function byIdIn(registry, id) {
  try {
    return hasFn(registry, 'byId') ? registry.byId(id) : null;
  } catch (e) {
    return null;
  }
}
function settled(p) { return Promise.resolve(p).catch(function() {}); }
window.ImShared = {
  vx: shellOf,
  inv: invoke,
  callIf: callGuarded,
  mod: pageModule,
  has: hasFn,
  byIdOf: byIdIn,
  settled: settled
};

// A name another party gives a file (a received picture, voice note, video or file), as the page
// shows it and hands it back to be saved: without the characters that reorder the text around them
// (bidirectional marks, embeddings, overrides and isolates) and those that show nothing (Unicode's
// default-ignorable code points, the interlinear annotation marks, the braille blank), so that
// "invoice\u202Efdp.sh" cannot read as "invoicehs.pdf". A joiner between two pictographs (the first
// one's skin tone and presentation selector between them) and a presentation selector right after
// one stay, as emoji need them, and so does a non-joiner a script shapes its words by. The back
// end drops the same before the name becomes a file name.
var REORDERS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
var SHOWS_NOTHING = /[\p{Default_Ignorable_Code_Point}\u2800\uFFF9-\uFFFB]/u;
var PICTOGRAPH = /\p{Extended_Pictographic}/u;
var SKIN_TONE = /\p{Emoji_Modifier}/u;
// A zero-width non-joiner between two letters of a script that shapes its words by it stays: it
// keeps two letters of a cursive script from joining (Persian writes a verb's prefix so) and shows
// an Indic script's virama instead of a conjunct; so does a zero-width joiner after such a virama.
// The back end keeps the same.
var LETTER_OR_MARK = /[\p{L}\p{M}]/u;
var NON_JOINER_SCRIPTS = ['Arabic', 'Syriac', 'Nko', 'Mongolian', 'Mandaic', 'Manichaean', 'Psalter_Pahlavi', 'Adlam',
                          'Hanifi_Rohingya', 'Sogdian', 'Devanagari', 'Bengali', 'Gurmukhi', 'Gujarati', 'Oriya',
                          'Tamil', 'Telugu', 'Kannada', 'Malayalam', 'Sinhala']
                             .map(function(s) { return new RegExp('\\p{Script_Extensions=' + s + '}', 'u'); });
// The viramas of those Indic scripts: a zero-width joiner after one makes the half form or the
// ligature the word is written with (the Sinhala "Sri").
var VIRAMA = /[\u094D\u09CD\u0A4D\u0ACD\u0B4D\u0BCD\u0C4D\u0CCD\u0D3B\u0D3C\u0D4D\u0DCA]/;
function nonJoinerShapes(before, after) {
  if (!LETTER_OR_MARK.test(before) || !LETTER_OR_MARK.test(after)) return false;
  return NON_JOINER_SCRIPTS.some(function(re) { return re.test(before) && re.test(after); });
}
function shownFileName(name) {
  var chars = Array.from(typeof name === 'string' ? name : '');
  var out = '';
  var emojiBefore = false;
  for (var i = 0; i < chars.length; i++) {
    var c = chars[i];
    if (REORDERS.test(c)) continue;
    var between = (c === '\u200C' || c === '\u200D') && i > 0 && i + 1 < chars.length &&
        nonJoinerShapes(chars[i - 1], chars[i + 1]);
    if (between && (c === '\u200C' || VIRAMA.test(chars[i - 1]))) {
      emojiBefore = false;
    } else if (SHOWS_NOTHING.test(c)) {
      var afterPictograph = i > 0 && PICTOGRAPH.test(chars[i - 1]);
      var joins = c === '\u200D' && emojiBefore && i + 1 < chars.length && PICTOGRAPH.test(chars[i + 1]);
      if (!joins && !(c === '\uFE0F' && afterPictograph)) continue;
      emojiBefore = c === '\uFE0F';
    } else {
      emojiBefore = PICTOGRAPH.test(c) || (emojiBefore && SKIN_TONE.test(c));
    }
    out += c;
  }
  return out;
}

window.ENTITY_TYPES = ENTITY_TYPES;
// Local storage: the value of `key` (value undefined), or it set (a text) or removed (null).
// Storage that cannot be used keeps nothing and reads as nothing.
function storage(key, value) {
  try {
    if (value === undefined) return localStorage.getItem(key);
    if (value === null)
      localStorage.removeItem(key);
    else
      localStorage.setItem(key, value);
  } catch (e) {
  }
  return null;
}

window.ImHelpers = {
  storage: storage,
  toast: toast,
  errText: errText,
  callIf: callIf,
  kindType: kindType,
  typeMeta: typeMeta,
  slimMsg: slimMsg,
  formatUnread: formatUnread,
  msgClock: msgClock,
  dayLabel: dayLabel,
  listTime: listTime,
  sameDay: sameDay,
  continues: continues,
  shortId: shortId,
  avatarColor: avatarColor,
  escapeHtml: escapeHtml,
  shownFileName: shownFileName
};
['kindType', 'typeMeta', 'slimMsg', 'formatUnread', 'msgClock', 'dayLabel', 'listTime', 'sameDay', 'continues',
 'shortId', 'avatarColor']
    .forEach(function(name) { window[name] = window.ImHelpers[name]; });
})();
