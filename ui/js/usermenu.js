// The user button at the bottom of the activity bar and its menu: presence, accounts
// (switching identities), appearance and application settings. Globals `updateUserChip`,
// `setMyStatus`, `identityColor`.
(function() {
'use strict';

var PALETTE = ['#3987e5', '#1fb182', '#9085e9', '#d55181', '#eb6834', '#22c55e', '#e5b95f'];
var PRESENCE = ['online', 'away', 'busy', 'dnd'];
var PRESENCE_COLOR = {online: 'var(--green)', away: 'var(--gold)', busy: 'var(--orange)', dnd: 'var(--red)'};

function $(id) { return document.getElementById(id); }
function ico(name) { return window.vxIcon ? window.vxIcon(name) : ''; }
function esc(s) { return window.escHtml(s); }
function tr(key) { return typeof window.t === 'function' ? window.t(key) : key; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function Identity() { return window.Identity || null; }
function Profile() { return window.Profile || null; }

function identityColor(id) {
  var hash = 0;
  var s = String(id || '');
  for (var i = 0; i < s.length; i++) hash = (Math.imul(hash, 31) + s.charCodeAt(i)) >>> 0;
  return PALETTE[hash % 7];
}

function current() {
  var id = Identity();
  try {
    return id && typeof id.current === 'function' ? (id.current() || '') : '';
  } catch (e) {
    return '';
  }
}

function labelOf(pk) {
  var id = Identity();
  var nick = '';
  try {
    nick = id && typeof id.nameOf === 'function' ? id.nameOf(pk) || '' : '';
  } catch (e) {
    nick = '';
  }
  return nick || String(pk).slice(0, 8) + '…';
}

function myProfile() {
  var p = Profile();
  try {
    var pk = current();
    return pk && p && typeof p.get === 'function' ? p.get(pk) || {} : {};
  } catch (e) {
    return {};
  }
}

function myStatus() {
  var st = myProfile().status;
  return PRESENCE.indexOf(st) >= 0 ? st : 'online';
}

function presenceDot(status, size) {
  var d = document.createElement('span');
  d.className = 'pdot pdot-' + status;
  d.style.width = d.style.height = size + 'px';
  d.style.background = PRESENCE_COLOR[status] || 'var(--muted)';
  return d;
}

function updateUserChip() {
  var btn = $('tb-user');
  var av = $('tb-user-av');
  var pk = current();
  var label = pk ? labelOf(pk) : '未登录';
  if (btn) {
    // The words are the button's accessible name and its tooltip, which the page draws itself:
    // the toolkit's own tooltip (from a title) cannot be placed and stayed over the open menu.
    btn.removeAttribute('title');
    btn.setAttribute('aria-label', pk ? label + ' · 点击切换身份 / 编辑资料' : '未登录（点击）');
    var shown = $('tb-user-tip');
    if (shown && !shown.hidden) {
      if (menuOpen())
        hideTip();
      else
        tipWords(shown, btn.getAttribute('aria-label'));
    }
  }
  if (av) {
    av.textContent = '';
    av.style.backgroundImage = '';
    var p = Profile();
    var img = pk && p && typeof p.ownAvatar === 'function' ? p.ownAvatar(pk) : myProfile().avatar;
    if (pk && typeof img === 'string' && img.indexOf('data:image/') === 0) {
      av.classList.add('has-img');
      av.style.backgroundImage = 'url("' + img.replace(/["\\\n\r]/g, '') + '")';
    } else {
      av.classList.remove('has-img');
      av.textContent = pk ? (Array.from(label)[0] || '?') : '?';
      av.style.backgroundColor = pk ? identityColor(pk) : 'var(--muted)';
    }
    if (pk) av.appendChild(presenceDot(myStatus(), 10));
  }
  if (typeof window.paintHomeNode === 'function') window.paintHomeNode();
}

function setMyStatus(status) {
  var p = Profile();
  if (!current() || !p) return;
  if (typeof p.get === 'function' && typeof p.save === 'function')
    p.save(current(), Object.assign(p.get(current()) || {}, {status: status}));
  if (window.VX) window.VX.inv('presence_set', {status: status}).catch(function() {});
  updateUserChip();
  if (window.Tray && typeof window.Tray.sync === 'function') window.Tray.sync();
  toast('状态：' + tr('presence.' + status));
}

function switchIdentity(pk) {
  if (!pk || pk === current()) return Promise.resolve();
  var id = Identity();
  var svc = (id && typeof id.svcOf === 'function' && id.svcOf(pk)) || window.CURRENT_SVC;
  if (!svc) {
    toast('无当前节点服务，请回启动页重连');
    return Promise.resolve();
  }
  toast('切换到 ' + labelOf(pk) + '…');
  return window.VX.inv('disconnect', {})
      .catch(function() {})
      .then(function() {
        var llm = window.LlmModels;
        return llm && typeof llm.stopProxies === 'function' ? llm.stopProxies() : null;
      })
      .then(function() {
        var nick = id && typeof id.nameOf === 'function' ? id.nameOf(pk) : '';
        return window.connectAs(pk, svc, nick);
      })
      .catch(function(e) {
        toast('切换失败：' + (e && e.message ? e.message : String(e)));
        if (typeof window.showLoginView === 'function') window.showLoginView();
      });
}

// Identities other than the current one (async: the identity store lists them).
function others() {
  var id = Identity();
  if (!id || typeof id.list !== 'function') return Promise.resolve([]);
  return Promise.resolve(id.list()).catch(function() { return []; }).then(function(ids) {
    var me = current();
    return (Array.isArray(ids) ? ids : []).filter(function(pk) { return pk !== me; });
  });
}

function menu() { return $('user-menu'); }
function fly() { return document.querySelector('.um-fly:not(.um-fly2)'); }
function fly2() { return document.querySelector('.um-fly2'); }

// Set from the click that opens the menu until its rows are drawn (the other identities are
// asked for first): the button's tooltip is gone from that click on.
var opening = false;

function menuOpen() { return opening || (!!menu() && menu().classList.contains('on')); }

// The user button's tooltip: shown a moment after the pointer or the keyboard focus comes to the
// button, beside it on the side of the window's inside, and never while the menu is open (the
// menu stands where the tooltip would).
var TIP_DELAY_MS = 500;
var tipTimer = 0;

function hideTip() {
  if (tipTimer) clearTimeout(tipTimer);
  tipTimer = 0;
  var el = $('tb-user-tip');
  if (el) el.hidden = true;
}

function tipElement(id) {
  var el = $(id);
  if (!el) {
    el = document.createElement('div');
    el.id = id;
    el.className = 'tb-user-tip';
    el.setAttribute('role', 'tooltip');
    el.setAttribute('aria-hidden', 'true');  // what it says is the text beside it or the button's name
    document.body.appendChild(el);
  }
  return el;
}

// Set on a tooltip with `text`, no wider than the window leaves it from `left`.
function fill(el, text, left) {
  el.textContent = text;
  el.style.maxWidth = Math.max(0, Math.min(320, window.innerWidth - left - 8)) + 'px';
  el.hidden = false;
}

// A name with its isolate marks paired within it: a pop (U+2069) with nothing of the name's to close
// would close the tooltip's isolate of the name, and an isolate the name leaves open would hold
// the words after it. The stray pops go and the open isolates are closed; the letters stay.
function ownIsolates(name) {
  var open = 0;
  var out = '';
  for (var i = 0; i < name.length; i++) {
    var c = name.charAt(i);
    if (c >= '\u2066' && c <= '\u2068') open++;
    else if (c === '\u2069') {
      if (!open) continue;
      open--;
    }
    out += c;
  }
  while (open--) out += '\u2069';
  return out;
}

// The button's tooltip says its name: the identity's label isolated from the words after it, so that
// a right-to-left name (or one holding direction marks) does not turn them around.
function tipWords(el, words) {
  var pk = current();
  var name = pk ? labelOf(pk) : '';
  el.textContent = '';
  if (!name || words.indexOf(name) !== 0) {
    el.textContent = words;
    return;
  }
  var bdi = document.createElement('bdi');
  bdi.textContent = ownIsolates(name);
  el.appendChild(bdi);
  el.appendChild(document.createTextNode(words.slice(name.length)));
}

function showTip() {
  tipTimer = 0;
  var btn = $('tb-user');
  if (!btn || menuOpen()) return;
  var el = tipElement('tb-user-tip');
  var r = btn.getBoundingClientRect();
  var left = Math.round(r.right + 8);
  fill(el, '', left);
  tipWords(el, btn.getAttribute('aria-label') || '');
  var h = el.offsetHeight;
  var top = Math.round(r.top + r.height / 2 - h / 2);
  el.style.left = left + 'px';
  el.style.top = Math.max(8, Math.min(top, window.innerHeight - h - 8)) + 'px';
}

// A menu row's hint cut short by the row's width, in full: beside the panel the row is in, and
// never over a menu panel (the toolkit's tooltip from a title lay over the next row). Not shown
// where it could only cover one.
var hintTimer = 0;

function hideHint() {
  if (hintTimer) clearTimeout(hintTimer);
  hintTimer = 0;
  var el = $('um-hint-tip');
  if (el) el.hidden = true;
}

function cutHint(rowEl) {
  var h = rowEl && rowEl.querySelector('.um-h');
  return h && h.scrollWidth > h.clientWidth ? h : null;
}

function meets(a, b) { return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom; }

function showHint(rowEl) {
  hintTimer = 0;
  var hint = cutHint(rowEl);
  var panel = rowEl.closest('#user-menu, .um-fly');
  if (!hint || !panel || !rowEl.isConnected) return;
  var panels = [menu(), fly(), fly2()].filter(function(p) {
    return p && p.isConnected && (p !== menu() || menuOpen());
  }).map(function(p) { return p.getBoundingClientRect(); });
  var p = panel.getBoundingClientRect();
  var r = rowEl.getBoundingClientRect();
  var el = tipElement('um-hint-tip');
  fill(el, hint.textContent, 8);
  var w = el.offsetWidth;
  var h = el.offsetHeight;
  var middle = Math.round(r.top + r.height / 2 - h / 2);
  var top = Math.min.apply(null, panels.map(function(b) { return b.top; }).concat(p.top));
  var bottom = Math.max.apply(null, panels.map(function(b) { return b.bottom; }).concat(p.bottom));
  var spots = [
    [p.right + 8, middle], [p.left - w - 8, middle], [p.left, top - h - 8], [p.left, bottom + 8]
  ];
  for (var i = 0; i < spots.length; i++) {
    var left = Math.round(spots[i][0]);
    var y = Math.round(Math.max(8, Math.min(spots[i][1], window.innerHeight - h - 8)));
    var at = {left: left, top: y, right: left + w, bottom: y + h};
    if (left < 8 || at.right > window.innerWidth - 8 || y < 8 || at.bottom > window.innerHeight - 8) continue;
    if (panels.some(function(b) { return meets(at, b); })) continue;
    el.style.left = left + 'px';
    el.style.top = y + 'px';
    return;
  }
  el.hidden = true;
}

function showTipSoon() {
  hideTip();
  if (!menuOpen()) tipTimer = setTimeout(showTip, TIP_DELAY_MS);
}

function closeMenu() {
  var m = menu();
  var was = menuOpen();
  opening = false;
  hideHint();
  if (m) {
    m.classList.remove('on');
    m.textContent = '';
  }
  [fly(), fly2()].forEach(function(f) {
    if (f) f.remove();
  });
  if (was) updateUserChip();
}

function shortId(pk) { return pk.length <= 24 ? pk : pk.slice(0, 12) + '…' + pk.slice(-8); }

function row(cls, attrs, icon, title, hint, chevron) {
  return '<button type="button" class="' + cls + '"' + attrs + '>' + ico(icon) + '<span class="um-t">' +
      esc(title) + '</span>' + (hint ? '<span class="um-h">' + esc(hint) + '</span>' : '') +
      (chevron ? ico('chevron') : '') + '</button>';
}

function place(panel, anchor, ref) {
  var r = ref.getBoundingClientRect();
  var a = anchor.getBoundingClientRect();
  var w = panel.offsetWidth;
  var h = panel.offsetHeight;
  var left = r.right + 6;
  var top = Math.max(8, a.top);
  if (left + w > window.innerWidth - 8) left = Math.max(8, r.left - w - 6);
  if (top + h > window.innerHeight - 8) top = Math.max(8, window.innerHeight - h - 8);
  panel.style.left = left + 'px';
  panel.style.top = top + 'px';
}

function openMenu() {
  var m = menu();
  if (!m) return Promise.resolve();
  // The tooltip goes with the click itself: the rows may come only once the other identities are
  // listed.
  opening = true;
  hideTip();
  return others().then(function(rest) {
    if (!opening) return;  // closed before its rows came
    opening = false;
    var pk = current();
    var html = '';
    if (pk) {
      html += '<div class="um-head"><span class="um-av" style="background:' + identityColor(pk) + '">' +
          esc(Array.from(labelOf(pk))[0] || '?') + '</span><div><div class="um-name">' + esc(labelOf(pk)) +
          '</div><div class="um-id">' + esc(shortId(pk)) + '</div></div></div><div class="um-sep"></div>';
      if (Profile())
        html += row('um-subrow', ' data-sub="status"', 'person', '状态', tr('presence.' + myStatus()), true);
      html +=
          row('um-subrow', ' data-sub="account"', 'contacts', '账号',
              rest.length ? rest.length + ' 个其他' : '资料与设备', true);
    }
    // The page speaks one language (see js/i18n), so 外观 holds the theme alone.
    var light = document.documentElement.getAttribute('data-theme') === 'light';
    html += row('um-subrow', ' data-sub="look"', light ? 'moon' : 'sun', '外观', light ? '浅色' : '深色', true);
    var trayOn = !!(window.Tray && window.Tray.available);
    html +=
        row('um-subrow', ' data-sub="app"', 'shield', '通知与安全', trayOn ? '托盘、智能体' : '备份、智能体',
            true);
    m.innerHTML = html;
    m.classList.add('on');
    m._rest = rest;
  });
}

function subHtml(name, rest) {
  var pk = current();
  var light = document.documentElement.getAttribute('data-theme') === 'light';
  if (name === 'status') {
    var st = myStatus();
    return PRESENCE
        .map(function(s) {
          return '<button type="button" class="um-st' + (s === st ? ' on' : '') + '" data-st="' + s +
              '"><span class="pdot" style="background:' + PRESENCE_COLOR[s] + '"></span><span class="um-t">' +
              esc(tr('presence.' + s)) + '</span></button>';
        })
        .join('');
  }
  if (name === 'account') {
    var h = '<button type="button" class="um-item on um-cur-id">' + ico('person') + '<span class="um-t">' +
        esc(labelOf(pk)) + '</span><span class="um-tag">当前</span></button>';
    if (rest.length) h += row('um-item um-others', '', 'contacts', '其他用户', rest.length + ' 个', true);
    h += '<div class="um-sep"></div>' + row('um-item um-copy', '', 'copy', '复制用户 id') +
        row('um-item um-profile', '', 'person', '编辑资料') +
        row('um-item um-passwd', '', 'lock', '修改登录密码') +
        row('um-item um-devices', '', 'device', '我的设备') + '<div class="um-sep"></div>' +
        row('um-item um-new', '', 'disconnect', '切换账号', '回到登录页');
    return h;
  }
  if (name === 'look')
    return row('um-item um-theme', '', light ? 'moon' : 'sun', light ? '切换为深色' : '切换为浅色');
  var out = '';
  if (window.Tray && window.Tray.available)
    out += row('um-item um-notify', '', 'bell', '通知与托盘', '通知、免打扰、快捷键');
  return out + row('um-item um-sec', '', 'shield', '安全设置', '加密备份、恢复码、安全日志') +
      row('um-item um-zel', '', 'robot', '智能体设置', '工作台、登录模式、模型来源') +
      row('um-item um-update', '', 'refresh', '检查更新', updateHint());
}

// Nothing is promised where no update server is set (as the last check found).
function updateHint() {
  var view = window.UpdateView;
  return view && typeof view.noServer === 'function' && view.noServer() ? '未设置更新服务器' : '自动更新到最新版本';
}

function openSub(rowEl) {
  var name = rowEl.getAttribute('data-sub');
  var f2 = fly2();
  if (f2) f2.remove();
  var f = fly();
  if (f && f.getAttribute('data-open') === name) {
    f.remove();
    rowEl.classList.remove('on');
    return;
  }
  document.querySelectorAll('.um-subrow.on').forEach(function(r) { r.classList.remove('on'); });
  rowEl.classList.add('on');
  if (!f) {
    f = document.createElement('div');
    f.className = 'um-fly';
    document.body.appendChild(f);
  }
  f.setAttribute('data-open', name);
  f.innerHTML = subHtml(name, menu()._rest || []);
  place(f, rowEl, menu());
}

function toggleOthers(anchor) {
  var f2 = fly2();
  if (f2) {
    f2.remove();
    return;
  }
  f2 = document.createElement('div');
  f2.className = 'um-fly um-fly2';
  (menu()._rest || []).forEach(function(pk) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'um-item';
    b.setAttribute('data-pk', pk);
    b.innerHTML = ico('person');
    var s = document.createElement('span');
    s.className = 'um-t';
    s.textContent = labelOf(pk);
    b.appendChild(s);
    f2.appendChild(b);
  });
  document.body.appendChild(f2);
  place(f2, anchor, fly());
}

function call(name) {
  var fn = window[name];
  if (typeof fn === 'function') fn();
}

function onAction(el) {
  if (el.matches('.um-subrow')) {
    openSub(el);
    return;
  }
  if (el.matches('.um-others')) {
    toggleOthers(el);
    return;
  }
  var pk = current();
  closeMenu();
  if (el.matches('.um-st')) {
    setMyStatus(el.getAttribute('data-st'));
    return;
  }
  if (el.hasAttribute('data-pk')) {
    switchIdentity(el.getAttribute('data-pk'));
    return;
  }
  if (el.matches('.um-copy')) {
    Promise.resolve()
        .then(function() { return window.navigator.clipboard.writeText(pk); })
        .then(function() { toast('已复制当前用户 id'); }, function() { toast('复制失败，请手动选中'); });
    return;
  }
  if (el.matches('.um-profile')) {
    call('openProfileModal');
    return;
  }
  if (el.matches('.um-passwd')) {
    call('openAccountPassword');
    return;
  }
  if (el.matches('.um-devices')) {
    call('openDevicesDialog');
    return;
  }
  if (el.matches('.um-notify')) {
    if (window.Tray) window.Tray.openSettings();
    return;
  }
  if (el.matches('.um-sec')) {
    call('openSecurityDialog');
    return;
  }
  if (el.matches('.um-zel')) {
    call('openZelSettings');
    return;
  }
  if (el.matches('.um-update')) {
    call('checkForUpdates');
    return;
  }
  if (el.matches('.um-new')) {
    call('imDisconnect');
    return;
  }
  if (el.matches('.um-theme')) call('toggleTheme');
}

function bind() {
  var btn = $('tb-user');
  if (btn) {
    btn.addEventListener('click', function() {
      hideTip();
      if (menuOpen())
        closeMenu();
      else
        openMenu();
    });
    btn.addEventListener('mouseenter', showTipSoon);
    btn.addEventListener('focus', showTipSoon);
    btn.addEventListener('mouseleave', hideTip);
    btn.addEventListener('blur', hideTip);
    btn.addEventListener('mousedown', hideTip);
  }
  document.addEventListener('click', function(ev) {
    hideHint();
    var t = ev.target;
    if (!t || !t.closest) return;
    var item = t.closest('#user-menu button, .um-fly button');
    if (item) {
      onAction(item);
      return;
    }
    if (t.closest('#user-menu, #tb-user, .um-fly')) return;
    if (menuOpen()) closeMenu();
  });
  // A row's cut hint, shown a moment after the pointer or the focus comes to the row.
  var hintSoon = function(ev) {
    var rowEl = ev.target && ev.target.closest ? ev.target.closest('#user-menu button, .um-fly button') : null;
    if (!rowEl || (ev.relatedTarget && rowEl.contains(ev.relatedTarget))) return;
    hideHint();
    if (cutHint(rowEl)) hintTimer = setTimeout(function() { showHint(rowEl); }, TIP_DELAY_MS);
  };
  var hintGone = function(ev) {
    var rowEl = ev.target && ev.target.closest ? ev.target.closest('#user-menu button, .um-fly button') : null;
    if (rowEl && !(ev.relatedTarget && rowEl.contains(ev.relatedTarget))) hideHint();
  };
  document.addEventListener('mouseover', hintSoon);
  document.addEventListener('focusin', hintSoon);
  document.addEventListener('mouseout', hintGone);
  document.addEventListener('focusout', hintGone);
  document.addEventListener('mousedown', hideHint, true);
  // The window resized: the button and the rows moved, so a tooltip shown stands again beside its
  // button, and a hint's goes.
  window.addEventListener('resize', function() {
    hideHint();
    var shown = $('tb-user-tip');
    if (shown && !shown.hidden) showTip();
  });
  document.addEventListener('keydown', function(ev) {
    if (ev.key === 'Escape') {
      hideTip();
      hideHint();
    }
    if (ev.key === 'Escape' && menuOpen()) closeMenu();
  });
}

window.updateUserChip = updateUserChip;
window.setMyStatus = setMyStatus;
window.identityColor = identityColor;
window.UserMenu = {
  // The colour of the own presence, as the user button's dot shows it (the status bar's too).
  presenceColor: function() { return PRESENCE_COLOR[myStatus()]; },
  open: openMenu,
  close: closeMenu,
  switchIdentity: switchIdentity
};

bind();
updateUserChip();
})();
