// `AccountDomain`: the log-in card's domain drop-down, filled from the registry's catalogue
// (`account_domains`), and a domain the user types instead of choosing it (a domain the catalogue
// does not list, or a catalogue that did not load). The drop-down ends with the choice
// "其他域名…", which shows a text field under the account row; what is typed there is the account
// name's domain, and the registry's classification of it (`account_suggest`) is said on the hint
// line under the row. The account view (account.js, loaded after this one) lends it its command
// call, its error text, its hint line, the last account and the text of a known domain as it loads
// (`AccountDomain.bind`).
(function() {
'use strict';

var OTHER = '__other__';
var OTHER_LABEL = '其他域名…';
var DELAY_MS = 300;

var STATUS_TEXT = {
  partial: '请输入完整域名，例如 example.com',
  unknown: '注册中心没有列出这个域名。请检查是否填对，或从列表中选一个已登记的域名。',
  disabled: '这个域名已停用，不能用来注册或登录。请换一个域名。'
};

// What account.js lends: inv, errText, hint, lastAccount and known (the text of a domain the
// registry knows).
var A = null;
var loaded = false;  // the catalogue filled the drop-down
var timer = 0;
var asked = 0;  // the newest question; an older answer is not drawn

function bind(lent) { A = lent; }

function $(id) { return document.getElementById(id); }
function select() { return $('acct-domain'); }
function field() { return $('acct-domain-other'); }
function chosen() { return !!select() && select().value === OTHER; }

function option(value, label) {
  var o = document.createElement('option');
  o.value = value;
  o.textContent = label;
  return o;
}

// The choice "其他域名…", last in the drop-down (after the options the catalogue filled).
function addOther(sel) {
  var old = sel.querySelector('option[value="' + OTHER + '"]');
  if (old) old.remove();
  sel.appendChild(option(OTHER, OTHER_LABEL));
}

// Where a domain option is put: before "其他域名…" (null: at the end).
function before(sel) { return sel.querySelector('option[value="' + OTHER + '"]'); }

// The domain of the account name: the typed one while "其他域名…" is chosen.
function value() {
  if (chosen()) return (field() || {}).value || '';
  return (select() || {}).value || '';
}

function say(text, tone) {
  var el = $('acct-hint');
  if (!el) return el;
  el.textContent = text || '';
  el.classList.toggle('ok', tone === 'ok' && !!text);
  el.classList.toggle('err', tone === 'err' && !!text);
  return el;
}

function cancel() {
  if (timer) clearTimeout(timer);
  timer = 0;
  asked++;
}

// Asks the registry what the typed text is and says it, unless a newer question was asked meanwhile
// or the typed field was left.
function classify() {
  cancel();
  var q = (field() || {}).value || '';
  if (!q.trim()) {
    say('');
    return Promise.resolve();
  }
  var mine = asked;
  var current = function() { return mine === asked && chosen(); };
  return A.inv('account_suggest', {q: q, registry: ''})
      .then(function(answer) {
        if (current()) draw(answer || {});
      })
      .catch(function(e) {
        if (current()) say('无法连接注册中心（' + A.errText(e) + '）', 'err');
      });
}

function draw(answer) {
  var status = String(answer.status || '');
  if (status === 'exact') return say(A.known, 'ok');
  if (status === 'list') {
    var el = say('注册中心列出了这些域名，点一个选用：', '');
    (Array.isArray(answer.items) ? answer.items : []).forEach(function(it) {
      var d = it && typeof it.domain === 'string' ? it.domain.toLowerCase() : '';
      if (!d) return;
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'acct-link acct-pick';
      b.setAttribute('data-domain', d);
      b.textContent = d;
      el.appendChild(b);
    });
    return el;
  }
  if (Object.prototype.hasOwnProperty.call(STATUS_TEXT, status))
    return say(STATUS_TEXT[status], status === 'partial' ? '' : 'err');
  return say('');
}

function classifySoon() {
  cancel();
  timer = setTimeout(classify, DELAY_MS);
}

// The drop-down's choice changed: the typed field shows with "其他域名…" only.
function sync() {
  var row = $('acct-other-row');
  var on = chosen();
  if (row) row.hidden = !on;
  if (!on) {
    cancel();
    return false;
  }
  if (field()) field().focus();
  classify();
  return true;
}

// Fills the drop-down from the catalogue, keeping the domain chosen (or the last account's), and
// "其他域名…" last; a domain being typed stays the one used, whatever the catalogue answers.
function load() {
  var sel = select();
  if (!sel) return Promise.resolve();
  var last = A.lastAccount();
  var typing = chosen();
  var want = typing ? '' : sel.value || (last ? last.domain.toLowerCase() : '');
  var settle = function(shown) {
    addOther(sel);
    if (!typing) return shown();
    sel.value = OTHER;
    return classify();
  };
  return A.inv('account_domains', {registry: ''})
      .then(function(answer) {
        var items = (answer && Array.isArray(answer.items) ? answer.items : [])
                        .map(function(it) {
                          return String(it && it.domain !== undefined && it.domain !== null ? it.domain : '')
                              .toLowerCase();
                        })
                        .filter(Boolean);
        if (!items.length) throw new Error('注册中心暂无可用域名');
        sel.textContent = '';
        items.forEach(function(d) { sel.appendChild(option(d, d)); });
        loaded = true;
        if (want && items.indexOf(want) < 0) sel.appendChild(option(want, want));
        sel.value = want || items[0];
        return settle(function() { A.hint(A.known, true); });
      })
      .catch(function(e) {
        loaded = false;
        sel.textContent = '';
        sel.appendChild(option('', '域名加载失败，点击重试'));
        if (want) {
          sel.appendChild(option(want, want));
          sel.value = want;
        } else {
          sel.value = '';
        }
        return settle(function() { A.hint('无法连接注册中心（' + A.errText(e) + '）', false); });
      });
}

function wire() {
  var sel = select();
  var input = field();
  if (!sel || !input) return;
  sel.addEventListener('mousedown', function() {
    if (!loaded) load();
  });
  sel.addEventListener('change', function() {
    if (sync()) return;
    if (sel.value)
      A.hint(A.known, true);
    else
      A.hint('', false);
  });
  input.addEventListener('input', classifySoon);
  $('acct-hint').addEventListener('click', function(ev) {
    var pick = ev.target && ev.target.closest ? ev.target.closest('.acct-pick') : null;
    if (!pick || !chosen()) return;
    input.value = pick.getAttribute('data-domain');
    classify();
  });
}

window.AccountDomain = {
  OTHER: OTHER,
  bind: bind,
  load: load,
  option: option,
  wire: wire,
  addOther: addOther,
  before: before,
  chosen: chosen,
  value: value,
  sync: sync,
  classify: classify
};
})();
