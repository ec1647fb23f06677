// Per-identity cache of the directory, added entities, groups, channels and contact cards
// in the back end's catalogue, so lists draw at once on the next start. Global `ListCache`.
(function() {
'use strict';

var LISTS = ['directory', 'added', 'groups', 'channels', 'cards'];
var SAVE_DELAY_MS = 400;
var user = '';
var lists = {};
var changed = {};
var timer = null;

function reset() {
  lists = {};
  changed = {};
  LISTS.forEach(function(name) { lists[name] = []; });
}

function bridge() { return window.VX && window.VX.hasShell() ? window.VX : null; }

function snapshot() {
  var out = {};
  LISTS.forEach(function(name) { out[name] = lists[name].slice(); });
  return out;
}

function bind(id) {
  user = id ? String(id) : '';
  reset();
  var vx = bridge();
  if (!user || !vx) return Promise.resolve(snapshot());
  var bound = user;
  return vx.inv('catalog_load', {user: bound})
      .then(function(answer) {
        var v = answer === null || answer === undefined || answer === '' ?
            {} :
            (typeof answer === 'string' ? JSON.parse(answer) : answer);
        if (!v || typeof v !== 'object' || Array.isArray(v)) v = {};
        if (user !== bound) return snapshot();
        LISTS.forEach(function(name) { lists[name] = Array.isArray(v[name]) ? v[name] : []; });
        return snapshot();
      })
      .catch(function() { return snapshot(); });
}

function stripInline(item) {
  if (!item || typeof item !== 'object' || Array.isArray(item)) return item;
  var copy = Object.assign({}, item);
  ['avatar', 'cover'].forEach(function(k) {
    if (typeof copy[k] === 'string' && copy[k].indexOf('data:') === 0) delete copy[k];
  });
  return copy;
}

function put(rec) {
  if (!rec) return;
  LISTS.forEach(function(name) {
    if (!Array.isArray(rec[name])) return;
    lists[name] = rec[name].map(stripInline);
    changed[name] = true;
  });
  if (user && bridge()) {
    if (timer) clearTimeout(timer);
    timer = setTimeout(function() {
      timer = null;
      flush();
    }, SAVE_DELAY_MS);
  }
}

function flush() {
  var vx = bridge();
  var names = Object.keys(changed);
  if (!user || !vx || !names.length) return;
  changed = {};
  names.forEach(function(name) {
    vx.inv('catalog_save', {user: user, kind: name, data: JSON.stringify(lists[name])}).catch(function() {});
  });
}

reset();
window.addEventListener('pagehide', flush);
window.addEventListener('beforeunload', flush);
document.addEventListener('visibilitychange', function() {
  if (document.visibilityState === 'hidden') flush();
});

window.ListCache = {
  bind: bind,
  snapshot: snapshot,
  put: put,
  flush: flush
};
})();
