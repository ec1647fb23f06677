// ChannelMd: channel posts and model replies from Markdown to HTML that is safe to insert.
// Text written by others goes through `marked` (GitHub-flavoured, line breaks kept), then
// through a whitelist sanitiser of our own: only known elements and attributes survive, links
// and images only with safe targets. Ids and click actions of the page never come from user
// content, so a post can neither clobber the page's globals nor trigger its click handlers.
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

function isSafeImgUrl(url) {
  var u = String(url === null || url === undefined ? '' : url).trim();
  return SAFE_WEB.test(u) || SAFE_IMG_DATA.test(u);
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
