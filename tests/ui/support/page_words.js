'use strict';
// The texts a page file shows, as the words checks read them: in a script every quoted text and
// template literal, texts joined with + read as one; in the markup every text and attribute, and
// its scripts as scripts. A text counts as shown when it (or the whole it is joined into) holds a
// Chinese character.
const {JSDOM} = require('jsdom');

const CHINESE = /[\u4e00-\u9fff]/;
const NAME = /\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b|\bwindow\.[A-Za-z_$][\w$]*|\b__\w+__\b|\$[A-Z_]{2,}\b|\$\{[^}]*\}/g;
// Before one of these (or at the start) a slash begins a regular expression, not a division.
const BEFORE_REGEX = /[(,=:[!&|?{};+\-*%<>~^]|^$|\b(?:return|typeof|case|in|of|void)$/;
const VALUE = '\u0000';  // where a template literal holds a value

// The end of a quoted text or template literal opening at `i`, and its words (a template's values
// left as VALUE; the texts inside a value go to `found`, a level deeper).
function readQuoted(src, i, found = [], level = 0) {
  const q = src[i];
  let out = '';
  for (let j = i + 1; j < src.length; j++) {
    const c = src[j];
    if (c === '\\') {
      out += src[j + 1] || '';
      j++;
    } else if (c === q) {
      return {end: j + 1, text: out};
    } else if (q !== '`' && c === '\n') {
      return {end: j, text: out};
    } else if (q === '`' && c === '$' && src[j + 1] === '{') {
      j = scanScript(src, j + 2, found, level + 1) - 1;
      out += VALUE;
    } else {
      out += c;
    }
  }
  return {end: src.length, text: out};
}

function skipRegex(src, i) {
  let inClass = false;
  for (let j = i + 1; j < src.length; j++) {
    const c = src[j];
    if (c === '\\') j++;
    else if (c === '\n') return j;
    else if (c === '[') inClass = true;
    else if (c === ']') inClass = false;
    else if (c === '/' && !inClass) return j + 1;
  }
  return src.length;
}

// Whether the code between two texts joins them with +: a + alone, or values between two + (a
// name, a call, a member) that hold no other text and end no statement.
function joins(between) {
  if (!/^\s*\+/.test(between) || !/\+\s*$/.test(between) || /[;{}]/.test(between)) return false;
  let depth = 0;
  for (const c of between) {
    if (c === '(' || c === '[') depth++;
    if (c === ')' || c === ']') depth--;
    if (depth < 0 || (c === ',' && depth === 0)) return false;
  }
  return depth === 0;
}

// Reads a script from `i`, its texts into `found` ({start, end, text, level}); inside a template's
// value (`level` above 0) up to the } that closes it, returning where that ends.
function scanScript(src, i, found, level) {
  let before = '';
  let depth = 1;
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      i = src.indexOf('\n', i) < 0 ? src.length : src.indexOf('\n', i);
    } else if (c === '/' && src[i + 1] === '*') {
      i = src.indexOf('*/', i + 2) < 0 ? src.length : src.indexOf('*/', i + 2) + 2;
    } else if (c === '\'' || c === '"' || c === '`') {
      const t = {start: i, level};
      found.push(t);
      const q = readQuoted(src, i, found, level);
      t.end = q.end;
      t.text = q.text;
      before = 'x';
      i = q.end;
    } else if (c === '/' && BEFORE_REGEX.test(before)) {
      i = skipRegex(src, i);
      before = 'x';
    } else {
      if (level && c === '{') depth++;
      if (level && c === '}' && --depth === 0) return i + 1;
      if (!/\s/.test(c)) before = /[\w$]/.test(c) ? (/[\w$]$/.test(before) ? before + c : c) : c;
      i++;
    }
  }
  return i;
}

// The texts of a script, those joined with + (around values between them) as one list.
function scriptTexts(src) {
  const found = [];
  scanScript(src, 0, found, 0);
  // Texts joined with + (a text added on with += to the one before, too), and the texts of an
  // array that is joined; a text inside a template's value only with those beside it there.
  const joined = [];
  const lastAt = [];
  for (const t of found) {
    const last = lastAt[t.level];
    const between = last ? src.slice(last.end, t.start) : '';
    if (last && (joins(between) || /^[^{}'"`]*[\w$\])]\s*\+=\s*$/.test(between))) {
      last.parts.push(t.text);
      last.end = t.end;
    } else if (last && /^\s*,\s*$/.test(between)) {
      last.parts.push(t.text);
      last.end = t.end;
      last.listed = true;
    } else {
      joined.push({end: t.end, parts: [t.text]});
      lastAt[t.level] = joined[joined.length - 1];
    }
    lastAt.length = t.level + 1;
  }
  // Texts listed with commas count as one only in an array that is joined.
  return joined.flatMap((j) =>
    j.listed && !/^\s*,?\s*\]\s*\.join\(/.test(src.slice(j.end)) ? j.parts.map((p) => [p]) : [j.parts]);
}

function markupTexts(html) {
  const doc = new JSDOM(html).window.document;
  const out = [];
  const walk = (root) => {
    for (const el of root.querySelectorAll('*')) {
      if (el.tagName === 'SCRIPT') {
        out.push(...scriptTexts(el.textContent));
        continue;
      }
      if (el.tagName === 'TEMPLATE') walk(el.content);
      if (el.tagName === 'STYLE') continue;
      for (const a of el.attributes) out.push([a.value]);
      const own = Array.from(el.childNodes).filter((n) => n.nodeType === 3).map((n) => n.data);
      if (own.length) out.push(own);
    }
  };
  walk(doc);
  return out;
}

// The shown texts of a page file, each a list of the texts it is joined from.
function shownTexts(file, text) {
  const all = /\.html?$/.test(file) ? markupTexts(text) : scriptTexts(text);
  return all.filter((parts) => CHINESE.test(parts.join('')));
}

// The names of program variables the shown texts of a file hold, but those `allowed`.
function variableNames(file, text, allowed = {}) {
  const found = [];
  for (const parts of shownTexts(file, text))
    for (const part of parts)
      for (const name of part.match(NAME) || [])
        if (!Object.prototype.hasOwnProperty.call(allowed, name)) found.push(name);
  return found;
}

module.exports = {shownTexts, variableNames};
