// Naming: handles of the form local@domain claimed at the home node. The claim dialog asks for
// the local part, the node supplies its domain; the claimed handle of each identity is
// remembered in local storage under "quorvel:handle:" + its key.
(function() {
'use strict';

var HANDLE_PREFIX = 'quorvel:handle:';
var NAME_SHAPE = /^[a-z0-9._-]{1,63}@[a-z0-9.-]{1,253}$/i;

function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e); }

// Naming talks to the home node: its transport failures name it (see vxErrorText).
var ABOUT = 'homeNode';

// The node's refusals of a claim, and what the person can do about each.
var CLAIM_CODES = {
  'invalid name': '节点不接受这个名字：请只用 a-z、0-9 和 . - _，最多 63 个字符',
  'name_taken': '这个名字已被别人认领，请换一个'
};
var NO_LOCAL = '请先输入想要的名字';

function claimFailure(e) {
  var text = errText(e);
  return Object.prototype.hasOwnProperty.call(CLAIM_CODES, text) ? CLAIM_CODES[text] : text;
}

function myHandle(pk) {
  try {
    return localStorage.getItem(HANDLE_PREFIX + pk) || '';
  } catch (e) {
    return '';
  }
}

function remember(handle) {
  var x = vx();
  if (!x) return Promise.resolve();
  return x.inv('my_id', {})
      .then(function(pk) {
        try {
          localStorage.setItem(HANDLE_PREFIX + pk, handle);
        } catch (e) {
          // storage unavailable: the handle is shown until the page reloads
        }
      })
      .catch(function() {});
}

function looksLikeName(s) { return NAME_SHAPE.test(String(s === null || s === undefined ? '' : s).trim()); }

// The owner's key of a handle, or the empty text when the node knows no such name; a look-up that
// failed is no answer about the name: it rejects with why, so that it is never shown as unknown.
function resolve(name) {
  var x = vx();
  if (!x) return Promise.resolve('');
  var text = String(name === null || name === undefined ? '' : name).trim();
  return x.inv('name_resolve', {name: text}, ABOUT)
      .then(function(pk) { return pk ? String(pk) : ''; })
      .catch(function(e) { throw new Error('查找名字失败：' + errText(e)); });
}

function claim() {
  var x = vx();
  if (!x) {
    toast('请先连接节点');
    return null;
  }
  var box = document.createElement('div');
  box.className = 'chn-overlay nm-claim';
  box.innerHTML = '<div class="chn-dialog" role="dialog">' +
      '<div class="nm-head"><h3>认领名字（local@域名）</h3>' +
      '<button class="btn-ghost nm-close" type="button" data-nm="close">✕</button></div>' +
      '<p class="nm-hint">向你的 home node 认领一个本地名，形如 <code>你@域名</code>（域名由该节点声明）。' +
      '认领后经联邦扩散，别人可用它找到你。<b>域内唯一</b>由节点保证。</p>' +
      '<input class="nm-input" type="text" autocomplete="off" placeholder="想要的名字（a-z 0-9 . - _，≤63）">' +
      '<div class="chn-actions"><button class="btn-ghost" type="button" data-nm="close">取消</button>' +
      '<button class="btn-primary" type="button" data-nm="claim">认领</button></div>' +
      '<div class="nm-msg"></div></div>';
  var input = box.querySelector('.nm-input');
  var msg = box.querySelector('.nm-msg');
  var close = function() {
    if (box.parentNode) box.parentNode.removeChild(box);
  };
  var submit = function() {
    var local = input.value.trim();
    if (!local) {
      // Nothing is sent; the line says what is missing.
      msg.classList.add('nm-error');
      msg.textContent = NO_LOCAL;
      input.focus();
      return Promise.resolve(null);
    }
    msg.classList.remove('nm-error');
    msg.textContent = '认领中…';
    return x.inv('name_claim', {localPart: local}, ABOUT)
        .then(function(handle) {
          return remember(handle).then(function() {
            toast('已认领：' + handle);
            if (typeof window.updateUserChip === 'function') window.updateUserChip();
            if (typeof window.imRefresh === 'function') window.imRefresh();
            close();
            return handle;
          });
        })
        .catch(function(e) {
          msg.classList.add('nm-error');
          msg.textContent = '认领失败：' + claimFailure(e);
          return null;
        });
  };
  box.addEventListener('click', function(ev) {
    if (ev.target === box) return close();
    var b = ev.target.closest('[data-nm]');
    if (!b) return;
    if (b.getAttribute('data-nm') === 'close')
      close();
    else
      submit();
  });
  input.addEventListener('keydown', function(ev) {
    if (ev.key === 'Enter') submit();
    if (ev.key === 'Escape') close();
  });
  document.body.appendChild(box);
  input.focus();
  return box;
}

window.Naming = {
  claim: claim,
  resolve: resolve,
  myHandle: myHandle,
  looksLikeName: looksLikeName
};
window.openNameClaim = claim;

var button = document.getElementById('name-claim-btn');
if (button) button.addEventListener('click', function() { claim(); });
})();
