// The views after log-in, loaded when first needed. index.html loads only what the log-in view
// needs; `Views.load()` adds the scripts of the main view, the conversations, the lists, the
// models, the devices and the composer the first time one of them is needed (a log-in, a restored
// session, a tray command, an event of theirs), one after the other in the order below, since
// later scripts read globals of earlier ones while loading. Events of these views that arrive
// before their scripts are loaded are kept and handed to them once loaded (VX.holdEvents); the
// first such event loads them.
//
// Published as `Views` {load, loaded, whenLoaded, scripts}: load() answers a promise of the whole
// set (the same one on every call) that rejects with the text shown to the user when a script
// cannot be loaded; whenLoaded(fn) runs fn after the load (starting it) and answers its result.
(function() {
'use strict';

// In load order: the activity bar's tab listener must run after the workbench's.
var SCRIPTS = [
  'js/tabs.js',
  'js/llm_presets.js',
  'js/llm_models.js',
  'js/llm_model_pages.js',
  'js/llm_model_form.js',
  'js/llm_proxy_ui.js',
  'js/llm_proxies.js',
  'js/delegate.js',
  'js/usermenu.js',
  'js/groups.js',
  'js/channels.js',
  'js/vendor/marked.min.js',
  'js/channel_md.js',
  'js/channel_view.js',
  'js/naming.js',
  'js/listcache.js',
  'js/chatlog.js',
  'js/im_helpers.js',
  'js/im_text.js',
  'js/im_lists.js',
  'js/im_delegate_answer.js',
  'js/im_send.js',
  'js/im_conversation.js',
  'js/im_tray_bridge.js',
  'js/im_events.js',
  'js/im.js',
  'js/zel_agent.js',
  'js/actbar.js',
  'js/pairing.js',
  'js/devices.js',
  'js/composer_media.js',
  'js/composer_intake.js',
  'js/composer.js',
  'js/ticker.js'
];
// The events these scripts listen to.
var EVENTS = ['core://event', 'pair://event', 'device://event'];

var FAILED_HEADLINE = '界面加载失败';
var FAILED_HINT = '请重新启动程序；如果仍然失败，请重新安装。';

var loading = null;
var done = false;
// A failure to load is shown by load() itself.
var hold = window.VX ? window.VX.holdEvents(EVENTS, function() { load().catch(function() {}); }) : null;

function addScript(src) {
  return new Promise(function(resolve, reject) {
    var el = document.createElement('script');
    el.src = src;
    el.async = false;
    el.addEventListener('load', function() { resolve(); });
    el.addEventListener('error', function() { reject(new Error('无法加载 ' + src)); });
    document.head.appendChild(el);
  });
}

function showFailure(e) {
  var detail = e && e.message ? e.message : String(e);
  console.error('views', detail);
  if (typeof window.showNotice === 'function')
    window.showNotice({headline: FAILED_HEADLINE, detail: detail, hint: FAILED_HINT});
  else if (typeof window.toast === 'function')
    window.toast(FAILED_HEADLINE + '：' + detail);
}

function load() {
  if (loading) return loading;
  if (hold) hold.gate();
  loading = SCRIPTS
                .reduce(
                    function(chain, src) { return chain.then(function() { return addScript(src); }); },
                    Promise.resolve())
                .then(
                    function() {
                      done = true;
                      if (hold) hold.release();
                      // What the scripts drew while loading, as the page's own markup is at its start.
                      if (typeof window.vxTranslate === 'function') window.vxTranslate(document);
                      if (typeof window.paintIcons === 'function') window.paintIcons();
                    },
                    function(e) {
                      if (hold) hold.release();
                      showFailure(e);
                      throw new Error(FAILED_HEADLINE + '：' + (e && e.message ? e.message : String(e)));
                    });
  return loading;
}

function whenLoaded(fn) {
  return load().then(function() { return fn(); });
}

window.Views = {
  load: load,
  loaded: function() { return done; },
  whenLoaded: whenLoaded,
  scripts: SCRIPTS.slice()
};
})();
