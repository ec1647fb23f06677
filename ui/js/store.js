// Durable page storage: writes and removals of keys that begin with "quorvel" or "vx-"
// are mirrored into the back end's UI-state file, `UIStore.hydrate()` brings them back at
// start-up, and the last uncaught page error is recorded under "vx-lasterror".
(function() {
'use strict';

var proto = window.Storage && window.Storage.prototype;
var rawSet = proto ? proto.setItem : null;
var rawRemove = proto ? proto.removeItem : null;

function durable(key) {
  var k = String(key);
  return k.indexOf('quorvel') === 0 || k.indexOf('vx-') === 0;
}

function bridge() { return window.VX && window.VX.hasShell() ? window.VX : null; }

// The saved keys are asked as this module loads: the answer comes back while the later start
// scripts run, and the start's hydrate() takes it instead of asking once they all have. A key
// written before that leaves it behind (the answer could predate the write).
var startRead = null;
if (bridge()) {
  startRead = bridge().inv('ui_kv_get_all', {});
  startRead.catch(function() {});
}

function mirror(key, value) {
  var vx = bridge();
  if (!vx) return;
  startRead = null;
  vx.inv('ui_kv_set', {key: String(key), value: value}).catch(function() {});
}

// The prototype is patched (not the storage object) so that no webview stores the
// replacement functions as items.
if (proto && !proto.__vxMirrored) {
  proto.setItem = function(key, value) {
    rawSet.call(this, key, value);
    if (this === window.localStorage && durable(key)) mirror(key, String(value));
  };
  proto.removeItem = function(key) {
    rawRemove.call(this, key);
    if (this === window.localStorage && durable(key)) mirror(key, null);
  };
  Object.defineProperty(proto, '__vxMirrored', {value: true});
}

function parseObject(text) {
  if (text === null || text === undefined || text === '') return {};
  var v = typeof text === 'string' ? JSON.parse(text) : text;
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
  return v;
}

function hydrate() {
  var vx = bridge();
  if (!vx) return Promise.resolve();
  var asked = startRead || vx.inv('ui_kv_get_all', {});
  startRead = null;
  return asked
      .then(function(answer) {
        var all = parseObject(answer);
        Object.keys(all).forEach(function(key) {
          var value = all[key];
          if (value === null || value === undefined) return;
          rawSet.call(window.localStorage, key, typeof value === 'string' ? value : JSON.stringify(value));
        });
      })
      .catch(function() {});
}

var RETIRED = ['quorvel-entities', 'quorvel-node-services', 'quorvel-servers', 'quorvel-pubkeys'];

function dropDomainJson() {
  var ls;
  try {
    ls = window.localStorage;
  } catch (e) {
    return;
  }
  var doomed = RETIRED.slice();
  for (var i = 0; i < ls.length; i++) {
    var key = ls.key(i);
    if (key && key.indexOf('quorvel:profile:') === 0) doomed.push(key);
  }
  // Only what is there: each removal is a write of the back end's file, and the start waits on
  // none of them.
  doomed.forEach(function(key) {
    try {
      if (ls.getItem(key) !== null) ls.removeItem(key);
    } catch (e) { /* storage refused */
    }
  });
}

window.addEventListener('error', function(ev) {
  if (!bridge()) return;
  var file = String(ev.filename || '').split('/').pop();
  mirror('vx-lasterror', String(ev.message || 'error') + ' @ ' + file + ':' + (ev.lineno || 0));
});

window.UIStore = {
  hydrate: hydrate,
  dropDomainJson: dropDomainJson,
  isDurable: durable
};
})();
