// `ProfileImage`: the pictures of profiles, groups and channels before they are stored: reading a
// picked file, shrinking a cropped avatar or cover to its size limit by drawing it again, and the
// crop dialog (drag to move, slider or wheel to zoom). `Profile` (profile.js) uses and publishes
// them. Pictures are only ever used as image sources when they are "data:image/" URIs.
(function() {
'use strict';

var AVATAR_MAX = 200 * 1024;
var COVER_MAX = 280 * 1024;
var WHEEL_STEP = 1.08;

function icon(name) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : ''; }
// Escapes text for markup; without the page's helper the ampersand, less-than sign and double
// quote are escaped here.
function esc(s) {
  var h = window.ImHelpers;
  if (h && typeof h.escapeHtml === 'function') return h.escapeHtml(s);
  return String(s === null || s === undefined ? '' : s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/"/g, '&quot;');
}
function isImg(v) { return typeof v === 'string' && v.indexOf('data:image/') === 0; }

// ---- image processing ----

function readFile(file) {
  return new Promise(function(resolve, reject) {
    if (typeof file === 'string') {
      resolve(file);
      return;
    }
    try {
      var r = new FileReader();
      r.onload = function() { resolve(String(r.result)); };
      r.onerror = function() { reject(new Error('图片加载失败')); };
      r.readAsDataURL(file);
    } catch (e) {
      reject(new Error('图片加载失败'));
    }
  });
}

function loadImage(src) {
  return new Promise(function(resolve, reject) {
    var img = new Image();
    img.onload = function() { resolve(img); };
    img.onerror = function() { reject(new Error('图片加载失败')); };
    img.src = src;
  });
}

// Draws `src` scaled onto a w × h canvas and answers it as a JPEG data URI.
function redraw(src, w, h, quality, failText) {
  return loadImage(src).then(function(img) {
    var c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    var ctx = c.getContext('2d');
    if (!ctx) throw new Error(failText);
    ctx.fillStyle = '#1a1a1a';
    ctx.fillRect(0, 0, w, h);
    ctx.drawImage(img, 0, 0, w, h);
    var out = c.toDataURL('image/jpeg', quality);
    if (!isImg(out)) throw new Error(failText);
    return out;
  }, function() { throw new Error(failText); });
}

// A cropped avatar kept within 200 KiB of text: redrawn smaller once, else refused.
function shrinkAvatar(uri) {
  if (uri.length <= AVATAR_MAX) return Promise.resolve(uri);
  return redraw(uri, 192, 192, 0.72, '图片重编码失败').then(function(out) {
    if (out.length > AVATAR_MAX) throw new Error('图片太大，请换更简单的图');
    return out;
  });
}

function shrinkCover(uri) {
  if (uri.length <= COVER_MAX) return Promise.resolve(uri);
  return redraw(uri, 800, 268, 0.72, '图片加载失败').then(function(out) {
    if (out.length > COVER_MAX) throw new Error('封面太大，请换更简单的图');
    return out;
  });
}

// ---- the crop dialog ----

function openImageCrop(file, options) {
  var o = Object.assign({outW: 256, quality: 0.85, title: '调整图片', minZoom: 0.5, maxZoom: 3}, options || {});
  if (!o.outH) o.outH = o.outW;
  return readFile(file).then(loadImage).then(function(img) {
    return new Promise(function(resolve, reject) { cropDialog(img, o, resolve, reject); });
  }, function() { throw new Error('图片加载失败'); });
}

function cropDialog(img, o, resolve, reject) {
  var ratio = o.outW / o.outH;
  var wide = ratio > 1.15;
  var overlay = document.createElement('div');
  overlay.className = 'sec-overlay on pf-crop';
  overlay.innerHTML = '<div class="sec-box pf-crop-box"><div class="sec-head"><b>' + esc(o.title) +
      '</b><button class="sec-x" type="button" data-crop="close" title="关闭">' + icon('close') + '</button></div>' +
      '<div class="sec-body"><div class="pf-crop-vp' + (wide ? ' wide' : '') + '" style="aspect-ratio:' + o.outW +
      ' / ' + o.outH + '"><img class="pf-crop-img" alt="" draggable="false"></div>' +
      '<div class="pf-crop-zoom"><span>缩小</span><input type="range" min="' + Math.round(o.minZoom * 100) +
      '" max="' + Math.round(o.maxZoom * 100) + '" step="1" value="100"><span>放大</span></div>' +
      '<div class="pf-crop-hint">拖动移动位置，滑块或滚轮调整大小（可缩小）</div>' +
      '<div class="sec-actions"><button class="btn-ghost" type="button" data-crop="cancel">取消</button>' +
      '<button class="btn-primary" type="button" data-crop="ok">确定</button></div></div></div>';
  document.body.appendChild(overlay);
  var vp = overlay.querySelector('.pf-crop-vp');
  var shown = overlay.querySelector('.pf-crop-img');
  var slider = overlay.querySelector('input[type=range]');
  shown.src = img.src;
  var iw = img.naturalWidth || img.width || 1;
  var ih = img.naturalHeight || img.height || 1;
  var vw = Math.max(160, vp.clientWidth || (wide ? 360 : 280));
  var vh = Math.max(48, vp.clientHeight || Math.round(vw / ratio));
  var base = Math.max(vw / iw, vh / ih);
  var zoom = 1;
  var dw = iw * base, dh = ih * base;
  var x = (vw - dw) / 2, y = (vh - dh) / 2;

  function clampAxis(pos, size, view) { return size >= view ? Math.min(0, Math.max(view - size, pos)) : Math.max(0, Math.min(view - size, pos)); }
  function paint() {
    x = clampAxis(x, dw, vw);
    y = clampAxis(y, dh, vh);
    shown.style.width = dw + 'px';
    shown.style.height = dh + 'px';
    shown.style.transform = 'translate(' + x + 'px,' + y + 'px)';
  }
  function setZoom(z) {
    var nz = Math.min(o.maxZoom, Math.max(o.minZoom, z));
    var cx = (vw / 2 - x) / dw, cy = (vh / 2 - y) / dh;
    zoom = nz;
    dw = iw * base * zoom;
    dh = ih * base * zoom;
    x = vw / 2 - cx * dw;
    y = vh / 2 - cy * dh;
    slider.value = String(Math.round(zoom * 100));
    paint();
  }
  var drag = null;
  vp.addEventListener('mousedown', function(ev) {
    if (ev.button !== 0) return;
    drag = {sx: ev.clientX, sy: ev.clientY, x: x, y: y};
    ev.preventDefault();
  });
  var onMove = function(ev) {
    if (!drag) return;
    x = drag.x + ev.clientX - drag.sx;
    y = drag.y + ev.clientY - drag.sy;
    paint();
  };
  var onUp = function() { drag = null; };
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
  vp.addEventListener('wheel', function(ev) {
    ev.preventDefault();
    setZoom(ev.deltaY < 0 ? zoom * WHEEL_STEP : zoom / WHEEL_STEP);
  });
  slider.addEventListener('input', function() { setZoom(Number(slider.value) / 100); });
  function close() {
    window.removeEventListener('mousemove', onMove);
    window.removeEventListener('mouseup', onUp);
    overlay.remove();
  }
  function cancel() {
    close();
    reject(new Error('cancelled'));
  }
  overlay.addEventListener('click', function(ev) {
    if (ev.target === overlay) {
      cancel();
      return;
    }
    var b = ev.target.closest ? ev.target.closest('[data-crop]') : null;
    if (!b) return;
    var act = b.getAttribute('data-crop');
    if (act !== 'ok') {
      cancel();
      return;
    }
    try {
      var c = document.createElement('canvas');
      c.width = o.outW;
      c.height = o.outH;
      var ctx = c.getContext('2d');
      var k = o.outW / vw;
      ctx.fillStyle = '#1a1a1a';
      ctx.fillRect(0, 0, o.outW, o.outH);
      ctx.drawImage(img, x * k, y * k, dw * k, dh * k);
      var out = c.toDataURL('image/jpeg', o.quality);
      close();
      resolve(out);
    } catch (e) {
      close();
      reject(e);
    }
  });
  paint();
}

function openAvatarCrop(file, size, quality) {
  var s = Number(size) || 256;
  return openImageCrop(file, {outW: s, outH: s, quality: Number(quality) || 0.85, title: '调整头像'});
}

function cancelled(e) { return e && e.message === 'cancelled'; }

function fileToAvatar(file, size, quality) {
  return openAvatarCrop(file, size, quality).catch(function(e) {
    if (cancelled(e)) return null;
    throw e;
  });
}

function fileToCover(file) {
  return openImageCrop(file, {outW: 960, outH: 320, quality: 0.82, title: '调整封面'}).catch(function(e) {
    if (cancelled(e)) return null;
    throw e;
  });
}

function pickFile(onFile) {
  var input = document.createElement('input');
  input.type = 'file';
  input.accept = 'image/*';
  input.hidden = true;
  input.addEventListener('change', function() {
    var f = input.files && input.files[0];
    input.remove();
    if (f) onFile(f);
  });
  document.body.appendChild(input);
  input.click();
}

window.ProfileImage = {
  isImg: isImg,
  esc: esc,
  icon: icon,
  readFile: readFile,
  loadImage: loadImage,
  redraw: redraw,
  shrinkAvatar: shrinkAvatar,
  shrinkCover: shrinkCover,
  openImageCrop: openImageCrop,
  openAvatarCrop: openAvatarCrop,
  cancelled: cancelled,
  fileToAvatar: fileToAvatar,
  fileToCover: fileToCover,
  pickFile: pickFile
};
})();
