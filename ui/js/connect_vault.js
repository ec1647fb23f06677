// The device's vault as the log-in view meets it: the cause line when it did not open
// (`setVaultError`), the start's opening while it is under way (`setVaultOpening`), and, for a
// log-in, waiting for that opening and opening a vault that did not open again (`ConnectVault`).
(function() {
'use strict';

function $(id) { return document.getElementById(id); }
function errText(e) { return e && e.message ? e.message : String(e); }
function fillUsers() {
  return typeof window.fillConnectUsers === 'function' ? window.fillConnectUsers() : Promise.resolve();
}

// The device's vault did not open at the start (the system keyring locked, say): the log-in view
// says why at once, on a line of the card above both of its forms (whichever of them shows), and
// the next log-in opens it first; once it opens, the line goes and its identities are listed.
var vaultError = '';

function causeLine() {
  var line = $('login-cause');
  if (line) return line;
  var form = $('account-form') || $('connect-form');
  if (!form || !form.parentNode) return null;
  line = document.createElement('p');
  line.id = 'login-cause';
  line.className = 'f-error login-cause';
  line.setAttribute('role', 'alert');
  line.hidden = true;
  form.parentNode.insertBefore(line, form);
  return line;
}

// The back end's words for a vault that a lock closed ("未解锁，请先输入主口令") speak of a
// master-password pane this window does not have: the line says what opens it here instead, the
// next log-in (an account's log-in opens the vault itself, 连接 opens it again first).
var LOCKED_TEXT = '未解锁，请先输入主口令';

function vaultWords(text) {
  if (text !== LOCKED_TEXT) return text;
  return '设备保管库已锁定：再次登录或连接时会重新打开它（系统钥匙串可能会再次请你解锁）';
}

function setVaultError(text) {
  vaultError = text ? String(text) : '';
  var line = causeLine();
  if (!line) return;
  line.textContent = vaultWords(vaultError);
  line.hidden = !vaultError;
}

function reopenVault() {
  if (!vaultError || !window.VX) return Promise.resolve(true);
  return window.VX.inv('ensure_device', {})
      .then(function() {
        setVaultError('');
        return fillUsers().then(function() { return true; });
      }, function(e) {
        setVaultError(errText(e));
        return false;
      });
}

// The start's opening of the vault while it is under way (the person perhaps at the keyring's
// unlock prompt); it never rejects: its failure is the cause line's.
var opening = null;

function setVaultOpening(started) {
  var mine = Promise.resolve(started).catch(function() {});
  opening = mine;
  mine.then(function() {
    if (opening === mine) opening = null;
  });
}

// Answers whether a log-in waited for the start's opening; the identities are read again then.
function afterOpening() {
  if (!opening) return Promise.resolve(false);
  return opening.then(function() { return fillUsers().then(function() { return true; }); });
}

window.setVaultError = setVaultError;
window.setVaultOpening = setVaultOpening;
window.ConnectVault = {
  afterOpening: afterOpening,
  reopen: reopenVault,
  error: function() { return vaultError; }
};
})();
