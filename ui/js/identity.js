// The page's identities (`Identity`): the local identities of the vault, the nicknames the
// user gave them, the selected identity, the node service chosen for each, and `user`, an
// in-memory picture of the current user with its extension attributes.
(function() {
'use strict';

var NAMES_KEY = 'quorvel-identity-names';
var CURRENT_KEY = 'quorvel-current-user';
var SVC_KEY = 'quorvel-identity-svc';

function emptyUser() { return {id: '', name: '', attrs: {}, attrNotes: {}}; }

var user = emptyUser();

function read(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function write(key, text) {
  try {
    window.localStorage.setItem(key, text);
  } catch (e) { /* storage refused */
  }
}

// An object stored as JSON; anything unreadable counts as empty.
function readObject(key) {
  try {
    var v = JSON.parse(read(key));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

function text(v) { return v === undefined || v === null ? '' : String(v); }

function list() {
  if (!window.VX) return Promise.resolve([]);
  return window.VX.inv('list_identities', {})
      .then(
          function(ids) {
            return Array.isArray(ids) ? ids.filter(function(id) { return typeof id === 'string'; }) : [];
          },
          function() { return []; });
}

function nameOf(id) {
  var v = readObject(NAMES_KEY)[text(id)];
  return typeof v === 'string' ? v.trim() : '';
}

function label(id) {
  var pk = text(id);
  if (!pk) return '';
  return nameOf(pk) || pk.slice(0, 8) + '…';
}

function current() { return read(CURRENT_KEY) || ''; }

function setName(id, name) {
  var pk = text(id);
  if (!pk) return;
  var names = readObject(NAMES_KEY);
  var nick = text(name).trim();
  if (nick)
    names[pk] = nick;
  else
    delete names[pk];
  write(NAMES_KEY, JSON.stringify(names));
  if (pk === current() && user.id === pk) user.name = label(pk);
}

function create(name) {
  return window.VX.inv('create_identity', {}).then(function(id) {
    var pk = text(id);
    if (name !== undefined && name !== null && text(name).trim()) setName(pk, name);
    return pk;
  });
}

function profile() { return window.Profile || null; }

function profileRows(id) {
  var p = profile();
  if (!p || typeof p.extAttrRows !== 'function') return [];
  try {
    var rows = p.extAttrRows(id);
    return Array.isArray(rows) ? rows : [];
  } catch (e) {
    return [];
  }
}

function displayName(id) {
  var p = profile();
  if (!p || typeof p.get !== 'function') return '';
  try {
    var rec = p.get(id) || {};
    return typeof rec.displayName === 'string' ? rec.displayName.trim() : '';
  } catch (e) {
    return '';
  }
}

function clearUser() { user = emptyUser(); }

function hydrateUser(id) {
  var pk = (id === undefined || id === null ? current() : text(id)).trim();
  if (!pk) {
    clearUser();
    return;
  }
  var next = {id: pk, name: label(pk), attrs: {}, attrNotes: {}};
  profileRows(pk).forEach(function(row) {
    var key = row && row.key !== undefined && row.key !== null ? String(row.key) : '';
    if (!key) return;
    next.attrs[key] = text(row.value);
    var note = text(row.note);
    if (note) next.attrNotes[key] = note;
  });
  var shown = displayName(pk);
  if (shown) next.name = shown;
  user = next;
}

function setCurrent(id) {
  var pk = text(id);
  write(CURRENT_KEY, pk);
  hydrateUser(pk);
}

function svcOf(id) {
  var svc = readObject(SVC_KEY)[text(id)];
  return svc && typeof svc === 'object' ? svc : null;
}

function setSvc(id, svc) {
  var pk = text(id);
  if (!pk) return;
  var all = readObject(SVC_KEY);
  all[pk] = svc;
  write(SVC_KEY, JSON.stringify(all));
}

function attr(key) {
  var k = text(key).trim();
  if (!k || !Object.prototype.hasOwnProperty.call(user.attrs, k)) return '';
  return text(user.attrs[k]);
}

function attrRows() {
  return Object.keys(user.attrs)
      .map(function(k) { return {key: k, value: text(user.attrs[k]), note: text(user.attrNotes[k])}; });
}

window.Identity = {
  get user() { return user; },
  list: list,
  create: create,
  nameOf: nameOf,
  setName: setName,
  current: current,
  setCurrent: setCurrent,
  label: label,
  svcOf: svcOf,
  setSvc: setSvc,
  attr: attr,
  attrRows: attrRows,
  hydrateUser: hydrateUser,
  clearUser: clearUser
};
})();
