// The approving device's side of pairing: a modal dialog that shows one incoming pairing or
// migration request at a time, takes the six-digit code shown on the new device and allows or
// denies. Requests come pushed on pair://event or from a migration string pasted into the
// "授权新设备" pane of the devices dialog.
(function() {
'use strict';

var NEXT_AFTER_OK_MS = 1200;
var NEXT_AFTER_ERROR_MS = 1800;
var FOCUS_DELAY_MS = 50;

// Requests waiting to be shown, first in first out, and the one on screen.
var queue = [];
var cur = null;

function $(id) { return document.getElementById(id); }

function errText(e) {
  if (e && e.message) return String(e.message);
  if (e !== undefined && e !== null && e !== '') return String(e);
  return '失败';
}

// Static markup only: every text from outside is set as text afterwards.
var PAIR_MARKUP = '<div class="tp-dialog pair-dialog" role="dialog" aria-labelledby="pair-title">' +
    '<div class="tp-head"><div><div id="pair-title" class="tp-title">设备迁移请求</div></div></div>' +
    '<div class="pair-body">' +
    '<p id="pair-desc" class="pair-desc"></p>' +
    '<p class="tp-note">只有你本人正在那台设备上操作时才继续。请输入那台设备上显示的 6 位核对码；陌生请求请直接拒绝。</p>' +
    '<div id="pair-code-row" class="pair-code-row" hidden>' +
    '<p class="tp-note">请在新设备上输入下面的核对码，新设备确认后再点「允许」：</p>' +
    '<div id="pair-code" class="pair-code"></div></div>' +
    '<input id="pair-sas" class="sec-input pair-sas" type="text" inputmode="numeric" maxlength="7" ' +
    'placeholder="000 000" autocomplete="off">' +
    '<label id="pair-admin-row" class="pair-admin-row"><input id="pair-admin" type="checkbox">' +
    '<span>同时设为管理设备（交出账号私钥，那台设备也能授权和吊销其它设备）</span></label>' +
    '<div id="pair-msg" class="sec-msg"></div>' +
    '</div>' +
    '<div class="tp-foot"><button id="pair-deny" class="tp-btn" type="button">拒绝</button>' +
    '<button id="pair-allow" class="btn-primary" type="button">允许</button></div></div>';

function msg(text, ok) {
  var el = $('pair-msg');
  el.textContent = text;
  el.className = 'sec-msg' + (ok ? ' ok' : '');
}

function devicesSay(text, ok) {
  if (window.Devices && typeof window.Devices.say === 'function') window.Devices.say(text, ok);
}

function devicesClose() {
  if (window.Devices && typeof window.Devices.close === 'function') window.Devices.close();
}

// The other device wrote its label and the account's name: each is drawn by the rule for outside
// text (direction, invisible and line-breaking characters as their codes, isolated), so neither
// turns the sentence around it, and set apart (class pair-outside), so a label that writes its own
// closing bracket and a sentence after it cannot pass as the dialog's words.
function describe(node, req) {
  var pieces = [
    '设备「', {text: req.device ? String(req.device) : '未知设备'}, '」',
    req.certOnly === true ? '请求加入账号 ' : '请求把账号 ', {text: req.name ? String(req.name) : '（未注明）'},
    req.certOnly === true ? '。放行后为它签发设备证书，账号私钥默认留在本机；以后可在「我的设备」里单独吊销。' :
                            ' 的私钥迁移过去（旧版客户端）。'
  ];
  node.textContent = '';
  pieces.forEach(function(p) {
    if (typeof p === 'string') node.appendChild(document.createTextNode(p));
    else node.appendChild(window.visibleSpan(p.text, {cls: 'pair-outside'}));
  });
}

function show(req) {
  cur = req;
  describe($('pair-desc'), req);
  $('pair-admin-row').hidden = req.certOnly !== true;
  $('pair-admin').checked = false;
  // A pasted migration string carries the code this device derived: the user types it on the
  // new device, which accepts the offer only then.
  var code = typeof req.sas === 'string' ? req.sas : '';
  $('pair-code-row').hidden = !code;
  $('pair-code').textContent = code;
  $('pair-sas').value = code;
  $('pair-sas').readOnly = !!code;
  $('pair-allow').disabled = false;
  $('pair-deny').disabled = false;
  msg('', false);
  $('pair-modal').classList.add('on');
  if (typeof window.winPresent === 'function') window.winPresent();
  setTimeout(function() {
    if (cur === req) $('pair-sas').focus();
  }, FOCUS_DELAY_MS);
}

function next() {
  cur = null;
  $('pair-modal').classList.remove('on');
  if (queue.length) show(queue.shift());
}

function enqueue(req) {
  if (!req || typeof req !== 'object' || !req.rid) return;
  if (cur && cur.rid === req.rid) return;
  if (queue.some(function(q) { return q.rid === req.rid; })) return;
  if (cur)
    queue.push(req);
  else
    show(req);
}

function allow() {
  var req = cur;
  if (!req || $('pair-allow').disabled) return;
  var digits = $('pair-sas').value.replace(/[^0-9]/g, '');
  if (digits.length !== 6) {
    msg('请输入 6 位核对码', false);
    return;
  }
  $('pair-allow').disabled = true;
  var admin = req.certOnly === true ? $('pair-admin').checked : null;
  window.VX.inv('pair_approve', {rid: String(req.rid), sas: digits, admin: admin})
      .then(
          function() {
            if (cur !== req) return;
            msg('已发送，新设备即将完成登录。', true);
            $('pair-deny').disabled = true;
            setTimeout(function() {
              if (cur === req) next();
            }, NEXT_AFTER_OK_MS);
          },
          function(e) {
            if (cur !== req) return;
            var text = errText(e);
            msg(text, false);
            $('pair-allow').disabled = false;
            if (text.indexOf('核对码') < 0) {
              setTimeout(function() {
                if (cur === req) next();
              }, NEXT_AFTER_ERROR_MS);
            }
          });
}

function deny() {
  var req = cur;
  if (!req) return;
  next();
  window.VX.inv('pair_reject', {rid: String(req.rid)}).catch(function() {});
}

var pasting = false;

function acceptTicket() {
  var area = $('sec-pair-in');
  if (!area || pasting) return;
  var text = area.value.trim();
  if (!text) {
    devicesSay('请先粘贴迁移串', false);
    return;
  }
  pasting = true;
  window.VX.inv('pair_accept_ticket', {ticket: text})
      .then(
          function(req) {
            area.value = '';
            devicesSay('', false);
            devicesClose();
            enqueue(req);
          },
          function(e) { devicesSay(errText(e), false); })
      .then(function() { pasting = false; });
}

function onPairEvent(p) {
  if (p && p.type === 'request') enqueue(p);
}

function start() {
  var modal = $('pair-modal');
  if (!modal) return;
  if (!modal.querySelector('.pair-dialog')) modal.innerHTML = PAIR_MARKUP;
  $('pair-allow').addEventListener('click', allow);
  $('pair-deny').addEventListener('click', deny);
  $('pair-sas').addEventListener('keydown', function(ev) {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    allow();
  });
  // The dialog closes only through a decision: Escape would leave the request on screen unanswered.
  document.addEventListener('keydown', function(ev) {
    if (ev.key !== 'Escape') return;
    var open = document.querySelectorAll('.sec-overlay.on');
    if (open.length && open[open.length - 1] === modal) ev.preventDefault();
  }, true);
  // The grant pane belongs to the devices dialog, which may be drawn after this script runs.
  document.addEventListener('click', function(ev) {
    var t = ev.target;
    if (t && t.closest && t.closest('#sec-pair-go')) acceptTicket();
  });
  if (window.VX) window.VX.onEvent('pair://event', onPairEvent);
}

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', start);
else
  start();
})();
