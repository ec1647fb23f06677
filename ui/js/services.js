// Node-service store: the nodes the user can connect to, kept in a normal form and saved
// through the local catalogue (`server_load` / `server_save`). Page global `NodeSvc`, plus
// `CURRENT_SVC` and `_vxReconnecting`, and the shared markup escaper `escHtml`.
(function() {
'use strict';

var MAX_SERVICES = 50;
var MODES = ['nat', 'lan', 'selfhost'];
var list = [];

function escHtml(s) {
  return String(s === undefined || s === null ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}

var HEX64 = /^[0-9a-fA-F]{64}$/;

function pubkeyOf(node) {
  var text = String(node === undefined || node === null ? '' : node).trim();
  if (HEX64.test(text)) return text.toLowerCase();
  try {
    var v = JSON.parse(text);
    if (v && typeof v === 'object' && typeof v.id === 'string' && HEX64.test(v.id)) return v.id.toLowerCase();
  } catch (e) { /* not JSON */
  }
  return null;
}

function newId() {
  var rand = '';
  for (var i = 0; i < 4; i++) rand += Math.floor(Math.random() * 36).toString(36);
  return 's' + Date.now().toString(36) + rand;
}

function text(v) {
  return typeof v === 'string' ? v.trim() : (v === undefined || v === null ? '' : String(v).trim());
}
function orNull(v) {
  var s = text(v);
  return s ? s : null;
}

function normalise(svc) {
  var s = svc || {};
  var mode = text(s.mode);
  return {
    id: text(s.id) || newId(),
    name: text(s.name),
    mode: mode || 'nat',
    node: text(s.node),
    relayUrls: Array.isArray(s.relayUrls) ? s.relayUrls.map(String) : [],
    pkarrUrl: orNull(s.pkarrUrl),
    dnsOrigin: orNull(s.dnsOrigin),
    contact: text(s.contact),
    location: text(s.location),
    note: text(s.note)
  };
}

// The node services are asked as this module loads, their answer coming back while the later
// start scripts run; the start's load() takes it. A save before that leaves it behind.
var startRead = null;
if (window.VX && window.VX.hasShell()) {
  startRead = window.VX.inv('server_load', {});
  startRead.catch(function() {});
}

function save() {
  list = list.slice(0, MAX_SERVICES);
  startRead = null;
  if (!window.VX || !window.VX.hasShell()) return;
  window.VX.inv('server_save', {data: JSON.stringify(list)}).catch(function() {});
}

function load() {
  list = [];
  if (!window.VX) return Promise.resolve([]);
  var asked = startRead || window.VX.inv('server_load', {});
  startRead = null;
  return asked
      .then(function(answer) {
        var v = answer === null || answer === undefined || answer === '' ?
            [] :
            (typeof answer === 'string' ? JSON.parse(answer) : answer);
        list = Array.isArray(v) ? v.slice(0, MAX_SERVICES)
                                      .filter(function(x) { return x && typeof x === 'object'; })
                                      .map(normalise) :
                                  [];
        return list.slice();
      })
      .catch(function() {
        list = [];
        return [];
      });
}

function sameService(a, b) { return a.id === b.id || (a.node === b.node && a.mode === b.mode); }

function put(svc) {
  var rec = normalise(svc);
  var at = -1;
  for (var i = 0; i < list.length; i++) {
    if ((svc && text(svc.id) && list[i].id === rec.id) || sameService(list[i], rec)) {
      at = i;
      break;
    }
  }
  if (at >= 0) {
    rec.id = list[at].id;
    list[at] = rec;
  } else {
    list.unshift(rec);
  }
  save();
  return Object.assign({}, rec);
}

function remove(id) {
  list = list.filter(function(s) { return s.id !== id; });
  save();
}

function get(id) {
  for (var i = 0; i < list.length; i++)
    if (list[i].id === id) return Object.assign({}, list[i]);
  return null;
}

function shortNode(s) {
  var t = String(s === undefined || s === null ? '' : s);
  if (!t) return '';
  return t.length <= 24 ? t : t.slice(0, 12) + '…' + t.slice(-8);
}

window.escHtml = escHtml;
window.shortNode = shortNode;
window.NodeSvc = {
  MODES: MODES,
  load: load,
  list: function() { return list.map(function(s) { return Object.assign({}, s); }); },
  get: get,
  put: put,
  remove: remove,
  pubkeyOf: pubkeyOf,
  normalise: normalise
};
window.CURRENT_SVC = null;
window._vxReconnecting = false;
})();
