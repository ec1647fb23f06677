// The message box: text, and files picked or dropped onto it. In the window the attach button
// opens the window's own dialog and the chosen files go out by their paths; elsewhere, and for
// dropped files, each file is staged at once through the upload route (a refused upload shows the
// server's own text on its chip). The message goes out with the paths, images as {mime, path} and
// other files as {name, path}.
(function() {
'use strict';

var D = window.SvDom;

// ctx: {transport, canSend(), whyNot() -> text of why nothing can be sent now, send(text, images,
// files) -> promise, onError(e)}.
function create(ctx) {
  var root = D.el('div', 'sv-composer');
  var chips = D.el('div', 'sv-chips');
  var row = D.el('div', 'sv-compose-row');
  var picker = D.el('input', null, null, {type: 'file', multiple: true, hidden: true, 'data-role': 'file'});
  var attach = D.iconButton('file', null, {title: '添加附件', 'data-role': 'attach'});
  var text = D.el(
      'textarea', 'sv-input sv-compose-text', null,
      {rows: 2, placeholder: '输入消息，Enter 发送，Shift+Enter 换行', 'data-role': 'text'});
  var send = D.iconButton('send', '发送', {'data-role': 'send'});
  send.classList.add('sv-primary');
  [picker, attach, text, send].forEach(function(n) { row.appendChild(n); });
  // Why a message typed now would not go out; cleared by the next keystroke.
  var hint = D.el('div', 'sv-compose-hint', null, {role: 'status', 'data-role': 'compose-hint', hidden: true});
  root.appendChild(chips);
  root.appendChild(hint);
  root.appendChild(row);

  function say(text) {
    hint.textContent = text || '';
    hint.hidden = !text;
  }

  var pending = [];  // {file, chip, state: 'uploading'|'ready'|'failed', staged: {path, bytes}}

  function chipFor(item) {
    var chip = D.el('span', 'sv-att-chip');
    chip.appendChild(D.el('span', 'sv-att-name', item.file.name));
    var state = D.el('span', 'sv-att-state', '上传中…');
    chip.appendChild(state);
    var remove = D.el('button', 'sv-x', '×', {type: 'button', title: '移除'});
    remove.addEventListener('click', function() {
      pending = pending.filter(function(p) { return p !== item; });
      chip.remove();
    });
    chip.appendChild(remove);
    item.chip = chip;
    item.stateEl = state;
    return chip;
  }

  function add(files) {
    Array.prototype.forEach.call(files || [], function(file) {
      var item = {file: file, state: 'uploading', staged: null};
      pending.push(item);
      chips.appendChild(chipFor(item));
      ctx.transport.upload(file).then(
          function(staged) {
            item.state = 'ready';
            item.staged = staged;
            item.stateEl.textContent = '';
            item.chip.classList.add('sv-att-ready');
          },
          function(e) {
            item.state = 'failed';
            item.stateEl.textContent = '上传失败：' + D.errorText(e);
            item.chip.classList.add('sv-att-failed');
          });
    });
  }

  // Files chosen in the window's dialog are on this computer already: they go out by their path,
  // with no upload. Images are told by their extension; the agent reads their type from the bytes.
  var IMAGE_TYPES = {png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif'};
  function addPicked(chosen) {
    (chosen || []).forEach(function(c) {
      var ext = (c.name.split('.').pop() || '').toLowerCase();
      var item = {
        file: {name: c.name, type: c.name.indexOf('.') >= 0 && IMAGE_TYPES[ext] ? IMAGE_TYPES[ext] : ''},
        state: 'ready',
        staged: {path: c.path}
      };
      pending.push(item);
      chips.appendChild(chipFor(item));
      item.stateEl.textContent = '';
      item.chip.classList.add('sv-att-ready');
    });
  }

  function submit() {
    var body = text.value;
    if (!ctx.canSend()) {
      say(ctx.whyNot ? ctx.whyNot() : '');
      return;
    }
    if (pending.some(function(p) { return p.state === 'uploading'; })) return;
    var ready = pending.filter(function(p) { return p.state === 'ready'; });
    if (!body.trim() && !ready.length) return;
    var images = [];
    var files = [];
    ready.forEach(function(p) {
      var mime = String(p.file.type || '');
      if (mime.indexOf('image/') === 0)
        images.push({mime: mime, path: p.staged.path});
      else
        files.push({name: p.file.name, path: p.staged.path});
    });
    text.value = '';
    pending = pending.filter(function(p) { return p.state !== 'ready'; });
    ready.forEach(function(p) { p.chip.remove(); });
    ctx.send(body, images, files);
  }

  attach.addEventListener('click', function() {
    var picking = ctx.transport.pickFiles ? ctx.transport.pickFiles() : null;
    if (!picking) {
      picker.click();
      return;
    }
    // Once the dialog closes, chosen or cancelled, the keys go back to the message box.
    picking.then(addPicked, function(e) {
      if (ctx.onError) ctx.onError(e);
    }).then(function() { text.focus(); });
  });
  picker.addEventListener('change', function() {
    add(picker.files);
    picker.value = '';
    text.focus();
  });
  send.addEventListener('click', submit);
  text.addEventListener('input', function() { say(''); });
  text.addEventListener('keydown', function(e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submit();
    }
  });
  root.addEventListener('dragover', function(e) {
    e.preventDefault();
    root.classList.add('sv-drop');
  });
  root.addEventListener('dragleave', function() { root.classList.remove('sv-drop'); });
  root.addEventListener('drop', function(e) {
    e.preventDefault();
    root.classList.remove('sv-drop');
    if (e.dataTransfer && e.dataTransfer.files) add(e.dataTransfer.files);
  });

  return {
    element: root,
    text: text,
    add: add,
    // While a turn runs the next message may be typed; only sending waits for the turn's end.
    setEnabled: function(on) { send.disabled = !on; },
    focus: function() { text.focus(); },
    say: say
  };
}

window.SvComposer = {
  create: create
};
})();
