// The workbench's one road to the agent, chosen once at start:
// - inside the application's window (the shell's bridge `VX` is there and has its shell) the
//   requests go through the IPC commands `agent` and `send_stream`, and the session events
//   arrive as `session_event` / `session_resync`;
// - elsewhere they go to the workbench server: POST /api, POST /api/stream and GET /api/subscribe
//   (server-sent events, "data: <json>" blocks), with the access token as a bearer header.
// Attachments always travel over HTTP (/api/att/upload, /api/attachment), in the window too.
// The token is only ever put into an Authorization header: never into a URL, never into a log.
(function() {
'use strict';

var RESUBSCRIBE_MS = 3000;
// The server refuses every API request whose token it does not know (a mistyped address, or one
// from before the workbench started again with a new token).
var TOKEN_REFUSED = '工作台没有接受这个地址里的访问令牌：令牌有误，或工作台重启后已换了新令牌。' +
    '请从应用里重新打开智能体工作台。';

function failure(message, code) {
  var e = new Error(message);
  e.code = code || '';
  return e;
}

// A reply envelope as an answer: the data, or an error carrying the reply's code. Two failure
// forms exist: {"ok":false,"error":{"code","message"}} and the worker's {"ok":false,"error":"task failed:
// …"}.
function unwrap(reply) {
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply);
    } catch (e) {
      throw failure('无法解析工作台的回复', 'bad_reply');
    }
  }
  if (!reply || typeof reply !== 'object') throw failure('无法解析工作台的回复', 'bad_reply');
  if (reply.ok === true) return reply.data === undefined ? null : reply.data;
  var err = reply.error;
  if (typeof err === 'string') throw failure(err, 'task_failed');
  if (err && typeof err === 'object')
    throw failure(String(err.message || err.code || '请求失败'), String(err.code || ''));
  throw failure('请求失败', '');
}

// Reads a server-sent-event body: calls onData with each event's data text, in order.
// Comment lines (the keep-alive ":") and other fields are skipped.
function readEvents(body, onData) {
  var reader = body.getReader();
  var decoder = new TextDecoder();
  var buffer = '';
  function flush(block) {
    var data = [];
    block.split('\n').forEach(function(line) {
      if (line.indexOf('data:') === 0) data.push(line.slice(line.charAt(5) === ' ' ? 6 : 5));
    });
    if (data.length) onData(data.join('\n'));
  }
  function pump() {
    return reader.read().then(function(step) {
      if (step.done) {
        buffer += decoder.decode();
        if (buffer.trim()) flush(buffer.replace(/\r/g, ''));
        return;
      }
      buffer += decoder.decode(step.value, {stream: true});
      buffer = buffer.replace(/\r\n?/g, '\n');
      var end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        var block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        flush(block);
      }
      return pump();
    });
  }
  return {
    done: pump(),
    cancel: function() {
      try {
        reader.cancel();
      } catch (e) { /* already closed */
      }
    }
  };
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

function shellBridge() {
  var vx = window.VX;
  return vx && typeof vx.hasShell === 'function' && vx.hasShell() ? vx : null;
}

var streamCounter = 0;

// options: {server: origin or '' for this page's own, token: access token or ''}.
function create(options) {
  var server = String((options && options.server) || '').replace(/\/+$/, '');
  var token = String((options && options.token) || '');
  var vx = shellBridge();
  var stopped = false;

  function headers(extra) {
    var h = Object.assign({}, extra || {});
    if (token) h.Authorization = 'Bearer ' + token;
    return h;
  }

  function post(path, body) {
    return window.fetch(
        server + path, {method: 'POST', headers: headers({'Content-Type': 'application/json'}), body: body});
  }

  function request(cmd, params) {
    var payload = JSON.stringify(Object.assign({}, params || {}, {cmd: cmd}));
    if (vx) return vx.inv('agent', {payload: payload}).then(unwrap);
    return post('/api', payload)
        .then(function(res) {
          if (res.status === 403) throw failure(TOKEN_REFUSED, 'token_refused');
          if (!res.ok) throw failure('工作台请求失败（HTTP ' + res.status + '）', 'http_' + res.status);
          return res.text();
        })
        .then(unwrap);
  }

  // One user message into a session; onEvent receives every stream message ({"kind":…}) as it
  // comes. Resolves when the turn is over, rejects with the turn's failure text.
  function send(sessionId, text, images, files, onEvent) {
    var emit = function(msg) {
      if (!stopped && msg && typeof msg === 'object') onEvent(msg);
    };
    if (vx) {
      var channel = 'sv-stream-' + (++streamCounter) + '-' + Date.now().toString(36);
      return vx.onEvent(channel, emit).then(function(unlisten) {
        var args =
            {sessionId: sessionId, text: text, channel: channel, images: images || [], files: files || []};
        return vx.inv('send_stream', args)
            .then(
                function() { unlisten(); },
                function(e) {
                  unlisten();
                  throw failure(typeof e === 'string' ? e : (e && e.message) || String(e), 'stream_error');
                });
      });
    }
    var body = JSON.stringify({session_id: sessionId, text: text, images: images || [], files: files || []});
    return post('/api/stream', body).then(function(res) {
      if (!res.ok || !res.body) throw failure('发送失败（HTTP ' + res.status + '）', 'http_' + res.status);
      var closing = null;
      var events = readEvents(res.body, function(data) {
        var msg = parseJson(data);
        if (!msg) return;
        if (msg.kind === 'stream_done' || msg.kind === 'stream_error') closing = msg;
        emit(msg);
      });
      return events.done.then(function() {
        if (!closing) throw failure('连接中断，回复未完整送达', 'stream_cut');
        if (closing.kind === 'stream_error')
          throw failure(String(closing.message || '发送失败'), 'stream_error');
      });
    });
  }

  // Follows every session's events: onEvent(busEvent) for each, onResync() when some were lost.
  // Answers the function that stops following.
  function subscribe(onEvent, onResync) {
    var ended = false;
    if (vx) {
      var stops = [
        vx.onEvent(
            'session_event',
            function(p) {
              if (!ended && p && typeof p === 'object') onEvent(p);
            }),
        vx.onEvent(
            'session_resync',
            function() {
              if (!ended) onResync();
            })
      ];
      return function() {
        ended = true;
        stops.forEach(function(s) { s.then(function(stop) { stop(); }); });
      };
    }
    var controller = null;
    var stream = null;
    var timer = null;
    var first = true;
    function open() {
      timer = null;
      if (ended) return;
      controller = typeof AbortController === 'function' ? new AbortController() : null;
      var init = {method: 'GET', headers: headers()};
      if (controller) init.signal = controller.signal;
      window.fetch(server + '/api/subscribe', init)
          .then(function(res) {
            if (ended) return;
            if (!res.ok || !res.body) throw failure('HTTP ' + res.status);
            // Events published while the stream was down are gone: whoever shows them reloads.
            if (!first) onResync();
            first = false;
            // The server's notice that this stream fell behind and lost events.
            stream = readEvents(res.body, function(data) {
              var msg = parseJson(data);
              if (ended || !msg || typeof msg !== 'object') return;
              if (msg.kind === 'session_resync')
                onResync();
              else
                onEvent(msg);
            });
            return stream.done;
          })
          .catch(function() { /* retried below */ })
          .then(function() {
            stream = null;
            if (!ended) timer = setTimeout(open, RESUBSCRIBE_MS);
          });
    }
    open();
    return function() {
      ended = true;
      if (timer !== null) clearTimeout(timer);
      if (stream) stream.cancel();
      if (controller) {
        try {
          controller.abort();
        } catch (e) { /* nothing to abort */
        }
      }
    };
  }

  // Stages a file for a later message; answers {path, bytes}. A refusal carries the server's text.
  function upload(file) {
    var name = String((file && file.name) || 'file');
    return window
        .fetch(
            server + '/api/att/upload?name=' + encodeURIComponent(name),
            {method: 'POST', headers: headers(), body: file})
        .then(function(res) {
          return res.text().then(function(text) {
            var reply = parseJson(text);
            if (res.ok && reply && reply.ok === true && reply.data) return reply.data;
            if (reply && typeof reply.error === 'string') throw failure(reply.error, 'upload');
            if (reply && reply.error && reply.error.message) throw failure(reply.error.message, 'upload');
            throw failure('上传失败（HTTP ' + res.status + '）', 'upload');
          });
        });
  }

  // A session file as an object URL for <img>: fetched with the token in its header.
  function attachmentUrl(sessionId, path) {
    var url = server + '/api/attachment?session_id=' + encodeURIComponent(sessionId) +
        '&path=' + encodeURIComponent(path);
    return window.fetch(url, {method: 'GET', headers: headers()})
        .then(function(res) {
          if (!res.ok) throw failure('附件读取失败（HTTP ' + res.status + '）', 'http_' + res.status);
          return res.blob();
        })
        .then(function(blob) { return URL.createObjectURL(blob); });
  }

  // A web address (http or https only) opened in the system browser: through the window's shell
  // when there is one, else as a new page of the browser the workbench runs in.
  function openExternal(url) {
    var u = String(url || '');
    if (!/^https?:\/\//i.test(u)) return Promise.reject(failure('只能打开 http 或 https 地址', 'bad_url'));
    if (vx) return vx.inv('open_external', {url: u});
    window.open(u, '_blank', 'noopener,noreferrer');
    return Promise.resolve();
  }

  // The window's own file dialog for attachments ("选择附件", with its filters): answers the
  // chosen files as [{path, name}] (none when cancelled). Outside the window there is none: the
  // answer is null and the page keeps the browser's chooser.
  function pickFiles() {
    if (!vx) return null;
    return vx.inv('pick_attachment_files', {}).then(function(chosen) {
      if (!Array.isArray(chosen)) return [];
      return chosen
          .map(function(c) {
            var path = typeof c === 'string' ? c : String((c && c.path) || '');
            var name = c && typeof c === 'object' && c.name ? String(c.name) : path.split('/').pop();
            return {path: path, name: name};
          })
          .filter(function(c) { return c.path; });
    });
  }

  return {
    mode: vx ? 'ipc' : 'http',
    pickFiles: pickFiles,
    request: request,
    openExternal: openExternal,
    send: send,
    subscribe: subscribe,
    upload: upload,
    attachmentUrl: attachmentUrl,
    close: function() { stopped = true; }
  };
}

window.SvTransport = {
  create: create,
  unwrap: unwrap
};
})();
