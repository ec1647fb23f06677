'use strict';
// The command names a page's scripts send through their call helpers, read from the scripts
// themselves. A helper is a function that passes one of its parameters on as the name of a known
// helper (found again and again until no new one appears), so wrappers of any name are followed;
// at each call of a helper the name's argument is read when it is a string literal, a ternary of
// readable branches, a lookup in a table of literal names, or a name declared once with one of
// these. A call whose name cannot be read that way (nor is a parameter a named function passes
// on), and a helper that leaves the reader's sight (see escapes), are returned as unresolved, with
// their file and line, for the test to account for.
const fs = require('node:fs');
const path = require('node:path');

const PUNCT_BEFORE_REGEX = new Set(['(', ',', '=', ':', '[', '!', '&', '|', '?', '{', '}', ';', '+', '-', '*',
  '%', '<', '>', '~', '^', '=>', '&&', '||', '==', '===', '!=', '!==']);
const KEYWORDS_BEFORE_REGEX = new Set(['return', 'typeof', 'case', 'do', 'else', 'in', 'of', 'new', 'delete',
  'void', 'throw']);

// Tokens of a script: {t: 'id'|'str'|'p', v, line}; comments dropped, a template literal without
// substitutions read as a string and one with them as an opaque token.
function tokenize(src) {
  const out = [];
  let i = 0;
  let line = 1;
  const n = src.length;
  const last = () => out[out.length - 1];
  while (i < n) {
    const c = src[i];
    if (c === '\n') {
      line++;
      i++;
      continue;
    }
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '/') {
      while (i < n && src[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      for (let k = i; k < stop; k++) if (src[k] === '\n') line++;
      i = stop;
      continue;
    }
    if (c === '\'' || c === '"') {
      let v = '';
      const at = line;
      i++;
      while (i < n && src[i] !== c) {
        if (src[i] === '\\') {
          v += src[i + 1];
          i += 2;
          continue;
        }
        if (src[i] === '\n') line++;
        v += src[i++];
      }
      i++;
      out.push({t: 'str', v, line: at});
      continue;
    }
    if (c === '`') {
      let v = '';
      let plain = true;
      const at = line;
      i++;
      while (i < n && src[i] !== '`') {
        if (src[i] === '\\') {
          v += src[i + 1];
          i += 2;
          continue;
        }
        if (src[i] === '$' && src[i + 1] === '{') {
          plain = false;
          let depth = 0;
          while (i < n) {
            if (src[i] === '{') depth++;
            if (src[i] === '}' && --depth === 0) break;
            if (src[i] === '\n') line++;
            i++;
          }
          i++;
          continue;
        }
        if (src[i] === '\n') line++;
        v += src[i++];
      }
      i++;
      out.push(plain ? {t: 'str', v, line: at} : {t: 'p', v: '`…`', line: at});
      continue;
    }
    if (c === '/') {
      const prev = last();
      const regexHere = !prev || (prev.t === 'p' && PUNCT_BEFORE_REGEX.has(prev.v)) ||
          (prev.t === 'id' && KEYWORDS_BEFORE_REGEX.has(prev.v));
      if (regexHere) {
        i++;
        let inClass = false;
        while (i < n && (inClass || src[i] !== '/')) {
          if (src[i] === '\\') i++;
          else if (src[i] === '[') inClass = true;
          else if (src[i] === ']') inClass = false;
          i++;
        }
        i++;
        while (i < n && /[a-z]/i.test(src[i])) i++;
        out.push({t: 'p', v: '/re/', line});
        continue;
      }
    }
    const id = /^[A-Za-z_$][\w$]*/.exec(src.slice(i, i + 200));
    if (id) {
      out.push({t: 'id', v: id[0], line});
      i += id[0].length;
      continue;
    }
    const num = /^\d[\w.]*/.exec(src.slice(i, i + 50));
    if (num) {
      out.push({t: 'p', v: num[0], line});
      i += num[0].length;
      continue;
    }
    const op = /^(===|!==|=>|&&|\|\||==|!=|\.\.\.)/.exec(src.slice(i, i + 3));
    const v = op ? op[0] : c;
    out.push({t: 'p', v, line});
    i += v.length;
  }
  return out;
}

// The index of the token closing the bracket opened at `open`.
function closing(toks, open) {
  let depth = 0;
  for (let k = open; k < toks.length; k++) {
    const v = toks[k].t === 'p' ? toks[k].v : '';
    if (v === '(' || v === '[' || v === '{') depth++;
    else if ((v === ')' || v === ']' || v === '}') && --depth === 0) return k;
  }
  return toks.length - 1;
}

// The arguments of the call whose '(' is at `open`: each a list of tokens.
function args(toks, open) {
  const end = closing(toks, open);
  const list = [];
  let cur = [];
  let depth = 0;
  for (let k = open + 1; k < end; k++) {
    const v = toks[k].t === 'p' ? toks[k].v : '';
    if (v === '(' || v === '[' || v === '{') depth++;
    if (v === ')' || v === ']' || v === '}') depth--;
    if (depth === 0 && v === ',') {
      list.push(cur);
      cur = [];
      continue;
    }
    cur.push(toks[k]);
  }
  if (cur.length) list.push(cur);
  return list;
}

// The names an expression gives when they can be read: a string literal, a ternary whose two
// branches can be read (`c ? 'x' : 'y'`), either in brackets. Anything else (a default after ||, a
// call, a join, a spread, a template with a substitution, a name put together) gives null.
function readable(toks) {
  if (toks.length === 1 && toks[0].t === 'str') return [toks[0].v];
  if (toks.length >= 2 && toks[0].v === '(' && closing(toks, 0) === toks.length - 1) return readable(toks.slice(1, -1));
  // A lookup in a table of names: `{kick: 'group_kick', …}[act]`, each value a string literal.
  if (toks.length >= 2 && toks[0].v === '{') {
    const end = closing(toks, 0);
    if (toks[end + 1] && toks[end + 1].v === '[' && closing(toks, end + 1) === toks.length - 1) {
      const names = [];
      for (let k = 1; k < end; k += 4) {
        const [key, colon, value, comma] = toks.slice(k, k + 4);
        if (!(key.t === 'id' || key.t === 'str') || colon.v !== ':' || value.t !== 'str') return null;
        if (k + 3 < end && comma.v !== ',') return null;
        names.push(value.v);
      }
      return names.length ? names : null;
    }
  }
  let depth = 0;
  let ask = -1;
  let nested = 0;
  for (let k = 0; k < toks.length; k++) {
    const v = toks[k].t === 'p' ? toks[k].v : '';
    if (v === '(' || v === '[' || v === '{') depth++;
    if (v === ')' || v === ']' || v === '}') depth--;
    if (depth !== 0) continue;
    if (v === '?') {
      if (ask < 0) ask = k;
      else nested++;
    } else if (v === ':' && ask >= 0) {
      if (nested > 0) {
        nested--;
        continue;
      }
      const yes = readable(toks.slice(ask + 1, k));
      const no = readable(toks.slice(k + 1));
      return yes && no ? yes.concat(no) : null;
    }
  }
  return null;
}

// Whether the script assigns `name` (or an element of it) between the tokens `from` and `to` (the
// whole script without them) but in its declarations.
function reassigned(toks, name, from = 0, to = toks.length) {
  for (let k = from; k < to; k++) {
    if (toks[k].t !== 'id' || toks[k].v !== name || !toks[k + 1]) continue;
    const after = toks[k + 1].v;
    const decl = toks[k - 1] && /^(var|let|const)$/.test(toks[k - 1].v);
    const dotted = toks[k - 1] && toks[k - 1].v === '.';
    if (decl || dotted) continue;
    if (after === '=' || /^[-+*/%&|^]=$|^(\+\+|--)$/.test(after + (toks[k + 2] ? toks[k + 2].v : ''))) return true;
    if (after === '[' && toks[closing(toks, k + 1) + 1] && toks[closing(toks, k + 1) + 1].v === '=') return true;
  }
  return false;
}

// The index of the token opening the bracket closed at `close`.
function opening(toks, close) {
  let depth = 0;
  for (let k = close; k >= 0; k--) {
    const v = toks[k].t === 'p' ? toks[k].v : '';
    if (v === ')' || v === ']' || v === '}') depth++;
    else if ((v === '(' || v === '[' || v === '{') && --depth === 0) return k;
  }
  return 0;
}

// The innermost function of `s` whose body holds the token `k`, or null at the top level.
function fnAt(s, k) {
  return s.fns.filter((f) => f.from < k && k < f.to).sort((x, y) => y.from - x.from)[0] || null;
}

// Whether `name` is bound between the tokens `from` and `to` as a parameter of an arrow or of a
// catch, or in a pattern taken apart (`const {name} = …`, `let [name] = …`): each binds a name
// whose reach the reader does not follow.
function boundApart(s, name, from = 0, to = s.toks.length) {
  const toks = s.toks;
  const holds = (a, b) => {
    for (let q = a; q <= b; q++) if (toks[q].t === 'id' && toks[q].v === name && (!toks[q - 1] || toks[q - 1].v !== '.')) return true;
    return false;
  };
  for (let k = from; k < to; k++) {
    const v = toks[k].v;
    if (toks[k].t === 'p' && v === '=>' && toks[k - 1]) {
      if (toks[k - 1].t === 'id' && toks[k - 1].v === name) return true;
      if (toks[k - 1].v === ')' && holds(opening(toks, k - 1), k - 1)) return true;
    }
    if (toks[k].t === 'id' && v === 'catch' && toks[k + 1] && toks[k + 1].v === '(' && holds(k + 1, closing(toks, k + 1)))
      return true;
    if (toks[k].t === 'id' && /^(var|let|const)$/.test(v) && toks[k + 1] && (toks[k + 1].v === '{' || toks[k + 1].v === '[') &&
        holds(k + 1, closing(toks, k + 1)))
      return true;
  }
  return false;
}

// The `var|let|const <name>` declarations between the tokens `from` and `to`: their positions.
function declarations(toks, name, from = 1, to = toks.length) {
  const out = [];
  for (let k = Math.max(from, 1); k < to; k++)
    if (toks[k].t === 'id' && toks[k].v === name && /^(var|let|const)$/.test(toks[k - 1].v)) out.push(k);
  return out;
}

// The declaration of `name` that the call at `before` sees: the one of the nearest function around
// it (or of the top level) that declares the name, when that scope declares it once, before the
// call, and no function between binds the name as a parameter; -1 otherwise. Blocks and arrows are
// not told apart from their function: two declarations there are refused.
function seenDeclaration(s, name, before) {
  const decls = declarations(s.toks, name);
  for (let fn = fnAt(s, before);; fn = fnAt(s, fn.from)) {
    const here = decls.filter((k) => fnAt(s, k) === fn);
    if (here.length) return here.length === 1 && here[0] < before ? here[0] : -1;
    if (!fn) return -1;
    if (fn.params.includes(name)) return -1;
  }
}

// The names given by the declaration of `name` the call at `before` sees (`var c = …;`): null
// without one, when its value cannot be read, when the script assigns the name again anywhere or
// binds it as an arrow's or a catch's parameter or in a pattern.
function declared(s, name, before) {
  const toks = s.toks;
  if (reassigned(toks, name) || boundApart(s, name)) return null;
  const at = seenDeclaration(s, name, before);
  if (at < 0) return null;
  {
    const k = at;
    if (!toks[k + 1] || toks[k + 1].v !== '=') return null;
    const init = [];
    let depth = 0;
    for (let q = k + 2; q < toks.length; q++) {
      const v = toks[q].t === 'p' ? toks[q].v : '';
      if (v === '(' || v === '[' || v === '{') depth++;
      if (v === ')' || v === ']' || v === '}') depth--;
      if (depth < 0 || (depth === 0 && (v === ';' || v === ','))) break;
      init.push(toks[q]);
    }
    return readable(init);
  }
  return null;
}

// The names of `call[0]` where `var call = make(…);` and every return of the script's function
// `make` is an array literal whose first element can be read (`return ['send_to', {…}];`); null
// otherwise.
function firstOfReturned(s, a, before) {
  const toks = s.toks;
  if (a.length !== 4 || a[0].t !== 'id' || a[1].v !== '[' || a[2].v !== '0' || a[3].v !== ']') return null;
  if (reassigned(toks, a[0].v) || boundApart(s, a[0].v)) return null;
  const k = seenDeclaration(s, a[0].v, before);
  if (k < 0) return null;
  const call = toks[k + 3] && toks[k + 3].v === '(' ? closing(toks, k + 3) : -1;
  if (!(toks[k + 1].v === '=' && toks[k + 2].t === 'id' && call > 0 && toks[call + 1] && toks[call + 1].v === ';'))
    return null;
  const made = toks[k + 2].v;
  // Each use of the list in its function reads one of its elements: one handed on or changed in
  // place (`c.unshift(…)`) may no longer hold the name first.
  const scope = fnAt(s, k);
  for (let q = scope ? scope.from : 0; q < (scope ? scope.to : toks.length); q++) {
    if (q === k || toks[q].t !== 'id' || toks[q].v !== a[0].v || (toks[q - 1] && toks[q - 1].v === '.')) continue;
    if (!(toks[q + 1] && toks[q + 1].v === '[' && toks[q + 2] && /^\d+$/.test(toks[q + 2].v) && toks[q + 3] &&
          toks[q + 3].v === ']'))
      return null;
  }
  const fns = s.fns.filter((f) => f.name === made);
  if (fns.length !== 1) return null;
  const names = [];
  for (let k = fns[0].from; k < fns[0].to; k++) {
    if (toks[k].t !== 'id' || toks[k].v !== 'return') continue;
    // A return of a function inside it is that function's.
    if (s.fns.some((f) => f !== fns[0] && f.from > fns[0].from && f.from < k && k < f.to)) continue;
    if (!toks[k + 1] || toks[k + 1].v !== '[') return null;
    const first = args(toks, k + 1)[0];
    const read = first && readable(first);
    if (!read) return null;
    names.push(...read);
  }
  return names.length ? names : null;
}

// The functions of a script: {name (or null), params, from, to} (token range of the body).
function functions(toks) {
  const out = [];
  for (let k = 0; k < toks.length; k++) {
    if (toks[k].t !== 'id' || toks[k].v !== 'function') continue;
    let name = null;
    let method = false;
    let at = k + 1;
    if (toks[at] && toks[at].t === 'id') name = toks[at++].v;
    else if (toks[k - 1] && toks[k - 2] && toks[k - 2].t === 'id' && toks[k - 1].t === 'p' &&
             (toks[k - 1].v === '=' || toks[k - 1].v === ':')) {
      name = toks[k - 2].v;
      method = toks[k - 1].v === ':' || (toks[k - 3] && toks[k - 3].v === '.');
    }
    if (!toks[at] || toks[at].v !== '(') continue;
    const close = closing(toks, at);
    const params = [];
    for (let q = at + 1; q < close; q++) if (toks[q].t === 'id' && (q === at + 1 || toks[q - 1].v === ',')) params.push(toks[q].v);
    if (!toks[close + 1] || toks[close + 1].v !== '{') continue;
    out.push({name, method, params, from: close + 1, to: closing(toks, close + 1)});
  }
  return out;
}

// The call sites in a script of the helpers known so far: {name, pos, open, member}.
function sites(toks, bare, members, kitHelpers, defined) {
  const out = [];
  for (let k = 0; k + 1 < toks.length; k++) {
    const tok = toks[k];
    if (tok.t !== 'id' || toks[k + 1].v !== '(') continue;
    const prev = toks[k - 1];
    if (prev && prev.t === 'id' && prev.v === 'function') continue;
    if (prev && prev.v === '.') {
      const obj = toks[k - 2];
      // A helper handed to other views on their kit (`kit.send(…)`) or called on its module
      // (`G.memberAction(…)`).
      if (kitHelpers && obj && obj.t === 'id' && (obj.v === 'kit' || obj.v === 'window' || /^[A-Z]\w*$/.test(obj.v)) &&
          kitHelpers.has(tok.v) &&
          !Object.prototype.hasOwnProperty.call(members, tok.v)) {
        out.push({name: tok.v, pos: kitHelpers.get(tok.v), open: k + 1, line: tok.line});
        continue;
      }
      const m = Object.prototype.hasOwnProperty.call(members, tok.v) ? members[tok.v] : null;
      if (!m) continue;
      if (m.objects && !(obj && obj.t === 'id' && m.objects.includes(obj.v))) continue;
      out.push({name: tok.v, pos: m.pos, open: k + 1, line: tok.line});
    } else if (bare.has(tok.v)) {
      out.push({name: tok.v, pos: bare.get(tok.v), open: k + 1, line: tok.line});
    } else if (kitHelpers && defined && kitHelpers.has(tok.v) && !defined.has(tok.v)) {
      // Another script's forwarder reached as a global (`window.foo = foo` there, `foo(…)` here).
      out.push({name: tok.v, pos: kitHelpers.get(tok.v), open: k + 1, line: tok.line});
    }
  }
  return out;
}

// The places where a helper leaves the reader's sight: named without being called (kept in an
// object of handlers, bound, passed by reference, called through `.call`), read by its name in
// brackets, called on an object the reader does not follow, or the kit held under another name.
// Defining a helper, keeping it under a helper's name (`inv: inv`, `inv = S.inv`) and asking
// `typeof` of it do not count.
function escapes(s, members, kitHelpers, methodHelpers) {
  const toks = s.toks;
  const own = (name) => Object.prototype.hasOwnProperty.call(members, name);
  const helperName = (name) => own(name) || kitHelpers.has(name) || s.bare.has(name);
  const kits = new Set(Object.values(members).flatMap((m) => m.objects || []));
  const out = [];
  for (let k = 0; k < toks.length; k++) {
    const t = toks[k];
    const prev = toks[k - 1];
    const next = toks[k + 1];
    if (t.t === 'str') {
      if (prev && prev.v === '[' && next && next.v === ']' && (own(t.v) || kitHelpers.has(t.v)))
        out.push({line: t.line, text: '[' + t.v + ']'});
      continue;
    }
    if (t.t !== 'id') continue;
    if (kits.has(t.v) && prev && (prev.v === '=' || prev.v === ':') && toks[k - 2] && toks[k - 2].t === 'id' &&
        toks[k - 2].v !== t.v && next && [',', ';', '}', ')'].includes(next.v)) {
      out.push({line: t.line, text: toks[k - 2].v + prev.v + t.v});
      continue;
    }
    let ref;
    let readAsCall;
    if (prev && prev.v === '.') {
      const obj = toks[k - 2];
      const m = own(t.v) ? members[t.v] : null;
      const onKit = obj && obj.t === 'id' && (obj.v === 'kit' || obj.v === 'window' || /^[A-Z]\w*$/.test(obj.v));
      if (m) {
        ref = !m.objects || (obj && obj.t === 'id' && m.objects.includes(obj.v));
        readAsCall = ref;
      } else if (kitHelpers.has(t.v)) {
        ref = true;
        // A forwarder of another name's module (`chat.send(…)`) may be a method of the same name
        // that sends nothing: only one defined as a member of an object counts there.
        readAsCall = onKit || !methodHelpers.has(t.v);
      }
    } else if (s.bare.has(t.v)) {
      ref = true;
      readAsCall = true;
    }
    if (!ref) continue;
    if (next && next.v === '(') {
      if (!readAsCall) out.push({line: t.line, text: toks[k - 2].v + '.' + t.v + '('});
      continue;
    }
    if (prev && (prev.v === 'function' || /^(var|let|const)$/.test(prev.v))) continue;
    if (next && (next.v === '=' || (next.v === ':' && prev && (prev.v === '{' || prev.v === ',')))) continue;
    let start = k;
    while (toks[start - 1] && toks[start - 1].v === '.' && toks[start - 2] && toks[start - 2].t === 'id') start -= 2;
    const before = toks[start - 1];
    if (before && before.v === 'typeof') continue;
    if (before && (before.v === ':' || before.v === '=') && toks[start - 2] && toks[start - 2].t === 'id' &&
        helperName(toks[start - 2].v))
      continue;
    out.push({line: t.line, text: t.v + ' ' + (next ? next.v : '')});
  }
  return out;
}

// Reads the scripts of `dir` (and the extra files) and gives {sent: Map name -> [file:line],
// unresolved: [{file, line, text}]}. `members`: the member helpers {name: {pos, objects?}};
// `seeds`: bare helpers defined in every file {name: pos}.
function sentNames(files, members, seeds) {
  const scripts = files.map((file) => ({file, toks: tokenize(fs.readFileSync(file, 'utf8'))}));
  scripts.forEach((s) => {
    s.fns = functions(s.toks);
    s.bare = new Map(Object.entries(seeds || {}));
    // The names the script gives itself (functions, declarations, parameters): a call of one of
    // them is its own, not another script's helper of that name.
    s.defined = new Set(s.fns.flatMap((f) => (f.name ? [f.name] : []).concat(f.params)));
    s.toks.forEach((t, k) => {
      if (t.t === 'id' && k > 0 && /^(var|let|const)$/.test(s.toks[k - 1].v)) s.defined.add(t.v);
    });
  });
  // Helpers by forwarding, until none is new: a named function whose parameter is the name of a
  // helper call inside it becomes a helper of that parameter's position (bare in its own file).
  const forwarded = new Set();
  const kitHelpers = new Map();
  // Forwarders defined as a member of an object (`go: function(cmd) …`), called on that object.
  const methodHelpers = new Set();
  for (let changed = true; changed;) {
    changed = false;
    for (const s of scripts) {
      // A name bound to another module's helper (`inv = S.inv`) is that helper.
      for (let k = 0; k + 5 < s.toks.length; k++) {
        const [name, eq, , dot, member, after] = s.toks.slice(k, k + 6);
        if (name.t !== 'id' || eq.v !== '=' || dot.v !== '.' || member.t !== 'id' || s.bare.has(name.v)) continue;
        if (!(after.v === ',' || after.v === ';')) continue;
        const own = Object.prototype.hasOwnProperty.call(members, member.v) ? members[member.v].pos : undefined;
        const pos = own !== undefined ? own : kitHelpers.get(member.v);
        if (pos === undefined) continue;
        s.bare.set(name.v, pos);
        changed = true;
      }
      for (const site of sites(s.toks, s.bare, members, kitHelpers, s.defined)) {
        const a = args(s.toks, site.open)[site.pos] || [];
        if (a.length !== 1 || a[0].t !== 'id') continue;
        // The innermost enclosing function that has the name as a parameter.
        const fn = s.fns.filter((f) => f.from < site.open && site.open < f.to && f.params.includes(a[0].v))
                       .sort((x, y) => y.from - x.from)[0];
        if (!fn) continue;
        // A parameter the function assigns or binds again inside is no longer what its caller gave.
        if (reassigned(s.toks, a[0].v, fn.from, fn.to) || boundApart(s, a[0].v, fn.from + 1, fn.to) ||
            declarations(s.toks, a[0].v, fn.from, fn.to).length > 0)
          continue;
        const pos = fn.params.indexOf(a[0].v);
        // A function without a name (a callback) forwards to nothing the reader can follow: its
        // call stays unresolved.
        if (!fn.name) continue;
        forwarded.add(s.file + ':' + site.open);
        if (!s.bare.has(fn.name)) {
          s.bare.set(fn.name, pos);
          if (!kitHelpers.has(fn.name)) kitHelpers.set(fn.name, pos);
          if (fn.method) methodHelpers.add(fn.name);
          changed = true;
        }
      }
    }
  }
  const sent = new Map();
  const unresolved = [];
  for (const s of scripts) {
    const rel = path.relative(path.resolve(__dirname, '..', '..', '..'), s.file);
    for (const site of sites(s.toks, s.bare, members, kitHelpers, s.defined)) {
      if (forwarded.has(s.file + ':' + site.open)) continue;
      const a = args(s.toks, site.open)[site.pos] || [];
      // A name put together ('export_' + kind) cannot be read: the test accounts for it.
      const names = a.length === 1 && a[0].t === 'id' ? declared(s, a[0].v, site.open) :
          firstOfReturned(s, a, site.open) || readable(a);
      if (!names || !names.length) {
        unresolved.push({file: rel, line: site.line, text: site.name + '(' + a.map((t) => t.v).join('')});
        continue;
      }
      names.forEach((nm) => {
        if (!sent.has(nm)) sent.set(nm, []);
        sent.get(nm).push(rel + ':' + site.line);
      });
    }
    for (const e of escapes(s, members, kitHelpers, methodHelpers)) unresolved.push({file: rel, line: e.line, text: e.text});
  }
  return {sent, unresolved};
}

function scriptsOf(dir) {
  return fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort().map((f) => path.join(dir, f));
}

module.exports = {sentNames, scriptsOf, tokenize};
