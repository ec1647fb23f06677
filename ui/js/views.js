// The page's scripts beyond those that draw the log-in view, loaded when first needed.
// index.html loads only what the log-in view needs.
//
// The start modules the log-in view does not draw (the star field's motion, invites, the
// node-service panel and form, profiles, the new device's side of pairing, the tray, the update
// view) are loaded once the log-in view has been drawn (`Views.start()`), in the order below; a
// control of the log-in view that needs one of them, a tray command and the views after log-in
// wait for that load instead of finding them missing. Their start work runs once they are
// loaded: the field starts moving, the profile cache and the node-service panel are filled, the
// tray pushes its model.
//
// The style sheets of the views after log-in are in index.html at their place in the cascade,
// marked data-later and without rel: `Views.sheets()` gives them theirs once the page's first call
// has answered (the start route asks for it), so that the log-in view's scripts do not wait on them
// and the log-in view is drawn without them (it needs none of their rules). A view that needs them
// is shown once they are loaded: `Views.load()` answers when its scripts and these sheets are
// there, or once SHEETS_WAIT_MS have passed since the sheets were asked (the view is then shown
// as it is rather than not at all).
//
// `Views.load()` then adds the scripts of the main view, the conversations, the lists, the
// models, the devices and the composer the first time one of them is needed (a log-in, a restored
// session, a tray command, an event of theirs), after the start modules, one after the other in
// the order below, since later scripts read globals of earlier ones while loading. Events of these
// views that arrive before their scripts are loaded are kept and handed to them once loaded
// (VX.holdEvents); the first such event loads them.
//
// Published as `Views` {start, started, whenStarted, sheets, load, loaded, whenLoaded, startScripts,
// scripts}: sheets() answers a promise (the same one on every call) that resolves once every later
// sheet has loaded or failed to, or once the wait has ended, and never rejects; start() and load()
// answer a promise of their set (the same one on every call) that rejects with the text shown to
// the user when a script cannot be loaded; whenStarted(fn) and whenLoaded(fn) run fn after that
// load (starting it) and answer its result.
(function() {
'use strict';

// In load order, as they stood in the page: later ones read globals of earlier ones.
var START_SCRIPTS = ['js/space_motion.js', 'js/invite.js', 'js/nodesvc.js', 'js/profile_image.js',
  'js/profile_attrs.js', 'js/profile_meta.js', 'js/profile.js', 'js/pair_join.js', 'js/tray_dialog.js',
  'js/tray.js', 'js/update.js'];
// The events the start modules listen to: the shell's word that the window is covered may come
// before the star field's module is there, as the page loads under a covered window.
var START_EVENTS = ['tray://action', 'window://covered'];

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
  'js/account_password.js',
  'js/usermenu.js',
  'js/groups_dialogs.js',
  'js/groups_detail.js',
  'js/groups.js',
  'js/channel_catchup.js',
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
  'js/im_views.js',
  'js/im_roster.js',
  'js/im.js',
  'js/zel_agent.js',
  'js/actbar.js',
  'js/sv_visible.js',
  'js/pairing.js',
  'js/devices.js',
  'js/composer_media_clicks.js',
  'js/composer_media.js',
  'js/composer_intake.js',
  'js/composer_popups.js',
  'js/composer.js',
  'js/ticker.js'
];
// The events these scripts listen to.
var EVENTS = ['core://event', 'pair://event', 'device://event'];

// How long a view waits for its style sheets before it is shown without them.
var SHEETS_WAIT_MS = 3000;

var FAILED_HEADLINE = '界面加载失败';
var FAILED_HINT = '请重新启动程序；如果仍然失败，请重新安装。';

var styling = null;
var starting = null;
var started = false;
var loading = null;
var done = false;
// A failure to load is shown by start() and load() themselves.
var startHold =
    window.VX ? window.VX.holdEvents(START_EVENTS, function() { start().catch(function() {}); }) : null;
var hold = window.VX ? window.VX.holdEvents(EVENTS, function() { load().catch(function() {}); }) : null;

// Adds the scripts of `list` one after the other, each once the one before it has loaded, and
// answers one promise for the set: it rejects with the first script that cannot be loaded (the
// rest are not added). One promise a set rather than one a script: the start modules are loaded
// at every start, and each promise the start settles brings the engine nearer to compiling its
// promise machinery with its optimising tier (whose code and pools then stay mapped).
function addScripts(list) {
  return new Promise(function(resolve, reject) {
    var at = 0;
    function next() {
      if (at === list.length) {
        resolve();
        return;
      }
      var src = list[at++];
      var el = document.createElement('script');
      el.src = src;
      el.async = false;
      el.addEventListener('load', next);
      el.addEventListener('error', function() { reject(new Error('无法加载 ' + src)); });
      document.head.appendChild(el);
    }
    next();
  });
}

// Gives each of `links` its rel, so that each loads at its place in the cascade, and answers one
// promise for the set: it resolves once each has loaded or failed to (a failure is logged: the
// views are shown with the sheets that did load), or when `waitMs` have passed.
function addSheets(links, waitMs) {
  return new Promise(function(resolve) {
    var left = links.length;
    var timer = null;
    function finish() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      resolve();
    }
    function one() {
      left--;
      if (left === 0) finish();
    }
    if (!left) {
      resolve();
      return;
    }
    timer = setTimeout(function() {
      timer = null;
      console.error('views', '样式表在 ' + waitMs + ' 毫秒内未加载完');
      resolve();
    }, waitMs);
    links.forEach(function(link) {
      var href = link.getAttribute('href');
      link.addEventListener('load', one);
      link.addEventListener('error', function() {
        console.error('views', '无法加载 ' + href);
        one();
      });
      link.rel = 'stylesheet';
    });
  });
}

function sheets() {
  if (!styling) {
    styling = addSheets(Array.from(document.querySelectorAll('link[data-later]')), SHEETS_WAIT_MS);
  }
  return styling;
}

function showFailure(e) {
  var detail = e && e.message ? e.message : String(e);
  console.error('views', detail);
  if (typeof window.showNotice === 'function')
    window.showNotice({headline: FAILED_HEADLINE, detail: detail, hint: FAILED_HINT});
  else if (typeof window.toast === 'function')
    window.toast(FAILED_HEADLINE + '：' + detail);
}

// Runs fn now; a failure, or that of the promise it answers, is logged. Answers that promise, or
// null when fn answered none.
function quiet(fn) {
  var logged = function(e) { console.error('start modules', e); };
  try {
    var result = fn();
    return result && typeof result.then === 'function' ? result.then(null, logged) : null;
  } catch (e) {
    logged(e);
    return null;
  }
}

// What the start route did for these modules once they are there: the node-service panel shows
// the services loaded at the start, the profile cache is read, and the tray has pushed its model
// and listens to its commands (those that came meanwhile are handed to it then).
function startWork() {
  return Promise.all([
    quiet(function() {
      if (typeof window.renderNodeSvcList === 'function') window.renderNodeSvcList();
    }),
    quiet(function() {
      return window.Profile && typeof window.Profile.load === 'function' ? window.Profile.load() : null;
    }),
    quiet(function() { return window.__vxTrayStarted; })
  ].filter(Boolean));
}

// Loads `list` once `before` is done, keeping the events of `held` for listeners its scripts add
// until `after` has run; what the scripts drew while loading is then translated and given its
// icons, as the page's own markup is at its start. A failure is shown once, also when a later set
// waits for a set that failed.
function loadSet(before, list, held, after) {
  if (held) held.gate();
  return before.then(function() { return addScripts(list); })
      .then(after)
      .then(
          function() {
            if (held) held.release();
            if (typeof window.vxTranslate === 'function') window.vxTranslate(document);
            if (typeof window.paintIcons === 'function') window.paintIcons();
          },
          function(e) {
            if (held) held.release();
            if (e && e.shown) throw e;
            showFailure(e);
            var failed = new Error(FAILED_HEADLINE + '：' + (e && e.message ? e.message : String(e)));
            failed.shown = true;
            throw failed;
          });
}

function start() {
  if (!starting) {
    starting = loadSet(
        Promise.resolve(), START_SCRIPTS, startHold,
        function() { return startWork().then(function() { started = true; }); });
  }
  return starting;
}

// Once the view the page starts with has been drawn (its second frame begins after the first was
// painted), the start modules are loaded.
function afterFirstView() {
  document.removeEventListener('vx-view-shown', afterFirstView);
  var next = typeof window.requestAnimationFrame === 'function' ? window.requestAnimationFrame.bind(window) :
                                                                  function(fn) { setTimeout(fn, 0); };
  next(function() { next(function() { start().catch(function() {}); }); });
}
document.addEventListener('vx-view-shown', afterFirstView);

function load() {
  if (!loading) {
    var styled = sheets();
    loading = loadSet(start(), SCRIPTS, hold, function() {
      return styled.then(function() { done = true; });
    });
  }
  return loading;
}

function whenLoaded(fn) {
  return load().then(function() { return fn(); });
}

// Once they are loaded, fn runs at once (a click on their control acts as the click happens).
function whenStarted(fn) {
  if (!started) return start().then(function() { return fn(); });
  try {
    return Promise.resolve(fn());
  } catch (e) {
    return Promise.reject(e);
  }
}

window.Views = {
  start: start,
  started: function() { return started; },
  whenStarted: whenStarted,
  sheets: sheets,
  startScripts: START_SCRIPTS.slice(),
  load: load,
  loaded: function() { return done; },
  whenLoaded: whenLoaded,
  scripts: SCRIPTS.slice()
};
})();
