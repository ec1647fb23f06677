// A plain text message as the conversation view draws it and sends it: break chances in long runs
// without a blank, long texts folded behind a button that draws more, the cut that keeps a surrogate
// pair whole, and the size limit of one text message. The stored text is never changed.
//
// Published as `ImText` {bubbleHtml, html, expand, cutEnd, refusal}.
(function() {
'use strict';

function esc(s) { return window.ImHelpers.escapeHtml(s); }

// The line breaker takes time quadratic in the length of a run without a break opportunity (a
// pasted hash, a long link, a key): such runs get one every BREAK_RUN_CHARS characters, so that a
// long message is laid out in a moment.
var BREAK_RUN_CHARS = 64;
// A text longer than FOLD_CHARS is drawn folded: its start and a button that draws FOLD_CHARS more.
// Every paint of the conversation lays out each drawn bubble again, and a bubble of hundreds of
// kilobytes takes the page seconds or more each time.
var FOLD_CHARS = 20000;

// The longest text one message carries, in UTF-8 bytes: a home node takes frames of at most
// 4 MiB, envelope included, and a longer text is better sent as a file.
var MAX_TEXT_BYTES = 1048576;
var TOO_LONG_TEXT = '消息太长：一条文字消息最多 1 MB，请分成几条发送，或作为文件发送';

// How much of each long text the user asked to see, by message id, while the page lives.
var SHOWN = new Map();

function isBlank(c) { return c === 32 || c === 9 || c === 10 || c === 13 || c === 12 || c === 0x3000; }

// Where the first `n` characters of `text` end, one less when that would split a surrogate pair.
function cutEnd(text, n) {
  var last = n > 0 ? text.charCodeAt(n - 1) : 0;
  return last >= 0xd800 && last <= 0xdbff ? n - 1 : n;
}

// `limit`: how many characters to draw at most (none: all of them).
function html(text, limit) {
  var all = String(text === null || text === undefined ? '' : text);
  var folded = !!limit && all.length > limit;
  var end = folded ? cutEnd(all, limit) : all.length;
  // One pass: pieces end at a line feed or after BREAK_RUN_CHARS characters without a blank.
  var out = [];
  var from = 0;
  var run = 0;
  for (var i = 0; i < end; i++) {
    var c = all.charCodeAt(i);
    if (c === 10) {
      out.push(esc(all.slice(from, i)), '<br>');
      from = i + 1;
      run = 0;
    } else if (isBlank(c)) {
      run = 0;
    } else if (++run > BREAK_RUN_CHARS && !(c >= 0xdc00 && c <= 0xdfff)) {
      out.push(esc(all.slice(from, i)), '<wbr>');
      from = i;
      run = 1;
    }
  }
  out.push(esc(all.slice(from, end)));
  if (folded) {
    out.push('…<br><button type="button" class="im-more">',
             esc('继续显示（已显示 ' + end + ' / ' + all.length + ' 字）'), '</button>');
  }
  return out.join('');
}

// The inside of a plain bubble for message `m`, as much of it as the user opened.
function bubbleHtml(m) { return html(m.body, SHOWN.get(m.id) || FOLD_CHARS); }

// Draws FOLD_CHARS more of a folded text, at the user's request; `rows`: the messages drawn.
function expand(button, rows) {
  var bubble = button.closest('.im-bubble');
  var row = button.closest('.im-msg');
  if (!bubble || !row || !rows) return;
  var id = row.getAttribute('data-mid');
  var m = rows.find(function(r) { return r.id === id; });
  if (!m) return;
  var shown = (SHOWN.get(id) || FOLD_CHARS) + FOLD_CHARS;
  SHOWN.set(id, shown);
  bubble.innerHTML = html(m.body, shown);
}

function utf8Length(text) {
  var n = 0;
  for (var i = 0; i < text.length; i++) {
    var c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// Why `text` cannot go out as one message, or the empty text when it can.
function refusal(text) { return utf8Length(text) > MAX_TEXT_BYTES ? TOO_LONG_TEXT : ''; }

window.ImText = {bubbleHtml: bubbleHtml, html: html, expand: expand, cutEnd: cutEnd, refusal: refusal};
})();
