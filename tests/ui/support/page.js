'use strict';
// Loads the real ui/index.html into jsdom with a fake desktop bridge and a fake clock,
// then runs the page's scripts in document order, as the webview does.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const {JSDOM} = require('jsdom');

const UI_DIR = path.resolve(__dirname, '..', '..', '..', 'ui');

// One frame of a 60 Hz display.
const FRAME_MS = 16;

// Timers, animation frames and Date of the page under test; time only moves through tick().
class FakeClock {
  constructor(start) {
    this.now = start;
    this.timers = new Map();
    this.nextId = 1;
  }

  install(win) {
    const clock = this;
    const RealDate = win.Date;
    class FakeDate extends RealDate {
      constructor(...args) {
        if (args.length === 0)
          super(clock.now);
        else
          super(...args);
      }
      static now() { return clock.now; }
    }
    win.Date = FakeDate;
    win.setTimeout = (fn, ms, ...args) => clock.add(fn, ms, args, false);
    win.setInterval = (fn, ms, ...args) => clock.add(fn, ms, args, true);
    win.clearTimeout = (id) => clock.timers.delete(id);
    win.clearInterval = (id) => clock.timers.delete(id);
    // The page's animation frames too: jsdom's own run on real time, which a loaded machine
    // stretches past what a test does between two of its steps.
    win.requestAnimationFrame = (fn) => clock.add(() => fn(clock.now), FRAME_MS, [], false);
    win.cancelAnimationFrame = (id) => clock.timers.delete(id);
  }

  add(fn, ms, args, repeat) {
    const id = this.nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    this.timers.set(id, {fn, args, at: this.now + delay, every: repeat ? Math.max(1, delay) : 0});
    return id;
  }

  pending() { return this.timers.size; }

  // Advances time by ms, running every timer that falls due on the way, in order.
  async tick(ms) {
    const end = this.now + ms;
    await settle();
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, t] of this.timers) {
        if (t.at <= end && (!next || t.at < next.at || (t.at === next.at && id < nextId))) {
          next = t;
          nextId = id;
        }
      }
      if (!next) break;
      this.now = next.at;
      if (next.every)
        next.at += next.every;
      else
        this.timers.delete(nextId);
      next.fn(...next.args);
      await settle();
    }
    this.now = end;
    await settle();
  }
}

// Lets every pending promise chain of the page run.
async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
}

// A stand-in for the shell's injected window.__QV__.
class FakeBridge {
  constructor(handlers) {
    this.handlers = Object.assign({}, handlers);
    this.calls = [];
    this.listeners = {};
    this.windowCalls = [];
  }

  commands(name) { return this.calls.filter((c) => c.cmd === name); }

  inject(win) {
    const bridge = this;
    const op = (name) => (arg) => {
      bridge.windowCalls.push(arg === undefined ? name : name + ':' + arg);
      return Promise.resolve(false);
    };
    win.__QV__ = {
      invoke(cmd, args) {
        bridge.calls.push({cmd, args});
        const h = bridge.handlers[cmd];
        if (!h) return Promise.reject('Command ' + cmd + ' not found');
        try {
          return Promise.resolve(h(args));
        } catch (e) {
          return Promise.reject(e);
        }
      },
      listen(name, fn) {
        const list = bridge.listeners[name] || (bridge.listeners[name] = []);
        list.push(fn);
        return () => {
          const i = list.indexOf(fn);
          if (i >= 0) list.splice(i, 1);
        };
      },
      window: {
        minimize: op('minimize'),
        toggleMaximize: op('toggleMaximize'),
        isMaximized: () => Promise.resolve(true),
        close: op('close'),
        present: op('present'),
        startDragging: op('startDragging'),
        startResizeDragging: op('startResizeDragging')
      }
    };
  }

  emit(name, payload) { (this.listeners[name] || []).slice().forEach((fn) => fn({event: name, payload})); }
}

// Answers of a back end with nothing stored yet.
function emptyBackend() {
  return {
    platform: () => 'linux',
    ui_kv_get_all: () => '{}',
    ui_kv_set: () => null,
    server_load: () => '',
    server_save: () => null,
    ensure_device: () => null,
    actbar_load: () => '[]',
    tray_prefs_get: () => ({
      notify: true,
      preview: true,
      sound: true,
      flash: true,
      badge: true,
      closeToTray: true,
      autostart: false,
      muteUntil: 0,
      hotkeyOn: true,
      hotkey: 'CommandOrControl+Alt+Z'
    }),
    tray_sync: () => null,
    tray_notify: () => true,
    get_app_version: () => '0.1.0'
  };
}

function scriptSources(document) {
  return Array.from(document.querySelectorAll('script[src]')).map((s) => s.getAttribute('src'));
}

// The files of a bundle, read once a process: every page of a test file loads the same ones.
const texts = new Map();
function fileText(file) {
  let text = texts.get(file);
  if (text === undefined) {
    text = fs.readFileSync(file, 'utf8');
    texts.set(file, text);
  }
  return text;
}

// A script of a bundle compiled once a process; each page runs it afresh in its own context.
const scripts = new Map();
function compiledScript(dir, src) {
  const file = path.join(dir, src);
  let script = scripts.get(file);
  if (!script) {
    script = new vm.Script(fileText(file), {filename: src});
    scripts.set(file, script);
  }
  return script;
}

function runScript(context, src) { compiledScript(UI_DIR, src).runInContext(context); }

// Scripts the page adds later (its views after log-in) run as the webview runs them: each one
// (into the head) after those added before it, then its load event; a file that is missing, or listed in
// `failing`, fires error instead. Answers the sources in the order they ran or failed.
function runAddedScripts(win, context, failing) {
  const added = [];
  let chain = Promise.resolve();
  const observer = new win.MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        const src = node.nodeName === 'SCRIPT' ? node.getAttribute('src') : null;
        // Only the page's own files: scripts of other origins are the tests' to answer.
        if (!src || /^([a-z][a-z0-9+.-]*:|\/)/i.test(src)) continue;
        chain = chain.then(() => new Promise((resolve) => setImmediate(resolve))).then(() => {
          added.push(src);
          if (failing.includes(src) || !fs.existsSync(path.join(UI_DIR, src))) {
            node.dispatchEvent(new win.Event('error'));
            return;
          }
          try {
            runScript(context, src);
          } catch (e) {
            win.console.error(e);
          }
          node.dispatchEvent(new win.Event('load'));
        });
      }
    }
  });
  observer.observe(win.document.head, {childList: true});
  return added;
}

// The style sheets, inlined (jsdom loads no external resources here) the first time the page or
// a test reads a computed style or the sheets: only those take the cascade, and parsing the sheets
// cost a tenth of a load under jsdom. A link the page gives its rel later (the sheets of the views
// after log-in) loads as the webview loads it: its sheet takes its place in the cascade (inlined
// beside it once the others are), then its load event fires, or error for a file that is missing.
function inlineStylesWhenRead(win) {
  const doc = win.document;
  let inlined = false;
  const styleOf = (link) => {
    const style = doc.createElement('style');
    style.textContent = fileText(path.join(UI_DIR, link.getAttribute('href')));
    return style;
  };
  // A later link stays (the page looks its sheets up), its sheet beside it.
  const besides = new WeakSet();
  const beside = (link) => {
    if (besides.has(link)) return;
    besides.add(link);
    link.after(styleOf(link));
  };
  const inline = () => {
    if (inlined) return;
    inlined = true;
    doc.querySelectorAll('link[rel="stylesheet"]').forEach((link) => {
      if (link.hasAttribute('data-later'))
        beside(link);
      else
        link.replaceWith(styleOf(link));
    });
  };
  new win.MutationObserver((records) => {
    for (const record of records) {
      const link = record.target;
      if (link.nodeName !== 'LINK' || link.getAttribute('rel') !== 'stylesheet' || record.oldValue === 'stylesheet')
        continue;
      setImmediate(() => {
        if (!fs.existsSync(path.join(UI_DIR, link.getAttribute('href')))) {
          link.dispatchEvent(new win.Event('error'));
          return;
        }
        if (inlined) beside(link);
        link.dispatchEvent(new win.Event('load'));
      });
    }
  }).observe(doc.head, {subtree: true, attributes: true, attributeFilter: ['rel'], attributeOldValue: true});
  const computed = win.getComputedStyle;
  win.getComputedStyle = function getComputedStyle(...args) {
    inline();
    return computed.apply(win, args);
  };
  const sheets = Object.getOwnPropertyDescriptor(win.Document.prototype, 'styleSheets').get;
  Object.defineProperty(doc, 'styleSheets', {
    configurable: true,
    get() {
      inline();
      return sheets.call(this);
    }
  });
}

// Options: backend (command handlers; null = no desktop shell), language, storage (initial
// localStorage items), before(win) (runs before the page's scripts), start (clock time),
// visibleAtLoad (true: the page answers how its two views were shown before its scripts ran;
// off by default, as the style cascade it takes costs a tenth of a load under jsdom),
// views (false: the views after log-in are left for the page to load when it needs them; by
// default the page's loader loads them after the start), failScripts (sources whose load fails).
// The page's `added` lists the scripts the page added after its own, in the order they ran.
async function loadPage(options = {}) {
  const html = fileText(path.join(UI_DIR, 'index.html'));
  const dom = new JSDOM(
      html, {url: 'http://localhost/index.html', runScripts: 'outside-only', pretendToBeVisual: true});
  const win = dom.window;
  await new Promise((resolve) => {
    if (win.document.readyState !== 'loading')
      resolve();
    else
      win.document.addEventListener('DOMContentLoaded', resolve);
  });
  const clock =
      new FakeClock(options.start !== undefined ? options.start : new Date(2026, 0, 10, 12, 0, 0).getTime());
  clock.install(win);
  Object.defineProperty(win.navigator, 'language', {value: options.language || 'zh-CN', configurable: true});
  Object.entries(options.storage || {}).forEach(([k, v]) => win.localStorage.setItem(k, v));
  win.fetch = (url) => {
    const file = path.join(UI_DIR, String(url).replace(/^\.?\//, ''));
    if (!fs.existsSync(file))
      return Promise.resolve({ok: false, status: 404, json: () => Promise.reject(new Error('404'))});
    const text = fs.readFileSync(file, 'utf8');
    return Promise.resolve({
      ok: true,
      status: 200,
      json: () => Promise.resolve(JSON.parse(text)),
      text: () => Promise.resolve(text)
    });
  };
  win.console.error = () => {};
  let bridge = null;
  if (options.backend !== null) {
    bridge = new FakeBridge(Object.assign(emptyBackend(), options.backend || {}));
    bridge.inject(win);
  }
  inlineStylesWhenRead(win);
  const context = dom.getInternalVMContext();
  if (options.before) options.before(win, context);
  const display = (id) => win.getComputedStyle(win.document.getElementById(id)).display;
  const visibleAtLoad =
      options.visibleAtLoad ? {main: display('main-view'), login: display('login-view')} : undefined;
  const own = scriptSources(win.document);
  const added = runAddedScripts(win, context, options.failScripts || []);
  for (const src of own) runScript(context, src);
  await settle();
  if (options.views !== false) {
    await win.Views.load();
    await settle();
  }
  const run = (code) => new vm.Script(code).runInContext(context);
  return {dom, win, doc: win.document, bridge, clock, run, visibleAtLoad, settle, added};
}

// Copies a value of the page's realm into this one, so deepEqual compares contents.
function plain(v) { return v === undefined ? v : JSON.parse(JSON.stringify(v)); }

// Answers the page's own confirmations and notices as they open, the way a user would click
// them: `answer(text)` true takes the confirm button, false "取消" (a notice has only its one
// button). Answers the lists the dialogs are recorded in, as they were shown.
function answerDialogs(page, answer) {
  const shown = {confirms: [], notices: [], all: []};
  const doc = page.doc;
  new page.win.MutationObserver(() => {
    for (const box of doc.querySelectorAll('.chn-overlay')) {
      const dialog = box.querySelector('[role="alertdialog"]');
      if (!dialog || box.__answered) continue;
      box.__answered = true;
      const text = Array.from(dialog.querySelectorAll('.chn-text-line')).map((p) => p.textContent).join('\n');
      const buttons = Array.from(dialog.querySelectorAll('.chn-actions button'));
      const seen = {title: dialog.querySelector('h3').textContent, text, buttons: buttons.map((b) => b.textContent)};
      shown.all.push(seen);
      (buttons.length > 1 ? shown.confirms : shown.notices).push(text);
      const yes = buttons.length === 1 || (answer ? !!answer(text) : true);
      buttons[yes ? buttons.length - 1 : 0].click();
    }
  }).observe(doc.body, {childList: true});
  return shown;
}

module.exports = {
  plain,
  answerDialogs,
  loadPage,
  settle,
  FakeClock,
  FakeBridge,
  emptyBackend,
  compiledScript,
  fileText,
  UI_DIR
};
