// `AccountImport`: the log-in card's import panel, which brings an account key to this device:
// pairing by request or by migration string (through PairJoin, a start module), a backup string,
// or the recovery code of a vault the start had to set aside. The account view (account.js,
// loaded after this one) lends it its commands, its status line, its error texts and its form's
// submit as it loads (`AccountImport.bind`).
(function() {
'use strict';

// What account.js lends: inv, errText, say, explain, submit and the form's mode.
var A = null;
var AM = window.AccountMemory;
var pairMounted = false;

function bind(lent) { A = lent; }

function $(id) { return document.getElementById(id); }

// Invites and the new device's side of pairing are start modules loaded after the log-in view is
// drawn (js/views.js): a click that comes first waits for them.
function startModules(fn) {
  return window.Views.whenStarted(fn).catch(function(e) { A.say(A.errText(e)); });
}

function showImportTab(name) {
  var panel = $('acct-import');
  panel.querySelectorAll('[data-imp]')
      .forEach(function(b) { b.classList.toggle('on', b.getAttribute('data-imp') === name); });
  panel.querySelectorAll('.pj-pane')
      .forEach(function(p) { p.hidden = p.getAttribute('data-road') !== name; });
  panel.querySelectorAll('[data-imp-pane]')
      .forEach(function(p) { p.hidden = p.getAttribute('data-imp-pane') !== name; });
}

function mountPairing() {
  if (pairMounted || !window.PairJoin || typeof window.PairJoin.mount !== 'function') return;
  pairMounted = true;
  window.PairJoin.mount($('acct-pair'), {
    account: function() {
      var p = AM.formParts();
      return {local: p.local, domain: p.domain, password: $('acct-pw').value};
    },
    routes: AM.infrastructure,
    say: function(text) { A.say(text); },
    explain: A.explain,
    onHave: function() {
      closeImport();
      A.submit();
    },
    onDone: function(ev) {
      AM.storeKey(ev.name, ev.user);
      if (!$('acct-pw').value || A.mode() !== 'login') return false;
      closeImport();
      A.submit();
      return true;
    }
  });
}

function openImport() {
  var panel = $('acct-import');
  if (!panel) return;
  mountPairing();
  if (panel.hidden) {
    // The status of a pairing that ended before (a grant and the log-in that followed it) is not
    // this one's.
    var pj = window.PairJoin;
    if (pj && typeof pj.clear === 'function') pj.clear();
    panel.hidden = false;
    showImportTab('push');
  }
}

function closeImport() {
  var panel = $('acct-import');
  if (!panel || panel.hidden) return;
  panel.hidden = true;
  var pj = window.PairJoin;
  if (pj && typeof pj.pending === 'function' && pj.pending() !== null && typeof pj.close === 'function')
    pj.close();
}

function importBackup() {
  var blob = $('acct-bk-blob').value.trim();
  var password = $('acct-bk-pw').value;
  if (!blob || !password) {
    A.say('请粘贴备份串并输入备份口令');
    return Promise.resolve();
  }
  var btn = $('acct-bk-go');
  btn.disabled = true;
  btn.textContent = '导入中…';
  return A.inv('ensure_device', {})
      .then(function() { return A.inv('import_backup', {blob: blob, password: password}); })
      .then(function(count) {
        $('acct-bk-blob').value = '';
        $('acct-bk-pw').value = '';
        closeImport();
        if (typeof window.fillConnectUsers === 'function') window.fillConnectUsers();
        var go = !!AM.fullName() && !!$('acct-pw').value;
        A.say('已导入 ' + count + ' 个身份' + (go ? '，正在登录…' : '，请输入账号和密码登录。'), true);
        if (go && A.mode() === 'login') return A.submit();
        return null;
      })
      .catch(function(e) { A.say(A.explain(e)); })
      .then(function() {
        btn.disabled = false;
        btn.textContent = '导入并登录';
      });
}

// The recovery code of a vault the start-up had to set aside: what it sealed comes back under the
// vault this machine opens now.
function recoverSetAside() {
  var code = $('acct-rc-in').value.trim();
  if (!code) {
    A.say('请输入恢复码');
    return Promise.resolve();
  }
  var btn = $('acct-rc-go');
  btn.disabled = true;
  btn.textContent = '找回中…';
  return A.inv('ensure_device', {})
      .then(function() { return A.inv('recover_set_aside', {mnemonic: code}); })
      .then(function(count) {
        $('acct-rc-in').value = '';
        if (typeof window.fillConnectUsers === 'function') window.fillConnectUsers();
        A.say(
            count > 0 ? '已找回原有身份，请用账号和密码登录。' : '没有需要找回的身份：它们已能在本机打开。',
            true);
      })
      .catch(function(e) { A.say(A.explain(e)); })
      .then(function() {
        btn.disabled = false;
        btn.textContent = '找回本机身份';
      });
}

window.AccountImport = {
  bind: bind,
  startModules: startModules,
  showTab: showImportTab,
  open: openImport,
  close: closeImport,
  importBackup: importBackup,
  recoverSetAside: recoverSetAside
};
})();
