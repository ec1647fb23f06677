// Intake of the composer: picked pictures (GIFs kept, others drawn again as JPEG), screen and
// window shots, videos with their duration and thumbnail, files, and voice recordings become
// pending items of the draft they were started in. composer.js binds it to its drafts and
// toasts (`ComposerIntake.bind`) and uploads what it gathers.
(function() {
'use strict';

var B64_SLICE = 32768;
var MAX_UPLOAD = 52428800;
var GIF_KEEP = 1048576;
var PICTURE_SIDE = 1920;
var JPEG_TARGET = 921600;
var JPEG_START = 0.82;
var JPEG_STEP = 0.12;
var JPEG_FLOOR = 0.45;
var THUMB_SIDE = 480;
var THUMB_QUALITY = 0.7;
var THUMB_WAIT_MS = 500;
var VIDEO_META_WAIT_MS = 3000;
var VOICE_MAX_MS = 60000;
var VOICE_CHECK_MS = 300;
// A microphone that neither opens nor refuses within this long counts as one that cannot be used.
var VOICE_OPEN_MS = 15000;
var VOICE_MIN_BYTES = 800;
var VOICE_MIN_MS = 400;
var VOICE_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/mp4'];

var rec = null;
var recStarting = false;

// What the composer lends: the conversation shown, adding a pending item to a draft, the
// toast, error texts, the bridge and whether the page runs in the desktop shell.
var ctx = {
  current: function() { return ''; },
  add: function() {},
  toast: function() {},
  errText: function(e) { return e && e.message ? e.message : '失败'; },
  inv: function() { return Promise.reject(new Error('仅桌面版可用')); },
  hasShell: function() { return false; }
};

function bind(lent) { Object.assign(ctx, lent); }

function localId(withRandom) {
  var id = 'p' + Date.now();
  if (!withRandom) return id;
  return id + ('000' + Math.floor(Math.random() * 65536).toString(16)).slice(-4);
}

function revoke(url) {
  if (!url) return;
  try {
    URL.revokeObjectURL(url);
  } catch (e) {
    // nothing to release
  }
}

function makeUrl(blob) {
  try {
    return typeof URL.createObjectURL === 'function' ? URL.createObjectURL(blob) : '';
  } catch (e) {
    return '';
  }
}

// ---- bytes ----

function readBytes(blob) {
  if (blob && typeof blob.arrayBuffer === 'function') {
    return blob.arrayBuffer().then(function(b) { return new Uint8Array(b); });
  }
  return new Promise(function(resolve, reject) {
    var r = new FileReader();
    r.onload = function() { resolve(new Uint8Array(r.result)); };
    r.onerror = function() { reject(r.error || new Error('读取失败')); };
    r.readAsArrayBuffer(blob);
  });
}

// Standard Base64; the binary text is built in slices so no call takes too many arguments.
function toB64(bytes) {
  var bin = '';
  for (var i = 0; i < bytes.length; i += B64_SLICE) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(bytes.length, i + B64_SLICE)));
  }
  return btoa(bin);
}

function fromB64(text) {
  var bin = atob(String(text).trim());
  var out = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// ---- pictures ----

function loadImage(blob) {
  return new Promise(function(resolve, reject) {
    var url = makeUrl(blob);
    var img = new Image();
    img.onload = function() {
      resolve({img: img, url: url, w: img.naturalWidth || img.width || 0, h: img.naturalHeight || img.height || 0});
    };
    img.onerror = function() {
      revoke(url);
      reject(new Error('读不到这张图'));
    };
    if (!url) {
      reject(new Error('读不到这张图'));
      return;
    }
    img.src = url;
  });
}

function canvasBlob(canvas, quality) {
  return new Promise(function(resolve) {
    if (typeof canvas.toBlob !== 'function') {
      resolve(null);
      return;
    }
    canvas.toBlob(function(b) { resolve(b || null); }, 'image/jpeg', quality);
  });
}

function drawn(img, w, h, side) {
  var scale = Math.min(1, side / Math.max(w, h, 1));
  var canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(w * scale));
  canvas.height = Math.max(1, Math.round(h * scale));
  var g = canvas.getContext('2d');
  if (!g) return null;
  g.drawImage(img, 0, 0, canvas.width, canvas.height);
  return canvas;
}

function compress(canvas, quality) {
  return canvasBlob(canvas, quality).then(function(b) {
    if (!b) throw new Error('压缩失败');
    if (b.size > JPEG_TARGET && quality > JPEG_FLOOR)
      return compress(canvas, Math.round((quality - JPEG_STEP) * 100) / 100);
    return b;
  });
}

function jpegName(name) { return (name ? String(name).replace(/\.[A-Za-z0-9_]*$/, '') : '图片') + '.jpg'; }

function takePicture(file, id) {
  var gif = file.type === 'image/gif' && file.size <= GIF_KEEP;
  return loadImage(file).then(function(l) {
    if (gif) {
      return readBytes(file).then(function(bytes) {
        ctx.add(id, {
          localId: localId(true),
          kind: 'image',
          name: file.name || '图片.gif',
          mime: 'image/gif',
          bytes: bytes,
          size: bytes.length,
          w: l.w,
          h: l.h,
          previewUrl: l.url
        });
      });
    }
    var canvas = drawn(l.img, l.w, l.h, PICTURE_SIDE);
    revoke(l.url);
    if (!canvas) throw new Error('压缩失败');
    return compress(canvas, JPEG_START).then(function(jpeg) {
      return readBytes(jpeg).then(function(bytes) {
        ctx.add(id, {
          localId: localId(true),
          kind: 'image',
          name: jpegName(file.name),
          mime: 'image/jpeg',
          bytes: bytes,
          size: bytes.length,
          w: canvas.width,
          h: canvas.height,
          previewUrl: makeUrl(jpeg),
          // A picture of another kind goes out as a JPEG under another name: its chip says so.
          jpegFrom: file.type === 'image/jpeg' ? '' : (file.name || '图片')
        });
      });
    });
  });
}

function takePictures(files) {
  var id = ctx.current();
  return files.reduce(function(p, file) {
    return p.then(function() {
      return takePicture(file, id).catch(function(e) { ctx.toast('这张图没放进去：' + ctx.errText(e)); });
    });
  }, Promise.resolve());
}

// ---- screen and window shots ----

function addShot(b64, name, id) {
  var bytes = fromB64(b64);
  var blob = new Blob([bytes], {type: 'image/jpeg'});
  return loadImage(blob).then(
      function(l) { return {w: l.w, h: l.h, url: l.url}; }, function() { return {w: 0, h: 0, url: ''}; })
      .then(function(m) {
        ctx.add(id, {
          localId: localId(true),
          kind: 'image',
          name: name,
          mime: 'image/jpeg',
          bytes: bytes,
          size: bytes.length,
          w: m.w,
          h: m.h,
          previewUrl: m.url
        });
      });
}

function shootScreen(hide) {
  if (!ctx.hasShell()) {
    ctx.toast('截图只能在桌面端使用');
    return Promise.resolve();
  }
  var id = ctx.current();
  return Promise.resolve(ctx.inv('capture_screen', {hide: !!hide}))
      .then(function(b64) { return addShot(b64, '截图.jpg', id); })
      .catch(function(e) { ctx.toast('截图失败：' + ctx.errText(e)); });
}

function shootWindow(winId) {
  if (!winId) return Promise.resolve();
  var id = ctx.current();
  return Promise.resolve(ctx.inv('capture_window', {id: winId}))
      .then(function(b64) { return addShot(b64, '窗口.jpg', id); })
      .catch(function(e) { ctx.toast('截取窗口失败：' + ctx.errText(e)); });
}

// ---- videos and files ----

// Duration and a thumbnail, best effort; fails with "读不到视频" when the video does not load.
function probeVideo(file) {
  return new Promise(function(resolve, reject) {
    var url = makeUrl(file);
    if (!url) {
      reject(new Error('读不到视频'));
      return;
    }
    var v = document.createElement('video');
    var done = false;
    var drawnOnce = false;
    var metaTimer = null;
    var finish = function(ok, value) {
      if (done) return;
      done = true;
      clearTimeout(metaTimer);
      revoke(url);
      if (ok)
        resolve(value);
      else
        reject(new Error('读不到视频'));
    };
    var frame = function() {
      if (drawnOnce) return;
      drawnOnce = true;
      var dur = isFinite(v.duration) ? v.duration : 0;
      var canvas = drawn(v, v.videoWidth || 320, v.videoHeight || 180, THUMB_SIDE);
      if (!canvas) {
        finish(true, {dur: dur, thumb: null});
        return;
      }
      canvasBlob(canvas, THUMB_QUALITY).then(function(b) { finish(true, {dur: dur, thumb: b}); });
    };
    v.muted = true;
    v.preload = 'metadata';
    v.addEventListener('error', function() { finish(false); });
    v.addEventListener('loadedmetadata', function() {
      clearTimeout(metaTimer);
      var dur = isFinite(v.duration) && v.duration > 0 ? v.duration : 0;
      v.addEventListener('seeked', frame);
      setTimeout(frame, THUMB_WAIT_MS);
      try {
        v.currentTime = dur ? Math.min(0.2, dur / 4) : 0.2;
      } catch (e) {
        frame();
      }
    });
    metaTimer = setTimeout(function() { finish(false); }, VIDEO_META_WAIT_MS);
    v.src = url;
  });
}

function takeVideo(file) {
  if (file.size > MAX_UPLOAD) {
    ctx.toast('视频超过 50MB');
    return Promise.resolve();
  }
  var id = ctx.current();
  return readBytes(file)
      .then(function(bytes) {
        return probeVideo(file)
            .catch(function() { return {dur: 0, thumb: null}; })
            .then(function(meta) {
              var thumb = meta.thumb;
              return (thumb ? readBytes(thumb) : Promise.resolve(null)).then(function(tb) {
                ctx.add(id, {
                  localId: localId(true),
                  kind: 'video',
                  name: file.name || '视频',
                  mime: file.type || 'video/mp4',
                  bytes: bytes,
                  size: bytes.length,
                  dur: Math.round((meta.dur || 0) * 1000),
                  previewUrl: thumb ? makeUrl(thumb) : '',
                  thumbBytes: tb
                });
              });
            });
      })
      .catch(function(e) { ctx.toast(ctx.errText(e)); });
}

function takeFile(file) {
  if (file.size > MAX_UPLOAD) {
    ctx.toast('文件超过 50MB');
    return Promise.resolve();
  }
  var id = ctx.current();
  return readBytes(file)
      .then(function(bytes) {
        ctx.add(id, {
          localId: localId(true),
          kind: 'file',
          name: file.name || '文件',
          mime: file.type || 'application/octet-stream',
          bytes: bytes,
          size: bytes.length
        });
      })
      .catch(function(e) { ctx.toast(ctx.errText(e)); });
}

// ---- voice ----

function micButton() { return document.getElementById('conv-mic'); }

function recorderType() {
  var R = window.MediaRecorder;
  if (typeof R.isTypeSupported !== 'function') return '';
  for (var i = 0; i < VOICE_TYPES.length; i++) {
    if (R.isTypeSupported(VOICE_TYPES[i])) return VOICE_TYPES[i];
  }
  return '';
}

// The microphone's stream, or a failure when the system gives neither in time (a stream that
// comes later is closed at once).
function openMicrophone(md) {
  return new Promise(function(resolve, reject) {
    var late = false;
    var timer = setTimeout(function() {
      late = true;
      var slow = new Error('microphone did not open');
      slow.name = 'TimeoutError';
      reject(slow);
    }, VOICE_OPEN_MS);
    md.getUserMedia({audio: true})
        .then(
            function(stream) {
              clearTimeout(timer);
              if (!late) return resolve(stream);
              stream.getTracks().forEach(function(t) { t.stop(); });
            },
            function(e) {
              clearTimeout(timer);
              reject(e);
            });
  });
}

// Why the microphone could not be used, as the user reads it, from the error's name.
var MIC_CAUSES = {
  NotAllowedError: '没有得到使用麦克风的许可',
  SecurityError: '没有得到使用麦克风的许可',
  NotFoundError: '没有找到麦克风',
  OverconstrainedError: '没有找到合适的麦克风',
  NotReadableError: '麦克风正被其它程序占用，或系统读不到它',
  AbortError: '麦克风正被其它程序占用，或系统读不到它',
  TimeoutError: '麦克风迟迟没有打开',
  NotSupportedError: '这里不支持这种录音格式'
};

function micFailureText(e) {
  var name = e && typeof e.name === 'string' ? e.name : '';
  var cause = MIC_CAUSES[name] || ('出了意外（' + ((e && e.message) || name || String(e)) + '）');
  return '无法使用麦克风：' + cause;
}

function toggleVoice() {
  if (rec) {
    stopVoice();
    return Promise.resolve();
  }
  if (recStarting) return Promise.resolve();
  var md = navigator.mediaDevices;
  if (!md || typeof md.getUserMedia !== 'function' || typeof window.MediaRecorder !== 'function') {
    ctx.toast('这里不能录音');
    return Promise.resolve();
  }
  recStarting = true;
  var conv = ctx.current();
  // Opening the microphone may wait for the system's permission or the device: say so at once.
  var waiting = micButton();
  // Its resting title is its name: the title itself went with the press (held until the pointer leaves).
  var idleTitle = waiting ? waiting.getAttribute('aria-label') || waiting.title : '';
  if (waiting) {
    waiting.classList.add('is-wait');
    waiting.setAttribute('aria-busy', 'true');
    waiting.title = '正在打开麦克风…';
  }
  ctx.toast('正在打开麦克风…');
  return Promise.resolve()
      .then(function() { return openMicrophone(md); })
      .then(function(stream) {
        var type = recorderType();
        var recorder = type ? new window.MediaRecorder(stream, {mimeType: type}) : new window.MediaRecorder(stream);
        var r = {
          recorder: recorder,
          stream: stream,
          start: Date.now(),
          chunks: [],
          mime: type || recorder.mimeType || 'audio/webm',
          conv: conv,
          timer: null
        };
        recorder.ondataavailable = function(ev) {
          if (ev.data && ev.data.size) r.chunks.push(ev.data);
        };
        recorder.onstop = function() { finishVoice(r); };
        recorder.start();
        r.timer = setInterval(function() {
          if (Date.now() - r.start >= VOICE_MAX_MS) stopVoice();
        }, VOICE_CHECK_MS);
        rec = r;
        var mic = micButton();
        if (mic) mic.classList.add('is-rec');
      })
      .catch(function(e) { ctx.toast(micFailureText(e)); })
      .then(function() {
        recStarting = false;
        if (waiting) {
          waiting.classList.remove('is-wait');
          waiting.removeAttribute('aria-busy');
          waiting.title = idleTitle;
        }
      });
}

function stopVoice() {
  var r = rec;
  if (!r) return;
  r.end = Date.now();
  clearInterval(r.timer);
  try {
    if (r.recorder.state !== 'inactive') {
      r.recorder.stop();
      return;
    }
  } catch (e) {
    // a recorder that cannot stop ends here
  }
  finishVoice(r);
}

function finishVoice(r) {
  if (r.finished) return;
  r.finished = true;
  if (rec === r) rec = null;
  clearInterval(r.timer);
  try {
    r.stream.getTracks().forEach(function(track) { track.stop(); });
  } catch (e) {
    // the tracks are gone already
  }
  var mic = micButton();
  if (mic) mic.classList.remove('is-rec');
  var dur = (r.end || Date.now()) - r.start;
  var mime = String(r.mime).split(';')[0];
  readBytes(new Blob(r.chunks, {type: mime})).then(function(bytes) {
    if (bytes.length < VOICE_MIN_BYTES || dur < VOICE_MIN_MS) {
      ctx.toast('录音太短');
      return;
    }
    ctx.add(r.conv, {localId: localId(false), kind: 'voice', name: '语音', mime: mime, bytes: bytes,
                        size: bytes.length, dur: dur});
  });
}

window.ComposerIntake = {
  bind: bind,
  toB64: toB64,
  revoke: revoke,
  recording: function() { return !!rec; },
  takePictures: takePictures,
  shootScreen: shootScreen,
  shootWindow: shootWindow,
  takeVideo: takeVideo,
  takeFile: takeFile,
  toggleVoice: toggleVoice
};
})();
