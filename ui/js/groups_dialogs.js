// `GroupsDialogs`: the one dialog of the groups view (`grp-modal`, closed by its close button or
// a click on its background) and the text prompt drawn in it. `Groups` (groups.js) opens its
// dialogs through them.
(function() {
'use strict';

function $(id) { return document.getElementById(id); }
function icon(name) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : ''; }

function closeModal() {
  var m = $('grp-modal');
  if (m) m.remove();
}

// Opens the one dialog of this view; `onGone` runs when it is closed by its close button or
// the background.
function openModal(title, bodyHtml, onGone) {
  closeModal();
  var m = document.createElement('div');
  m.id = 'grp-modal';
  m.className = 'sec-overlay on grp-modal';
  m.innerHTML =
      '<div class="sec-box grp-box" role="dialog"><div class="sec-head"><b class="grp-modal-title"></b>' +
      '<button class="sec-x" type="button" data-gm="close" title="关闭">' + icon('close') +
      '</button></div>' +
      '<div class="sec-body">' + bodyHtml + '</div></div>';
  m.querySelector('.grp-modal-title').textContent = title;
  m.addEventListener('click', function(ev) {
    var t = ev.target;
    if (t === m || (t.closest && t.closest('[data-gm="close"]'))) {
      m.remove();
      if (typeof onGone === 'function') onGone();
    }
  });
  document.body.appendChild(m);
  return m;
}

// The text prompt: answers the trimmed text, or null when cancelled.
function askText(title, placeholder, value) {
  return new Promise(function(resolve) {
    var settled = false;
    var finish = function(v) {
      if (settled) return;
      settled = true;
      closeModal();
      resolve(v);
    };
    var m = openModal(
        title,
        '<input class="f-in grp-ask" type="text"><div class="sec-actions">' +
            '<button class="btn-ghost" type="button" data-ask="no">取消</button>' +
            '<button class="btn-primary" type="button" data-ask="ok">确定</button></div>',
        function() { finish(null); });
    var input = m.querySelector('.grp-ask');
    input.placeholder = placeholder || '';
    input.value = value || '';
    m.querySelector('[data-ask="no"]').addEventListener('click', function() { finish(null); });
    m.querySelector('[data-ask="ok"]').addEventListener('click', function() { finish(input.value.trim()); });
    input.addEventListener('keydown', function(ev) {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        finish(input.value.trim());
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        finish(null);
      }
    });
    input.focus();
  });
}

window.GroupsDialogs = {
  closeModal: closeModal,
  openModal: openModal,
  askText: askText
};
})();
