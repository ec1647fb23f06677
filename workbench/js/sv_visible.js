// How the page draws a text from outside on which the user decides (a tool call's command, a path,
// a name a repository or another device wrote): every character that would reorder the text around
// it (direction marks, embeddings, overrides, isolates), that shows nothing (zero-width spaces and
// joiners, the byte-order mark, other format characters, Unicode's default-ignorable code points,
// the braille blank), that stacks past a few combining marks in a row, or that breaks the line
// (newline, carriage return, tab, NEL, the line and paragraph separators, any other control
// character) is drawn as its code, `<U+202E>`, and the text is isolated and drawn left to right
// character after character as it runs (class sv-visible-ltr): right-to-left letters neither turn
// the words around them nor the neutral characters between them (`rm -rf ./א /* א` reads as it
// runs). The back end sends its summaries by the same rule, with the places of the codes and
// notices it made (opts.marks): those are drawn in the code style, and what the text itself holds
// (a typed `<U+202E>`) as typed text.
(function() {
'use strict';

// One pass finds what is drawn otherwise: a run of more than MOST_MARKS combining marks (the marks
// past the first MOST_MARKS are drawn as their codes: a storm of marks covers the lines around it,
// and the back end's rule keeps as many), a control, format or default-ignorable character, a
// line or paragraph separator, the braille blank, a lone surrogate.
var MOST_MARKS = 4;
var SPECIAL = /\p{M}{5,}|[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2028\u2029\u2800]|[\uD800-\uDFFF]/gu;
var SHOWN_AS_CODE = /^(?:[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2028\u2029\u2800]|[\uD800-\uDFFF])$/u;

// Letters written right to left (Hebrew, Arabic, Syriac, Thaana, N'Ko and their kin, their
// presentation forms, the historic scripts of the supplementary planes).
var RTL = /[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFE\u{10800}-\u{10FFF}\u{1E800}-\u{1EFFF}]/u;
var RTL_NOTE = '含从右向左书写的字符，已按实际顺序逐字显示';
// A word (a name's or address's label) whose letters mix Latin with Cyrillic or Greek: `gіthub`
// with a Cyrillic і reads as `github`.
var NOT_LATIN = /[\p{Script=Cyrillic}\p{Script=Greek}]/u;
var WORD = /[\p{L}\p{M}\p{N}]+/gu;
var LATIN = /\p{Script=Latin}/u;
var MIXED_NOTE = '混用多种文字，可能是仿冒';

function code(ch) {
  var hex = ch.codePointAt(0).toString(16).toUpperCase();
  while (hex.length < 4) hex = '0' + hex;
  return '<U+' + hex + '>';
}

function textOf(s) { return String(s === undefined || s === null ? '' : s); }

// The text's pieces in order: {text, mark} where mark is 'code' for a character's code (codes in a
// row are one piece), 'note' for the back end's own words, false for the text as written.
// opts.lines: a newline stays a line break (a whole patch or file drawn in a <pre>).
function drawPlain(s, lines, out) {
  var push = function(text, mark) {
    if (!text) return;
    var last = out[out.length - 1];
    if (last && last.mark === mark) last.text += text;
    else out.push({text: text, mark: mark});
  };
  SPECIAL.lastIndex = 0;
  var at = 0;
  for (var m = SPECIAL.exec(s); m; m = SPECIAL.exec(s)) {
    var found = m[0];
    if (lines && found === '\n') continue;
    push(s.slice(at, m.index), false);
    at = m.index + found.length;
    if (found.length === 1 || SHOWN_AS_CODE.test(found)) {
      push(code(found), 'code');
      continue;
    }
    // A run of marks: the first MOST_MARKS as written, unless drawn as codes of their own.
    var n = 0;
    for (var ch of found) {
      n++;
      if (n <= MOST_MARKS && !SHOWN_AS_CODE.test(ch)) push(ch, false);
      else push(code(ch), 'code');
    }
  }
  push(s.slice(at), false);
  return out;
}

// What a summary folds, as the back end's head does: a run of blanks of any kind, tabs and
// characters that show nothing and reorder nothing (zero-width characters, the word joiner, the
// byte-order mark, the Hangul filler, the braille blank, other format characters), however they
// alternate; and a run of one other code (a newline, a direction control) repeated.
var BLANK = /^[\u0020\u00A0\u1680\u2000-\u200A\u202F\u205F\u3000]$/u;
// The blanks narrower than a space (the three-, four- and six-per-em, punctuation, thin and hair
// spaces, the narrow no-break space, the medium mathematical space).
var NARROW = /^[\u2004-\u2006\u2008-\u200A\u202F\u205F]$/u;
var DIRECTION = '\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069';
var FOLDED = new RegExp(
    '(?:[\\u0020\\u00A0\\u1680\\u2000-\\u200A\\u202F\\u205F\\u3000\\t\\u2800]|(?![' + DIRECTION +
        '])[\\p{Cf}\\p{Default_Ignorable_Code_Point}]){2,}|([\\p{Cc}\\u2028\\u2029' + DIRECTION + '])\\1+',
    'gu');

// The text with those runs folded, as {text, mark} pieces: a run of blanks as its first blank (a
// space when one is among them and the first is narrower), a run of one code as the code and its count ("<U+200B>×30"), a
// mixed run as "<不可见字符×N>" ("<不可见字符×N，含空白>" when a blank or a tab is among them).
function foldPieces(text, lines, out) {
  FOLDED.lastIndex = 0;
  var at = 0;
  var found = [];
  for (var m = FOLDED.exec(text); m; m = FOLDED.exec(text)) found.push({index: m.index, run: m[0]});
  found.forEach(function(f) {
    drawPlain(text.slice(at, f.index), lines, out);
    at = f.index + f.run.length;
    var chars = Array.from(f.run);
    if (chars.every(function(ch) { return BLANK.test(ch); })) {
      // As its first blank, or as a space when one is among them and the first is narrower (a
      // hair space before it would hide that the words part).
      drawPlain(chars.indexOf(' ') >= 0 && NARROW.test(chars[0]) ? ' ' : chars[0], lines, out);
      return;
    }
    var one = chars.every(function(ch) { return ch === chars[0]; });
    // A blank or a tab among them may part two words: said, as the back end's head says it.
    var parts = chars.some(function(ch) { return ch === '\t' || BLANK.test(ch); });
    var drawn = one ? code(chars[0]) + '×' + chars.length :
                      '<不可见字符×' + chars.length + (parts ? '，含空白>' : '>');
    var last = out[out.length - 1];
    if (last && last.mark === 'code') last.text += drawn;
    else out.push({text: drawn, mark: 'code'});
  });
  return drawPlain(text.slice(at), lines, out);
}

// opts.marks: [[start, end, kind], …], the back end's codes (kind 0) and notices (kind 1) in the
// text, as UTF-16 offsets in order; the rest is the text as written. opts.fold: the runs a summary
// folds are folded (for a text the page draws from the raw words, as the back end's head reads).
function pieces(s, opts) {
  var text = textOf(s);
  var lines = !!(opts && opts.lines);
  var marks = opts && Array.isArray(opts.marks) ? opts.marks : null;
  var out = [];
  if (opts && opts.fold) return foldPieces(text, lines, out);
  if (!marks) return drawPlain(text, lines, out);
  var at = 0;
  marks.forEach(function(m) {
    var taken = markAt(m, text, at);
    if (!taken) return;
    drawPlain(text.slice(at, taken.start), lines, out);
    out.push({text: text.slice(taken.start, taken.end), mark: taken.mark});
    at = taken.end;
  });
  return drawPlain(text.slice(at), lines, out);
}

// What the back end's codes and notices read: codes in a row (the last one perhaps cut with the
// head), or a notice opening with its bracket, its semicolon or the cut's ellipsis.
var CODE_RUN = /^(?:<(?:U\+[0-9A-F]{4,6}|0x[0-9A-F]{2}|不可见字符×\d+(?:，含空白)?)>(?:×\d+)?)*(?:<[U+0-9A-Fx不可见字符×，含空白]*)?$/;
var NOTE_OPENING = /^[（；…）]/;
var HALF = /[\uDC00-\uDFFF]/;

// A mark of the record, as {start, end, mark}, when it stands where a code or a notice of the back
// end can: whole places in order inside the text, no character cut in two, the piece reading as
// such a code or notice and holding nothing the rule draws otherwise. A stale or forged record's
// mark is passed over, and the text there drawn by the rule like any other.
function markAt(m, text, at) {
  if (!Array.isArray(m)) return null;
  var start = m[0];
  var end = m[1];
  if (!Number.isInteger(start) || !Number.isInteger(end) || start < at || end <= start || end > text.length) return null;
  if (HALF.test(text.charAt(start)) || HALF.test(text.charAt(end))) return null;
  var piece = text.slice(start, end);
  SPECIAL.lastIndex = 0;
  if (SPECIAL.test(piece)) return null;
  var note = m[2] === 1;
  if (!(note ? NOTE_OPENING : CODE_RUN).test(piece)) return null;
  return {start: start, end: end, mark: note ? 'note' : 'code'};
}

// The text with each such character as `<U+XXXX>`.
function visibleText(s, opts) {
  return pieces(s, opts).map(function(p) { return p.text; }).join('');
}

function holdsRtl(s) { return RTL.test(textOf(s)); }

// Whether a word of the text mixes Latin letters with Cyrillic or Greek ones.
function mixesScripts(s) {
  var text = textOf(s);
  if (!NOT_LATIN.test(text)) return false;
  WORD.lastIndex = 0;
  for (var m = WORD.exec(text); m; m = WORD.exec(text)) {
    if (LATIN.test(m[0]) && NOT_LATIN.test(m[0])) return true;
  }
  return false;
}

// What the page says of texts drawn by the rule: that right-to-left letters in them are drawn in
// their own order, that a word mixes scripts.
function notes(texts) {
  var list = [].concat(texts).map(textOf);
  var out = [];
  if (list.some(holdsRtl)) out.push(RTL_NOTE);
  if (list.some(mixesScripts)) out.push(MIXED_NOTE);
  return out;
}

// An element drawn left to right as the text runs, isolated from the words around it.
function leftToRight(node) {
  node.setAttribute('dir', 'ltr');
  node.classList.add('sv-visible-ltr');
  node.style.direction = 'ltr';
  node.style.unicodeBidi = 'isolate-override';
  if (node.style.unicodeBidi !== 'isolate-override') node.style.unicodeBidi = 'bidi-override';
  return node;
}

// An isolated element (<bdi dir="ltr">, drawn left to right character after character) holding
// visibleText(s); each run of codes is a span of its own (class sv-visible-code), each of the back
// end's notices one of class sv-visible-note, so the page can set them apart. opts.tag: another
// element ('pre', 'div'), still isolated; opts.cls: its class; opts.lines and opts.marks as for
// pieces. A text with right-to-left letters or a word of mixed scripts says so in its title.
function visibleSpan(s, opts) {
  var tag = (opts && opts.tag) || 'bdi';
  var node = document.createElement(tag);
  node.className = 'sv-visible' + (opts && opts.cls ? ' ' + opts.cls : '');
  leftToRight(node);
  pieces(s, opts).forEach(function(p) {
    if (!p.mark) {
      node.appendChild(document.createTextNode(p.text));
      return;
    }
    var mark = document.createElement('span');
    mark.className = p.mark === 'note' ? 'sv-visible-note' : 'sv-visible-code';
    mark.textContent = p.text;
    node.appendChild(mark);
  });
  var said = notes(s);
  if (said.length) {
    node.title = said.join('；');
    if (said.indexOf(RTL_NOTE) >= 0) node.classList.add('sv-visible-rtl');
    if (said.indexOf(MIXED_NOTE) >= 0) node.classList.add('sv-visible-mixed');
  }
  return node;
}

// A line of the notes for texts drawn by the rule (class sv-visible-warn), or null when there is
// nothing to say.
function notesLine(texts, tag) {
  var said = notes(texts);
  if (!said.length) return null;
  var line = document.createElement(tag || 'div');
  line.className = 'sv-visible-warn';
  line.textContent = said.join('；');
  return line;
}

window.visibleText = visibleText;
window.visibleSpan = visibleSpan;
window.SvVisible = {
  visibleText: visibleText,
  visibleSpan: visibleSpan,
  holdsRtl: holdsRtl,
  mixesScripts: mixesScripts,
  notes: notes,
  notesLine: notesLine,
  leftToRight: leftToRight,
  RTL_NOTE: RTL_NOTE,
  MIXED_NOTE: MIXED_NOTE
};
})();
