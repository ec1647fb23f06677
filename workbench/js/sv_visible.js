// How the page draws a text from outside on which the user decides (a tool call's command, a path,
// a name a repository or another device wrote): every character that would reorder the text around
// it (direction marks, embeddings, overrides, isolates), that shows nothing (zero-width spaces and
// joiners, the byte-order mark, other format characters, Unicode's default-ignorable code points,
// the braille blank) or that breaks the line (newline, carriage return, tab, NEL, the line and
// paragraph separators, any other control character) is drawn as its code, `<U+202E>`, and the text
// is isolated, left to right, so nothing in it turns the words around it. The back end sends its
// summaries by the same rule; drawing an already drawn text again changes nothing.
(function() {
'use strict';

// Control characters, format characters (the direction controls among them), the default-ignorable
// code points, the line and paragraph separators and the braille blank (a lone surrogate too, below).
var SHOWN_AS_CODE = /[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2028\u2029\u2800]/u;

function code(ch) {
  var hex = ch.codePointAt(0).toString(16).toUpperCase();
  while (hex.length < 4) hex = '0' + hex;
  return '<U+' + hex + '>';
}

function shownAsCode(ch) {
  if (ch.length === 1) {
    var u = ch.charCodeAt(0);
    if (u >= 0xD800 && u <= 0xDFFF) return true;  // a lone surrogate, one unit of its own
  }
  return SHOWN_AS_CODE.test(ch);
}

// The text's pieces in order: {text, mark} where mark says the piece is a character's code.
// opts.lines: a newline stays a line break (a whole patch or file drawn in a <pre>).
function pieces(s, opts) {
  var lines = !!(opts && opts.lines);
  var out = [];
  var plain = '';
  // Iterating a string walks code points; a lone surrogate comes as one unit.
  for (var ch of String(s === undefined || s === null ? '' : s)) {
    if (lines && ch === '\n') {
      plain += ch;
    } else if (shownAsCode(ch)) {
      if (plain) out.push({text: plain, mark: false});
      plain = '';
      out.push({text: code(ch), mark: true});
    } else {
      plain += ch;
    }
  }
  if (plain) out.push({text: plain, mark: false});
  return out;
}

// The text with each such character as `<U+XXXX>`.
function visibleText(s, opts) {
  return pieces(s, opts).map(function(p) { return p.text; }).join('');
}

// An isolated element (<bdi dir="ltr">) holding visibleText(s); each code is a span of its own
// (class sv-visible-code) so the page can set it apart. opts.tag: another element ('pre', 'div'),
// still isolated; opts.cls: its class; opts.lines as for visibleText.
function visibleSpan(s, opts) {
  var tag = (opts && opts.tag) || 'bdi';
  var node = document.createElement(tag);
  node.className = 'sv-visible' + (opts && opts.cls ? ' ' + opts.cls : '');
  node.setAttribute('dir', 'ltr');
  node.style.unicodeBidi = 'isolate';
  pieces(s, opts).forEach(function(p) {
    if (!p.mark) {
      node.appendChild(document.createTextNode(p.text));
      return;
    }
    var mark = document.createElement('span');
    mark.className = 'sv-visible-code';
    mark.textContent = p.text;
    node.appendChild(mark);
  });
  return node;
}

window.visibleText = visibleText;
window.visibleSpan = visibleSpan;
window.SvVisible = {visibleText: visibleText, visibleSpan: visibleSpan};
})();
