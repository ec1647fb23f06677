// The agent workbench in the window: the workbench tab, whose full-area stage #zel-stage hosts the
// workbench's own component <sorvanti-app> (its script comes from the workbench's server), and
// the settings tab with the form of the workbench settings. Globals `openZelWorkbench`,
// `openZelSettings`.
(function() {
'use strict';

var WB_KEY = 'zel:workbench';
var SETTINGS_KEY = 'zel:settings';
var TAB_KIND = 'zel';
var COMPONENT = 'sorvanti-app';
var SETTING_HIDE = 'account,appearance,about,im';

var wbUrl = '';
var loading = null;
var showing = null;
// The answer of the form's last save, drawn under its buttons until the next one: {text, bad}.
var lastSave = null;

function $(id) { return document.getElementById(id); }
function esc(s) { return window.escHtml(s); }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function messageOf(e) { return e && e.message ? e.message : e; }
function inv(cmd, args) { return window.VX.inv(cmd, args || {}); }
function stage() { return $('zel-stage'); }

// The workbench server's origin: scheme, host and port; empty for a URL that does not parse.
function originOf(url) {
  try {
    return new URL(url).origin;
  } catch (e) {
    return '';
  }
}

// What follows the first "t=", up to the next "t=" or "&".
function tokenOf(url) {
  var at = url.indexOf('t=');
  if (at < 0) return '';
  var rest = url.slice(at + 2);
  var cut = rest.length;
  [rest.indexOf('t='), rest.indexOf('&')].forEach(function(i) {
    if (i >= 0 && i < cut) cut = i;
  });
  return rest.slice(0, cut);
}

function currentTheme() {
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

function instance() {
  var s = stage();
  return s ? s.querySelector(COMPONENT) : null;
}

// Loads the component's script once; callers meanwhile share the one load.
function ensureComponent() {
  if (window.customElements && window.customElements.get(COMPONENT)) return Promise.resolve();
  if (loading) return loading;
  loading = new Promise(function(resolve, reject) {
    var script = document.createElement('script');
    script.src = originOf(wbUrl) + '/embed/sorvanti-app.js';
    script.onload = function() { resolve(); };
    script.onerror = function() {
      loading = null;
      reject(new Error('组件脚本加载失败'));
    };
    document.head.appendChild(script);
  });
  return loading;
}

// The stage's one instance, made for the current URL when there is none.
function ensureInstance() {
  var found = instance();
  if (found) return found;
  var el = document.createElement(COMPONENT);
  el.setAttribute('server', originOf(wbUrl));
  var token = tokenOf(wbUrl);
  if (token) el.setAttribute('token', token);
  el.setAttribute('theme', currentTheme());
  el.setAttribute('setting-hide', SETTING_HIDE);
  el.setAttribute('style', 'display:block;width:100%;height:100%');
  stage().appendChild(el);
  return el;
}

// The activity bar's highlight: the workbench, or the visible side-bar panel ("im" without one).
function actMark(onWorkbench) {
  var name = 'zel';
  if (!onWorkbench) {
    var panel = document.querySelector('aside .panel.on');
    name = panel && panel.id.indexOf('panel-') === 0 ? panel.id.slice(6) : 'im';
  }
  document.querySelectorAll('.activitybar .act')
      .forEach(function(el) { el.classList.toggle('active', el.getAttribute('data-panel') === name); });
}

// The stage's line under the component: what goes on until the component draws over it.
function stageNote(s, text) {
  var note = s.querySelector('.zel-loading');
  if (!note) {
    note = document.createElement('div');
    note.className = 'zel-loading';
    note.setAttribute('role', 'status');
    s.insertBefore(note, s.firstChild);
  }
  note.textContent = text;
}

function showStage() {
  var s = stage();
  if (!s) return;
  // The tab's render and its change event both show the stage: one attempt at a time.
  if (wbUrl && !showing) {
    if (!instance()) stageNote(s, '正在启动智能体工作台…');
    showing = ensureComponent()
                  .then(ensureInstance)
                  .catch(function(e) {
                    stageNote(s, messageOf(e));
                    toast(messageOf(e));
                  })
                  .then(function() { showing = null; });
  }
  s.hidden = false;
  document.body.classList.add('zel-full');
  actMark(true);
}

function hideStage() {
  var s = stage();
  if (s) s.hidden = true;
  document.body.classList.remove('zel-full');
  actMark(false);
}

// After a start or restart: a new URL means a new instance.
function resetStage(url) {
  if (url) wbUrl = url;
  var old = instance();
  if (old) {
    if (window.Sorvanti && typeof window.Sorvanti.destroy === 'function') {
      try {
        window.Sorvanti.destroy();
      } catch (e) {
        // the old instance goes all the same
      }
    }
    old.remove();
  }
  var s = stage();
  if (s && !s.hidden) showStage();
}

function openWorkbench() {
  return inv('zel_start')
      .then(
          function(status) {
            if (status && status.url && status.url !== wbUrl) resetStage(status.url);
            if (window.Tabs) {
              window.Tabs.open(
                  {key: WB_KEY, kind: TAB_KIND, title: '智能体工作台', ico: 'robot', render: showStage});
            }
          },
          function(e) { toast('启动失败:' + messageOf(e)); });
}

function onTabChanged(ev) {
  var key = ev && ev.detail ? ev.detail.key : null;
  if (key === WB_KEY)
    showStage();
  else
    hideStage();
}

// ---- settings ----

function checkbox(name, checked, text) {
  return '<label class="f-check"><input type="checkbox" name="' + name + '"' + (checked ? ' checked' : '') +
      '> ' + esc(text) + '</label>';
}

function choice(name, value, options) {
  return '<select class="f-in" name="' + name + '">' +
      options
          .map(function(o) {
            return '<option value="' + esc(o[0]) + '"' + (o[0] === value ? ' selected' : '') + '>' +
                esc(o[1]) + '</option>';
          })
          .join('') +
      '</select>';
}

function textField(name, value, attrs) {
  return '<input class="f-in" name="' + name + '" value="' +
      esc(value === undefined || value === null ? '' : value) + '"' + (attrs || '') + '>';
}

// One row per setting: its label, then its control with the hint under it.
function field(label, control, hint) {
  return '<div class="zel-row"><label class="f-label">' + esc(label) + '</label><div class="zel-ctl">' + control +
      (hint ? '<div class="f-hint">' + esc(hint) + '</div>' : '') + '</div></div>';
}

function drawSettings(cfg) {
  var conv = $('conv');
  if (!conv) return;
  cfg = cfg || {};
  var model = cfg.model || {};
  var login = cfg.login === 'portal' ? 'portal' : 'off';
  var shim = cfg.shim === 'on' || cfg.shim === 'off' ? cfg.shim : 'auto';
  var mode = model.mode === 'openai' || model.mode === 'tilvaron' ? model.mode : 'zel';
  var port = typeof cfg.port === 'number' && !isNaN(cfg.port) ? cfg.port : 0;
  conv.innerHTML = '<div class="detail zel-settings">' +
      '<div class="detail-head">智能体设置</div><div class="detail-sec">' +
      field('启用', checkbox('enabled', cfg.enabled === true, '显示工作台标签并允许启动')) +
      field('自动启动', checkbox('autostart', cfg.autostart === true, '应用启动即拉起(默认点标签懒启动)')) +
      field('登录',
            choice('login', login, [['off', '免登录(嵌入态,默认)'], ['portal', '门户登录(恢复原版)']])) +
      field('门户地址', textField('portalBaseUrl', cfg.portalBaseUrl)) +
      field('登录垫片',
            choice('shim', shim, [['auto', '自动(随登录模式)'], ['on', '强制注入'], ['off', '不注入']])) +
      field('UI 目录', textField('uiDir', cfg.uiDir, ' placeholder="空=自动(dev 源码路径)"')) +
      field('数据目录',
            textField(
                'dataDir', cfg.dataDir,
                ' placeholder="' +
                    esc('空=随 Tilvaron 隔离;~/.zel-agent=共享原 Sorvanti 数据(勿与独立版同时运行)') + '"')) +
      field('工作目录', textField('workdir', cfg.workdir, ' placeholder="空=$HOME"')) +
      field('端口', '<input class="f-in" type="number" min="0" max="65535" name="port" value="' + port + '">',
            '0=随机') +
      field('访问令牌', textField('token', cfg.token || 'auto', ' type="password" autocomplete="off"'),
            'auto=每次随机;off=关闭(仅本机回环,慎用)') +
      field('模型来源',
            choice(
                'mode', mode,
                [
                  ['zel', 'zel 原配置链(env/providers.json)'], ['openai', '显式 OpenAI 兼容端点'],
                  ['tilvaron', 'Tilvaron 模型栈(预留)']
                ])) +
      field('模型 BaseURL', textField('baseUrl', model.baseUrl)) +
      field('模型 Key',
            textField(
                'apiKey', model.apiKey,
                ' type="password" autocomplete="off" placeholder="' + esc('支持 "${ENV:VAR}" 引用环境变量') +
                    '"')) +
      field('模型名', textField('name', model.name)) +
      '<div class="f-actions"><button type="button" class="btn-primary" data-zel="save">保存</button>' +
      '<button type="button" class="btn-primary" data-zel="restart">保存并重启工作台</button></div>' +
      '<div class="f-hint zel-save-note' + (lastSave && lastSave.bad ? ' zel-bad' : '') +
      '" data-zel="note" role="status">' + esc(lastSave ? lastSave.text : '') + '</div>' +
      '<div class="f-hint">恢复原版组合:登录=门户登录 + 数据目录=~/.zel-agent + 模型来源=zel 原配置链。配置改动需重启工作台生效。' +
      '组件化嵌入后「隐藏边栏」由组件自身处理(嵌入态默认隐藏其活动栏)。</div>' +
      '</div></div>';
  var form = conv.querySelector('.zel-settings');
  form.querySelector('[data-zel="save"]').addEventListener('click', function() { save(form, cfg, false); });
  form.querySelector('[data-zel="restart"]').addEventListener('click', function() { save(form, cfg, true); });
}

// The settings the form holds, with what it does not show kept from `read`.
function collect(form, read) {
  function val(name) { return form.querySelector('[name="' + name + '"]').value; }
  function trimmed(name) { return String(val(name)).trim(); }
  function checked(name) { return form.querySelector('[name="' + name + '"]').checked; }
  var port = parseInt(val('port'), 10);
  var token = trimmed('token') || 'auto';
  if (isNaN(port)) port = 0;
  return {
    enabled: checked('enabled'),
    autostart: checked('autostart') || fixedAddressSet(read, port, token, checked('autostart')),
    login: val('login'),
    portalBaseUrl: trimmed('portalBaseUrl'),
    shim: val('shim'),
    hideRail: read.hideRail !== false,
    uiDir: trimmed('uiDir'),
    dataDir: trimmed('dataDir'),
    workdir: trimmed('workdir'),
    port: port,
    token: token,
    model: {mode: val('mode'), baseUrl: trimmed('baseUrl'), apiKey: trimmed('apiKey'), name: trimmed('name')},
    im: !!read.im
  };
}

// A fixed port and token set in this save, with the autostart box left as it was: the user means
// to open the workbench from a browser at that address, which answers only while the workbench
// runs, so it starts with the application.
function fixedAddressSet(read, port, token, autostart) {
  var changed = port !== (read.port || 0) || token !== (read.token || 'auto');
  return changed && port > 0 && token !== 'auto' && autostart === (read.autostart === true);
}

function said(text, bad) {
  lastSave = {text: text, bad: !!bad};
  toast(text);
}

function save(form, read, restart) {
  var cfg = collect(form, read);
  var started = cfg.autostart && read.autostart !== true ? '；已开启自动启动，应用启动时即拉起工作台' : '';
  var stored = false;
  return inv('zel_cfg_set', {cfg: cfg})
      .then(function() {
        stored = true;
        if (!restart) {
          said('已保存(重启工作台后生效)' + started);
          return;
        }
        return inv('zel_restart').then(function(status) {
          resetStage(status && status.url ? status.url : undefined);
          said('已保存并重启工作台' + started);
        });
      })
      .catch(function(e) { said((stored ? '已保存，但重启工作台失败:' : '保存失败:') + messageOf(e), true); })
      .then(redrawSettings);
}

// The form always shows the settings as they are stored now: it reads them each time the tab
// is drawn and again after a save, so a form left open never writes older values back.
function redrawSettings() {
  return inv('zel_cfg_get').then(
      function(cfg) {
        if (!window.Tabs || window.Tabs.active() === SETTINGS_KEY) drawSettings(cfg);
      },
      function(e) { toast('读取配置失败:' + messageOf(e)); });
}

function openSettings() {
  return inv('zel_cfg_get')
      .then(
          function(cfg) {
            if (!window.Tabs) return;
            var first = cfg;
            window.Tabs.open({
              key: SETTINGS_KEY,
              kind: TAB_KIND,
              title: '智能体设置',
              ico: 'settings',
              render: function() {
                // The opening read draws at once; every later showing reads again.
                if (first) {
                  drawSettings(first);
                  first = null;
                } else {
                  var conv = $('conv');
                  if (conv) conv.innerHTML = '<div class="detail zel-settings"><div class="detail-head">智能体设置</div></div>';
                  redrawSettings();
                }
              }
            });
          },
          function(e) { toast('读取配置失败:' + e); });
}

document.addEventListener('vx-tab-changed', onTabChanged);

// The component follows the window's theme without being rebuilt.
if (typeof MutationObserver === 'function') {
  new MutationObserver(function() {
    var el = instance();
    if (el) el.setAttribute('theme', currentTheme());
  }).observe(document.documentElement, {attributes: true, attributeFilter: ['data-theme']});
}

window.openZelWorkbench = openWorkbench;
window.openZelSettings = openSettings;
})();
