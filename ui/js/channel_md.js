// ChannelMd: channel posts and model replies from Markdown to HTML that is safe to insert.
// Text written by others goes through `marked` (GitHub-flavoured, line breaks kept), then
// through a whitelist sanitiser of our own: only known elements and attributes survive, links
// and images only with safe targets. Ids and click actions of the page never come from user
// content, so a post can neither clobber the page's globals nor trigger its click handlers.
// Images load only over https from public hosts: showing a post must not make requests to this
// machine or its network (a router's page, a local service). Other web images show as links.
(function() {
'use strict';

var ALLOWED = new Set([
  'P',   'BR',         'STRONG',     'EM',    'B',     'I',     'U',     'S',  'DEL', 'CODE',
  'PRE', 'A',          'UL',         'OL',    'LI',    'H1',    'H2',    'H3', 'H4',  'H5',
  'H6',  'BLOCKQUOTE', 'HR',         'TABLE', 'THEAD', 'TBODY', 'TFOOT', 'TR', 'TH',  'TD',
  'IMG', 'FIGURE',     'FIGCAPTION', 'SPAN',  'SUP',   'SUB',   'INPUT'
]);
// `id` and `data-act` are left out on purpose: they belong to the page, never to a post.
var ATTRS = new Set([
  'class', 'alt', 'title', 'width', 'height', 'align', 'style', 'start', 'colspan', 'rowspan', 'loading',
  'decoding'
]);
var STYLE_PROPS = new Set([
  'max-width', 'width', 'height', 'text-align', 'margin', 'margin-left', 'margin-right', 'display',
  'object-fit'
]);
var CLASS_OF = {
  A: 'chn-md-a',
  PRE: 'chn-md-pre',
  H1: 'chn-md-h',
  H2: 'chn-md-h',
  H3: 'chn-md-h',
  H4: 'chn-md-h',
  H5: 'chn-md-h',
  H6: 'chn-md-h',
  P: 'chn-md-p',
  UL: 'chn-md-ul',
  OL: 'chn-md-ul',
  BLOCKQUOTE: 'chn-md-quote',
  TABLE: 'chn-md-table',
  HR: 'chn-md-hr'
};
var IMG_STYLE = 'max-width:100%;height:auto';
var SAFE_IMG_DATA =
    /^data:image\/(png|jpeg|jpg|gif|webp|svg\+xml|avif|bmp)(;charset=[A-Za-z0-9_-]+)?(;base64)?,/i;
var SAFE_WEB = /^(https?:\/\/)[^\s<>"']*$/i;
var SAFE_LINK = /^(https?:\/\/|mailto:)[^\s<>"']*$/i;
var SAFE_ANCHOR = /^#[A-Za-z0-9_\-.:%]*$/;

var configured = false;

function esc(s) {
  return String(s === null || s === undefined ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
}

// ---- internal hosts: loopback, private and link-local addresses, local names ----

var INTERNAL_V4 = [
  [0x00000000, 8], [0x0A000000, 8], [0x64400000, 10], [0x7F000000, 8], [0xA9FE0000, 16], [0xAC100000, 12],
  [0xC0A80000, 16], [0xC6120000, 15], [0xF0000000, 4]
];

function internalV4(a) {
  return INTERNAL_V4.some(function(r) {
    var mask = r[1] === 0 ? 0 : (0xFFFFFFFF << (32 - r[1])) >>> 0;
    return ((a & mask) >>> 0) === r[0];
  });
}

// The eight pieces of an IPv6 address as the URL parser serialises it (hex, one "::"); null
// for anything else.
function v6Pieces(text) {
  var halves = text.split('::');
  if (halves.length > 2) return null;
  var part = function(s) { return s ? s.split(':').map(function(h) { return parseInt(h, 16); }) : []; };
  var head = part(halves[0]);
  var tail = halves.length === 2 ? part(halves[1]) : [];
  var fill = 8 - head.length - tail.length;
  if (fill < 0 || (halves.length === 1 && fill !== 0)) return null;
  var pieces = head.concat(new Array(halves.length === 2 ? fill : 0).fill(0), tail);
  return pieces.every(function(p) { return p >= 0 && p <= 0xFFFF; }) ? pieces : null;
}

function internalV6(p) {
  var low = ((p[6] << 16) | p[7]) >>> 0;
  var zero1to4 = !p[1] && !p[2] && !p[3] && !p[4];
  // Forms that carry an IPv4 address: mapped, compatible (:: and ::1 included), NAT64, 6to4.
  if (!p[0] && zero1to4 && (p[5] === 0xFFFF || !p[5])) return internalV4(low);
  if (p[0] === 0x64 && p[1] === 0xFF9B && !p[2] && !p[3] && !p[4] && !p[5]) return internalV4(low);
  if (p[0] === 0x2002) return internalV4(((p[1] << 16) | p[2]) >>> 0);
  return (p[0] & 0xFE00) === 0xFC00 || (p[0] & 0xFFC0) === 0xFE80;
}

// `hostname` as a parsed URL gives it: IPv4 in dotted decimal, IPv6 in brackets, names in
// lower case (perhaps with the trailing dot of their absolute form).
function isInternalHost(hostname) {
  var h = String(hostname).toLowerCase().replace(/\.$/, '');
  if (h.charAt(0) === '[') {
    var pieces = v6Pieces(h.slice(1, -1));
    return !pieces || internalV6(pieces);
  }
  var v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(h);
  if (v4) return internalV4(((+v4[1] << 24) | (+v4[2] << 16) | (+v4[3] << 8) | +v4[4]) >>> 0);
  return h === 'localhost' || /\.localhost$/.test(h) || /\.local$/.test(h) ||
      h === 'metadata.google.internal';
}

function isPublicHttps(u) {
  if (!SAFE_WEB.test(u)) return false;
  var url;
  try {
    url = new URL(u);
  } catch (e) {
    return false;
  }
  return url.protocol === 'https:' && !!url.hostname && !isInternalHost(url.hostname);
}

function isSafeImgUrl(url) {
  var u = String(url === null || url === undefined ? '' : url).trim();
  return SAFE_IMG_DATA.test(u) || isPublicHttps(u);
}

function isSafeLink(url) {
  var u = String(url === null || url === undefined ? '' : url).trim();
  return SAFE_LINK.test(u) || SAFE_ANCHOR.test(u);
}

// The figure form of an image; the empty text (or the escaped text) for an unsafe source.
function mdImgHtml(alt, url, opts) {
  var o = opts || {};
  var src = String(url === null || url === undefined ? '' : url).trim();
  if (!isSafeImgUrl(src)) return o.keepText ? esc(alt || url || '') : '';
  var m = /^(\d{1,5})(px)?$/i.exec(String(o.width === undefined || o.width === null ? '' : o.width).trim());
  var size = m ? ' width="' + m[1] + '" style="max-width:100%;width:min(100%,' + m[1] + 'px);height:auto"' :
                 ' style="' + IMG_STYLE + '"';
  var a = String(alt || '');
  return '<figure class="chn-md-fig' + (o.center ? ' chn-md-fig--center' : '') + '">' +
      '<img class="chn-md-img" data-act="zoom" src="' + esc(src) + '" alt="' + esc(a) +
      '" loading="lazy" decoding="async"' + size + '>' +
      (a ? '<figcaption class="chn-md-cap">' + esc(a) + '</figcaption>' : '') + '</figure>';
}

function attrOf(tag, name) {
  var re = new RegExp('\\s' + name + '\\s*=\\s*("([^"]*)"|\'([^\']*)\'|([^\\s>]+))', 'i');
  var m = re.exec(tag);
  if (!m) return '';
  return m[2] !== undefined ? m[2] : (m[3] !== undefined ? m[3] : m[4]);
}

function centred(openTag) {
  if (/\salign\s*=\s*["']?center/i.test(openTag)) return true;
  return /text-align\s*:\s*center/i.test(attrOf(openTag, 'style'));
}

// Raw HTML images become placeholders before parsing, so the parser cannot break them up.
function parkImages(text, parked) {
  function park(imgTag, center) {
    var src = attrOf(imgTag, 'src');
    if (!isSafeImgUrl(src)) return null;
    var html = mdImgHtml(
        attrOf(imgTag, 'alt') || attrOf(imgTag, 'title'), src,
        {center: center, width: attrOf(imgTag, 'width')});
    parked.push(html);
    return '@@CHNMD' + (parked.length - 1) + '@@';
  }
  var alone = function(tagName) {
    var re = new RegExp('(<' + tagName + '\\b[^>]*>)\\s*(<img\\b[^>]*>)\\s*</' + tagName + '>', 'gi');
    return function(whole, open, img) {
      var mark = park(img, centred(open));
      return mark === null ? whole : '\n\n' + mark + '\n\n';
    };
  };
  var out = text.replace(/(<p\b[^>]*>)\s*(<img\b[^>]*>)\s*<\/p>/gi, alone('p'));
  out = out.replace(/(<div\b[^>]*>)\s*(<img\b[^>]*>)\s*<\/div>/gi, alone('div'));
  out = out.replace(/<img\b[^>]*>/gi, function(img) {
    var mark = park(img, false);
    return mark === null ? img : mark;
  });
  return out;
}

function unpark(html, parked) {
  return html.replace(/@@CHNMD(\d+)@@/g, function(_, i) {
    var n = Number(i);
    return n < parked.length ? parked[n] : '';
  });
}

function lib() {
  return typeof window.marked === 'object' || typeof window.marked === 'function' ? window.marked : null;
}

function configure(m) {
  if (configured) return;
  var renderer = new m.Renderer();
  var baseImage = renderer.image;
  var baseLink = renderer.link;
  renderer.image = function(token) {
    if (isSafeImgUrl(token.href)) return mdImgHtml(token.text || token.title || '', token.href, {});
    return baseImage.call(this, token);
  };
  renderer.link = function(token) {
    if (!isSafeLink(token.href)) {
      var inner = token.tokens && this.parser ? this.parser.parseInline(token.tokens) : esc(token.text);
      return inner || esc(token.href);
    }
    return baseLink.call(this, token);
  };
  m.setOptions({gfm: true, breaks: true, pedantic: false, renderer: renderer});
  configured = true;
}

function fallback(text) { return '<p class="chn-md-p">' + esc(text).replace(/\r?\n/g, '<br>') + '</p>'; }

function cleanStyle(value) {
  var kept = [];
  String(value || '').split(';').forEach(function(decl) {
    var i = decl.indexOf(':');
    if (i < 0) return;
    var prop = decl.slice(0, i).trim().toLowerCase();
    var val = decl.slice(i + 1).trim();
    if (!STYLE_PROPS.has(prop) || !val) return;
    if (/url\s*\(|expression\s*\(|javascript:|[\\<>"']|@import/i.test(val)) return;
    kept.push(prop + ':' + val);
  });
  return kept.join(';');
}

function addClass(el, cls) {
  if (cls) el.classList.add(cls);
}

function cleanAttributes(el) {
  var tag = el.tagName;
  Array.from(el.attributes).forEach(function(attr) {
    var name = attr.name.toLowerCase();
    var value = attr.value;
    if (name.indexOf('on') === 0 || name === 'srcdoc' || name === 'xlink:href') {
      el.removeAttribute(attr.name);
      return;
    }
    if (tag === 'INPUT') {
      if (!(name === 'type' || name === 'checked' || name === 'disabled')) el.removeAttribute(attr.name);
      return;
    }
    if (name === 'href') {
      if (tag === 'A' && isSafeLink(value))
        el.setAttribute('href', value.trim());
      else
        el.removeAttribute(attr.name);
      return;
    }
    if (name === 'src') {
      if (!isSafeImgUrl(value)) el.removeAttribute(attr.name);
      return;
    }
    if (!ATTRS.has(name)) {
      el.removeAttribute(attr.name);
      return;
    }
    if (name === 'style') {
      var style = cleanStyle(value);
      if (style)
        el.setAttribute('style', style);
      else
        el.removeAttribute('style');
    }
  });
  // Web links open apart; any target or rel of the post itself is gone with the other attributes.
  if (tag === 'A' && /^https?:/i.test(el.getAttribute('href') || '')) {
    el.setAttribute('target', '_blank');
    el.setAttribute('rel', 'noopener noreferrer');
  }
  if (tag === 'INPUT') {
    var checked = el.hasAttribute('checked');
    Array.from(el.attributes).forEach(function(a) { el.removeAttribute(a.name); });
    el.setAttribute('type', 'checkbox');
    if (checked) el.setAttribute('checked', '');
    el.setAttribute('disabled', '');
  }
  if (tag === 'CODE') {
    if (!(el.parentNode && el.parentNode.tagName === 'PRE')) addClass(el, 'chn-md-code');
  } else {
    addClass(el, CLASS_OF[tag]);
  }
}

// A web image that may not load: a link to it (its text inside a link); null for other sources,
// which are dropped.
function imageAsLink(img) {
  var src = String(img.getAttribute('src') || '').trim();
  if (!/^https?:/i.test(src) || !isSafeLink(src)) return null;
  var doc = img.ownerDocument;
  var label = img.getAttribute('alt') || img.getAttribute('title') || src;
  if (img.parentNode.closest && img.parentNode.closest('a')) return doc.createTextNode(label);
  var a = doc.createElement('a');
  a.setAttribute('href', src);
  a.textContent = label;
  return a;
}

function sanitiseChildren(parent) {
  var node = parent.firstChild;
  while (node) {
    var next = node.nextSibling;
    if (node.nodeType === 3) {
      node = next;
      continue;
    }
    if (node.nodeType !== 1) {
      parent.removeChild(node);
      node = next;
      continue;
    }
    if (node.tagName === 'IMG' && !isSafeImgUrl(node.getAttribute('src'))) {
      var shown = imageAsLink(node);
      if (!shown) {
        parent.removeChild(node);
      } else {
        parent.replaceChild(shown, node);
        if (shown.nodeType === 1) cleanAttributes(shown);
      }
      node = next;
      continue;
    }
    if (!ALLOWED.has(node.tagName)) {
      // The children take the element's place and are sanitised in their turn.
      var first = node.firstChild;
      var inner = node.tagName === 'TEMPLATE' && node.content ? node.content : node;
      if (inner !== node) first = inner.firstChild;
      while (inner.firstChild) parent.insertBefore(inner.firstChild, node);
      parent.removeChild(node);
      node = first || next;
      continue;
    }
    cleanAttributes(node);
    sanitiseChildren(node);
    node = next;
  }
}

function parentCentred(el) {
  var p = el.parentNode;
  if (!p || p.nodeType !== 1) return false;
  if ((p.getAttribute('align') || '').toLowerCase() === 'center') return true;
  return /text-align\s*:\s*center/i.test(p.getAttribute('style') || '');
}

function finishImages(root, doc) {
  Array.from(root.querySelectorAll('img')).forEach(function(img) {
    var src = img.getAttribute('src');
    if (!src || !isSafeImgUrl(src)) {
      img.parentNode.removeChild(img);
      return;
    }
    img.classList.add('chn-md-img');
    img.setAttribute('data-act', 'zoom');
    img.setAttribute('loading', 'lazy');
    img.setAttribute('decoding', 'async');
    var style = img.getAttribute('style') || '';
    if (!style)
      img.setAttribute('style', IMG_STYLE);
    else if (!/max-width/i.test(style))
      img.setAttribute('style', style.replace(/;?\s*$/, ';') + IMG_STYLE);
    if (img.closest('figure')) return;
    var fig = doc.createElement('figure');
    fig.className = 'chn-md-fig' + (parentCentred(img) ? ' chn-md-fig--center' : '');
    img.parentNode.insertBefore(fig, img);
    fig.appendChild(img);
    var alt = img.getAttribute('alt') || '';
    if (alt) {
      var cap = doc.createElement('figcaption');
      cap.className = 'chn-md-cap';
      cap.textContent = alt;
      fig.appendChild(cap);
    }
  });
}

function sanitise(html) {
  var doc = document.implementation.createHTMLDocument('');
  var wrap = doc.createElement('div');
  wrap.innerHTML = html;
  sanitiseChildren(wrap);
  finishImages(wrap, doc);
  return wrap.innerHTML;
}

function render(text) {
  var src = text === null || text === undefined ? '' : String(text);
  if (!src.trim()) return '';
  var parked = [];
  var prepared = parkImages(src, parked);
  var m = lib();
  var html;
  if (!m || typeof m.parse !== 'function' || typeof m.Renderer !== 'function') {
    html = fallback(src);
  } else {
    try {
      configure(m);
      html = m.parse(prepared, {async: false});
      if (typeof html !== 'string') html = fallback(src);
    } catch (e) {
      html = esc(src);
    }
  }
  html = unpark(unpark(html, parked), parked);
  return sanitise(html);
}

window.ChannelMd = {
  render: render,
  isSafeImgUrl: isSafeImgUrl,
  mdImgHtml: mdImgHtml
};
})();
