// Delegated answering in the conversation view: the header button of a direct chat or a group,
// marked while a model answers for the user there, and its picker of that model (the local and
// remote models with their states, "关闭代答" to turn it off). What is chosen is kept by the
// delegated-answering module (delegate.js); this one only shows and changes it.
//
// Published as `ImDelegateAnswer` {buttonHtml, open, close}; the conversation view draws the
// button in its header and opens the picker from it.
(function() {
'use strict';

var toast = window.ImHelpers.toast;
function icon(name, glyph) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : glyph || ''; }
// The delegated-answering module, when the page has it.
function delegate() {
  var d = window.Delegate;
  return d && typeof d.isOn === 'function' ? d : null;
}
function convType(id) { return window.ImConversation.convType(id); }

function delegateButtonHtml(id, type) {
  var d = delegate();
  if (!d || (type !== 'direct' && type !== 'group')) return '';
  var on = false;
  try {
    on = !!d.isOn(id);
  } catch (e) {
    on = false;
  }
  return '<button class="tb-btn conv-dlg' + (on ? ' on' : '') +
      '" type="button" data-conv="delegate" title="' +
      (type === 'group' ? '群助手（仅答 @我）' : '会话助手') + '" aria-pressed="' + on + '">' +
      icon('robot', '⚙') + '</button>';
}

var picker = null;  // {el, convId, button, away}

function closeDelegatePicker() {
  if (!picker) return;
  document.removeEventListener('mousedown', picker.away, true);
  document.removeEventListener('keydown', picker.away, true);
  if (picker.el.parentNode) picker.el.parentNode.removeChild(picker.el);
  picker = null;
}

function markButton(button, convId) {
  var d = delegate();
  if (!button || !d) return;
  var on = false;
  try {
    on = !!d.isOn(convId);
  } catch (e) {
    on = false;
  }
  button.classList.toggle('on', on);
  button.setAttribute('aria-pressed', String(on));
}

function pickerRow(label, sub, opts) {
  var b = document.createElement('button');
  b.type = 'button';
  b.className = 'tab-ci dlg-row' + (opts.on ? ' on' : '');
  b.disabled = !!opts.disabled;
  var t = document.createElement('span');
  t.className = 'tab-mi-t';
  t.textContent = label;
  b.appendChild(t);
  if (sub) {
    var s = document.createElement('small');
    s.className = 'dlg-sub';
    s.textContent = sub;
    b.appendChild(s);
  }
  b.addEventListener('click', function() {
    closeDelegatePicker();
    opts.choose();
  });
  return b;
}

function pickerNote(cls, text) {
  var el = document.createElement('div');
  el.className = cls;
  el.textContent = text;
  return el;
}

function fillPicker(el, convId, button, models) {
  var d = delegate();
  var current = null;
  try {
    current = d.chatModel(convId);
  } catch (e) {
    current = null;
  }
  var chosen = current ? String(current.entityId).toLowerCase() : '';
  el.textContent = '';
  if (convType(convId) === 'group') el.appendChild(pickerNote('dlg-hint', '群助手仅回复 @ 你的消息'));
  el.appendChild(pickerRow('关闭代答', '', {
    on: !chosen,
    choose: function() {
      d.clearChat(convId);
      markButton(button, convId);
      toast('已关闭本会话代答');
    }
  }));
  var local = (models && Array.isArray(models.local)) ? models.local : [];
  var remote = (models && Array.isArray(models.remote)) ? models.remote : [];
  if (!local.length && !remote.length) {
    el.appendChild(pickerNote('dlg-hint', '暂无可用模型。请先在「大模型」里添加。'));
    return;
  }
  [['local', '本地模型', local, ['可用', '缺密钥']], ['remote', '远端模型', remote, ['在线', '离线']]]
      .forEach(function(sec) {
        if (!sec[2].length) return;
        var sep = document.createElement('div');
        sep.className = 'tab-sep';
        el.appendChild(sep);
        el.appendChild(pickerNote('dlg-sec', sec[1]));
        sec[2].forEach(function(m) {
          var selected = String(m.entityId).toLowerCase() === chosen;
          var name = String(m.name || '');
          var state = m.usable ? sec[3][0] : sec[3][1];
          el.appendChild(pickerRow(name, state + (m.model ? ' · ' + m.model : ''), {
            on: selected,
            disabled: !m.usable && !selected,
            choose: function() {
              d.setChatModel(convId, {entityId: m.entityId, kind: sec[0], name: name});
              markButton(button, convId);
              toast('本会话代答模型：' + name);
            }
          }));
        });
      });
}

// The picker of the model that answers for the user in one conversation, under its button.
// A second click on the same button closes it. Answers once the rows are drawn.
function openDelegatePicker(convId, button) {
  var d = delegate();
  var again = picker && picker.convId === convId && picker.button === button;
  closeDelegatePicker();
  if (!d || again || !convId) return Promise.resolve(null);
  var el = document.createElement('div');
  el.id = 'dlg-pick';
  el.className = 'tab-ctx dlg-pick';
  var away = function(ev) {
    if (ev.type === 'keydown' ? ev.key === 'Escape' :
                                !el.contains(ev.target) && !(button && button.contains(ev.target)))
      closeDelegatePicker();
  };
  picker = {el: el, convId: convId, button: button, away: away};
  document.body.appendChild(el);
  document.addEventListener('mousedown', away, true);
  document.addEventListener('keydown', away, true);
  if (button && typeof button.getBoundingClientRect === 'function') {
    var r = button.getBoundingClientRect();
    el.style.top = Math.round(r.bottom + 4) + 'px';
    el.style.left = Math.max(8, Math.round(r.right - 240)) + 'px';
  }
  var mine = picker;
  return Promise.resolve()
      .then(function() { return d.listModels(); })
      .catch(function() { return {local: [], remote: []}; })
      .then(function(models) {
        if (picker !== mine) return null;
        fillPicker(el, convId, button, models);
        return el;
      });
}

window.ImDelegateAnswer = {buttonHtml: delegateButtonHtml, open: openDelegatePicker, close: closeDelegatePicker};
})();
