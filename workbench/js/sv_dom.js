// Small DOM helpers of the workbench: every text reaches the page through textContent, so
// nothing the agent, a tool or a peer wrote is ever parsed as markup. Markdown goes through
// ChannelMd (its own sanitiser) and nowhere else.
(function() {
'use strict';

// el('div', 'cls', 'text') or el('button', 'cls', 'text', {type: 'button', 'data-act': 'x'}).
function el(tag, cls, text, attrs) {
  var node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (attrs) {
    Object.keys(attrs).forEach(function(k) {
      if (attrs[k] !== undefined && attrs[k] !== null && attrs[k] !== false)
        node.setAttribute(k, String(attrs[k]));
    });
  }
  return node;
}

// The element the keyboard is on in node's document, looked for inside shadow roots too: there the
// document names only the component's host. Null when nothing holds the keyboard.
function focused(node) {
  var doc = node.ownerDocument || node;
  var at = doc.activeElement;
  while (at && at.shadowRoot && at.shadowRoot.activeElement) at = at.shadowRoot.activeElement;
  return at;
}

// Brings node into sight in the boxes that scroll it, moving them no more than it takes: a form a
// click opened below the fold, an answer said above it.
function reveal(node) {
  if (node && node.isConnected && typeof node.scrollIntoView === 'function') node.scrollIntoView({block: 'nearest'});
}

function clear(node) {
  while (node && node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// An icon of the page's set, as a span; empty when the icon module is not loaded.
function icon(name) {
  var span = el('span', 'sv-ico');
  if (typeof window.vxIcon === 'function') span.innerHTML = window.vxIcon(name);
  return span;
}

// A button holding an icon and, optionally, a label.
function iconButton(name, label, attrs) {
  var b = el('button', 'sv-btn', null, Object.assign({type: 'button'}, attrs || {}));
  b.appendChild(icon(name));
  if (label) b.appendChild(el('span', null, label));
  return b;
}

// The text to show for a failure: the page's own translation of known English causes when the
// text module is there, else the message as it came. The workbench speaks Chinese whatever the
// window's language.
function errorText(e) {
  var raw = typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e));
  return typeof window.vxErrorText === 'function' ? window.vxErrorText(raw, undefined, 'zh-CN') : raw;
}

// Causes that reach the workbench in the words of a program, as the user reads them.
var RAW_CAUSES = [
  [/denied: grant required/i, '没有授权：该模型开启了 Grant 准入，请向模型提供方索取针对你公钥的 Grant 后重试'],
  [/p2p infer failed/i, '通过网络调用共享模型失败'], [/^agent not configured/i, '智能体尚未配置完成'],
  [/error sending request|connection refused|error trying to connect/i, '连不上模型服务，请检查网络与 Base URL']
];

// A failure of the agent's turn ("⚠ 处理出错：model error: …") as a node: the cause in Chinese,
// the program's own text behind a toggle. The log keeps the text as it was recorded.
function causeNode(text, cls) {
  var all = String(text || '');
  var lead = '';
  var head = /^(⚠ 处理出错：|发送失败：)/.exec(all);
  if (head) {
    lead = head[1];
    all = all.slice(lead.length);
  }
  var body = all.replace(/^model error: /, '');
  var cut = body.indexOf('（原文：');
  var shown = body;
  var raw = '';
  if (cut > 0) {
    shown = body.slice(0, cut);
    raw = body.slice(cut + 4).replace(/）$/, '');
  } else if (/^[\x20-\x7e\t\r\n]*$/.test(body) && body.trim()) {
    raw = body;
    shown = '模型调用失败';
    for (var i = 0; i < RAW_CAUSES.length; i++) {
      if (RAW_CAUSES[i][0].test(body)) {
        shown = RAW_CAUSES[i][1];
        break;
      }
    }
  }
  var node = el('div', cls || null);
  node.appendChild(el('span', 'sv-cause', lead + shown));
  if (raw) {
    var more = el('details', 'sv-cause-raw');
    more.appendChild(el('summary', null, '详情'));
    more.appendChild(el('pre', null, raw));
    node.appendChild(more);
  }
  return node;
}

// "2026-01-10 12:00:00" for an RFC 3339 text or milliseconds; '' for anything else.
function timeText(value) {
  var ms = typeof value === 'number' ? value : Date.parse(String(value || ''));
  if (isNaN(ms)) return '';
  return typeof window.vxDateTime === 'function' ? window.vxDateTime(ms) : new Date(ms).toISOString();
}

// Pretty JSON for tool inputs and outputs; texts stay as they are.
function jsonText(value) {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value, null, 2);
  } catch (e) {
    return String(value);
  }
}

// Raw HTML in a model's Markdown is shown as text: outside code, "<" becomes an entity that the
// Markdown parser turns back into a plain "<". Code spans and fenced blocks are left alone, since
// they show their text literally anyway.
function escapeRawHtml(text) {
  var out = [];
  var fence = null;
  String(text).split('\n').forEach(function(line) {
    var f = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (fence) {
      if (f && f[1].charAt(0) === fence.charAt(0) && f[1].length >= fence.length) fence = null;
      out.push(line);
      return;
    }
    if (f) {
      fence = f[1];
      out.push(line);
      return;
    }
    out.push(line.split(/(`+[^`]*`+)/)
                 .map(function(part, i) { return i % 2 ? part : part.replace(/</g, '&lt;'); })
                 .join(''));
  });
  return out.join('\n');
}

// A table's cells keep their words whole (workbench.css), so one unbroken run in a cell (an
// address, a hash) would make its column as wide as the whole run and squeeze every other column
// to its narrowest. Runs longer than any word get a break opportunity every few characters; the
// text itself, as copied, stays as it was.
var LONG_RUN = 24;
var RUN_PIECE = 12;
var HAS_LONG_RUN = new RegExp('\\S{' + (LONG_RUN + 1) + '}');

function breakLongRuns(root) {
  var doc = root.ownerDocument;
  var walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  var texts = [];
  for (var t = walker.nextNode(); t; t = walker.nextNode()) {
    var cell = t.parentNode && t.parentNode.closest ? t.parentNode.closest('td, th') : null;
    if (cell && root.contains(cell) && HAS_LONG_RUN.test(t.data)) texts.push(t);
  }
  texts.forEach(function(node) {
    var frag = doc.createDocumentFragment();
    node.data.split(/(\s+)/).forEach(function(part) {
      if (part.length <= LONG_RUN || /^\s/.test(part)) {
        frag.appendChild(doc.createTextNode(part));
        return;
      }
      var chars = Array.from(part);
      for (var i = 0; i < chars.length; i += RUN_PIECE) {
        if (i) frag.appendChild(doc.createElement('wbr'));
        frag.appendChild(doc.createTextNode(chars.slice(i, i + RUN_PIECE).join('')));
      }
    });
    node.parentNode.replaceChild(frag, node);
  });
}

// Draws a model's Markdown into node: sanitised HTML from ChannelMd, or plain text without it.
function markdown(node, text) {
  if (window.ChannelMd && typeof window.ChannelMd.render === 'function') {
    node.innerHTML = window.ChannelMd.render(escapeRawHtml(text));
    breakLongRuns(node);
  } else {
    node.textContent = String(text);
  }
}

// What a list's reply says when its stored file did not load and was set aside ("setAside":
// {file, keptAs?, keepAs?}), or when it gave one id to several entries and only the first of each
// is listed (with "repeated": the ids, and keptAs: the copy of the whole file): the sentence that
// heads the list, in pieces (a string is the page's own words, {outside: text} an id the file
// wrote, or the name its list shows it by: nameOf, optional), or none.
function setAsidePieces(note, nameOf) {
  if (!note || typeof note.file !== 'string' || !note.file) return [];
  if (Array.isArray(note.repeated) && note.repeated.length) {
    var out = ['「' + note.file + '」中'];
    note.repeated.forEach(function(id) { out.push('「', {outside: String((nameOf && nameOf(id)) || id)}, '」'); });
    out.push('出现了不止一次，只用了第一条');
    out.push(note.keptAs ? '；原文件已另存为「' + note.keptAs + '」' : '；原文件未能另存');
    return out;
  }
  var text = '「' + note.file + '」读不出，';
  if (note.keptAs) return [text + '已另存为「' + note.keptAs + '」，下面是重新开始的列表'];
  text += '下面是重新开始的列表';
  if (note.keepAs) text += '；原文件下次保存时另存为「' + note.keepAs + '」';
  return [text];
}

// That sentence as one text, the ids with their hidden and turning characters as codes; '' without one.
function setAsideText(note, nameOf) {
  return setAsidePieces(note, nameOf)
      .map(function(p) { return typeof p === 'string' ? p : window.visibleText(p.outside); })
      .join('');
}

// Puts that sentence at the head of the list box `body` (drawn already), when there is one; each id
// is drawn by the rule for outside text, so one cannot turn the rest of the line.
function setAsideNote(body, note, nameOf) {
  var pieces = setAsidePieces(note, nameOf);
  if (!body || !pieces.length) return;
  var line = el('div', 'sv-set-aside', null, {role: 'status'});
  pieces.forEach(function(p) {
    line.appendChild(typeof p === 'string' ? document.createTextNode(p) : window.visibleSpan(p.outside));
  });
  body.insertBefore(line, body.firstChild);
}

window.SvDom = {
  el: el,
  clear: clear,
  focused: focused,
  reveal: reveal,
  icon: icon,
  iconButton: iconButton,
  errorText: errorText,
  causeNode: causeNode,
  timeText: timeText,
  jsonText: jsonText,
  markdown: markdown,
  escapeRawHtml: escapeRawHtml,
  setAsideText: setAsideText,
  setAsideNote: setAsideNote
};
})();
