// The new device's side of pairing, as the log-in page's import panel shows it: sending a request
// to the account's other devices ("旧设备确认") or making a migration string ("迁移串"), and the
// status of the pending pairing from pair://event. On the migration-string road anyone who saw
// the string may answer it, so this device takes an answer only after the user typed the code
// that the approving device shows (`pair_confirm`).
//
// Published as `PairJoin` {mount, close, clear, pending}. The account view mounts it into its
// import panel with:
//   account()  -> {local, domain, password}: the form's fields (trimmed parts, password as typed)
//   routes()   -> {relayUrls, pkarrUrl, dnsOrigin}: where the home node is looked for by its key
//                 (the federation the page is set up for); the built-in ones without it
//   say(text)  -> shows an error in the form's message line
//   explain(e) -> the text to show for a back-end error (default: its message)
//   onHave()   -> this device already holds the account: log in
//   onDone(ev) -> the grant is stored ({user, name, admin}); answers true when it logs in now
(function() {
'use strict';

function $(id) { return document.getElementById(id); }

function errText(e) {
  if (e && e.message) return String(e.message);
  if (e !== undefined && e !== null && e !== '') return String(e);
  return '失败';
}

var host = null;
var opts = {};
// The pending pairing: its request id and road ("push" or "ticket"), or null.
var pending = null;
// While a pairing command runs, the events that arrive before its answer names the request id:
// the back end may report the code before the command's answer reaches the page.
var early = null;

// Static markup only: every text from outside is set as text afterwards.
var JOIN_MARKUP = '<div class="pj">' +
    '<section class="pj-pane" data-road="push">' +
    '<p class="tp-note">旧设备需在线并已登录该账号。填好上方账号和密码后发送请求，旧设备会弹出确认框，在那里输入本机显示的核对码。</p>' +
    '<button id="pj-request" class="tp-btn" type="button">发送请求</button>' +
    '</section>' +
    '<section class="pj-pane" data-road="ticket">' +
    '<p class="tp-note">只需填好上方账号。把生成的迁移串发到旧设备，在旧设备「安全设置 → 设备迁移」中粘贴。5 分钟内有效，只能用一次。</p>' +
    '<textarea id="pj-ticket" class="sec-text" rows="3" readonly placeholder="迁移串会出现在这里"></textarea>' +
    '<div class="sec-line"><button id="pj-make" class="tp-btn" type="button">生成迁移串</button>' +
    '<button id="pj-copy" class="tp-btn" type="button">复制</button></div>' +
    '</section>' +
    '<div class="pj-status"><div id="pj-text" class="tp-note"></div><div id="pj-code" class="pj-code"></div>' +
    '<div id="pj-confirm" class="sec-line" hidden>' +
    '<input id="pj-sas" class="sec-input pair-sas" type="text" inputmode="numeric" maxlength="7" ' +
    'placeholder="000 000" autocomplete="off">' +
    '<button id="pj-confirm-go" class="tp-btn" type="button">确认</button></div>' +
    '</div></div>';

function say(text) {
  if (typeof opts.say === 'function') opts.say(text);
}

// Pairing talks to the account's home node: its transport failures name it (see vxErrorText).
var ABOUT = 'homeNode';

function failureText(text) {
  return typeof window.vxErrorText === 'function' ? window.vxErrorText(text, ABOUT) : String(text);
}

function explain(e) { return typeof opts.explain === 'function' ? opts.explain(e) : errText(e); }

function routes() {
  var r = typeof opts.routes === 'function' ? opts.routes() || {} : {};
  return {
    relayUrls: Array.isArray(r.relayUrls) ? r.relayUrls.map(String) : [],
    pkarrUrl: r.pkarrUrl ? String(r.pkarrUrl) : null,
    dnsOrigin: r.dnsOrigin ? String(r.dnsOrigin) : null
  };
}

// A pairing command's arguments: the account, the page's routes to its node, and `extra`.
function pairArgs(a, extra) {
  var r = routes();
  return Object.assign(
      {local: a.local, domain: a.domain, registry: '', device: ''}, extra || {},
      {relayUrls: r.relayUrls, pkarrUrl: r.pkarrUrl, dnsOrigin: r.dnsOrigin});
}

function status(text, code) {
  $('pj-text').textContent = text || '';
  $('pj-code').textContent = code || '';
  // The code is what the user reads out to the other device: where the card is taller than the
  // window (the brand half stacked above it), the status lies below the window's edge.
  var box = $('pj-code').parentNode;
  if (code && typeof box.scrollIntoView === 'function') box.scrollIntoView({block: 'nearest'});
}

function showConfirm(on) {
  $('pj-confirm').hidden = !on;
  if (!on) $('pj-sas').value = '';
}

function account() {
  var a = typeof opts.account === 'function' ? opts.account() || {} : {};
  return {
    local: String(a.local || '').trim(),
    domain: String(a.domain || '').trim(),
    password: a.password === undefined || a.password === null ? '' : String(a.password)
  };
}

function cancelPending() {
  pending = null;
  showConfirm(false);
  return window.VX.inv('pair_cancel', {}).catch(function() {});
}

// Runs a pairing call with its button disabled; errors go to the form's message line.
function withButton(id, work) {
  var btn = $(id);
  if (btn.disabled) return Promise.resolve();
  btn.disabled = true;
  return Promise.resolve().then(work).catch(function(e) { say(explain(e)); }).then(function() {
    early = null;
    btn.disabled = false;
  });
}

function sendRequest() {
  var a = account();
  if (!a.local || !a.domain) return Promise.resolve(say('请先填写用户名和域名'));
  if (!a.password) return Promise.resolve(say('请先填写密码'));
  say('');
  return withButton('pj-request', function() {
    early = [];
    return cancelPending()
        .then(function() { return window.VX.inv('pair_request', pairArgs(a, {password: a.password}), ABOUT); })
        .then(function(r) {
          if (r && r.have === true) {
            status('', '');
            if (typeof opts.onHave === 'function') opts.onHave();
            return;
          }
          status('请求已发送，等待旧设备响应…', '');
          started({rid: String(r && r.rid || ''), road: 'push'});
        });
  });
}

function makeTicket() {
  var a = account();
  if (!a.local || !a.domain) return Promise.resolve(say('请先填写用户名和域名'));
  say('');
  return withButton('pj-make', function() {
    early = [];
    return cancelPending()
        .then(function() {
          $('pj-ticket').value = '';
          return window.VX.inv('pair_ticket', pairArgs(a), ABOUT);
        })
        .then(function(r) {
          $('pj-ticket').value = r && typeof r.ticket === 'string' ? r.ticket : '';
          status('迁移串已生成，请在 5 分钟内到旧设备粘贴。', '');
          started({rid: String(r && r.rid || ''), road: 'ticket'});
        });
  });
}

function copyTicket() {
  var text = $('pj-ticket').value;
  if (!text) return Promise.resolve();
  return Promise.resolve()
      .then(function() { return window.navigator.clipboard.writeText(text); })
      .then(
          function() {
            if (typeof window.toast === 'function') window.toast('迁移串已复制');
          },
          function() {});
}

// The answered pairing becomes the pending one; events that came early are handled now.
function started(p) {
  pending = p;
  var seen = early || [];
  early = null;
  seen.forEach(onPairEvent);
}

function confirmCode() {
  if (!pending || pending.road !== 'ticket') return Promise.resolve();
  var digits = $('pj-sas').value.replace(/[^0-9]/g, '');
  if (digits.length !== 6) return Promise.resolve(say('请输入 6 位核对码'));
  var rid = pending.rid;
  say('');
  return withButton('pj-confirm-go', function() {
    return window.VX.inv('pair_confirm', {sas: digits}, ABOUT).then(function() {
      if (pending && pending.rid === rid) confirmed(digits.slice(0, 3) + ' ' + digits.slice(3));
    });
  });
}

function confirmed(code) {
  showConfirm(false);
  status('核对码一致，请在旧设备上点「允许」。', code);
}

function onPairEvent(p) {
  if (!host || !p) return;
  if (early) {
    early.push(p);
    return;
  }
  if (!pending || String(p.rid) !== pending.rid) return;
  var type = p.type;
  if (type === 'offer') {
    if (pending.road !== 'ticket') return;
    status('旧设备已收到迁移串。请输入旧设备确认框中显示的 6 位核对码：', '');
    if ($('pj-confirm').hidden) {
      showConfirm(true);
      $('pj-sas').focus();
    }
    return;
  }
  if (type === 'sas') {
    if (pending.road === 'ticket')
      confirmed(String(p.sas || ''));
    else
      status('请在旧设备的确认框中输入下面的核对码：', String(p.sas || ''));
    return;
  }
  if (type !== 'done' && type !== 'denied' && type !== 'expired' && type !== 'failed') return;
  pending = null;
  showConfirm(false);
  if (type === 'done') {
    $('pj-ticket').value = '';
    var text = p.admin === true ? '本机已获授权（管理设备）' : '本机已获授权（普通设备）';
    var loggingIn = typeof opts.onDone === 'function' &&
        opts.onDone({user: String(p.user || ''), name: String(p.name || ''), admin: p.admin === true}) ===
            true;
    status(text + (loggingIn ? '，正在登录…' : '。请输入密码登录。'), '');
  } else if (type === 'denied') {
    status('旧设备拒绝了这次迁移。', '');
  } else if (type === 'expired') {
    status('迁移请求已过期，请重新发起。', '');
  } else {
    status('迁移失败：' + (p.error ? failureText(p.error) : '未知错误'), '');
  }
}

function mount(el, options) {
  host = el;
  opts = options || {};
  pending = null;
  host.innerHTML = JOIN_MARKUP;
  $('pj-request').addEventListener('click', sendRequest);
  $('pj-make').addEventListener('click', makeTicket);
  $('pj-copy').addEventListener('click', copyTicket);
  $('pj-confirm-go').addEventListener('click', confirmCode);
  $('pj-sas').addEventListener('keydown', function(ev) {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    confirmCode();
  });
}

// Empties the status, the code and the migration string of a pairing that is no longer pending.
function clear() {
  if (!host || pending) return;
  status('', '');
  showConfirm(false);
  $('pj-ticket').value = '';
}

// Closing the import panel ends the pending pairing.
function close() {
  if (!host) return Promise.resolve();
  status('', '');
  return cancelPending();
}

if (window.VX) window.VX.onEvent('pair://event', onPairEvent);

window.PairJoin = {
  mount: mount,
  close: close,
  clear: clear,
  pending: function() { return pending ? pending.rid : null; }
};
})();
