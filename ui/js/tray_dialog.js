// `TrayDialog`: the "通知与托盘" dialog (`tray-modal`): its panes, the notification and tray
// preferences (saved through `tray_prefs_set`), do-not-disturb, the test notification, the
// global hotkey and its recording, and the platform's own texts. tray.js, loaded after this
// one, lends it the platform, the preferences and whether the tray is on as it loads
// (`TrayDialog.bind`) and opens it from tray actions.
(function() {
'use strict';

var DEFAULT_HOTKEY = 'CommandOrControl+Alt+Z';

var dialogBound = false;
var recording = false;
// What tray.js lends: os(), prefs(), setPrefs(prefs) and available().
var C = null;

function bind(lent) { C = lent; }

function $(id) { return document.getElementById(id); }
function errText(e) { return e && e.message ? e.message : String(e); }

function pad2(n) { return (n < 10 ? '0' : '') + n; }

function muteText(until) {
  var v = Number(until) || 0;
  if (v === -1) return '免打扰已开启，直到你手动关闭';
  var now = new Date();
  if (v > now.getTime()) {
    var d = new Date(v);
    var today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() &&
        d.getDate() === now.getDate();
    return '免打扰中，' + (today ? '今天' : '明天') + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes()) +
        ' 自动恢复';
  }
  return '当前未开启免打扰，新消息会正常提醒';
}

function isMuted() {
  var v = Number(C.prefs().muteUntil) || 0;
  return v === -1 || v > Date.now();
}

function keyLabelParts(accel) {
  if (!accel) return [];
  var mac = C.os() === 'macos';
  return String(accel).split('+').map(function(part) {
    switch (part.toLowerCase()) {
      case 'commandorcontrol':
      case 'cmdorctrl':
        return mac ? '⌘' : 'Ctrl';
      case 'command':
      case 'cmd':
        return '⌘';
      case 'super':
        return mac ? '⌘' : 'Win';
      case 'control':
      case 'ctrl':
        return mac ? '⌃' : 'Ctrl';
      case 'alt':
        return mac ? '⌥' : 'Alt';
      case 'option':
        return '⌥';
      case 'shift':
        return mac ? '⇧' : 'Shift';
      default:
        return part.replace(/^(Key|Digit)/, '');
    }
  });
}

function drawKeyLabel(el, accel) {
  el.textContent = '';
  var parts = keyLabelParts(accel);
  if (!parts.length) {
    el.textContent = '未设置';
    return;
  }
  parts.forEach(function(p, i) {
    if (i > 0 && C.os() !== 'macos') {
      var plus = document.createElement('span');
      plus.className = 'kc-plus';
      plus.textContent = '+';
      el.appendChild(plus);
    }
    var cap = document.createElement('kbd');
    cap.className = 'kc';
    cap.textContent = p;
    el.appendChild(cap);
  });
}

function redraw() {
  var modal = $('tray-modal');
  if (!modal) return;
  modal.querySelectorAll('[data-pref]')
      .forEach(function(el) { el.checked = !!C.prefs()[el.getAttribute('data-pref')]; });
  var muteNow = $('tp-mute-now');
  if (muteNow) {
    muteNow.textContent = muteText(C.prefs().muteUntil);
    muteNow.classList.toggle('on', isMuted());
  }
  var off = modal.querySelector('[data-mute="off"]');
  if (off) off.disabled = !isMuted();
  var hkOn = $('tp-hk-on');
  if (hkOn) hkOn.checked = !!C.prefs().hotkeyOn;
  var rec = $('tp-hk-rec');
  if (rec && !recording) {
    drawKeyLabel(rec, C.prefs().hotkey);
    rec.disabled = !C.prefs().hotkeyOn;
  }
}

function message(text, ok) {
  var el = $('tp-msg');
  if (!el) return;
  el.textContent = text || '';
  el.classList.toggle('ok', !!ok);
  el.classList.toggle('err', !ok && !!text);
}

function save(patch, okText) {
  return window.VX.inv('tray_prefs_set', {patch: patch})
      .then(function(prefs) {
        if (prefs && typeof prefs === 'object') C.setPrefs(prefs);
        redraw();
        message(okText || '已保存', true);
      })
      .catch(function(e) {
        message(errText(e), false);
        redraw();
      });
}

function nextEight(now) {
  var d = new Date(now);
  d.setHours(8, 0, 0, 0);
  if (d.getTime() <= now) {
    d.setDate(d.getDate() + 1);
    d.setHours(8, 0, 0, 0);
  }
  return d.getTime();
}

function muteUntilFor(choice) {
  var now = Date.now();
  switch (choice) {
    case '30m':
      return now + 1800000;
    case '1h':
      return now + 3600000;
    case '8h':
      return now + 28800000;
    case 'tomorrow':
      return nextEight(now);
    case 'forever':
      return -1;
    default:
      return 0;
  }
}

var MODIFIER_CODES = /^(Control|Alt|Shift|Meta|OS)(Left|Right)?$/;

function startRecording() {
  recording = true;
  var rec = $('tp-hk-rec');
  if (rec) {
    rec.classList.add('recording');
    rec.textContent = '请按下组合键…';
  }
  message('', true);
}

function stopRecording() {
  if (!recording) return;
  recording = false;
  var rec = $('tp-hk-rec');
  if (rec) rec.classList.remove('recording');
  redraw();
}

function onRecordKey(ev) {
  if (!recording) return;
  ev.preventDefault();
  ev.stopPropagation();
  var noMods = !ev.ctrlKey && !ev.altKey && !ev.shiftKey && !ev.metaKey;
  if (ev.key === 'Escape' && noMods) {
    stopRecording();
    message('', true);
    return;
  }
  var mods = [];
  if (ev.ctrlKey) mods.push('Control');
  if (ev.altKey) mods.push('Alt');
  if (ev.shiftKey) mods.push('Shift');
  if (ev.metaKey) mods.push(C.os() === 'macos' ? 'Command' : 'Super');
  var code = String(ev.code || '');
  var key = MODIFIER_CODES.test(code) || !code ? '' : code.replace(/^(Key|Digit)/, '');
  var rec = $('tp-hk-rec');
  if (!key) {
    if (rec) rec.textContent = mods.length ? mods.join('+') + '+…' : '请按下组合键…';
    return;
  }
  if (!mods.length || (mods.length === 1 && mods[0] === 'Shift')) {
    message('需要包含 Ctrl、Alt 或 ' + (C.os() === 'macos' ? '⌘' : 'Win') + ' 之一', false);
    return;
  }
  var accel = mods.concat([key]).join('+');
  stopRecording();
  save({hotkey: accel, hotkeyOn: true}, '快捷键已更新');
}

function applyPlatformTexts() {
  var mac = C.os() === 'macos';
  var flashRow = $('tp-flash-row');
  if (flashRow) flashRow.hidden = mac;
  if (mac) {
    $('tp-badge-t').textContent = 'Dock 未读角标';
    $('tp-badge-d').textContent = '在 Dock 图标上显示未读消息数';
    $('tp-tray-d').textContent = '程序可以常驻菜单栏，关掉窗口也不会错过消息。';
    $('tp-close-d').textContent = '关闭后可点菜单栏图标或 Dock 图标重新打开；关掉此项则关闭即退出';
  }
  var tips = {
    macos: [
      '点击菜单栏图标：显示或隐藏窗口；有未读时直接打开最新会话',
      '右键菜单栏图标：状态、免打扰、未读会话等快捷菜单', '菜单栏图标旁的数字就是未读消息数'
    ],
    windows: [
      '单击托盘图标：显示或隐藏窗口；闪烁时直接打开最新会话',
      '右键托盘图标：状态、免打扰、未读会话等快捷菜单',
      '如果托盘图标被收进「^」里，可把它拖到任务栏上常驻显示'
    ],
    linux: [
      '单击托盘图标：显示或隐藏窗口（部分桌面环境只支持菜单）', '托盘菜单：状态、免打扰、未读会话等',
      'GNOME 需要安装 AppIndicator 扩展才能显示托盘图标'
    ]
  }[C.os()] ||
      [];
  var box = $('tp-tray-tips');
  if (box) {
    box.textContent = '';
    var h = document.createElement('div');
    h.className = 'tp-tips-h';
    h.textContent = '使用提示';
    box.appendChild(h);
    tips.forEach(function(line) {
      var p = document.createElement('div');
      p.className = 'tp-tip';
      p.textContent = line;
      box.appendChild(p);
    });
  }
}

function switchPane(name) {
  var modal = $('tray-modal');
  modal.querySelectorAll('.tp-nav [data-pane]')
      .forEach(function(b) { b.classList.toggle('on', b.getAttribute('data-pane') === name); });
  modal.querySelectorAll('.tp-pane')
      .forEach(function(p) { p.hidden = p.getAttribute('data-pane') !== name; });
}

function bindDialog() {
  if (dialogBound) return;
  dialogBound = true;
  var modal = $('tray-modal');
  modal.querySelectorAll('.tp-nav [data-pane]').forEach(function(b) {
    b.addEventListener('click', function() { switchPane(b.getAttribute('data-pane')); });
  });
  modal.querySelectorAll('[data-pref]').forEach(function(el) {
    el.addEventListener('change', function() {
      var patch = {};
      patch[el.getAttribute('data-pref')] = !!el.checked;
      save(patch);
    });
  });
  modal.querySelectorAll('[data-mute]').forEach(function(b) {
    b.addEventListener('click', function() {
      var choice = b.getAttribute('data-mute');
      save({muteUntil: muteUntilFor(choice)}, choice === 'off' ? '已恢复通知' : '已开启免打扰');
    });
  });
  $('tp-test').addEventListener('click', function() {
    window.VX.inv('tray_test_notify', {})
        .then(
            function() { message('已发送测试通知；没看到的话请检查系统通知权限', true); },
            function(e) { message(errText(e), false); });
  });
  $('tp-hk-on').addEventListener('change', function() { save({hotkeyOn: !!$('tp-hk-on').checked}); });
  $('tp-hk-reset').addEventListener('click', function() { save({hotkey: DEFAULT_HOTKEY, hotkeyOn: true}); });
  var rec = $('tp-hk-rec');
  rec.addEventListener('click', function() {
    if (recording)
      stopRecording();
    else
      startRecording();
  });
  modal.addEventListener('click', function(ev) {
    if (recording && ev.target !== rec && !rec.contains(ev.target)) stopRecording();
  });
  window.addEventListener('keydown', onRecordKey, true);
}

function appVersion() {
  return window.VX.inv('get_app_version', {})
      .then(function(v) { return v ? String(v) : ''; }, function() { return ''; });
}

function openSettings(pane) {
  if (!C.available()) return Promise.resolve();
  bindDialog();
  applyPlatformTexts();
  return window.VX.inv('tray_prefs_get', {})
      .then(
          function(p) {
            if (p && typeof p === 'object') C.setPrefs(p);
          },
          function() {})
      .then(function() {
        redraw();
        message('', true);
        switchPane(pane || 'notify');
        return appVersion();
      })
      .then(function(version) {
        $('tp-ver').textContent = version ? '版本 ' + version : '';
        $('tray-modal').classList.add('on');
      });
}

window.TrayDialog = {
  bind: bind,
  open: openSettings,
  redraw: redraw,
  muteText: muteText,
  keyLabelParts: keyLabelParts
};
})();
