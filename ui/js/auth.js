// The start route (bring back the durable keys of an earlier run, load node services and
// profiles, open this device's vault, show the log-in view), the security dialog "安全设置"
// with its backup, recovery-code and audit-log panes, and the handling shared by the overlay
// dialogs: pane switching, close buttons, Escape and the backdrop.
//
// The dialog offers neither a master-password pane nor automatic locking. The vault is
// opened at every start with a device password that only the credential store knows, so
// there is no old password a user could type, and a changed password would make the next
// start set the vault aside with every identity sealed in it. Nothing locks the vault
// while the window runs, so a lock setting would promise what never happens.
(function() {
'use strict';

var MIN_BACKUP_PASSWORD = 6;

function $(id) { return document.getElementById(id); }
function errText(e) { return e && e.message ? e.message : String(e); }

function quiet(fn) {
  return Promise.resolve().then(fn).catch(function(e) { console.error('start route', e); });
}

function routeStart() {
  // The saved keys and the node services are asked together (in this order): neither answer
  // depends on the other, and the view waits for both. The profile cache is read once its module
  // is loaded, after the log-in view is drawn (js/views.js).
  var saved = quiet(function() { return window.UIStore ? window.UIStore.hydrate() : null; });
  // Once the first call (the saved keys, asked as the store module loaded) has answered, the style
  // sheets of the views after log-in load while the log-in view is drawn (js/views.js).
  saved.then(function() {
    if (window.Views && typeof window.Views.sheets === 'function') window.Views.sheets();
  });
  var services = quiet(function() { return window.NodeSvc ? window.NodeSvc.load() : null; });
  return saved
      .then(function() {
        if (window.UIStore) window.UIStore.dropDomainJson();
      })
      .then(function() { return services; })
      .then(function() {
        if (typeof window.renderNodeSvcList === 'function') window.renderNodeSvcList();
      })
      .then(function() {
        if (!window.VX || !window.VX.hasShell()) return null;
        // A vault that does not open (the system keyring locked, say) is the log-in view's to tell.
        var device = window.VX.inv('ensure_device', {}).catch(function(e) {
          if (typeof window.setVaultError === 'function') window.setVaultError(errText(e));
        });
        // A log-in meanwhile waits for it (js/connect.js).
        if (typeof window.setVaultOpening === 'function') window.setVaultOpening(device);
        // The device's vault opens (the first start sets it up, which takes a while) once the
        // log-in view has been drawn: the back end holds this request, and the view's own requests
        // after it, until then. A page that comes back over a live connection waits to know which
        // view it shows.
        if (window.location.hash !== '#resume' && typeof window.showLoginView === 'function')
          window.showLoginView();
        return device;
      })
      .then(function() {
        // Loaded again by the shell after the page's web process ended: the back end may still be
        // connected.
        if (window.location.hash !== '#resume') return false;
        if (!window.VX || !window.VX.hasShell() || typeof window.resumeSession !== 'function') return false;
        return window.resumeSession().catch(function() { return false; });
      })
      .then(function(resumed) {
        var lock = document.getElementById('lock-view');
        if (lock) lock.remove();
        if (!resumed && typeof window.showLoginView === 'function') window.showLoginView();
        if (typeof window.loadAccountDomains === 'function')
          quiet(function() { return window.loadAccountDomains(); });
      });
}

// The window has no lock screen; kept for callers that ask for a lock.
function lockApp() {}

// ---- dialogs of this layout -------------------------------------------------------------

// Overlays written into the page; those created later are removed on Escape, not hidden.
var fixedOverlays = Array.from(document.querySelectorAll('.sec-overlay'));

function dlgShowPane(dialog, name) {
  var d = typeof dialog === 'string' ? $(dialog) : dialog;
  if (!d) return;
  d.querySelectorAll('nav [data-pane]')
      .forEach(function(b) { b.classList.toggle('on', b.getAttribute('data-pane') === name); });
  d.querySelectorAll('[data-pane]').forEach(function(p) {
    if (!p.closest('nav')) p.hidden = p.getAttribute('data-pane') !== name;
  });
}

function closeTopDialog() {
  var open = document.querySelectorAll('.sec-overlay.on');
  if (!open.length) return false;
  var top = open[open.length - 1];
  if (fixedOverlays.indexOf(top) >= 0)
    top.classList.remove('on');
  else
    top.remove();
  return true;
}

function onDialogClick(ev) {
  var t = ev.target;
  if (!t || !t.closest) return;
  var sec = $('sec-modal');
  if (sec && t === sec) {
    closeSecModal();
    return;
  }
  var nav = t.closest('.sec-overlay nav [data-pane]');
  if (nav) dlgShowPane(nav.closest('.sec-overlay'), nav.getAttribute('data-pane'));
}

function onDialogKey(ev) {
  if (ev.key !== 'Escape' || ev.defaultPrevented) return;
  if (closeTopDialog()) ev.preventDefault();
}

// ---- the security dialog ----------------------------------------------------------------

// Static markup only: every text from outside is set as text afterwards.
var SEC_MARKUP = '<div class="tp-dialog sec-dialog" role="dialog" aria-labelledby="sec-title">' +
    '<div class="tp-head"><div><div id="sec-title" class="tp-title">安全设置</div>' +
    '<div class="tp-sub">备份身份、恢复码与安全日志</div></div>' +
    '<button class="tp-x" type="button" data-close="sec-modal" title="关闭"><i data-ico="close"></i></button></div>' +
    '<p id="sec-keyring" class="tp-note sec-keyring" role="note" hidden></p>' +
    '<div class="tp-body"><nav class="tp-nav">' +
    '<button type="button" data-pane="backup"><i data-ico="copy"></i>加密备份</button>' +
    '<button type="button" data-pane="recovery"><i data-ico="key"></i>恢复码</button>' +
    '<button type="button" data-pane="audit"><i data-ico="list"></i>安全日志</button>' +
    '<button id="sec-devices" type="button"><i data-ico="device"></i>我的设备</button>' +
    '</nav><div class="tp-panes">' +
    '<section class="tp-pane" data-pane="backup">' +
    '<div class="tp-h"><h3>加密备份</h3></div>' +
    '<p class="tp-note">把本机全部身份导出为一段用备份口令加密的文本，可在其它设备上导入。</p>' +
    '<div class="sec-line"><input id="sec-bk-pw" class="sec-input" type="password" ' +
    'autocomplete="new-password" placeholder="备份口令（≥6 位）">' +
    '<button id="sec-bk-export" class="tp-btn" type="button">导出</button></div>' +
    '<textarea id="sec-bk-out" class="sec-text" readonly rows="4" placeholder="导出的备份串"></textarea>' +
    '<div class="sec-line"><button id="sec-bk-copy" class="tp-btn" type="button"><i data-ico="copy"></i>复制</button></div>' +
    '<h4 class="sec-h4">导入备份</h4>' +
    '<textarea id="sec-im-blob" class="sec-text" rows="4" placeholder="粘贴备份串"></textarea>' +
    '<div class="sec-line"><input id="sec-im-pw" class="sec-input" type="password" ' +
    'autocomplete="off" placeholder="该备份串的口令">' +
    '<button id="sec-im-go" class="tp-btn" type="button">导入</button></div>' +
    '</section>' +
    '<section class="tp-pane" data-pane="recovery">' +
    '<div class="tp-h"><h3>恢复码</h3></div>' +
    '<p id="sec-rc-status" class="tp-note"></p>' +
    '<p class="tp-note">生成新的恢复码后，旧的恢复码随即失效。</p>' +
    '<p class="tp-note">系统钥匙串丢失本机保险库的口令后，可在登录页「换了设备？把私钥迁移到本机 → 恢复码」中输入它，找回本机原有的身份。</p>' +
    '<div class="sec-line"><button id="sec-rc-gen" class="tp-btn" type="button"><i data-ico="key"></i>生成恢复码</button></div>' +
    '<textarea id="sec-rc-out" class="sec-text" readonly rows="3"></textarea>' +
    '</section>' +
    '<section class="tp-pane" data-pane="audit">' +
    '<div class="tp-h"><h3>安全日志</h3>' +
    '<button id="sec-audit-refresh" class="tp-btn" type="button" title="刷新"><i data-ico="refresh"></i>刷新</button></div>' +
    '<div id="sec-audit-list" class="sec-audit"></div>' +
    '</section>' +
    '</div></div>' +
    '<div class="tp-foot"><div id="sec-msg" class="tp-msg"></div>' +
    '<button class="btn-primary" type="button" data-close="sec-modal">完成</button></div></div>';

var FIELDS = ['sec-bk-pw', 'sec-bk-out', 'sec-im-blob', 'sec-im-pw', 'sec-rc-out'];

function say(text, ok) {
  var el = $('sec-msg');
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('ok', !!ok);
  el.classList.toggle('err', !ok && !!text);
}

// Runs a command with its button disabled, so a slow key derivation is not started twice.
function busy(buttonId, work) {
  var btn = $(buttonId);
  if (btn) btn.disabled = true;
  return Promise.resolve().then(work).then(function() {
    if (btn) btn.disabled = false;
  });
}

function exportBackup() {
  var password = $('sec-bk-pw').value;
  if (Array.from(password).length < MIN_BACKUP_PASSWORD) {
    say('请设置 ≥6 位的备份口令', false);
    return Promise.resolve();
  }
  return busy('sec-bk-export', function() {
    return window.VX.inv('export_backup', {password: password})
        .then(
            function(text) {
              $('sec-bk-out').value = String(text);
              say('已导出，请复制并妥善保存这段备份串', true);
            },
            function(e) { say('导出失败：' + errText(e), false); });
  });
}

function copyBackup() {
  var text = $('sec-bk-out').value;
  if (!text) {
    say('还没有可复制的备份串：请先设置备份口令并点「导出」', false);
    return Promise.resolve();
  }
  return Promise.resolve()
      .then(function() { return window.navigator.clipboard.writeText(text); })
      .then(
          function() { say('备份串已复制到剪贴板', true); },
          function() { say('复制失败，请手动选中复制', false); });
}

function importBackup() {
  var blob = $('sec-im-blob').value.trim();
  var password = $('sec-im-pw').value;
  if (!blob || !password) {
    say('请粘贴备份串并输入其口令', false);
    return Promise.resolve();
  }
  return busy('sec-im-go', function() {
    return window.VX.inv('import_backup', {blob: blob, password: password})
        .then(
            function(count) {
              say('已导入 ' + count + ' 个身份', true);
              if (typeof window.fillConnectUsers === 'function') return window.fillConnectUsers();
            },
            function(e) { say('导入失败：' + errText(e), false); });
  });
}

function generateRecovery() {
  return busy('sec-rc-gen', function() {
    return window.VX.inv('generate_recovery', {})
        .then(
            function(words) {
              $('sec-rc-out').value = String(words);
              $('sec-rc-status').textContent = '已生成，请立即离线抄写；离开后不再显示。';
              say('恢复码已生成，务必抄写保存', true);
            },
            function(e) { say('生成失败：' + errText(e), false); });
  });
}

function localTime(secondsText) {
  if (!/^\d+$/.test(secondsText)) return '';
  return window.vxDateTime(Number(secondsText) * 1000);
}

// What each event of the log stands for, shown beside its code (kept as it is written).
var AUDIT_LABELS = {
  'setup': '设置主口令',
  'unlock:ok': '解锁成功',
  'unlock:fail': '解锁失败',
  'change_master': '修改主口令',
  'lock': '锁定',
  'recovery:generate': '生成恢复码',
  'recovery:reset': '用恢复码重设主口令',
  'backup:export': '导出加密备份',
  'device:created': '创建本机设备密钥',
  'device:revoked': '本设备已被吊销',
  'device:revoke': '吊销设备',
  'device:freeze': '紧急冻结',
  'pair:grant': '授权新设备（迁移账号私钥）',
  'pair:grant-cert': '授权新设备（普通设备）',
  'pair:grant-admin': '授权新设备（管理设备）',
  'pair:reject': '拒绝新设备的迁移请求',
  'pair:received': '本机已获授权'
};
var IMPORT_PREFIX = 'backup:import:';

function auditLabel(event) {
  if (Object.prototype.hasOwnProperty.call(AUDIT_LABELS, event)) return AUDIT_LABELS[event];
  var count = event.indexOf(IMPORT_PREFIX) === 0 ? event.slice(IMPORT_PREFIX.length) : '';
  if (/^\d+$/.test(count)) return '导入备份（' + count + ' 个身份）';
  return '';
}

function auditRow(line) {
  var text = String(line);
  var at = text.indexOf(' ');
  var row = document.createElement('div');
  row.className = 'sec-audit-row';
  var code = at >= 0 ? text.slice(at + 1) : '';
  var ev = document.createElement('span');
  ev.className = 'sec-audit-ev';
  var label = auditLabel(code);
  if (label) {
    var what = document.createElement('span');
    what.className = 'sec-audit-label';
    what.textContent = label;
    ev.appendChild(what);
  }
  var raw = document.createElement('code');
  raw.className = 'sec-audit-code';
  raw.textContent = code;
  ev.appendChild(raw);
  var time = document.createElement('span');
  time.className = 'sec-audit-time';
  time.textContent = localTime(at >= 0 ? text.slice(0, at) : text);
  row.appendChild(ev);
  row.appendChild(time);
  return row;
}

function showAudit() {
  var box = $('sec-audit-list');
  return window.VX.inv('read_audit', {})
      .then(
          function(lines) {
            box.textContent = '';
            lines = Array.isArray(lines) ? lines : [];
            if (!lines.length) {
              var empty = document.createElement('div');
              empty.className = 'sec-audit-empty';
              empty.textContent = '暂无记录';
              box.appendChild(empty);
              return;
            }
            lines.forEach(function(line) { box.appendChild(auditRow(line)); });
          },
          function(e) { say('读取失败：' + errText(e), false); });
}

function openDevices() {
  if (window.Devices && typeof window.Devices.open === 'function') window.Devices.open();
}

function buildSecModal() {
  var modal = $('sec-modal');
  if (!modal || modal.querySelector('.sec-dialog')) return modal;
  modal.innerHTML = SEC_MARKUP;
  if (typeof window.paintIcons === 'function') window.paintIcons(modal);
  $('sec-bk-export').addEventListener('click', exportBackup);
  $('sec-bk-copy').addEventListener('click', copyBackup);
  $('sec-im-go').addEventListener('click', importBackup);
  $('sec-rc-gen').addEventListener('click', generateRecovery);
  $('sec-audit-refresh').addEventListener('click', showAudit);
  modal.querySelector('nav [data-pane="audit"]').addEventListener('click', showAudit);
  $('sec-devices').addEventListener('click', openDevices);
  return modal;
}

// Said once, at the top of the dialog, while the device's vault password is kept in the owner-only
// file because the desktop keyring did not take it: why, by the cause the application saw (as the
// log-in view says it), and what the user can do.
var KEYRING_FILE_KEPT = '本机保险库的口令暂存在数据目录里只有你能读取的文件中。';
var KEYRING_FILE_NOTES = {
  refused: '系统钥匙串已锁定或不允许本应用访问，' + KEYRING_FILE_KEPT +
      '解锁桌面钥匙串并允许本应用访问后重新启动本程序，口令会移入钥匙串。',
  unanswered: '系统钥匙串没有应答，' + KEYRING_FILE_KEPT + '稍后重新启动本程序，口令会移入钥匙串。',
  no_service: '桌面会话中没有运行系统钥匙串，' + KEYRING_FILE_KEPT +
      '启动桌面钥匙串（如 GNOME 钥匙串、KWallet）后重新启动本程序，口令会移入钥匙串。'
};
// The cause not known (the password kept before this start, in the vault's own file).
var KEYRING_FILE_NOTE = '系统钥匙串没有收下口令，' + KEYRING_FILE_KEPT +
    '启动或解锁桌面钥匙串（如 GNOME 钥匙串、KWallet）后重新启动本程序，口令会移入钥匙串。';

function showKeyringPlace() {
  var note = $('sec-keyring');
  note.hidden = true;
  note.textContent = '';
  return window.VX.inv('device_key_place', {})
      .then(
          function(r) {
            if (!r || r.place !== 'file') return;
            var byCause = Object.prototype.hasOwnProperty.call(KEYRING_FILE_NOTES, r.cause);
            note.textContent = byCause ? KEYRING_FILE_NOTES[r.cause] : KEYRING_FILE_NOTE;
            note.hidden = false;
          },
          function() {});
}

function openSecModal() {
  var modal = buildSecModal();
  if (!modal) return Promise.resolve();
  FIELDS.forEach(function(id) { $(id).value = ''; });
  $('sec-audit-list').textContent = '';
  $('sec-rc-status').textContent = '';
  say('', false);
  $('sec-devices').hidden = !(window.Devices && typeof window.Devices.open === 'function');
  dlgShowPane(modal, 'backup');
  var place = showKeyringPlace();
  return window.VX.inv('auth_status', {})
      .then(
          function(st) {
            $('sec-rc-status').textContent =
                st && st.hasRecovery === true ? '本机已设置恢复码。' : '本机尚未设置恢复码。';
          },
          function() {})
      .then(function() { return place; })
      .then(function() { modal.classList.add('on'); });
}

function closeSecModal() {
  var modal = $('sec-modal');
  if (modal) modal.classList.remove('on');
}

// The security dialog is built when first opened.
document.addEventListener('click', onDialogClick);
document.addEventListener('keydown', onDialogKey);

window.openSecModal = openSecModal;
// The user menu's entry "安全设置" opens the dialog under this name.
window.openSecurityDialog = openSecModal;
window.dlgShowPane = dlgShowPane;
window.lockApp = lockApp;
window.routeStart = routeStart;
window.__vxStarted = routeStart();
})();
