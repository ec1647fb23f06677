// Connectors (MCP servers): listed with their state (`list_mcp_servers`), added, changed and
// removed (`add_mcp_server`, `get_mcp_server` then `update_mcp_server`, `remove_mcp_server`),
// switched (`set_mcp_enabled`), connected and disconnected (`mcp_connect`, `mcp_disconnect`),
// tried (`test_mcp_server`), the connectors of workspaces trusted (`ws_mcp_trust`), and logged in:
// OAuth (`mcp_auth_start`, the code pasted back by `mcp_auth_callback`), the browser log-in
// (`mcp_cookie_login_start` / `_cancel`) and a plug-in's authorization (`plugin_auth_start`). The
// log-in page opens in the system browser; the state follows the published events. A setting
// shown masked ("••••") stays masked in the editor and goes back as it is, so the stored secret is
// kept. 测试 and 保存 first show what the edited configuration runs, and go on only from that step.
// The agent's own tools are listed from `list_tools_specs`.
(function() {
'use strict';

var D = window.SvDom;
var STATUS = {
  connected: '已连接',
  connecting: '连接中',
  disabled: '未启用',
  failed: '连接失败',
  needs_auth: '需要登录授权',
  unconfigured: '未配置'
};
var TEMPLATE = {type: 'stdio', command: '', args: [], env: {}};

// What npm's error codes mean for a connector whose program npm was to fetch.
var NPM_CAUSES = {
  E404: 'npm 仓库里没有这个连接器程序的包（或没有这个版本）',
  ETARGET: 'npm 仓库里没有这个连接器程序所要的版本',
  E401: 'npm 仓库要求先登录才能取得这个包',
  E403: 'npm 仓库拒绝了对这个包的访问',
  ENOTFOUND: '连不上 npm 仓库：无法解析它的地址',
  EAI_AGAIN: '连不上 npm 仓库：无法解析它的地址',
  ECONNREFUSED: '连不上 npm 仓库：连接被拒绝',
  ECONNRESET: '连不上 npm 仓库：连接被中断',
  ETIMEDOUT: '连不上 npm 仓库：连接超时',
  EACCES: 'npm 没有权限写入它的缓存或安装目录'
};

// What npm itself said: its error code and the line that tells the request that failed (for a
// 404 the address npm asked), or nothing when the output holds no npm error.
function npmFailure(raw) {
  var code = /\bnpm (?:ERR!|error) code (E[A-Z0-9_]+)/.exec(raw);
  if (!code) return null;
  var lines = raw.split('\n').map(function(l) { return l.replace(/^.*?\bnpm (?:ERR!|error) ?/, '').trim(); });
  var detail = lines.filter(function(l) { return /^\d{3} [A-Z]/.test(l) || /^(?:request to|getaddrinfo|connect) /.test(l); })[0];
  if (!detail) {
    detail = lines.filter(function(l) {
      return l && !/^code /.test(l) && !/^errno /.test(l) && !/^A complete log/.test(l);
    })[0];
  }
  return {code: code[1], detail: detail || code[1]};
}

// What to check for a cause of the TLS layer; the rest: the network and the address.
var TLS_ADVICE = [
  [/no alternative certificate subject name matches|does not match target host ?name|subject name does not match|host ?name mismatch|IP address mismatch/i,
   '，请检查地址中的主机名是否填对'],
  [/SSL certificate problem|certificate verify failed|unable to get local issuer certificate|self[- ]signed certificate|certificate has expired/i,
   '，请确认地址填对；自建的服务请换上受信任的证书'],
  [/wrong version number|SSL connect error|SSL_connect|SSL_ERROR_SYSCALL|handshake failure|TLS handshake|SSL handshake|unsupported protocol/i,
   '，请检查地址的 http/https 是否填对']
];

// The HTTP client's words for an answer that was cut short.
var CUT_ANSWER = /transfer closed with|partial file|end of response with \d+ bytes missing|unexpected eof/i;

// A remote connector whose address could not be reached: the HTTP client's English cause inside
// "HTTP 错误（…）" named first in Chinese with what to check (the log keeps the client's own words).
// One whose server answered with a failure status was reached: the status is named instead.
function httpUnreached(raw) {
  var m = /^HTTP 错误（([\s\S]*)）$/.exec(raw);
  if (!m || /[\u3400-\u9fff]/.test(m[1])) return '';
  var status = /^HTTP (\d{3})\b/.exec(m[1]);
  if (status) return '连接器的' + D.errorText('HTTP ' + status[1]);
  // Reached, but its answer stopped before its end: not an address to check.
  if (CUT_ANSWER.test(m[1])) return '连上了连接器的地址，但它的应答中途断了、没有收全，请稍后重试；一直如此请检查连接器服务';
  var named = D.errorText(m[1]);
  var known = named !== m[1] && /[\u3400-\u9fff]/.test(named);
  var advice = '，请检查网络与地址';
  for (var i = 0; known && i < TLS_ADVICE.length; i++) {
    if (TLS_ADVICE[i][0].test(m[1])) {
      advice = TLS_ADVICE[i][1];
      break;
    }
  }
  return '连不上连接器的地址' + (known ? '：' + named : '') + advice;
}

// A connector's test that failed, as the editor says it: the cause in Chinese after "连接失败："
// (a cause no rule knows: where to read it), the text as it came behind 详细日志.
function testFailure(raw) {
  raw = String(raw);
  var cause = httpUnreached(raw);
  if (!cause) {
    var named = D.errorText(raw);
    cause = /[\u3400-\u9fff]/.test(named) ? named : '原因见详细日志';
  }
  return '连接失败：' + cause;
}

// Why a connector failed, in a sentence of its own; the program's own output (npm's log, say)
// behind a toggle. A failure npm reported is named by what npm said.
function failureCause(s) {
  var raw = String(s.error || '').trim();
  var program = String(s.detail || '').split(' ')[0].split('/').pop();
  var viaNpm = program === 'npx' || program === 'npm' || /\bnpm (?:ERR!|error)/i.test(raw);
  var npm = viaNpm ? npmFailure(raw) : null;
  var cause;
  if (npm && NPM_CAUSES[npm.code]) {
    cause = NPM_CAUSES[npm.code] + '。npm 的说明：' + npm.detail;
  } else if (npm) {
    cause = '没能用 npm 取得并启动连接器程序：请确认本机装有 Node.js，并且能访问 npm 仓库。npm 的说明：' + npm.detail;
  } else if (httpUnreached(raw)) {
    cause = httpUnreached(raw);
  } else if (/[\u3400-\u9fff]/.test(raw) && !viaNpm) {
    cause = raw;
  } else if (viaNpm) {
    cause = '没能用 npm 取得并启动连接器程序：请确认本机装有 Node.js，并且能访问 npm 仓库。';
  } else {
    cause = '连接器程序没有正常启动。';
  }
  // The program's own output may hold any character: drawn by the rule for outside text.
  var box = D.el('div', 'sv-mcause', null, {'data-role': 'mcp-cause'});
  box.appendChild(D.el('div', 'sv-bad', window.visibleText(cause)));
  if (raw && raw !== cause) {
    var more = D.el('details', 'sv-mlog');
    more.appendChild(D.el('summary', null, '详细日志'));
    more.appendChild(D.el('pre', 'sv-card-summary', window.visibleText(raw, {lines: true})));
    box.appendChild(more);
  }
  return box;
}

// Why a log-in that ended without a token failed on the way to the authorisation server (the
// HTTP client's English inside "HTTP 错误（…）"), in a sentence of its own, the client's text behind
// a toggle; null for every other status or text (the log-in's own Chinese is shown as it stands).
function loginFailureCause(s) {
  var raw = String(s.error || '').trim();
  var m = s.status === 'needs_auth' ? /^HTTP 错误（([\s\S]*)）$/.exec(raw) : null;
  if (!m || /[\u3400-\u9fff]/.test(m[1])) return null;
  var cause;
  if (/^error decoding response body\b/.test(m[1])) {
    cause = '登录未完成：授权服务的应答无法读取（不是有效的 JSON），请稍后重试';
  } else {
    var named = D.errorText(m[1]);
    var known = named !== m[1] && /[\u3400-\u9fff]/.test(named) && named !== '无法连接服务器';
    cause = '登录未完成：连不上授权服务' + (known ? '：' + named : '') + '，请检查网络后重试';
  }
  var box = D.el('div', 'sv-mcause', null, {'data-role': 'mcp-cause'});
  box.appendChild(D.el('div', 'sv-bad', cause));
  var more = D.el('details', 'sv-mlog');
  more.appendChild(D.el('summary', null, '详细日志'));
  more.appendChild(D.el('pre', 'sv-card-summary', raw));
  box.appendChild(more);
  return box;
}

// What a configuration runs: an http one its address, any other its command line (the type as
// written is shown beside it); null for a text that is no object, which runs nothing.
function runOf(c) {
  if (!c || typeof c !== 'object' || Array.isArray(c)) return null;
  var http = c.type === 'http' || c.type === 'streamable-http' || (c.type === undefined && 'url' in c && !('command' in c));
  return {type: http ? 'http' : 'stdio', command: c.command, args: c.args, env: c.env, url: c.url, headers: c.headers};
}

// The facts of a configuration before it is tried or saved; a type other than the two the
// application runs is shown as written (the application refuses it).
function configFacts(c, name) {
  var M = window.SvManage;
  var facts = M.runFacts(runOf(c), {approval: c.approval});
  if (c.type !== 'http' && c.type !== 'stdio') {
    facts.replaceChild(M.fact('传输：', c.type === undefined ? '未填写' : JSON.stringify(c.type), 'transport'),
                       facts.querySelector('[data-fact="transport"]'));
  }
  if (name) facts.insertBefore(M.fact('名称：', name, 'name'), facts.firstChild);
  return facts;
}

// What a listed connector runs, as its trust row draws it: the address, or the command with each
// argument quoted as the program receives it.
function runLine(s) {
  var run = runOf(s.config);
  if (!run) return String(s.detail || s.transport || '');
  return run.type === 'http' ? String(run.url || '') : window.SvManage.commandLine(run.command || '', run.args);
}

// A listed connector's line under its name: its description, what it runs and its state's text (a
// server's words among them) drawn by the rule for outside text (a pasted configuration may hide or
// turn its words).
function rowSub(s, said) {
  var box = D.el('span');
  var parts = [s.description ? window.visibleSpan(s.description) : null, window.visibleSpan(runLine(s)),
               said ? window.visibleSpan(said) : null].filter(Boolean);
  parts.forEach(function(p, i) {
    if (i) box.appendChild(document.createTextNode(' · '));
    box.appendChild(p);
  });
  return box;
}

// A stored configuration as the editor shows it: JSON whose characters the rule for outside text
// would draw as codes are written as their escapes ("\u202e"), so the text area shows them too.
function escapedJson(config) {
  return JSON.stringify(config, null, 2).replace(/[^\x20-\x7e\n]/gu, function(ch) {
    if (window.visibleText(ch) === ch) return ch;
    var out = '';
    for (var i = 0; i < ch.length; i++) out += '\\u' + ('000' + ch.charCodeAt(i).toString(16)).slice(-4);
    return out;
  });
}

function pluginOf(source) {
  var m = /^plugin:([^:]+):/.exec(String(source || ''));
  return m ? m[1] : '';
}

window.SvManage.define({
  id: 'connectors',
  icon: 'nodes',
  title: '连接器',
  build: function(kit) {
    var list = kit.section(
        '连接器', 'connectors', [kit.button('添加连接器', 'mcp-new', function() { edit(null); })]);
    var editor = D.el('div');
    list.parentNode.appendChild(editor);
    // Only the answers to the latest listings are drawn.
    var serversAsked = kit.latest();
    var specsAsked = kit.latest();
    var spaces = kit.section('工作空间连接器', 'mcp-ws');
    var tools = kit.section('内置工具', 'tools');

    // Log-ins the browser never answered, by connector: the announcement's text, shown on the row
    // until the connector's next status (the time-out is announced, not recorded).
    var timedOut = {};

    function login(s) {
      delete timedOut[s.name];
      if (s.browser_auth) {
        return kit.call('mcp_cookie_login_start', {name: s.name}).then(function(r) {
          var url = kit.openUrl(r && r.authorization_url);
          showLogin(s, url, true);
        });
      }
      return kit.call('mcp_auth_start', {name: s.name}).then(function(r) {
        var url = kit.openUrl(r && r.authorization_url);
        showLogin(s, url, false);
      });
    }

    // While a log-in runs: the address (in case the browser did not open) and its way back.
    function showLogin(s, url, cookie) {
      var box = D.el('div', 'sv-provider-edit', null, {'data-login': s.name});
      box.appendChild(D.el('h4', null, '登录「' + s.name + '」'));
      box.appendChild(D.el('div', 'sv-card-note', '已在浏览器中打开登录页，完成后状态会自动更新。'));
      if (url) box.appendChild(D.el('div', 'sv-provider-url', url));
      var actions = D.el('div', 'sv-card-actions');
      if (cookie) {
        actions.appendChild(kit.button('取消登录', 'mcp-login-cancel', function() {
          kit.call('mcp_cookie_login_cancel', {name: s.name}).then(function() {
            kit.open(editor, null);
            kit.say('已取消登录');
          });
        }));
      } else {
        var code = D.el(
            'input', 'sv-input', null,
            {type: 'text', placeholder: '若未自动完成，粘贴登录页显示的 state#code', 'data-field': 'code'});
        box.appendChild(code);
        actions.appendChild(kit.button('提交授权码', 'mcp-auth-callback', function() {
          kit.call('mcp_auth_callback', {name: s.name, code: code.value.trim()}).then(function() {
            kit.open(editor, null);
            kit.say('授权成功');
            load();
          });
        }, 'sv-primary'));
      }
      actions.appendChild(kit.button('关闭', 'cancel', function() { kit.open(editor, null); }));
      box.appendChild(actions);
      kit.open(editor, box);
    }

    function serverRow(s) {
      var on = s.enabled !== false;
      var connected = s.status === 'connected';
      var plugin = pluginOf(s.source);
      var failed = s.status === 'failed';
      var loginCause = failed || timedOut[s.name] ? null : loginFailureCause(s);
      return {
        key: s.name,
        title: window.visibleSpan(s.name),
        sub: rowSub(s, failed || loginCause ? '' : timedOut[s.name] || s.error),
        more: failed ? failureCause(s) : loginCause,
        badges: [
          {text: STATUS[s.status] || s.status || '', bad: failed}, s.tools_count ? s.tools_count + ' 个工具' : '',
          plugin ? '插件：' + window.visibleText(plugin) : ''
        ],
        actions: [
          on ? kit.button(
                   connected ? '断开' : '连接', connected ? 'mcp-disconnect' : 'mcp-connect',
                   function() {
                     kit.call(connected ? 'mcp_disconnect' : 'mcp_connect', {name: s.name}).then(function(r) {
                       kit.say('状态：' + (STATUS[r && r.status] || (r && r.status) || ''));
                       load();
                     });
                   }) :
               null,
          kit.button(
              on ? '停用' : '启用', 'mcp-toggle',
              function() { kit.call('set_mcp_enabled', {name: s.name, enabled: !on}).then(load); }),
          s.status === 'needs_auth' || s.oauth || s.browser_auth || timedOut[s.name] !== undefined ?
              kit.button('登录', 'mcp-login', function() { login(s); }) :
              null,
          plugin && s.plugin_auth ?
              kit.button(
                  '重新授权', 'plugin-auth',
                  function() {
                    kit.call('plugin_auth_start', {name: plugin})
                        .then(function(r) { showLogin(s, kit.openUrl(r && r.authorization_url), true); });
                  }) :
              null,
          s.readonly ? null : kit.button('编辑', 'mcp-edit', function() { edit(s.name); }),
          s.readonly ? null :
                       kit.confirmButton(
                           '删除', 'mcp-remove',
                           function() { kit.call('remove_mcp_server', {name: s.name}).then(load); })
        ]
      };
    }

    function edit(name) {
      var ask =
          name ? kit.call('get_mcp_server', {name: name}) : Promise.resolve({server: {config: TEMPLATE}});
      return ask.then(function(r) {
        var view = (r && r.server) || {};
        // Before 测试 starts or 保存 keeps what the editor holds, the step shows what it runs.
        var check = D.el('div', null, null, {'data-role': 'mcp-check'});
        var checked = function(v, words, role, go) {
          var c = window.SvJsonText.fromText(v.config, '配置');
          if (c.error) return kit.say(c.error, true);
          if (!runOf(c.value)) return go(c.value);
          kit.checkStep(check, {
            title: words,
            facts: configFacts(c.value, v.name.trim()),
            confirm: role === 'mcp-test' ? '确认并测试' : '确认并保存',
            role: role,
            go: function() { go(c.value); }
          });
        };
        var f = kit.form(
            [
              {key: 'name', label: '名称', value: name || '', readonly: !!name}, {
                key: 'config',
                label: '配置（JSON）',
                type: 'textarea',
                rows: 10,
                value: escapedJson(view.config || TEMPLATE)
              }
            ],
            [
              [
                '测试', 'mcp-test',
                function(v) {
                  checked(v, '测试会按以下配置启动或连接这个连接器，请核对：', 'mcp-test', function(config) {
                    // The stored connector named fills the masked values ("••••") of what is tried:
                    // only the one being edited is named, never one a new connector's name matches.
                    var params = {config: config};
                    if (name) params.name = name;
                    kit.call('test_mcp_server', params).then(function(t) {
                      if (t && t.ok)
                        kit.say('连接成功，共 ' + (t.tools_count || 0) + ' 个工具');
                      else
                        kit.say(window.visibleText(testFailure(String((t && t.error) || ''))), true,
                                window.visibleText((t && t.error) || '', {lines: true}));
                    });
                  });
                }
              ],
              [
                '保存', 'mcp-save',
                function(v) {
                  checked(v, '保存后会按以下配置启动或连接这个连接器，请核对：', 'mcp-save', function(config) {
                    kit.call(name ? 'update_mcp_server' : 'add_mcp_server', {name: v.name.trim(), config: config})
                        .then(function() {
                          kit.open(editor, null);
                          kit.say('已保存');
                          load();
                        });
                  });
                },
                'sv-primary'
              ],
              ['取消', 'cancel', function() { kit.open(editor, null); }]
            ],
            name ? '编辑连接器' : '添加连接器');
        f.element.appendChild(
            D.el('div', 'sv-card-note', '显示为 •••• 的密钥保持不变；要更换时替换为新值。'));
        f.element.appendChild(check);
        ['name', 'config'].forEach(function(k) {
          f.input(k).addEventListener('input', function() { D.clear(check); });
        });
        kit.open(editor, f.element);
      });
    }

    function load() {
      var servers = serversAsked();
      var specs = specsAsked();
      var a = kit.call('list_mcp_servers', {}).then(function(d) {
        if (!servers()) return;
        kit.fill(list, (d && d.servers) || [], serverRow, '还没有连接器');
        D.setAsideNote(list, d && d.setAside);
        kit.trustGroups(
            spaces, d && d.workspaces, 'ws_mcp_trust', 'mcp-ws-trust', load, '工作空间里没有连接器');
      });
      var b = kit.call('list_tools_specs', {}).then(function(d) {
        if (!specs()) return;
        kit.fill(tools, (d && d.skills) || [], function(t) {
          return {key: t.id || t.name, title: t.title || t.name, sub: t.description || '', badges: [t.name]};
        }, '没有工具');
      });
      return Promise.all([a, b]);
    }

    return {
      load: load,
      onBus: function(bus) {
        var kind = bus && bus.event && String(bus.event.kind || '');
        if (kind === 'mcp_status_changed' && bus.event.name) {
          if (bus.event.status === 'login_timeout')
            timedOut[bus.event.name] = String(bus.event.error || '');
          else
            delete timedOut[bus.event.name];
        }
        if (/mcp|connector/.test(kind)) load();
      }
    };
  }
});
})();
