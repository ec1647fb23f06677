'use strict';
// The composer in a page of its own: fake pictures, canvas, object URLs, microphone and
// recorder, a host that records what it is asked to send, and a blob store behind the bridge.

const {loadPage, plain} = require('./page');

const HOME = 'ab'.repeat(32);

function refOf(n) { return 'b3:' + n.toString(16).padStart(64, '0'); }

// A blob store: blob_put_ref keeps every upload (decoded size and mime) and answers a new
// reference; `fail(n)` makes the n-th upload (1-based) fail; cached data URIs by reference.
function blobStore() {
  const s = {puts: [], cache: {}, failAt: 0, failText: 'node busy', nextRef: 1};
  s.handlers = {
    blob_put_ref: (a) => {
      const bytes = Buffer.from(a.dataB64, 'base64');
      s.puts.push({size: bytes.length, mime: a.mime});
      if (s.failAt && s.puts.length === s.failAt) throw s.failText;
      const ref = refOf(s.nextRef++);
      s.cache[ref] = 'data:' + a.mime + ';base64,' + a.dataB64;
      return {ref, home: HOME};
    },
    blob_cached: (a) => a.references.map((r) => s.cache[r] || ''),
    blob_get: (a) => {
      if (!s.remote || !s.remote[a.reference]) throw 'not found';
      s.cache[a.reference] = s.remote[a.reference];
      return s.remote[a.reference];
    }
  };
  return s;
}

// Page-realm fakes installed before the scripts run.
function installFakes(win, opts) {
  const fakes = {urls: 0, revoked: [], tracksStopped: 0, jpegSize: opts.jpegSize || 5000, recorders: []};
  win.URL.createObjectURL = () => 'blob:fake/' + ++fakes.urls;
  win.URL.revokeObjectURL = (u) => fakes.revoked.push(u);
  // Pictures "load" on the next turn with the size the test chose.
  class FakeImage {
    constructor() {
      this.naturalWidth = opts.imageW || 4000;
      this.naturalHeight = opts.imageH || 3000;
    }
    set src(v) {
      this._src = v;
      setImmediate(() => (opts.imageFails ? this.onerror && this.onerror() : this.onload && this.onload()));
    }
    get src() { return this._src; }
  }
  win.Image = FakeImage;
  const canvasProto = win.HTMLCanvasElement.prototype;
  canvasProto.getContext = function() { return {drawImage: () => {}}; };
  canvasProto.toBlob = function(cb, type, q) {
    fakes.qualities = (fakes.qualities || []).concat([q]);
    const size = typeof fakes.jpegSize === 'function' ? fakes.jpegSize(q) : fakes.jpegSize;
    setImmediate(() => cb(new win.Blob([new Uint8Array(size)], {type})));
  };
  if (opts.mic !== false) {
    const stream = {getTracks: () => [{stop: () => fakes.tracksStopped++}]};
    Object.defineProperty(win.navigator, 'mediaDevices', {
      configurable: true,
      // A refusal as the browser gives it: an error named NotAllowedError.
      value: {getUserMedia: () => (opts.micDenied ?
          Promise.reject(Object.assign(new Error('Permission denied'), {name: 'NotAllowedError'})) :
          Promise.resolve(stream))}
    });
    class FakeRecorder {
      constructor(s, o) {
        this.mimeType = o && o.mimeType ? o.mimeType : '';
        this.state = 'inactive';
        fakes.recorders.push(this);
      }
      static isTypeSupported(t) { return t === 'audio/webm;codecs=opus'; }
      start() { this.state = 'recording'; }
      stop() {
        this.state = 'inactive';
        const size = opts.voiceBytes === undefined ? 4000 : opts.voiceBytes;
        this.ondataavailable({data: new win.Blob([new Uint8Array(size)])});
        this.onstop();
      }
    }
    win.MediaRecorder = FakeRecorder;
  }
  return fakes;
}

// A host that records its calls in order; `failRich(n)` makes the n-th sendRich fail.
function fakeHost(opts = {}) {
  const h = {sent: [], mentions: opts.mentions || [], cards: opts.cards || [], rows: opts.rows || []};
  h.object = {
    sendText: (text) => {
      h.sent.push({text});
      return Promise.resolve(true);
    },
    sendRich: (record) => {
      h.sent.push({record: plain(record)});
      return Promise.resolve(true);
    },
    mentions: () => h.mentions,
    cards: () => h.cards,
    messages: () => h.rows,
    search: opts.search,
    reveal: opts.reveal
  };
  return h;
}

async function composerPage(opts = {}) {
  const store = blobStore();
  let fakes = null;
  const page = await loadPage({
    backend: opts.backend === null ? null : Object.assign(store.handlers, opts.backend || {}),
    storage: opts.storage,
    before: (win) => {
      fakes = installFakes(win, opts);
    }
  });
  const doc = page.doc;
  const box = doc.createElement('div');
  box.id = 'test-conv';
  doc.body.appendChild(box);
  const log = doc.createElement('div');
  log.id = 'conv-log';
  doc.body.appendChild(log);
  const C = page.win.Composer;
  const show = (id, host, room = false, channel = false) => {
    C.prepare(id, room, channel);
    box.innerHTML = C.markup();
    C.attach(host.object);
  };
  const $ = (id) => doc.getElementById(id);
  const toastText = () => ($('vx-toast') ? $('vx-toast').textContent : '');
  const chips = () => Array.from(doc.querySelectorAll('#conv-pending .im-chip b')).map((b) => b.textContent);
  // Hands files to one of the hidden pickers, as a file dialog would.
  const pick = async (which, files) => {
    const input = $('conv-pick-' + which);
    Object.defineProperty(input, 'files', {configurable: true, value: files});
    input.dispatchEvent(new page.win.Event('change'));
    await page.settle();
  };
  const file = (size, name, type) => new page.win.File([new Uint8Array(size)], name, {type});
  const click = async (el) => {
    el.click();
    await page.settle();
  };
  const key = async (init) => {
    $('conv-input').dispatchEvent(new page.win.KeyboardEvent('keydown', Object.assign({bubbles: true}, init)));
    await page.settle();
  };
  return Object.assign(page, {store, fakes, C, show, $, toastText, chips, pick, file, click, key, box, log});
}

module.exports = {composerPage, fakeHost, refOf, HOME};
