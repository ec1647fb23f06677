// The update view: a silent check 5 seconds after start (and when the page first becomes visible
// after that), the check on request, the new-version dialog and the title-bar button, the update
// run with its progress in the button, and, once the user has agreed, a retry every 30 minutes
// and on becoming visible until the update succeeds or is withdrawn. Publishes `checkUpdate`
// (also as `checkForUpdates`, which the user menu calls).
(function() {
'use strict';

var AGREED_KEY = 'quorvel-update-agreed';
var SNOOZE_KEY = 'quorvel-update-snooze';
var SILENT_CHECK_DELAY_MS = 5000;
var SNOOZE_MS = 1800000;
var RETRY_EVERY_MS = 1800000;
var RETRY_ON_VISIBLE_AFTER_MS = 300000;

var UPDATE_INFO = null;
// The last check found no update server set: nothing can be checked, nothing is claimed.
var NO_SERVER = false;
var NO_SERVER_TEXT = '未设置更新服务器，无法检查更新';
var APP_VERSION = '';
var updating = false;
var lastAutoRetry = 0;
var retryLoop = null;
var desktop = null;  // null: not yet decided
var silentCheckDone = false;

function $(id) { return document.getElementById(id); }

function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}

function esc(s) {
  if (window.ImHelpers && typeof window.ImHelpers.escapeHtml === 'function')
    return window.ImHelpers.escapeHtml(s);
  return String(s === null || s === undefined ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}

function closeIcon() { return typeof window.vxIcon === 'function' ? window.vxIcon('close') : '×'; }

function errText(e) {
  if (e && e.message) return String(e.message);
  if (e !== undefined && e !== null && e !== '') return String(e);
  return '';
}

function inv(cmd) {
  if (!window.VX) return Promise.reject(new Error('no shell'));
  return window.VX.inv(cmd, {});
}

function storedRecord(key) {
  try {
    var text = window.localStorage.getItem(key);
    if (!text) return null;
    var v = JSON.parse(text);
    return v && typeof v === 'object' ? v : null;
  } catch (e) {
    return null;
  }
}

function store(key, value) {
  try {
    if (value === null)
      window.localStorage.removeItem(key);
    else
      window.localStorage.setItem(key, JSON.stringify(value));
  } catch (e) {
    // Storage errors are ignored.
  }
}

function updIsDesktop() {
  if (desktop !== null) return Promise.resolve(desktop);
  if (!window.VX || !window.VX.hasShell()) {
    desktop = false;
    return Promise.resolve(false);
  }
  return inv('get_app_version')
      .then(function() { return true; }, function() { return false; })
      .then(function(decided) {
        desktop = decided;
        return decided;
      });
}

function setUpdateAgreed(v) { store(AGREED_KEY, v ? {version: v, ts: Date.now()} : null); }

function getUpdateAgreed() { return storedRecord(AGREED_KEY); }

function updateSnoozed(v) {
  var s = storedRecord(SNOOZE_KEY);
  return !!(s && s.version === v && typeof s.ts === 'number' && Date.now() - s.ts < SNOOZE_MS);
}

function setLabel(text) {
  var label = $('tb-update-label');
  if (label) label.textContent = text;
}

function renderUpdateBtn() {
  var btn = $('tb-update-btn');
  var status = $('tp-update-status');
  if (UPDATE_INFO) {
    if (btn) btn.hidden = false;
    var version = window.visibleText(String(UPDATE_INFO.version));
    if (!updating) setLabel('更新 ' + version);
    if (status) status.textContent = '新版本 ' + version + ' 可用，可立即安装。';
  } else {
    if (btn && !updating) btn.hidden = true;
    if (NO_SERVER && status)
      status.textContent = NO_SERVER_TEXT + '。';
    else if (APP_VERSION && status)
      status.textContent = '当前已是最新版本 v' + APP_VERSION + '。';
  }
}

function updModal(opts) {
  var overlay = document.createElement('div');
  overlay.className = 'sec-overlay on upd-overlay';
  var buttons = (opts.buttons || []).map(function(b, i) {
    return '<button type="button" class="ns-btn' + (b.primary ? ' ns-primary' : '') + '" data-i="' + i +
        '">' + esc(b.text) + '</button>';
  });
  overlay.innerHTML = '<div class="sec-box" role="dialog"><div class="sec-head"><span>' + esc(opts.title) +
      '</span>' +
      (opts.locked ? '' :
                     '<button type="button" class="sec-x upd-x" title="关闭">' + closeIcon() + '</button>') +
      '</div><div class="sec-body sec-sec"><div class="upd-notes">' + (opts.body || '') +
      '</div><div class="sec-actions">' + buttons.join('') + '</div></div></div>';
  function close() {
    document.removeEventListener('keydown', onKey, true);
    if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
  }
  // Only the top dialog reacts; the page's own Escape handling is kept off it, so a locked
  // dialog stays.
  function onKey(ev) {
    if (ev.key !== 'Escape') return;
    var open = document.querySelectorAll('.sec-overlay.on');
    if (!open.length || open[open.length - 1] !== overlay) return;
    ev.preventDefault();
    if (!opts.locked) close();
  }
  overlay.addEventListener('click', function(ev) {
    var t = ev.target;
    var b = t.closest ? t.closest('.sec-actions button') : null;
    if (b) {
      close();
      var action = opts.buttons[Number(b.getAttribute('data-i'))].action;
      if (typeof action === 'function') action();
      return;
    }
    if (opts.locked) return;
    if ((t.closest && t.closest('.upd-x')) || t === overlay) close();
  });
  document.addEventListener('keydown', onKey, true);
  document.body.appendChild(overlay);
  return {close: close, el: overlay};
}

function showUpdateDialog(info) {
  store(SNOOZE_KEY, {version: info.version, ts: Date.now()});
  var buttons = [];
  if (!info.force) buttons.push({text: '稍后'});
  buttons.push({
    text: '立即更新',
    primary: true,
    action: function() {
      setUpdateAgreed(info.version);
      applyUpdate(false);
    }
  });
  var modal = updModal({title: '发现新版本 ', body: '', locked: !!info.force, buttons: buttons});
  // The update server wrote the version and the notes: drawn by the rule for outside text, so a
  // direction control or an invisible character in them shows as its code and turns nothing.
  modal.el.querySelector('.sec-head span').appendChild(window.visibleSpan(String(info.version)));
  var notes = modal.el.querySelector('.upd-notes');
  if (info.notes)
    notes.appendChild(window.visibleSpan(String(info.notes), {tag: 'div', lines: true}));
  else
    notes.textContent = '暂无更新说明';
  return modal;
}

function showRetryDialog(reason) {
  return updModal({
    title: '更新下载失败',
    body: esc('已自动重试 4 次仍未成功：\n' + reason),
    buttons: [{text: '稍后'}, {text: '重试', primary: true, action: function() { applyUpdate(false); }}]
  });
}

function progressText(p) {
  var a = p && p.attempt ? Number(p.attempt) : 1;
  var r = p && p.received ? Number(p.received) : 0;
  var t = p && p.total ? Number(p.total) : 0;
  var amount = t ? Math.round(r * 100 / t) + '%' : Math.round(r / 1024) + 'KB';
  return (a > 1 ? '重试' + a + ' ' : '下载 ') + amount;
}

function applyUpdate(auto) {
  if (updating || (!auto && !UPDATE_INFO)) return Promise.resolve();
  updating = true;
  var btn = $('tb-update-btn');
  if (btn) btn.hidden = false;
  setLabel(auto ? '自动重试中…' : '下载中…');
  var stop = function() {};
  var listening = window.VX ?
      window.VX.onEvent('update_progress', function(p) { setLabel(progressText(p)); }) :
      Promise.resolve(stop);
  return listening
      .then(function(s) {
        stop = s;
        return inv('download_and_install');
      })
      .then(
          function() {
            setUpdateAgreed(null);
            UPDATE_INFO = null;
            updating = false;
            stop();
            renderUpdateBtn();
          },
          function(e) {
            updating = false;
            stop();
            renderUpdateBtn();
            if (auto)
              toast('自动更新重试失败：' + errText(e));
            else
              showRetryDialog(errText(e));
          });
}

function checkUpdate(silent) {
  return updIsDesktop().then(function(isDesktop) {
    if (!isDesktop) {
      if (!silent) toast('当前环境不支持应用内更新');
      return;
    }
    if (!silent) {
      var menu = $('user-menu');
      if (menu) menu.classList.remove('on');
    }
    return inv('check_update')
        .then(
            function(text) {
              var reply = typeof text === 'string' ? JSON.parse(text) : text;
              var data = reply && reply.ok && reply.data;
              if (data && data.update_available) {
                UPDATE_INFO = {version: data.version, notes: data.notes, force: !!data.force};
                renderUpdateBtn();
                if (UPDATE_INFO.force || !silent || !updateSnoozed(UPDATE_INFO.version))
                  showUpdateDialog(UPDATE_INFO);
                return;
              }
              UPDATE_INFO = null;
              NO_SERVER = !!(data && data.no_server);
              renderUpdateBtn();
              if (silent) return;
              if (NO_SERVER) {
                toast(NO_SERVER_TEXT);
                return;
              }
              var known = APP_VERSION ? Promise.resolve() :
                                        inv('get_app_version')
                                            .then(
                                                function(v) {
                                                  if (v) APP_VERSION = String(v);
                                                },
                                                function() {});
              return known.then(function() {
                renderUpdateBtn();
                toast('当前已是最新版本' + (APP_VERSION ? ' v' + APP_VERSION : ''));
              });
            },
            function(e) {
              UPDATE_INFO = null;
              renderUpdateBtn();
              if (silent) return;
              var text = errText(e);
              toast(
                  text.indexOf('fallback platforms') >= 0 ? '更新服务暂未配置当前平台的安装包' :
                                                            '检查更新失败：' + text);
            });
  });
}

function autoUpdateCheck() {
  return updIsDesktop().then(function(isDesktop) {
    if (!isDesktop || silentCheckDone || document.hidden) return;
    silentCheckDone = true;
    return checkUpdate(true);
  });
}

function tryAutoRetry() {
  if (!getUpdateAgreed() || updating) return Promise.resolve();
  lastAutoRetry = Date.now();
  return applyUpdate(true);
}

function ensureAutoRetryLoop() {
  if (retryLoop !== null) return;
  retryLoop = setInterval(function() {
    if (getUpdateAgreed() && !updating) tryAutoRetry();
  }, RETRY_EVERY_MS);
}

function onVisible() {
  if (document.hidden) return;
  if (!silentCheckDone) autoUpdateCheck();
  if (getUpdateAgreed() && !updating && Date.now() - lastAutoRetry > RETRY_ON_VISIBLE_AFTER_MS)
    tryAutoRetry();
}

function initUpdateUi() {
  var btn = $('tb-update-btn');
  if (btn) {
    btn.addEventListener('click', function(ev) {
      ev.stopPropagation();
      updateBtnClick();
    });
  }
  var check = $('tp-update-btn');
  if (check) {
    check.addEventListener('click', function() {
      if (updating) return;
      check.disabled = true;
      checkUpdate(false).then(function() { check.disabled = false; }, function() { check.disabled = false; });
    });
  }
  if (window.VX) {
    window.VX.onEvent('update_withdrawn', function() {
      setUpdateAgreed(null);
      UPDATE_INFO = null;
      renderUpdateBtn();
      toast('更新已撤回');
    });
  }
  document.addEventListener('visibilitychange', onVisible);
  setTimeout(autoUpdateCheck, SILENT_CHECK_DELAY_MS);
  ensureAutoRetryLoop();
}

function updateBtnClick() {
  if (UPDATE_INFO) showUpdateDialog(UPDATE_INFO);
}

window.checkUpdate = checkUpdate;
window.checkForUpdates = function() { return checkUpdate(false); };
window.UpdateView = {
  checkUpdate: checkUpdate,
  applyUpdate: applyUpdate,
  showUpdateDialog: showUpdateDialog,
  showRetryDialog: showRetryDialog,
  updModal: updModal,
  renderUpdateBtn: renderUpdateBtn,
  updateBtnClick: updateBtnClick,
  updIsDesktop: updIsDesktop,
  setUpdateAgreed: setUpdateAgreed,
  getUpdateAgreed: getUpdateAgreed,
  updateSnoozed: updateSnoozed,
  autoUpdateCheck: autoUpdateCheck,
  tryAutoRetry: tryAutoRetry,
  ensureAutoRetryLoop: ensureAutoRetryLoop,
  progressText: progressText,
  // Whether the last check found no update server set.
  noServer: function() { return NO_SERVER; }
};

initUpdateUi();
})();
