// Typed or pasted JSON read for a form: the value, or why it is no JSON in Chinese — where the
// reading stopped (line and column of the first character it could not take) and what to look at;
// the engine's own English is never shown. The connector editor and the package import forms read
// their text through it.
(function() {
'use strict';

// Where a JSON text stops being JSON, found by reading it: "第 L 行第 C 列附近有误", or "内容为空" /
// "内容不完整" when it is empty or ends too soon.
function jsonStop(text) {
  var i = 0;
  function space() {
    while (i < text.length && /[ \t\r\n]/.test(text[i])) i++;
  }
  function fail() { throw i; }
  function literal(word) {
    if (text.slice(i, i + word.length) !== word) fail();
    i += word.length;
  }
  function string() {
    i++;
    while (i < text.length && text[i] !== '"') {
      if (text[i] === '\\') i++;
      else if (text.charCodeAt(i) < 0x20) fail();
      i++;
    }
    if (i >= text.length) fail();
    i++;
  }
  function number() {
    var m = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m) fail();
    i += m[0].length;
  }
  function value() {
    space();
    var c = text[i];
    if (c === '{') {
      i++;
      space();
      if (text[i] === '}') return i++;
      for (;;) {
        space();
        if (text[i] !== '"') fail();
        string();
        space();
        if (text[i] !== ':') fail();
        i++;
        value();
        space();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === '}') return i++;
        fail();
      }
    }
    if (c === '[') {
      i++;
      space();
      if (text[i] === ']') return i++;
      for (;;) {
        value();
        space();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === ']') return i++;
        fail();
      }
    }
    if (c === '"') return string();
    if (c === 't') return literal('true');
    if (c === 'f') return literal('false');
    if (c === 'n') return literal('null');
    return number();
  }
  if (!text.trim()) return '内容为空';
  try {
    value();
    space();
    if (i < text.length) fail();
  } catch (at) {
    // Nested deeper than this reading's stack goes: said, not thrown out of the form.
    if (at instanceof RangeError) return '括号嵌套过深';
    if (typeof at !== 'number') throw at;
    if (at >= text.length) return '内容不完整（缺少结尾的引号或括号）';
    var before = text.slice(0, at).split('\n');
    return '第 ' + before.length + ' 行第 ' + (before[before.length - 1].length + 1) + ' 列附近有误';
  }
  return '无法读取';
}

// `text` read as JSON, {value} or {error: "<what>不是有效的 JSON：…"}. A byte-order mark at its head
// (a file saved by some editors) is not part of it.
function fromText(text, what) {
  text = String(text).replace(/^\ufeff/, '');
  try {
    return {value: JSON.parse(text)};
  } catch (e) {
    return {error: what + '不是有效的 JSON：' + jsonStop(text) + '，请检查引号、逗号、冒号和括号是否成对'};
  }
}

window.SvJsonText = {fromText: fromText, stop: jsonStop};
})();
