// Tabs in the title bar: every opened item is one tab, and all tabs share the content
// area #conv, which the active tab redraws through its render routine. Page global `Tabs`.
(function() {
'use strict';

var tabs = [];  // {key, kind, title, ico, render}
var activeKey = null;
var bound = false;

function $(id) { return document.getElementById(id); }
function icon(name) { return window.vxIcon ? window.vxIcon(name) : ''; }
function indexOf(key) {
  for (var i = 0; i < tabs.length; i++)
    if (tabs[i].key === key) return i;
  return -1;
}

function unreadOf(key) {
  if (key === activeKey || String(key).indexOf('c:') !== 0) return 0;
  if (typeof window.tabUnreadOf !== 'function') return 0;
  var n = Number(window.tabUnreadOf(key)) || 0;
  return n > 0 ? n : 0;
}

function badgeText(n) { return n > 99 ? '99+' : String(n); }

function makeBadge(n) {
  var b = document.createElement('span');
  b.className = 'tab-unread';
  b.textContent = badgeText(n);
  return b;
}

function showEmpty() {
  var conv = $('conv');
  var tpl = $('conv-home-tpl');
  if (!conv) return;
  conv.textContent = '';
  if (tpl && tpl.content) conv.appendChild(tpl.content.cloneNode(true));
}

function announce() {
  if (typeof window.imOnTabChange === 'function') {
    try {
      window.imOnTabChange(activeKey);
    } catch (e) {
      console.error('tab hook', e);
    }
  }
  // The group and channel panels mark the row of the active tab.
  [window.Groups, window.Channels].forEach(function(panel) {
    if (panel && typeof panel.syncSelection === 'function') {
      try {
        panel.syncSelection(activeKey);
      } catch (e) {
        console.error('tab hook', e);
      }
    }
  });
  document.dispatchEvent(new CustomEvent('vx-tab-changed', {detail: {key: activeKey}}));
}

function hideMenus() {
  var ctx = $('tab-ctx');
  if (ctx) ctx.hidden = true;
  closeOverflow();
}

function closeOverflow() {
  var over = $('tab-over');
  var more = $('tab-more');
  if (over) over.hidden = true;
  if (more) more.classList.remove('open');
}

// What a tab holds, said after its title when another open tab has the same title: a friend's
// profile and the chat with them, or a shared model's chat, page and proxy, are all titled with
// the one name.
var KIND_WORDS = {
  chat: '聊天',
  entity: '资料',
  group: '群资料',
  'llm-model': '模型',
  proxy: '代理'
};

function shownTitle(tab) {
  var title = tab.title || '';
  var word = KIND_WORDS[tab.kind];
  if (!word) return title;
  for (var i = 0; i < tabs.length; i++) {
    if (tabs[i] !== tab && (tabs[i].title || '') === title) return title + ' · ' + word;
  }
  return title;
}

// A tab's icon, title (with the given class) and unread badge, as the strip and the
// overflow menu show them.
function appendFace(el, tab, titleClass) {
  var ico = document.createElement('span');
  ico.className = 'tab-ico';
  ico.innerHTML = icon(tab.ico || 'file');
  var title = document.createElement('span');
  title.className = titleClass;
  title.textContent = shownTitle(tab);
  el.appendChild(ico);
  el.appendChild(title);
  var n = unreadOf(tab.key);
  if (n) el.appendChild(makeBadge(n));
}

function tabElement(tab) {
  var el = document.createElement('div');
  el.className = 'tab' + (tab.key === activeKey ? ' active' : '');
  el.setAttribute('data-k', encodeURIComponent(tab.key));
  el.title = shownTitle(tab);
  appendFace(el, tab, 'tab-t');
  var x = document.createElement('span');
  x.className = 'tab-x';
  x.title = '关闭';
  x.innerHTML = icon('close');
  el.appendChild(x);
  el.addEventListener('click', function(ev) {
    if (ev.target.closest('.tab-x'))
      close(tab.key);
    else
      activate(tab.key);
  });
  el.addEventListener('auxclick', function(ev) {
    if (ev.button === 1) {
      ev.preventDefault();
      close(tab.key);
    }
  });
  el.addEventListener('contextmenu', function(ev) {
    ev.preventDefault();
    openMenu(tab.key, ev.clientX, ev.clientY);
  });
  return el;
}

function bindBar() {
  if (bound) return;
  bound = true;
  var more = $('tab-more');
  var strip = $('tabstrip');
  if (more) {
    more.innerHTML = icon('chevron');
    more.addEventListener('click', function() {
      var over = $('tab-over');
      if (over && !over.hidden)
        closeOverflow();
      else
        openOverflow();
    });
  }
  if (strip) {
    strip.addEventListener('scroll', function() {
      updateOverflow();
      var over = $('tab-over');
      if (over && !over.hidden) fillOverflow();
    });
    strip.addEventListener('wheel', onStripWheel, {passive: false});
  }
  document.addEventListener('mousedown', function(ev) {
    var t = ev.target;
    if (t && t.closest && t.closest('#tab-ctx, #tab-over, #tab-more')) return;
    hideMenus();
  });
  document.addEventListener('keydown', function(ev) {
    if (ev.key === 'Escape') hideMenus();
  });
  var bar = $('tabbar');
  if (bar && typeof window.ResizeObserver === 'function') {
    var sized = new window.ResizeObserver(function() {
      updateOverflow();
      revealActive();
    });
    sized.observe(bar);
  }
}

function draw() {
  bindBar();
  var strip = $('tabstrip');
  var bar = $('tabbar');
  if (!strip) return;
  strip.textContent = '';
  tabs.forEach(function(tab) { strip.appendChild(tabElement(tab)); });
  if (bar) bar.style.display = tabs.length ? '' : 'none';
  hideMenus();
  updateOverflow();
  // Once the overflow button took its room from the strip.
  revealActive();
}

// The left edges of the tabs in the strip's content, in pixels from its start.
function tabStarts(strip, box) {
  return Array.from(strip.querySelectorAll('.tab')).map(function(el) {
    return el.getBoundingClientRect().left - box.left + strip.scrollLeft;
  });
}

// Scrolls the strip itself (nothing around it) so that the active tab lies whole inside it. The
// strip stops at a tab's left edge, as it does when the user scrolls it (it snaps to tab starts):
// the first tab in sight is whole too, and only the far edge may cut one.
function revealActive() {
  var strip = $('tabstrip');
  var el = strip && strip.querySelector('.tab.active');
  if (!el) return;
  var box = strip.getBoundingClientRect();
  var r = el.getBoundingClientRect();
  var left = r.left - box.left + strip.scrollLeft;
  var right = r.right - box.left + strip.scrollLeft;
  var width = box.right - box.left;
  var target = strip.scrollLeft;
  if (left < strip.scrollLeft) {
    target = left;
  } else if (right > strip.scrollLeft + width) {
    // The first tab start from which the active tab's right edge is in sight; a tab wider than
    // the strip shows its start.
    target = left;
    tabStarts(strip, box).forEach(function(start) {
      if (start >= right - width && start < target) target = start;
    });
  }
  if (target !== strip.scrollLeft) strip.scrollLeft = target;
}

// A plain vertical wheel over the strip moves it sideways, one tab a notch, from tab edge to tab
// edge as the strip rests when scrolled. A touchpad's many small steps add up to a notch first. A
// sideways wheel scrolls the strip as it always did; a zoom gesture (Ctrl) is left alone.
var WHEEL_NOTCH_PX = 40;
var wheelSum = 0;

function onStripWheel(ev) {
  var strip = $('tabstrip');
  if (!strip || ev.ctrlKey || Math.abs(ev.deltaY) <= Math.abs(ev.deltaX)) return;
  var room = strip.scrollWidth - strip.clientWidth;
  if (room <= 1) return;
  ev.preventDefault();
  var step = ev.deltaMode === 0 ? ev.deltaY : ev.deltaY * WHEEL_NOTCH_PX;
  if (wheelSum && (wheelSum < 0) !== (step < 0)) wheelSum = 0;
  wheelSum += step;
  if (Math.abs(wheelSum) < WHEEL_NOTCH_PX) return;
  var forward = wheelSum > 0;
  wheelSum = 0;
  var at = strip.scrollLeft;
  var starts = tabStarts(strip, strip.getBoundingClientRect());
  var target = forward ? room : 0;
  starts.forEach(function(start) {
    if (forward && start > at + 1 && start < target) target = start;
    if (!forward && start < at - 1 && start > target) target = start;
  });
  target = Math.max(0, Math.min(room, target));
  if (target !== at) strip.scrollLeft = target;
}

// Tabs that stick out of the visible part of the strip by more than a pixel.
function hiddenTabs() {
  var strip = $('tabstrip');
  if (!strip) return [];
  var box = strip.getBoundingClientRect();
  var out = [];
  strip.querySelectorAll('.tab').forEach(function(el) {
    var r = el.getBoundingClientRect();
    if (r.left < box.left - 1 || r.right > box.right + 1) {
      var key = decodeURIComponent(el.getAttribute('data-k'));
      var i = indexOf(key);
      if (i >= 0) out.push(tabs[i]);
    }
  });
  return out;
}

function overflowing() {
  var strip = $('tabstrip');
  return !!strip && tabs.length > 0 && strip.scrollWidth - strip.clientWidth > 1;
}

function updateOverflow() {
  var more = $('tab-more');
  if (!more) return;
  if (overflowing()) {
    more.classList.add('on');
    more.title = '未显示的标签';
  } else {
    more.classList.remove('on');
    more.title = '';
    closeOverflow();
  }
}

function fillOverflow() {
  var over = $('tab-over');
  if (!over) return;
  over.textContent = '';
  var list = hiddenTabs();
  if (!list.length) {
    closeOverflow();
    return;
  }
  list.forEach(function(tab) {
    var mi = document.createElement('div');
    mi.className = 'tab-mi' + (tab.key === activeKey ? ' on' : '');
    appendFace(mi, tab, 'tab-mi-t');
    mi.addEventListener('click', function() {
      closeOverflow();
      activate(tab.key);
    });
    over.appendChild(mi);
  });
}

function openOverflow() {
  var ctx = $('tab-ctx');
  if (ctx) ctx.hidden = true;
  var over = $('tab-over');
  var more = $('tab-more');
  if (!over) return;
  over.hidden = false;
  if (more) more.classList.add('open');
  fillOverflow();
}

function open(rec) {
  if (!rec || !rec.key) return;
  var i = indexOf(rec.key);
  if (i >= 0) {
    var tab = tabs[i];
    if (rec.title !== undefined) tab.title = rec.title;
    if (rec.ico !== undefined) tab.ico = rec.ico;
    if (rec.render !== undefined) tab.render = rec.render;
    if (rec.kind !== undefined) tab.kind = rec.kind;
  } else {
    tabs.push({key: rec.key, kind: rec.kind, title: rec.title, ico: rec.ico, render: rec.render});
  }
  activate(rec.key);
}

function activate(key) {
  var i = indexOf(key);
  if (i < 0) return;
  activeKey = key;
  draw();
  var tab = tabs[i];
  if (typeof tab.render === 'function') {
    try {
      tab.render();
    } catch (e) {
      console.error('tab render', e);
    }
  }
  announce();
}

function becameEmpty() {
  activeKey = null;
  draw();
  showEmpty();
  announce();
}

function close(key) {
  var i = indexOf(key);
  if (i < 0) return;
  var wasActive = key === activeKey;
  tabs.splice(i, 1);
  if (!wasActive) {
    draw();
    return;
  }
  if (!tabs.length) {
    becameEmpty();
    return;
  }
  activate(tabs[Math.min(i, tabs.length - 1)].key);
}

// Closes a set of tabs at once; `keep` becomes active when the active tab went away.
function closeMany(keys, keep) {
  if (!keys.length) return;
  var activeGone = keys.indexOf(activeKey) >= 0;
  tabs = tabs.filter(function(tab) { return keys.indexOf(tab.key) < 0; });
  if (!tabs.length) {
    becameEmpty();
    return;
  }
  if (activeGone)
    activate(keep && indexOf(keep) >= 0 ? keep : tabs[0].key);
  else
    draw();
}

function closeAll() {
  tabs = [];
  becameEmpty();
}

function remove(key) {
  if (key === activeKey) {
    close(key);
    return;
  }
  var i = indexOf(key);
  if (i < 0) return;
  tabs.splice(i, 1);
  draw();
}

function retitle(key, title, ico) {
  var i = indexOf(key);
  if (i < 0) return;
  if (title !== undefined && title !== null) tabs[i].title = title;
  if (ico !== undefined && ico !== null && typeof ico === 'string' && window.vxIconNames &&
      window.vxIconNames().indexOf(ico) >= 0) {
    tabs[i].ico = ico;
  }
  draw();
}

function paintBadges() {
  var strip = $('tabstrip');
  if (strip) {
    strip.querySelectorAll('.tab').forEach(function(el) {
      var key = decodeURIComponent(el.getAttribute('data-k'));
      var n = unreadOf(key);
      var b = el.querySelector('.tab-unread');
      if (!n) {
        if (b) b.remove();
        return;
      }
      if (b)
        b.textContent = badgeText(n);
      else
        el.insertBefore(makeBadge(n), el.querySelector('.tab-x'));
    });
  }
  var over = $('tab-over');
  if (over && !over.hidden) fillOverflow();
}

function menuItem(menu, label, ico, disabled, fn) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'tab-ci';
  b.disabled = !!disabled;
  b.innerHTML = icon(ico);
  var s = document.createElement('span');
  s.textContent = label;
  b.appendChild(s);
  b.addEventListener('click', function() {
    menu.hidden = true;
    fn();
  });
  menu.appendChild(b);
}

function openMenu(key, x, y) {
  closeOverflow();
  var menu = $('tab-ctx');
  if (!menu) {
    menu = document.createElement('div');
    menu.id = 'tab-ctx';
    menu.className = 'tab-ctx';
    document.body.appendChild(menu);
  }
  menu.textContent = '';
  var i = indexOf(key);
  var keys = tabs.map(function(tab) { return tab.key; });
  menuItem(menu, '关闭当前', 'close', false, function() { close(key); });
  menuItem(
      menu, '关闭其他', 'close-others', tabs.length < 2,
      function() { closeMany(keys.filter(function(k) { return k !== key; }), key); });
  menuItem(menu, '关闭左侧', 'close-left', i <= 0, function() { closeMany(keys.slice(0, i), key); });
  menuItem(
      menu, '关闭右侧', 'close-right', i >= tabs.length - 1,
      function() { closeMany(keys.slice(i + 1), key); });
  var sep = document.createElement('div');
  sep.className = 'tab-sep';
  menu.appendChild(sep);
  menuItem(menu, '关闭全部', 'close-all', false, closeAll);
  menu.hidden = false;
  var w = menu.offsetWidth || 0;
  var h = menu.offsetHeight || 0;
  var left = Math.max(8, Math.min(x, window.innerWidth - w - 8));
  var top = Math.max(8, Math.min(y, window.innerHeight - h - 8));
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
}

window.Tabs = {
  open: open,
  activate: activate,
  close: close,
  closeAll: closeAll,
  remove: remove,
  retitle: retitle,
  showEmpty: showEmpty,
  paintBadges: paintBadges,
  active: function() { return activeKey; },
  has: function(key) { return indexOf(key) >= 0; },
  openMenu: openMenu
};

showEmpty();
})();
