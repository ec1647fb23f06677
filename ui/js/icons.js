// Stroke icons by name: `vxIcon(name)` answers the markup of one 24×24 drawing,
// `paintIcons(root)` fills every [data-ico] element under root.
(function() {
'use strict';

function p(d) { return '<path d="' + d + '"/>'; }
function c(cx, cy, r) { return '<circle cx="' + cx + '" cy="' + cy + '" r="' + r + '"/>'; }
function rect(x, y, w, h, r) {
  return '<rect x="' + x + '" y="' + y + '" width="' + w + '" height="' + h + '" rx="' + (r || 0) + '"/>';
}

// Names in the set's order.
var ICONS = {
  chat:
      p('M4 5.5A2.5 2.5 0 0 1 6.5 3h11A2.5 2.5 0 0 1 20 5.5v8a2.5 2.5 0 0 1-2.5 2.5H10l-4.5 4v-4h-1A.5.5 0 0 1 4 15.5z') +
      p('M8 8.5h8M8 11.5h5'),
  contacts: c(9, 8, 3.2) + p('M3.5 19a5.5 5.5 0 0 1 11 0') +
      p('M15.5 5.2a3 3 0 0 1 0 5.6M17.5 14.2A5 5 0 0 1 20.5 19'),
  nodes: c(12, 5, 2.2) + c(5, 18, 2.2) + c(19, 18, 2.2) + p('M11 7l-4.9 9M13 7l4.9 9M7.2 18h9.6'),
  federation: c(12, 12, 8.5) +
      p('M3.5 12h17M12 3.5c2.6 2.4 3.8 5.2 3.8 8.5s-1.2 6.1-3.8 8.5c-2.6-2.4-3.8-5.2-3.8-8.5S9.4 5.9 12 3.5z'),
  map: p('M3.5 6.5 9 4l6 2.5 5.5-2.5v13.5L15 20l-6-2.5-5.5 2.5z') + p('M9 4v13.5M15 6.5V20'),
  coin: c(12, 12, 8.5) +
      p('M14.8 9.2a3 3 0 0 0-2.8-1.7c-1.7 0-2.9.9-2.9 2.2 0 3 5.9 1.6 5.9 4.6 0 1.3-1.3 2.2-3 2.2a3.2 3.2 0 0 1-3-1.8M12 6v1.5M12 16.5V18'),
  groups: c(12, 8, 3) + p('M6.5 19a5.5 5.5 0 0 1 11 0') + c(5.5, 10, 2) + c(18.5, 10, 2) +
      p('M2.5 17.5a3.5 3.5 0 0 1 3-3M21.5 17.5a3.5 3.5 0 0 0-3-3'),
  'group-new': c(10, 8, 3) + p('M4.5 19a5.5 5.5 0 0 1 9.5-3.8') + p('M18 13v6M15 16h6'),
  channels: p('M4 10v4a1 1 0 0 0 1 1h2l6 4V5L7 9H5a1 1 0 0 0-1 1z') +
      p('M16.5 9a4 4 0 0 1 0 6M19 6.5a7.5 7.5 0 0 1 0 11'),
  'sidebar-close': rect(3.5, 4.5, 17, 15, 2.5) + p('M9.5 4.5v15M16 10l-2 2 2 2'),
  'sidebar-open': rect(3.5, 4.5, 17, 15, 2.5) + p('M9.5 4.5v15M14 10l2 2-2 2'),
  sun: c(12, 12, 4) +
      p('M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4'),
  moon: p('M19.5 14.5A8 8 0 0 1 9.5 4.5a8 8 0 1 0 10 10z'),
  lock: rect(5, 10.5, 14, 10, 2) + p('M8 10.5V7.5a4 4 0 0 1 8 0v3M12 14.5v2.5'),
  disconnect: p('M9 7.5 7.5 6a3.5 3.5 0 0 0-5 5L4 12.5M15 16.5l1.5 1.5a3.5 3.5 0 0 0 5-5L20 11.5') +
      p('M8 16l-2 2M16 8l2-2M9.5 4v2M4 9.5h2M14.5 20v-2M20 14.5h-2'),
  minimize: p('M6 12h12'),
  maximize: rect(6, 6, 12, 12, 1.5),
  restore: rect(5, 8.5, 10.5, 10.5, 1.5) +
      p('M8.5 8.5V6.5A1.5 1.5 0 0 1 10 5h7.5A1.5 1.5 0 0 1 19 6.5V14a1.5 1.5 0 0 1-1.5 1.5h-2'),
  close: p('M7 7l10 10M17 7 7 17'),
  check: p('M5 12.5l4.5 4.5L19 7.5'),
  chevron: p('M9 6l6 6-6 6'),
  refresh: p('M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4.5v4.2h-4.2'),
  plus: p('M12 5v14M5 12h14'),
  subscribe: p('M5 5a14 14 0 0 1 14 14M5 10.5a8.5 8.5 0 0 1 8.5 8.5') + c(6, 18, 1.5),
  search: c(11, 11, 6.5) + p('M20 20l-4.4-4.4'),
  send: p('M20.5 3.5 10 14M20.5 3.5 14 20.5l-4-6.5-6.5-4z'),
  settings: c(12, 12, 3) +
      p('M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 0 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 0 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 0 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 0 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z'),
  key: c(8, 15, 4) + p('M11 12l8.5-8.5M16.5 6.5l2.5 2.5M14 9l2 2'),
  list: p('M9 6.5h11M9 12h11M9 17.5h11') + c(4.5, 6.5, 1) + c(4.5, 12, 1) + c(4.5, 17.5, 1),
  ticker: rect(3, 6, 18, 12, 2) + p('M6.5 14l3-3.5 2.5 2.5 5-5'),
  shield: p('M12 3.5 5 6v5.5c0 4.3 2.9 7.7 7 9 4.1-1.3 7-4.7 7-9V6z') + p('M9 12l2 2 4-4'),
  person: c(12, 8, 3.8) + p('M4.5 20.5a7.5 7.5 0 0 1 15 0'),
  robot: rect(4.5, 8, 15, 11, 3) + p('M12 8V4.5') + c(12, 3.8, 1) + c(9, 13, 1.2) + c(15, 13, 1.2) +
      p('M9.5 16.3h5M2.5 12.5v3M21.5 12.5v3'),
  device: rect(6.5, 3, 11, 18, 2.5) + p('M10.5 17.5h3'),
  vehicle: p('M4 16.5V12l2-5h12l2 5v4.5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1zM4 12h16') + c(7.5, 14.5, 1) +
      c(16.5, 14.5, 1) + p('M6 17.5v2M18 17.5v2'),
  agent: c(12, 12, 3) +
      p('M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1'),
  compute: rect(6, 6, 12, 12, 2) + rect(9.5, 9.5, 5, 5, 1) +
      p('M9.5 3v3M14.5 3v3M9.5 18v3M14.5 18v3M3 9.5h3M3 14.5h3M18 9.5h3M18 14.5h3'),
  llm: p('M12 3.5l1.8 4.7 4.7 1.8-4.7 1.8L12 16.5l-1.8-4.7L5.5 10l4.7-1.8z') +
      p('M18.5 15.5l.8 2 2 .8-2 .8-.8 2-.8-2-2-.8 2-.8z'),
  proxy: c(5.5, 12, 2.2) + c(18.5, 6, 2.2) + c(18.5, 18, 2.2) + p('M7.7 12h4.3M12 12l4.5-5M12 12l4.5 5'),
  file: p('M14 3.5H7A1.5 1.5 0 0 0 5.5 5v14A1.5 1.5 0 0 0 7 20.5h10a1.5 1.5 0 0 0 1.5-1.5V8z') +
      p('M14 3.5V8h4.5M9 12.5h6M9 16h4'),
  edit: p('M4 20h4L18.5 9.5a2.1 2.1 0 0 0-3-3L5 17z') + p('M13.5 8.5l3 3'),
  copy: rect(8.5, 8.5, 11.5, 11.5, 2) + p('M15.5 8.5V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7.5a2 2 0 0 0 2 2h2.5'),
  smile: c(12, 12, 8.5) + p('M8.5 14.5a4.5 4.5 0 0 0 7 0M9 9.5h.01M15 9.5h.01'),
  scissors: c(6, 6.5, 2.5) + c(6, 17.5, 2.5) + p('M8 8.2 20 18M8 15.8 20 6'),
  crop: p('M6.5 3v13.5a1 1 0 0 0 1 1H21M3 6.5h13.5a1 1 0 0 1 1 1V21'),
  image: rect(3.5, 4.5, 17, 15, 2) + c(9, 9.5, 1.8) + p('M20.5 15.5l-5-5L5 19.5'),
  video: rect(3, 6, 13, 12, 2) + p('M16 10.5l5-3v9l-5-3'),
  mic: rect(9, 3, 6, 11, 3) + p('M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7'),
  at: c(12, 12, 3.5) + p('M15.5 12v1.5a2.5 2.5 0 0 0 5 0V12a8.5 8.5 0 1 0-3.3 6.7'),
  clock: c(12, 12, 8.5) + p('M12 7.5V12l3 2'),
  bell: p('M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15z') + p('M10 20.5a2.2 2.2 0 0 0 4 0'),
  tray: p('M3.5 13.5 6 5.5h12l2.5 8v5a1.5 1.5 0 0 1-1.5 1.5H5a1.5 1.5 0 0 1-1.5-1.5z') +
      p('M3.5 13.5H8l1.5 2.5h5l1.5-2.5h4.5'),
  keyboard: rect(2.5, 6, 19, 12, 2) +
      p('M6 9.5h.01M9.5 9.5h.01M13 9.5h.01M16.5 9.5h.01M6.5 13h.01M17.5 13h.01M9 15h6'),
  info: c(12, 12, 8.5) + p('M12 11v5.5M12 7.5h.01'),
  'close-left': p('M4 4.5v15') + p('M9.5 9l6 6M15.5 9l-6 6'),
  'close-right': p('M20 4.5v15') + p('M8.5 9l6 6M14.5 9l-6 6'),
  'close-others': rect(3.5, 4.5, 17, 15, 2) + p('M9.5 4.5v15M12.5 10l4 4M16.5 10l-4 4'),
  'close-all': rect(5.5, 7, 14, 13, 2) + p('M8.5 4h11a1.5 1.5 0 0 1 1.5 1.5V16M10 11l5 5M15 11l-5 5'),
  link: p('M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1.2 1.2') +
      p('M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1.2-1.2'),
  'user-plus': c(10, 8, 3.5) + p('M3.5 20a6.5 6.5 0 0 1 12.2-3.1M18.5 13v6M15.5 16h6'),
  'user-minus': c(10, 8, 3.5) + p('M3.5 20a6.5 6.5 0 0 1 12.2-3.1M15.5 16h6'),
  trash: p(
      'M4.5 6.5h15M9.5 6.5V4.5h5v2M6.5 6.5l1 13a1.5 1.5 0 0 0 1.5 1.5h6a1.5 1.5 0 0 0 1.5-1.5l1-13M10 10.5v6M14 10.5v6'),
  logout: p('M14.5 4.5H6A1.5 1.5 0 0 0 4.5 6v12A1.5 1.5 0 0 0 6 19.5h8.5M10 12h10.5M17 8.5l3.5 3.5-3.5 3.5'),
  crown: p('M4 17.5 3 8l5 4 4-6.5 4 6.5 5-4-1 9.5z') + p('M4 20.5h16'),
  play: p('M8 5.5v13l10.5-6.5z'),
  stop: rect(6.5, 6.5, 11, 11, 1.5)
};

function vxIcon(name) {
  var body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : ICONS.file;
  return '<svg class="vx-ico" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5"' +
      ' stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + '</svg>';
}

// Each drawing is parsed once, the first time it is painted, and cloned for every element that
// shows it; an element that already holds the clone it was given for its name is left as it is.
var drawings = {};
var painted = new WeakMap();

function drawing(name) {
  var key = Object.prototype.hasOwnProperty.call(ICONS, name) ? name : 'file';
  if (!Object.prototype.hasOwnProperty.call(drawings, key)) {
    var box = document.createElement('div');
    box.innerHTML = vxIcon(key);
    drawings[key] = box.firstChild;
  }
  return drawings[key];
}

function paintIcon(el) {
  var name = el.getAttribute('data-ico');
  var was = painted.get(el);
  if (was && was.name === name && el.firstChild === was.svg && el.lastChild === was.svg) return;
  var svg = drawing(name).cloneNode(true);
  el.textContent = '';
  el.appendChild(svg);
  painted.set(el, {name: name, svg: svg});
}

function paintIcons(root) { (root || document).querySelectorAll('[data-ico]').forEach(paintIcon); }

window.vxIcon = vxIcon;
window.vxIconNames = function() { return Object.keys(ICONS); };
window.paintIcons = paintIcons;

// At the start only the log-in view's icons are drawn; the hidden main view's are drawn with the
// modules loaded after it (js/views.js).
function paintStartView() { paintIcons(document.getElementById('login-view') || document); }

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', paintStartView);
else
  paintStartView();
})();
