// Pure helpers of the messaging views: entity types, clock and day labels, continuation of
// messages, short ids and avatar colours.
(function() {
'use strict';

var ENTITY_TYPES = [
  {key: 'person', label: '朋友', prefixes: ['person']}, {key: 'device', label: '设备', prefixes: ['device']},
  {key: 'vehicle', label: '车辆', prefixes: ['vehicle']},
  {key: 'agent', label: '智能体', prefixes: ['agent']}, {key: 'robot', label: '机器人', prefixes: ['robot']},
  {key: 'compute', label: '大模型', prefixes: ['compute', 'model']}
];
var OTHER = {key: 'other', label: '其他', prefixes: []};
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

function dayLabel(ts) {
  var d = validDate(ts);
  if (!d) return '';
  var now = Date.now();
  if (sameDay(ts, now)) return '今天';
  if (sameDay(ts, now - 24 * 3600 * 1000)) return '昨天';
  return d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
}

function listTime(ts) {
  var d = validDate(ts);
  if (!d) return '';
  var now = Date.now();
  if (sameDay(ts, now)) return msgClock(ts);
  if (sameDay(ts, now - 24 * 3600 * 1000)) return '昨天';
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

function escapeHtml(s) {
  return String(s === null || s === undefined ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}

window.ENTITY_TYPES = ENTITY_TYPES;
window.ImHelpers = {
  kindType: kindType,
  typeMeta: typeMeta,
  msgClock: msgClock,
  dayLabel: dayLabel,
  listTime: listTime,
  sameDay: sameDay,
  continues: continues,
  shortId: shortId,
  avatarColor: avatarColor,
  escapeHtml: escapeHtml
};
window.typeMeta = typeMeta;
})();
