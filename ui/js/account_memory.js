// `AccountMemory`: the page's memory of accounts (the account key each account name was last
// answered with, the account that last logged in), the account named in the log-in card's row,
// the federation's name and the relay and discovery endpoints the account commands carry. The
// account view (account.js) and its import panel (account_import.js), both loaded after this one,
// read them here.
(function() {
'use strict';

// The host of the built-in relay and discovery endpoints; the back end's defaults use the same.
var RELAY_HOST = 'relay.quorvel.io';
var DEFAULT_RELAY_URL = 'https://' + RELAY_HOST + ':8443';
var DEFAULT_PKARR_URL = 'https://' + RELAY_HOST + ':8444/pkarr';
var KEYS = 'quorvel-account-keys';
var LAST = 'quorvel-account-last';

function $(id) { return document.getElementById(id); }
function read(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}
function write(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) { /* storage refused */
  }
}
function readObject(key) {
  try {
    var v = JSON.parse(read(key) || '');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (e) {
    return null;
  }
}
function isAccountName(s) { return typeof s === 'string' && s.indexOf('@', 1) >= 1; }

function accountKeys() { return readObject(KEYS) || {}; }

function storeKey(name, key) {
  if (!name || !key) return;
  var keys = accountKeys();
  keys[String(name)] = String(key);
  write(KEYS, JSON.stringify(keys));
}

function lastAccount() {
  var v = readObject(LAST);
  if (!v || typeof v.local !== 'string' || typeof v.domain !== 'string') return null;
  return {local: v.local, domain: v.domain};
}

function lastName() {
  var last = lastAccount();
  return last ? last.local.toLowerCase() + '@' + last.domain.toLowerCase() : '';
}

function formParts() {
  return {
    local: (($('acct-local') || {}).value || '').trim(),
    // A domain typed under "其他域名…" (account_domain.js) is the one the drop-down stands for.
    domain: (window.AccountDomain ? window.AccountDomain.value() : ($('acct-domain') || {}).value || '').trim()
  };
}

function fullName() {
  var p = formParts();
  return p.local && p.domain ? p.local.toLowerCase() + '@' + p.domain.toLowerCase() : '';
}

function federationName() { return String(read('vx-federation') || '').trim() || 'quorvel'; }

function federationId(key) {
  var k = String(key || '').trim();
  if (!k) return '';
  var keys = accountKeys();
  var names = Object.keys(keys);
  for (var i = 0; i < names.length; i++)
    if (keys[names[i]] === k && isAccountName(names[i])) return names[i];
  var naming = window.Naming;
  if (naming && typeof naming.myHandle === 'function') {
    var handle = '';
    try {
      handle = naming.myHandle(k) || '';
    } catch (e) {
      handle = '';
    }
    if (handle) return handle;
  }
  var name = lastName();
  if (name && (!Object.prototype.hasOwnProperty.call(keys, name) || keys[name] === k)) return name;
  return '';
}

function infrastructure() {
  var relays =
      String(read('vx-relay-urls') || '').split(',').map(function(s) { return s.trim(); }).filter(Boolean);
  var pkarr = String(read('vx-pkarr-url') || '').trim();
  var dns = String(read('vx-dns-origin') || '').trim();
  return {
    relayUrls: relays.length ? relays : [DEFAULT_RELAY_URL],
    pkarrUrl: pkarr || DEFAULT_PKARR_URL,
    dnsOrigin: dns || null
  };
}

// The account that logged in, for the card and the next start.
function rememberLast(local, domain) {
  write(LAST, JSON.stringify({local: String(local).toLowerCase(), domain: String(domain).toLowerCase()}));
}

window.AccountMemory = {
  accountKeys: accountKeys,
  storeKey: storeKey,
  lastAccount: lastAccount,
  lastName: lastName,
  rememberLast: rememberLast,
  formParts: formParts,
  fullName: fullName,
  federationName: federationName,
  federationId: federationId,
  infrastructure: infrastructure
};
})();
