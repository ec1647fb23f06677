// The page's half of the tray: pushes unread counts and status to the back end as the
// tray model (`tray_sync`), merges bursts of new messages into notifications
// (`tray_notify`), carries out tray actions and runs the "通知与托盘" dialog.
// Page global `Tray`; off (every entry point a no-op) outside the desktop shell.
(function() {
'use strict';

var SYNC_DELAY_MS = 120;
var BURST_MS = 4000;
var PREVIEW_MAX = 80;
var JUMP_MS = 120000;
var CONVOS_MAX = 8;
var DEFAULT_HOTKEY = 'CommandOrControl+Alt+Z';

var OS = '';
var PREFS = {};
var available = false;
var lastSent = '';
var focused = typeof document.hasFocus === 'function' ? document.hasFocus() : true;
var pendingJump = null;
var bursts = new Map();
var syncTimer = null;
var dialogBound = false;
var recording = false;
var shellFocusEvents = false;

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function errText(e) { return e && e.message ? e.message : String(e); }
function quiet(p) {
  return Promise.resolve(p).catch(function() {});
}
function snapshot() {
  try {
    return typeof window.imSnapshot === 'function' ? window.imSnapshot() : null;
  } catch (e) {
    return null;
  }
}
function identity() {
  var id = window.Identity;
  try {
    return id && typeof id.current === 'function' ? id.current() || '' : '';
  } catch (e) {
    return '';
  }
}
function identityLabel(pk) {
  var id = window.Identity;
  try {
    return id && typeof id.label === 'function' ? id.label(pk) || '' : '';
  } catch (e) {
    return '';
  }
}
function ownStatus() {
  var p = window.Profile;
  try {
    var id = window.Identity;
    var pk = id && typeof id.current === 'function' ? id.current() : '';
    var mine = pk && p && typeof p.get === 'function' ? p.get(pk) : null;
    return mine && mine.status ? mine.status : 'online';
  } catch (e) {
    return 'online';
  }
}
function byId(registry, id) {
  try {
    return registry && typeof registry.byId === 'function' ? registry.byId(id) : null;
  } catch (e) {
    return null;
  }
}
// The messaging page's name for an entity, or '' when it knows none (its own lookup then answers a
// short form of the id, and the tray shows the id's first 8 characters instead).
function entityName(id) {
  try {
    var known = typeof window.entityById === 'function' ? window.entityById(id) : null;
    if (known && known.name && typeof window.entityName === 'function') return window.entityName(id) || '';
  } catch (e) { /* none */
  }
  return '';
}
function lastMessage(snap, id) {
  var list = snap && snap.convos ? snap.convos[id] : null;
  return Array.isArray(list) && list.length ? list[list.length - 1] : null;
}

function convName(id, snap) {
  var g = byId(window.Groups, id);
  if (g) return g.name || '群聊';
  var c = byId(window.Channels, id);
  if (c) return c.name || '频道';
  var last = lastMessage(snap, id);
  if (last && last.group === true) return '群聊';
  if (last && last.channel === true) return '频道';
  return entityName(id) || String(id).slice(0, 8);
}

// The back end reads the time zone's offset only for the menu's "到明天早上 8 点", offered while
// signed in. Signed out it is left 0: the page's first use of the local time zone makes the engine
// load its locale and zone data (about 1.4 MB kept for the page's life), and the tray's model is
// pushed at every start.
function buildModel() {
  var snap = snapshot() || {myId: '', unread: {}, convos: {}, active: null};
  var pk = identity();
  var loggedIn = !!(snap.myId && pk);
  var list = [];
  if (loggedIn) {
    Object.keys(snap.unread || {}).forEach(function(id) {
      var count = Number(snap.unread[id]) || 0;
      if (count <= 0) return;
      var last = lastMessage(snap, id);
      list.push({id: id, name: convName(id, snap), count: count, ts: last ? Number(last.ts) || 0 : 0});
    });
    list.sort(function(a, b) { return b.ts - a.ts; });
  }
  return {
    loggedIn: loggedIn,
    user: loggedIn ? identityLabel(pk) : '',
    status: loggedIn ? ownStatus() : '',
    connected: loggedIn,
    unread: list.reduce(function(sum, c) { return sum + c.count; }, 0),
    convos: list.slice(0, CONVOS_MAX).map(function(c) { return {id: c.id, name: c.name, count: c.count}; }),
    tzOffsetMin: loggedIn ? -new Date().getTimezoneOffset() || 0 : 0
  };
}

function sync() {
  if (!available) return;
  if (syncTimer) clearTimeout(syncTimer);
  syncTimer = setTimeout(function() {
    syncTimer = null;
    var model = buildModel();
    var text = JSON.stringify(model);
    if (text === lastSent) return;
    lastSent = text;
    quiet(window.VX.inv('tray_sync', {model: model}));
  }, SYNC_DELAY_MS);
}

// ---- notifications ----

function preview(m) {
  var raw = '';
  try {
    if (window.Composer && typeof window.Composer.preview === 'function') raw = window.Composer.preview(m);
  } catch (e) {
    raw = '';
  }
  if (!raw) raw = m && m.body !== undefined && m.body !== null ? String(m.body) : '';
  var text = String(raw).replace(/\s+/g, ' ').trim();
  if (text.length > PREVIEW_MAX) text = text.slice(0, PREVIEW_MAX) + '…';
  return text || '[新消息]';
}

function texts(key, m) {
  var sender = entityName(m.from) || String(m.from || '').slice(0, 8);
  var body = preview(m);
  if (m.group === true || m.channel === true) {
    return {title: convName(key, snapshot()), body: sender + '：' + body};
  }
  return {title: sender, body: body};
}

function show(key, title, body) {
  return window.VX.inv('tray_notify', {title: title, body: body})
      .then(function(shown) {
        if (shown === true) pendingJump = {key: key, at: Date.now()};
      })
      .catch(function() {});
}

function onMessage(key, m) {
  if (!available || isFocused()) return;
  var now = Date.now();
  var b = bursts.get(key);
  if (b && now < b.end) {
    b.extra += 1;
    b.last = m;
    return;
  }
  var tb = texts(key, m || {});
  var burst = {end: now + BURST_MS, extra: 0, last: m, title: tb.title};
  bursts.set(key, burst);
  show(key, tb.title, tb.body);
  setTimeout(function() {
    if (bursts.get(key) !== burst) return;
    bursts.delete(key);
    if (burst.extra > 0 && !isFocused()) {
      show(key, burst.title, '又收到 ' + burst.extra + ' 条新消息 · ' + texts(key, burst.last || {}).body);
    }
  }, BURST_MS);
}

function isFocused() {
  return focused && (document.visibilityState === undefined || document.visibilityState === 'visible');
}

function onFocus() {
  focused = true;
  var jump = pendingJump;
  pendingJump = null;
  if (jump && Date.now() - jump.at < JUMP_MS) {
    var snap = snapshot();
    if (snap && snap.unread && Number(snap.unread[jump.key]) > 0) {
      if (typeof window.imOpen === 'function') window.imOpen(jump.key);
      return;
    }
  }
  var s = snapshot();
  if (s && s.active && typeof window.imMarkRead === 'function') window.imMarkRead(s.active);
}

function onBlur() { focused = false; }

// ---- tray actions ----

function openLatest() {
  var snap = snapshot();
  if (!snap) return;
  var best = null;
  var bestTs = -Infinity;
  Object.keys(snap.unread || {}).forEach(function(id) {
    if (!(Number(snap.unread[id]) > 0)) return;
    var last = lastMessage(snap, id);
    var ts = last ? Number(last.ts) || 0 : 0;
    if (ts > bestTs) {
      best = id;
      bestTs = ts;
    }
  });
  if (best !== null && typeof window.imOpen === 'function') window.imOpen(best);
}

function quit() {
  return quiet(Promise.resolve().then(
                   function() { return typeof window.imFlush === 'function' ? window.imFlush() : null; }))
      .then(function() { return quiet(window.VX.inv('disconnect', {})); })
      .then(function() { return quiet(window.VX.inv('app_quit', {})); });
}

// A command for the views after log-in runs once their scripts are loaded (js/views.js shows a
// failure to load them).
function inViews(fn) {
  var views = window.Views;
  if (!views || typeof views.whenLoaded !== 'function' || views.loaded()) return fn();
  return views.whenLoaded(fn).catch(function(e) { console.error('tray', e); });
}

function onAction(payload) {
  var action = payload && payload.action;
  var arg = payload ? payload.arg : undefined;
  switch (action) {
    case 'open':
      return inViews(function() {
        if (arg && typeof window.imOpen === 'function') window.imOpen(arg);
      });
    case 'open_latest':
      return inViews(openLatest);
    case 'readall':
      return inViews(function() {
        if (typeof window.imMarkAllRead === 'function') window.imMarkAllRead();
      });
    case 'status':
      return inViews(function() {
        if (arg && typeof window.setMyStatus === 'function') window.setMyStatus(arg);
      });
    case 'settings':
      return openSettings('notify');
    case 'about':
      return openSettings('about');
    case 'prefs':
      if (arg && typeof arg === 'object') Object.assign(PREFS, arg);
      redraw();
      return undefined;
    case 'quit':
      return quit();
    default:
      return undefined;
  }
}

// ---- the dialog ----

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
  var v = Number(PREFS.muteUntil) || 0;
  return v === -1 || v > Date.now();
}

function keyLabelParts(accel) {
  if (!accel) return [];
  var mac = OS === 'macos';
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
    if (i > 0 && OS !== 'macos') {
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
      .forEach(function(el) { el.checked = !!PREFS[el.getAttribute('data-pref')]; });
  var muteNow = $('tp-mute-now');
  if (muteNow) {
    muteNow.textContent = muteText(PREFS.muteUntil);
    muteNow.classList.toggle('on', isMuted());
  }
  var off = modal.querySelector('[data-mute="off"]');
  if (off) off.disabled = !isMuted();
  var hkOn = $('tp-hk-on');
  if (hkOn) hkOn.checked = !!PREFS.hotkeyOn;
  var rec = $('tp-hk-rec');
  if (rec && !recording) {
    drawKeyLabel(rec, PREFS.hotkey);
    rec.disabled = !PREFS.hotkeyOn;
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
        if (prefs && typeof prefs === 'object') PREFS = prefs;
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
  if (ev.metaKey) mods.push(OS === 'macos' ? 'Command' : 'Super');
  var code = String(ev.code || '');
  var key = MODIFIER_CODES.test(code) || !code ? '' : code.replace(/^(Key|Digit)/, '');
  var rec = $('tp-hk-rec');
  if (!key) {
    if (rec) rec.textContent = mods.length ? mods.join('+') + '+…' : '请按下组合键…';
    return;
  }
  if (!mods.length || (mods.length === 1 && mods[0] === 'Shift')) {
    message('需要包含 Ctrl、Alt 或 ' + (OS === 'macos' ? '⌘' : 'Win') + ' 之一', false);
    return;
  }
  var accel = mods.concat([key]).join('+');
  stopRecording();
  save({hotkey: accel, hotkeyOn: true}, '快捷键已更新');
}

function applyPlatformTexts() {
  var mac = OS === 'macos';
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
  }[OS] ||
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
  if (!available) return Promise.resolve();
  bindDialog();
  applyPlatformTexts();
  return window.VX.inv('tray_prefs_get', {})
      .then(
          function(p) {
            if (p && typeof p === 'object') PREFS = p;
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

function followFocus() {
  var qvWin = window.__QV__ && window.__QV__.window;
  if (qvWin && typeof qvWin.onFocusChanged === 'function') {
    shellFocusEvents = true;
    qvWin.onFocusChanged(function(gained) {
      if (gained)
        onFocus();
      else
        onBlur();
    });
  } else {
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
  }
  document.addEventListener('visibilitychange', function() {
    if (document.visibilityState === 'visible' && (shellFocusEvents ? focused : document.hasFocus()))
      onFocus();
  });
}

function start() {
  if (!vx()) return Promise.resolve();
  return window.VX.inv('platform', {})
      .then(function(os) {
        if (os !== 'macos' && os !== 'windows' && os !== 'linux') return;
        OS = os;
        return window.VX.inv('tray_prefs_get', {}).then(function(prefs) {
          PREFS = prefs && typeof prefs === 'object' ? prefs : {};
          available = true;
          window.VX.onEvent('tray://action', onAction);
          followFocus();
          sync();
        });
      })
      .catch(function() {});
}

window.Tray = {
  sync: sync,
  onMessage: onMessage,
  openSettings: openSettings,
  focused: isFocused,
  get available() { return available; },
  buildModel: buildModel,
  muteText: muteText,
  keyLabel: function(accel) { return keyLabelParts(accel).join(OS === 'macos' ? '' : '+') || '未设置'; }
};

window.__vxTrayStarted = start();
})();
