'use strict';
// Loads the workbench bundle's index page into jsdom with a fake workbench server behind
// `fetch` (/api, /api/stream, /api/subscribe, /api/att/upload, /api/attachment and the static
// files), or with a fake desktop bridge for the window's IPC road, then runs the page's scripts
// in document order.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const {JSDOM} = require('jsdom');
const {FakeClock, FakeBridge, settle, compiledScript, fileText} = require('./page.js');
const replies = require('./page_replies.js');

const BUNDLE_DIR = path.resolve(__dirname, '..', '..', '..', 'workbench');

// A response body that the test feeds piece by piece.
class FeedBody {
  constructor() {
    this.chunks = [];
    this.waiting = null;
    this.closed = false;
    this.cancelled = false;
  }

  getReader() {
    return {
      read: () => {
        if (this.chunks.length) return Promise.resolve({done: false, value: this.chunks.shift()});
        if (this.closed || this.cancelled) return Promise.resolve({done: true, value: undefined});
        return new Promise((resolve) => {
          this.waiting = resolve;
        });
      },
      cancel: () => {
        this.cancelled = true;
        this.wake();
      }
    };
  }

  wake() {
    if (!this.waiting) return;
    const w = this.waiting;
    this.waiting = null;
    if (this.chunks.length)
      w({done: false, value: this.chunks.shift()});
    else
      w({done: true, value: undefined});
  }

  write(text) {
    this.chunks.push(new TextEncoder().encode(text));
    this.wake();
  }

  // One server-sent event holding `value` as JSON.
  event(value) { this.write('data: ' + JSON.stringify(value) + '\n\n'); }

  end() {
    this.closed = true;
    this.wake();
  }
}

// The data a handler gave, once its shape is checked against the recorded replies; a drift
// answers as a refusal that names it.
function checked(cmd, data) {
  const check = (d) => {
    const drift = replies.check(cmd, d);
    if (drift.length) throw {code: 'shape_drift', message: drift.join('; ')};
    return d;
  };
  return data && typeof data.then === 'function' ? data.then(check) : check(data);
}

function response(status, text, extra) {
  return Object.assign(
      {
        ok: status >= 200 && status < 300,
        status,
        text: () => Promise.resolve(text),
        json: () => Promise.resolve(JSON.parse(text)),
        blob: () => Promise.resolve({size: text.length})
      },
      extra || {});
}

// The workbench server as the page sees it through fetch. `handlers` answer /api commands by
// name: a function of the request's parameters giving the data (or a promise of it), or throwing
// {code, message}. Without one, a command answers as the application answered it when recorded
// (a fresh application without a portal). Every answer must have the recorded shape.
class FakeServer {
  constructor(handlers) {
    this.handlers = Object.assign(
        {
          current_user: replies.answer('current_user'),
          list_sessions: replies.answer('list_sessions#empty'),
          turn_active: replies.answer('turn_active'),
          list_pending_approvals: replies.answer('list_pending_approvals'),
          list_pending_questions: replies.answer('list_pending_questions'),
          list_pending_forms: replies.answer('list_pending_forms'),
          get_policy: replies.answer('get_policy')
        },
        handlers || {});
    this.calls = [];    // {cmd, params, headers}
    this.fetches = [];  // {url, init}
    this.streams = [];  // {body: parsed request, feed: FeedBody, headers}
    this.subscriptions = [];
    this.uploads = [];  // {name, body, headers}
    this.uploadAnswer = () =>
        [200,
         JSON.stringify({ok: true, data: {path: 'attachments/_staging/0123456789abcdef.txt', bytes: 3}})];
  }

  commands(name) { return this.calls.filter((c) => c.cmd === name); }

  // Every open subscription receives the bus event.
  publish(bus) {
    this.subscriptions.filter((s) => !s.feed.cancelled && !s.feed.closed).forEach((s) => s.feed.event(bus));
  }

  fetch(url, init) {
    const u = new URL(String(url), 'http://127.0.0.1:5555/');
    const headers = Object.assign({}, (init && init.headers) || {});
    this.fetches.push({url: String(url), init: init || {}});
    if (u.pathname === '/api') {
      const params = JSON.parse(init.body);
      this.calls.push({cmd: params.cmd, params, headers});
      const h = this.handlers[params.cmd];
      let reply;
      if (!h) {
        reply = {
          ok: false,
          error: {code: 'bad_request', message: 'invalid request json: unknown variant `' + params.cmd + '`'}
        };
      } else {
        try {
          const data = checked(params.cmd, h(params));
          reply = data && typeof data.then === 'function' ?
              null :
              {ok: true, data: data === undefined ? null : data};
          if (!reply) {
            return data.then(
                (d) => response(200, JSON.stringify({ok: true, data: d === undefined ? null : d})),
                (e) => response(200, JSON.stringify({ok: false, error: e})));
          }
        } catch (e) {
          reply = typeof e === 'string' ? {ok: false, error: e} : {ok: false, error: e};
        }
      }
      return Promise.resolve(response(200, JSON.stringify(reply)));
    }
    if (u.pathname === '/api/stream') {
      const feed = new FeedBody();
      this.streams.push({body: JSON.parse(init.body), feed, headers});
      return Promise.resolve(response(200, '', {body: feed}));
    }
    if (u.pathname === '/api/subscribe') {
      const feed = new FeedBody();
      this.subscriptions.push({feed, headers, signal: init && init.signal});
      return Promise.resolve(response(200, '', {body: feed}));
    }
    if (u.pathname === '/api/att/upload') {
      this.uploads.push({name: u.searchParams.get('name'), body: init.body, headers, url: String(url)});
      const [status, text] = this.uploadAnswer(u.searchParams.get('name'));
      return Promise.resolve(response(status, text));
    }
    if (u.pathname === '/api/attachment') {
      return Promise.resolve(response(200, 'PNG'));
    }
    const file = path.join(BUNDLE_DIR, u.pathname.replace(/^\/+/, ''));
    if (fs.existsSync(file)) return Promise.resolve(response(200, fs.readFileSync(file, 'utf8')));
    return Promise.resolve(response(404, ''));
  }
}

function scriptSources(document) {
  return Array.from(document.querySelectorAll('script[src]')).map((s) => s.getAttribute('src'));
}

// Options: server (FakeServer handlers), bridge (IPC handlers: the window's road when given),
// url (the page's address), extraScripts (bundle files run after the page's own), bare (run no
// index scripts after sv_app.js: the page is left without a standalone workbench), before(win)
// (runs before the page's scripts, as earlier visits leave the page's storage).
async function loadWorkbench(options = {}) {
  const html = fileText(path.join(BUNDLE_DIR, 'index.html'));
  const dom = new JSDOM(html, {
    url: options.url || 'http://127.0.0.1:5555/?t=tok-123',
    runScripts: 'outside-only',
    pretendToBeVisual: true
  });
  const win = dom.window;
  const clock = new FakeClock(new Date(2026, 0, 10, 12, 0, 0).getTime());
  clock.install(win);
  win.TextDecoder = TextDecoder;
  win.TextEncoder = TextEncoder;
  let objectUrls = 0;
  win.URL.createObjectURL = () => 'blob:http://127.0.0.1:5555/img-' + (++objectUrls);
  win.URL.revokeObjectURL = () => {};
  win.console.error = () => {};
  const server = new FakeServer(options.server);
  win.fetch = (url, init) => server.fetch(url, init);
  let bridge = null;
  if (options.bridge) {
    bridge = new FakeBridge(options.bridge);
    bridge.inject(win);
  }
  const context = dom.getInternalVMContext();
  const run = (code, filename) =>
      new vm.Script(code, {filename: filename || 'test.js'}).runInContext(context);
  if (options.before) options.before(win);
  let sources = scriptSources(win.document);
  if (options.bare) sources = sources.filter((s) => s !== 'js/sv_main.js');
  sources.concat(options.extraScripts || [])
      .forEach((src) => compiledScript(BUNDLE_DIR, src).runInContext(context));
  await settle();
  return {dom, win, doc: win.document, server, bridge, clock, run, settle};
}

// The workbench with one session "s1" whose log is `log`, opened; `handlers` add to or replace the
// server's answers.
async function openSessionWith(log, handlers) {
  const p = await loadWorkbench({
    server: Object.assign(
        {
          list_sessions: () =>
              ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
          get_events: () => ({events: log, total: log.length, start: 0, title: '会话一'})
        },
        handlers || {})
  });
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  return p;
}

module.exports = {
  openSessionWith,
  loadWorkbench,
  FakeServer,
  FeedBody,
  BUNDLE_DIR
};
