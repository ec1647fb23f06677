// One workbench instance drawn into a root node: the activity bar (class "activitybar"), the
// log-in view and the main view with the sessions, the conversation (with its context figures,
// the slash menu and @ mentions in the composer), the settings and the management views. The
// instance owns its transport, its event subscription and every listener it adds outside its
// own nodes; destroy() gives all of them back.
//
// Standalone (the bundle's own index page) it follows the hash routes "#/" and "#/login" and
// publishes `showMainView`; embedded (the custom element) it keeps its route to itself, since the
// page's address belongs to the host.
(function() {
'use strict';

var D = window.SvDom;

// options: {server, token, theme: 'light'|'dark', settingHide: [names], standalone: boolean}.
function mount(host, options) {
  var opts = options || {};
  var transport = window.SvTransport.create({server: opts.server, token: opts.token});
  var cleanups = [];
  var destroyed = false;
  var unsubscribe = null;
  var mainShown = false;

  // The theme chosen under 设置 → 外观 outlives a reload: it is kept in the page's storage and wins
  // over the one the page is opened with.
  var THEME_KEY = 'sv.theme';
  var keptTheme = null;
  try {
    keptTheme = window.localStorage.getItem(THEME_KEY);
  } catch (e) { /* storage refused: the theme the page is opened with */
  }
  var startTheme = keptTheme === 'light' || keptTheme === 'dark' ? keptTheme : opts.theme;
  var app = D.el('div', 'sv-app', null, {'data-theme': startTheme === 'light' ? 'light' : 'dark'});
  if (!opts.standalone) app.classList.add('sv-embedded');

  // ---- activity bar ----
  var rail = D.el('nav', 'activitybar sv-rail');
  var views = [['chat', 'chat', '对话'], ['settings', 'settings', '设置']];
  views.forEach(function(v) {
    var b = D.iconButton(v[1], null, {title: v[2], 'data-view': v[0]});
    b.classList.add('sv-act');
    rail.appendChild(b);
  });
  // The management views (workspaces, skills, commands, hooks, connectors, market, experts,
  // teams, agents, memory) add their entries here.
  rail.appendChild(D.el('div', 'sv-act-slot', null, {'data-slot': 'manage'}));
  rail.appendChild(D.el('div', 'sv-act-sp'));
  var logoutBtn = D.iconButton('logout', null, {title: '退出登录', 'data-role': 'logout'});
  logoutBtn.classList.add('sv-act');
  rail.appendChild(logoutBtn);

  // ---- log-in view ----
  var login = D.el('form', 'sv-login', null, {hidden: true, 'data-route': 'login'});
  login.appendChild(D.el('h2', 'sv-h', '登录智能体工作台'));
  var user = D.el('input', 'sv-input', null, {type: 'text', placeholder: '用户名', autocomplete: 'username'});
  var pass = D.el(
      'input', 'sv-input', null, {type: 'password', placeholder: '密码', autocomplete: 'current-password'});
  var loginBtn = D.el('button', 'sv-btn sv-primary', '登录', {type: 'submit'});
  var loginMsg = D.el('div', 'sv-login-msg');
  [user, pass, loginBtn, loginMsg].forEach(function(n) { login.appendChild(n); });

  // ---- main view ----
  var main = D.el('div', 'sv-main', null, {hidden: true, 'data-route': 'main'});
  var side = D.el('div', 'sv-side');
  var stage = D.el('div', 'sv-stage');
  var toast = D.el('div', 'sv-toast', null, {hidden: true, role: 'status'});
  main.appendChild(side);
  main.appendChild(stage);

  var toastTimer = null;
  // Set once the server refused the address's token: nothing it answers could be drawn, so the
  // refusal stands in place of the workbench whichever request met it first.
  var tokenRefused = false;
  function onError(e) {
    if (destroyed) return;
    if (e && e.code === 'token_refused') {
      refused(e);
      return;
    }
    showToast(D.errorText(e));
    if (e && e.code === 'auth_error') showLogin();
  }
  function showToast(text) {
    toast.textContent = text;
    toast.hidden = false;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(function() {
      toastTimer = null;
      toast.hidden = true;
    }, 6000);
  }

  var request = function(cmd, params) { return transport.request(cmd, params); };

  // The open session outlives a restart of the workbench (a new component on a new address): it
  // is kept in the page's storage and opened again once the list shows it.
  var OPEN_KEY = 'sv.openSession';
  function remember(id) {
    try {
      if (id)
        window.localStorage.setItem(OPEN_KEY, id);
      else
        window.localStorage.removeItem(OPEN_KEY);
    } catch (e) { /* storage refused: the session is picked again by hand */
    }
  }
  function remembered() {
    try {
      return window.localStorage.getItem(OPEN_KEY);
    } catch (e) {
      return null;
    }
  }

  var chat = window.SvChat.create({
    transport: transport,
    request: request,
    onError: onError,
    onTurn: function(id, on) {
      sessions.setRunning(id, on);
      composer.setEnabled(!on);
    },
    onAnswered: function() { composer.focus(); }
  });
  var composer = window.SvComposer.create({
    transport: transport,
    canSend: function() { return !!chat.current() && !chat.busy(); },
    whyNot: function() {
      if (!chat.current()) return '请先在左侧选择一个会话，或点「新建会话」';
      return chat.busy() ? '本轮还在进行，结束后再发送' : '';
    },
    send: function(text, images, files) { return chat.send(text, images, files); },
    onError: onError
  });
  var sessions = window.SvSessions.create({
    request: request,
    onError: onError,
    onOpen: function(meta) {
      show('chat');
      remember(meta.id);
      composer.say('');
      chat.open(meta);
      if (context) context.load(meta);
    },
    onCreated: function(id) {
      if (chat.current() === id) composer.focus();
    },
    onOpenTitle: function(id, title) {
      if (chat.current() === id) chat.setTitle(title);
    },
    onDeleted: function() {
      remember(null);
      chat.close();
      if (context) context.load();
    },
    onSettings: function() { show(settings.element.hidden ? 'settings' : 'chat'); }
  });
  var hidden = new Set((opts.settingHide || []).map(function(s) { return String(s).trim(); }));
  var settings = window.SvSettings.create({
    request: request,
    onError: onError,
    hidden: hidden,
    theme: function() { return app.getAttribute('data-theme'); },
    setTheme: function(t) { setTheme(t); },
    logout: logout
  });
  chat.element.appendChild(composer.element);
  side.appendChild(sessions.element);
  stage.appendChild(chat.element);
  stage.appendChild(settings.element);
  var sessionId = function() { return chat.current(); };
  // The management views: their entries in the activity bar's slot, their panels in the stage.
  var manage = null;
  if (window.SvManage) {
    manage = window.SvManage.mount({
      request: request,
      onError: onError,
      openExternal: transport.openExternal,
      hidden: hidden,
      sessionId: sessionId,
      slot: rail.querySelector('[data-slot="manage"]'),
      stage: stage,
      onPick: function(id) { show(id); },
      newSession: function(persona) { return sessions.create(persona); }
    });
    settings.element.insertBefore(manage.nav(), settings.element.firstChild);
  }
  var context = window.SvContextBar && !hidden.has('context') ?
      window.SvContextBar.create({request: request, sessionId: sessionId}) :
      null;
  if (context) chat.element.querySelector('.sv-chat-head').appendChild(context.element);
  if (window.SvComposerMenu) window.SvComposerMenu.attach(composer, {request: request, sessionId: sessionId});
  // Shown until the first answer decides between the log-in and the main view.
  var loading = D.el('div', 'sv-loading', '正在加载工作台…', {role: 'status'});
  [rail, loading, login, main, toast].forEach(function(n) { app.appendChild(n); });
  host.appendChild(app);
  // Beside a side panel of the window or in a small one, the session list gives up width.
  if (typeof ResizeObserver === 'function') {
    var sized = new ResizeObserver(function() { app.classList.toggle('sv-narrow', app.clientWidth < 820); });
    sized.observe(app);
    cleanups.push(function() { sized.disconnect(); });
  }

  function show(view) {
    chat.element.hidden = view !== 'chat';
    settings.element.hidden = view !== 'settings';
    if (manage) manage.show(view);
    rail.querySelectorAll('[data-view]')
        .forEach(function(b) { b.classList.toggle('active', b.getAttribute('data-view') === view); });
    if (view === 'settings') settings.load();
  }

  function setTheme(t) {
    var theme = t === 'light' ? 'light' : 'dark';
    app.setAttribute('data-theme', theme);
    try {
      window.localStorage.setItem(THEME_KEY, theme);
    } catch (e) { /* storage refused: the theme lasts until the page is left */
    }
  }

  function listen(target, type, fn) {
    target.addEventListener(type, fn);
    cleanups.push(function() { target.removeEventListener(type, fn); });
  }

  function onBus(bus) {
    sessions.onBus(bus);
    chat.onBus(bus);
    // What another session's record on disk is told reaches the user where he is; the shown
    // session's chat draws its own.
    if (bus && bus.topic === window.SvChat.STORE_TOPIC && bus.event && bus.session_id !== chat.current())
      showToast(String(bus.event.text || ''));
    if (manage) manage.onBus(bus);
    if (context) context.onBus(bus);
  }

  function onResync() {
    sessions.reload();
    var id = chat.current();
    if (id) sessions.select(id);
  }

  function showMain() {
    if (destroyed || tokenRefused) return;
    loading.hidden = true;
    login.hidden = true;
    main.hidden = false;
    if (opts.standalone && window.location.hash !== '#/') window.location.hash = '#/';
    if (mainShown) return;
    mainShown = true;
    if (!unsubscribe) unsubscribe = transport.subscribe(onBus, onResync);
    show('chat');
    sessions.reload().then(function(list) {
      var id = remembered();
      if (destroyed || chat.current() || !id) return;
      if ((list || []).some(function(m) { return m.id === id; })) sessions.select(id);
    });
  }

  function showLogin() {
    if (destroyed || tokenRefused) return;
    loading.hidden = true;
    main.hidden = true;
    login.hidden = false;
    mainShown = false;
    if (opts.standalone && window.location.hash !== '#/login') window.location.hash = '#/login';
  }

  function logout() { return request('logout', {}).then(showLogin, onError); }

  // Where to start: a signed-in user, or a workbench without a portal, goes to the main view.
  function start() {
    return request('current_user', {})
        .then(function(d) {
          if (d && d.user) return true;
          return request('list_sessions', {})
              .then(
                  function() { return true; },
                  function(e) {
                    if (e && e.code === 'auth_error') return false;
                    throw e;
                  });
        })
        .then(
            function(signedIn) {
              if (signedIn)
                showMain();
              else
                showLogin();
            },
            function(e) {
              // A refused token admits nothing: an empty workbench would hide why.
              if (e && e.code === 'token_refused') return refused(e);
              onError(e);
              showMain();
            });
  }

  function refused(e) {
    if (destroyed) return;
    tokenRefused = true;
    main.hidden = true;
    login.hidden = true;
    toast.hidden = true;
    loading.textContent = D.errorText(e);
    loading.setAttribute('role', 'alert');
    loading.classList.add('sv-refused');
    loading.hidden = false;
  }

  login.addEventListener('submit', function(e) {
    e.preventDefault();
    loginMsg.textContent = '';
    request('login', {username: user.value, password: pass.value})
        .then(
            function() {
              pass.value = '';
              showMain();
            },
            function(err) { loginMsg.textContent = D.errorText(err); });
  });
  rail.addEventListener('click', function(e) {
    var b = e.target.closest('button');
    if (!b) return;
    if (b.getAttribute('data-view')) show(b.getAttribute('data-view'));
    if (b.getAttribute('data-role') === 'logout') logout();
  });

  if (opts.standalone) {
    var route = function() {
      if (window.location.hash === '#/login')
        showLogin();
      else
        showMain();
    };
    listen(window, 'hashchange', route);
    window.showMainView = showMain;
    cleanups.push(function() {
      if (window.showMainView === showMain) delete window.showMainView;
    });
  }
  start();

  return {
    element: app,
    setTheme: setTheme,
    showMainView: showMain,
    destroy: function() {
      if (destroyed) return;
      destroyed = true;
      if (unsubscribe) unsubscribe();
      unsubscribe = null;
      transport.close();
      sessions.stop();
      if (toastTimer !== null) clearTimeout(toastTimer);
      cleanups.forEach(function(c) { c(); });
      cleanups = [];
      app.remove();
    }
  };
}

window.SvApp = {
  mount: mount
};
})();
