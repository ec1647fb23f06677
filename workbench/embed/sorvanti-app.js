// The workbench as a component: <sorvanti-app server="http://127.0.0.1:port" token="…"
// theme="dark|light" setting-hide="account,appearance,…">. Loaded from the workbench server by
// a page that is not the bundle's own (the application's window), it first loads what that page
// lacks (the page's bridge, Markdown, icons and texts, then the workbench's modules) from the
// server's js/ folder, then draws one workbench into its shadow root with the bundle's style
// sheet. `Sorvanti.destroy()` tears every instance down: its event subscription, its streams and
// every listener it added.
(function() {
'use strict';

if (window.Sorvanti && window.customElements && window.customElements.get('sorvanti-app')) return;

var SCRIPT_ORIGIN = (function() {
  var s = document.currentScript;
  if (!s || !s.src) return '';
  try {
    return new URL(s.src, document.baseURI).origin;
  } catch (e) {
    return '';
  }
})();

// What a page must hold before the workbench runs: the global each file defines, and the file.
var NEEDS = [
  ['vxErrorText', 'js/i18n.js'],
  ['vxIcon', 'js/icons.js'],
  ['VX', 'js/bridge.js'],
  ['marked', 'js/vendor/marked.min.js'],
  ['ChannelMd', 'js/channel_md.js'],
  ['SvDom', 'js/sv_dom.js'],
  ['SvJsonText', 'js/sv_json_text.js'],
  ['SvVisible', 'js/sv_visible.js'],
  ['SvTransport', 'js/sv_transport.js'],
  ['SvFormCard', 'js/sv_form_card.js'],
  ['SvCards', 'js/sv_cards.js'],
  ['SvSubagentCards', 'js/sv_subagent_cards.js'],
  ['SvChatDraw', 'js/sv_chat_draw.js'],
  ['SvChatHead', 'js/sv_chat_head.js'],
  ['SvChat', 'js/sv_chat.js'],
  ['SvComposer', 'js/sv_composer.js'],
  ['SvComposerMenu', 'js/sv_composer_menu.js'],
  ['SvContextBar', 'js/sv_context_bar.js'],
  ['SvSessions', 'js/sv_sessions.js'],
  ['SvSettings', 'js/sv_settings.js'],
  ['SvManageFacts', 'js/sv_manage_facts.js'],
  ['SvManage', 'js/sv_manage.js'],
  ['view:workspaces', 'js/sv_manage_workspaces.js'],
  ['view:skills', 'js/sv_manage_skills.js'],
  ['view:commands', 'js/sv_manage_commands.js'],
  ['view:hooks', 'js/sv_manage_hooks.js'],
  ['view:connectors', 'js/sv_manage_connectors.js'],
  ['view:market', 'js/sv_manage_market.js'],
  ['view:plugins', 'js/sv_manage_plugins.js'],
  ['SvManageBundle', 'js/sv_manage_bundle.js'],
  ['view:experts', 'js/sv_manage_experts.js'],
  ['view:teams', 'js/sv_manage_teams.js'],
  ['view:agents', 'js/sv_manage_agents.js'],
  ['view:memory', 'js/sv_manage_memory.js'],
  ['view:account', 'js/sv_manage_account.js'],
  ['SvApp', 'js/sv_app.js']
];

// A need is met when its global is there or, for a management view ("view:<id>"), when the view
// was defined.
function present(name) {
  if (name.indexOf('view:') === 0) return !!(window.SvManage && window.SvManage.defines(name.slice(5)));
  return window[name] !== undefined;
}

var loading = null;
var instances = new Set();

function loadScript(src) {
  return new Promise(function(resolve, reject) {
    var s = document.createElement('script');
    s.src = src;
    s.onload = function() { resolve(); };
    s.onerror = function() { reject(new Error('组件脚本加载失败：' + src)); };
    document.head.appendChild(s);
  });
}

// Loads, one after the other, the files whose globals are missing; concurrent callers share it.
function ensureModules(base) {
  if (loading) return loading;
  loading = NEEDS.reduce(function(chain, need) {
    return chain.then(function() {
      if (present(need[0])) return undefined;
      return loadScript(base + '/' + need[1]);
    });
  }, Promise.resolve());
  loading.catch(function() { loading = null; });
  return loading;
}

var cssText = null;
function ensureStyle(base) {
  if (cssText !== null) return Promise.resolve(cssText);
  return window.fetch(base + '/css/workbench.css')
      .then(function(res) { return res.ok ? res.text() : ''; }, function() { return ''; })
      .then(function(text) {
        if (text) cssText = text;
        return text;
      });
}

function hiddenSections(value) {
  return String(value || '').split(',').map(function(s) { return s.trim(); }).filter(Boolean);
}

var Base = window.HTMLElement;

class SorvantiApp extends Base {
  static get observedAttributes() { return ['theme']; }

  constructor() {
    super();
    this.instance = null;
    this.generation = 0;
  }

  connectedCallback() {
    if (this.instance) return;
    var self = this;
    var generation = ++this.generation;
    var base = String(this.getAttribute('server') || SCRIPT_ORIGIN || '').replace(/\/+$/, '');
    var root = this.shadowRoot || this.attachShadow({mode: 'open'});
    Promise.all([ensureModules(base), ensureStyle(base)])
        .then(
            function(done) {
              if (generation !== self.generation || !self.isConnected) return;
              while (root.firstChild) root.removeChild(root.firstChild);
              var style = document.createElement('style');
              style.textContent = done[1] || '';
              root.appendChild(style);
              self.instance = window.SvApp.mount(root, {
                server: base,
                token: self.getAttribute('token') || '',
                theme: self.getAttribute('theme') === 'light' ? 'light' : 'dark',
                settingHide: hiddenSections(self.getAttribute('setting-hide')),
                standalone: false
              });
              instances.add(self);
            },
            function(e) {
              if (generation !== self.generation) return;
              root.textContent = e && e.message ? e.message : String(e);
            });
  }

  disconnectedCallback() { this.teardown(); }

  attributeChangedCallback(name, old, value) {
    if (name === 'theme' && this.instance) this.instance.setTheme(value === 'light' ? 'light' : 'dark');
  }

  teardown() {
    this.generation++;
    instances.delete(this);
    if (this.instance) {
      this.instance.destroy();
      this.instance = null;
    }
  }
}

window.customElements.define('sorvanti-app', SorvantiApp);

window.Sorvanti = Object.freeze({
  // Tears every instance down; the elements stay where they are, empty.
  destroy: function() { Array.from(instances).forEach(function(el) { el.teardown(); }); }
});
})();
