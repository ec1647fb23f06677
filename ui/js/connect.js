// The log-in page's connect form, switching between the log-in and main views, the
// status line of the home node, and `connectAs`, the one way to connect an identity.
(function() {
'use strict';

var NAT_LABEL = '公共中继';
var decorated = false;

function $(id) { return document.getElementById(id); }
function Identity() { return window.Identity || null; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e); }

function currentId() {
  var id = Identity();
  try {
    return id && typeof id.current === 'function' ? (id.current() || '') : '';
  } catch (e) {
    return '';
  }
}
function labelOf(pk) {
  var id = Identity();
  if (id && typeof id.label === 'function') {
    try {
      return id.label(pk) || '';
    } catch (e) { /* fall through */
    }
  }
  return pk ? pk.slice(0, 8) + '…' : '';
}
function nameOf(pk) {
  var id = Identity();
  if (id && typeof id.nameOf === 'function') {
    try {
      return id.nameOf(pk) || '';
    } catch (e) { /* fall through */
    }
  }
  return '';
}

function modeLabel(mode) {
  if (mode === 'lan') return 'lan';
  if (mode === 'selfhost') return '自建';
  if (mode === 'nat') return NAT_LABEL;
  return mode || '';
}

function option(value, label, disabled) {
  var o = document.createElement('option');
  o.value = value;
  o.textContent = label;
  if (disabled) o.disabled = true;
  return o;
}

// The identity choice's latest filling: the back end answers the list once an opening of the
// vault under way has ended, and a log-in reads the choice only after it.
var usersFilled = Promise.resolve();

function fillUsers(selected) {
  var sel = $('c-user');
  var id = Identity();
  if (!sel) return Promise.resolve();
  var want = selected || sel.value || currentId();
  var listing = id && typeof id.list === 'function' ? Promise.resolve(id.list()) : Promise.resolve([]);
  var filled = listing.catch(function() { return []; }).then(function(ids) {
    sel.textContent = '';
    ids = Array.isArray(ids) ? ids : [];
    if (!ids.length) {
      sel.appendChild(option('', '（还没有身份，点右侧「新建」）', true));
      sel.value = '';
      return;
    }
    ids.forEach(function(pk) { sel.appendChild(option(pk, labelOf(pk) + ' · ' + window.shortNode(pk))); });
    sel.value = ids.indexOf(want) >= 0 ? want : ids[0];
  });
  usersFilled = filled;
  return filled;
}

function fillServices(selected) {
  var sel = $('c-service');
  if (!sel || !window.NodeSvc) return;
  var want = selected || sel.value;
  var list = window.NodeSvc.list();
  sel.textContent = '';
  if (!list.length) {
    sel.appendChild(option('', '（还没有节点服务，点右侧「导入」或去「节点服务」面板新增）', true));
    sel.value = '';
    return;
  }
  list.forEach(function(s) {
    var label = (s.name ? s.name + ' · ' : '') + s.mode + ' · ' +
        window.shortNode(window.NodeSvc.pubkeyOf(s.node) || s.node);
    sel.appendChild(option(s.id, label));
  });
  var ids = list.map(function(s) { return s.id; });
  sel.value = ids.indexOf(want) >= 0 ? want : ids[0];
}

// The log-in card offers two roads: the account form (a name at a home node and a password) and
// the connect form (an identity kept on this device and a node service). The account form comes
// first; a link under the card switches to the other. While the account form has nothing to
// offer, the connect form is the card's only content and no link is shown.
var CONNECT_TITLE = '连接节点';
var CONNECT_SUB = '用本机的身份连接一个节点服务';
var TO_CONNECT = '用本机身份直接连接节点';
var TO_ACCOUNT = '用账号登录';
var accountTexts = null;  // the card's title and subtitle while the connect form shows

function accountFormOffered() {
  var form = $('account-form');
  return !!(form && form.children.length);
}

function showConnectForm(on) {
  var connect = $('connect-form');
  var account = $('account-form');
  var title = $('acct-title');
  var sub = $('acct-sub');
  var link = $('login-road');
  if (!connect) return;
  var offered = accountFormOffered();
  var connecting = !!on || !offered;
  if (connecting && connect.style.display === 'none' && title && sub)
    accountTexts = {title: title.textContent, sub: sub.textContent};
  connect.style.display = connecting ? '' : 'none';
  if (account) account.style.display = connecting ? 'none' : '';
  if (connecting) {
    if (title) title.textContent = CONNECT_TITLE;
    if (sub) sub.textContent = CONNECT_SUB;
  } else if (accountTexts) {
    if (title) title.textContent = accountTexts.title;
    if (sub) sub.textContent = accountTexts.sub;
    accountTexts = null;
  }
  if (link) {
    link.hidden = !offered;
    link.textContent = connecting ? TO_ACCOUNT : TO_CONNECT;
  }
}

// Start-up timing: the shell hears when the first view the page shows has been drawn.
function viewShown() { document.dispatchEvent(new Event('vx-view-shown')); }

// The document's title is the window's: once logged in it names the account, so that two
// installations' or two accounts' windows are told apart.
var APP_TITLE = 'TILVARON';

function accountTitle() {
  var svc = window.CURRENT_SVC;
  // An account log-in names the account (user@domain); a node service's name is the node's.
  var name = svc && typeof svc.name === 'string' && svc.name.indexOf('@') > 0 ? svc.name.trim() : '';
  if (!name) {
    var id = Identity();
    var pk = currentId();
    var nick = pk && id && typeof id.nameOf === 'function' ? String(id.nameOf(pk) || '').trim() : '';
    name = nick || pk.slice(0, 8);
  }
  return name ? APP_TITLE + ' · ' + name : APP_TITLE;
}

function showLoginView() {
  document.title = APP_TITLE;
  var main = $('main-view');
  var login = $('login-view');
  if (main) main.style.display = 'none';
  if (login) login.style.display = 'block';
  viewShown();
  if (!decorated) {
    decorated = true;
    seedLoginSpace();
  }
  if (window.SpaceMotion) window.SpaceMotion.start();
  fillUsers();
  fillServices();
  var connect = $('connect-form');
  showConnectForm(!!connect && connect.style.display !== 'none');
}

function showMainView() {
  var main = $('main-view');
  var login = $('login-view');
  if (login) login.style.display = 'none';
  if (main) main.style.display = 'flex';
  document.title = accountTitle();
  if (window.SpaceMotion) window.SpaceMotion.stop();
  viewShown();
  paintHomeNode();
}

function setReconnecting(on) {
  window._vxReconnecting = !!on;
  window._vxReconnectError = '';
  paintHomeNode();
}

// A reconnection gave up: the status line shows why until the next attempt or connect.
function setReconnectFailed(error) {
  window._vxReconnecting = false;
  // The reconnection was to the home node: the transport's failures name it (see vxErrorText).
  var said = typeof window.vxErrorText === 'function' ? window.vxErrorText(String(error), 'homeNode') : String(error);
  window._vxReconnectError = error ? said : '重连失败';
  paintHomeNode();
}

function federation(pk) {
  var acct = window.Account;
  var naming = window.Naming;
  var fedId = '';
  var fedName = '';
  try {
    if (acct && typeof acct.federationId === 'function') fedId = acct.federationId(pk) || '';
  } catch (e) { /* none */
  }
  try {
    if (!fedId && naming && typeof naming.myHandle === 'function') fedId = naming.myHandle(pk) || '';
  } catch (e) { /* none */
  }
  try {
    if (acct && typeof acct.federationName === 'function') fedName = acct.federationName() || '';
  } catch (e) { /* none */
  }
  return {id: fedId, name: fedName || 'quorvel'};
}

function paintHomeNode() {
  var text = $('sb-node-text');
  var dot = $('sb-dot');
  var node = $('sb-node');
  if (!text || !dot || !node) return;
  if (window._vxReconnecting) {
    text.textContent = '重连中…';
    dot.classList.remove('on');
    dot.style.background = '';
    dot.classList.add('reconnecting');
    node.title = '连接已断，正在自动重连';
    return;
  }
  dot.classList.remove('reconnecting');
  if (window._vxReconnectError) {
    text.textContent = '重连失败：' + window._vxReconnectError;
    dot.classList.remove('on');
    dot.style.background = '';
    node.title = window._vxReconnectError;
    return;
  }
  var pk = currentId();
  var nick = pk ? nameOf(pk) : '';
  var label = pk ? labelOf(pk) : '';
  var fed = federation(pk);
  var fedEl = $('sb-fed');
  var fedName = $('sb-fed-name');
  if (fedName) fedName.textContent = fed.name;
  if (fedEl) {
    fedEl.hidden = !pk;
    fedEl.title = '所在联邦：' + fed.name;
  }

  var line = '';
  if (nick && fed.id && nick !== fed.id)
    line = nick + ' · ' + fed.id;
  else if (nick)
    line = nick;
  else if (fed.id)
    line = fed.id;
  else if (pk)
    line = pk.slice(0, 8) + '…';

  var svc = window.CURRENT_SVC;
  if (!svc || !svc.node) {
    text.textContent = line || '未连接';
    dot.classList.remove('on');
    dot.style.background = '';
    node.title = ['联邦：' + fed.name, fed.id, label].filter(Boolean).join('\n');
    return;
  }
  text.textContent = line || '已连接';
  dot.classList.add('on');
  // Connected, the dot takes the colour of the own presence (忙碌, 勿扰 are not green).
  var um = window.UserMenu;
  dot.style.background = pk && um && typeof um.presenceColor === 'function' ? um.presenceColor() || '' : '';
  var mode = modeLabel(svc.mode);
  node.title = [
    '联邦：' + fed.name, fed.id ? '联邦 ID：' + fed.id : '', label ? '昵称：' + label : '',
    pk ? '公钥：' + pk : '', (svc.name || 'Home Node') + (mode ? ' · ' + mode : ''),
    window.NodeSvc ? (window.NodeSvc.pubkeyOf(svc.node) || '') : ''
  ].filter(Boolean).join('\n');
}

// The scripts of the views after log-in (js/views.js), loaded once.
function laterViews() {
  return window.Views && typeof window.Views.load === 'function' ? window.Views.load() : Promise.resolve();
}

function startModules(fn) {
  return window.Views.whenStarted(fn).catch(function(e) { toast(errText(e)); });
}

function connectAs(user, svc, name) {
  var s = svc || {};
  var args = {
    user: user,
    mode: s.mode,
    node: s.node,
    displayName: name || 'quorvel 用户',
    relayUrls: Array.isArray(s.relayUrls) ? s.relayUrls : [],
    pkarrUrl: s.pkarrUrl === undefined ? null : s.pkarrUrl,
    dnsOrigin: s.dnsOrigin === undefined ? null : s.dnsOrigin
  };
  // Connecting is reaching the home node: the transport's failures name it (see vxErrorText).
  var connecting = window.VX.inv('connect', args, 'homeNode');
  // The main view's scripts load while the connection is made.
  return Promise.all([connecting, laterViews()])
      .then(function(answers) { return answers[0]; })
      .then(function(myId) {
        var id = Identity();
        if (id && typeof id.setCurrent === 'function') id.setCurrent(user);
        window.CURRENT_SVC = s;
        window._vxReconnectError = '';
        if (id && typeof id.setSvc === 'function') id.setSvc(user, s);
        showMainView();
        if (typeof window.updateUserChip === 'function') window.updateUserChip();
        var started = typeof window.imStart === 'function' ? window.imStart(myId) : null;
        return Promise.resolve(started).then(function() { return myId; });
      });
}

// The page started again while the back end kept its connection (the page's web process was
// replaced after a crash): the main view comes back for the connected identity, without a new
// log-in. Answers whether it did.
function resumeSession() {
  if (!window.VX || typeof window.VX.inv !== 'function') return Promise.resolve(false);
  return Promise.resolve()
      .then(function() { return window.VX.inv('my_id', {}); })
      .then(
          function(me) {
            var pk = typeof me === 'string' ? me : '';
            if (!/^[0-9a-f]{64}$/.test(pk)) return false;
            return laterViews().then(function() { return resumeAs(pk); });
          },
          function() { return false; });
}

function resumeAs(pk) {
  var id = Identity();
  if (id && typeof id.setCurrent === 'function') id.setCurrent(pk);
  var svc = id && typeof id.svcOf === 'function' ? id.svcOf(pk) : null;
  window.CURRENT_SVC = svc || {id: 'resumed', node: pk};
  showMainView();
  if (typeof window.updateUserChip === 'function') window.updateUserChip();
  var started = typeof window.imStart === 'function' ? window.imStart(pk) : null;
  return Promise.resolve(started).then(function() { return true; });
}

// A log-in under way (its vault still opening, the person perhaps at the keyring's unlock
// prompt): further clicks join it rather than open the vault and log in a second time. A click
// while the start's opening is under way waits for it and logs in with what it opened; when it
// did not open, the cause line says why and nothing is asked again.
var submitting = null;

function submit(ev) {
  if (ev) ev.preventDefault();
  if (submitting) return submitting;
  var err = $('c-error');
  if (err) err.textContent = '';
  var done = function() { submitting = null; };
  var vault = window.ConnectVault;
  submitting = vault.afterOpening().then(function(waited) {
    if (waited && vault.error()) return false;
    return vault.reopen();
  }).then(function(open) {
    if (open) return usersFilled.catch(function() {}).then(function() { return connectChosen(err); });
  }).then(done, function(e) {
    done();
    throw e;
  });
  return submitting;
}

function connectChosen(err) {
  var btn = $('c-submit');
  var user = ($('c-user') || {}).value || '';
  var svcId = ($('c-service') || {}).value || '';
  var svc = svcId && window.NodeSvc ? window.NodeSvc.get(svcId) : null;
  if (!user) {
    if (err) err.textContent = '请先选择或「新建」一个用户身份';
    return Promise.resolve();
  }
  if (!svc) {
    if (err) err.textContent = '请先「导入」或在「节点服务」面板新增一个节点服务';
    return Promise.resolve();
  }
  if (btn) {
    btn.disabled = true;
    btn.textContent = '连接中…';
  }
  return connectAs(user, svc, nameOf(user))
      .catch(function(e) {
        if (err) err.textContent = '连接失败：' + errText(e);
      })
      .then(function() {
        if (btn) {
          btn.disabled = false;
          btn.textContent = '连接';
        }
      });
}

function createIdentity() {
  var input = $('newuser-name');
  var box = $('newuser-box');
  var id = Identity();
  var nick = input ? input.value.trim() : '';
  if (!id || typeof id.create !== 'function') {
    toast('新建失败：身份模块不可用');
    return Promise.resolve();
  }
  return Promise.resolve(id.create(nick))
      .then(function(pk) {
        if (typeof id.setCurrent === 'function') id.setCurrent(pk);
        if (box) box.hidden = true;
        toast('已新建身份：' + (nick || window.shortNode(pk)));
        return fillUsers(pk);
      })
      .catch(function(e) { toast('新建失败：' + errText(e)); });
}

// This year in local time. Local time needs the time zone, and the engine's first use of it loads
// the locale and zone data (about 1.4 MB kept for the page's life); every zone's date is within a
// day of UTC's, so outside the two days around the turn of a year the UTC year is the local one.
function currentYear() {
  var now = new Date();
  var month = now.getUTCMonth();
  var day = now.getUTCDate();
  var turning = (month === 0 && day === 1) || (month === 11 && day === 31);
  return turning ? now.getFullYear() : now.getUTCFullYear();
}

function bind() {
  var year = $('year');
  if (year) year.textContent = String(currentYear());
  var form = $('connect-form');
  if (form) form.addEventListener('submit', submit);
  if (form && !$('login-road')) {
    var link = document.createElement('button');
    link.id = 'login-road';
    link.type = 'button';
    link.className = 'login-road';
    link.hidden = true;
    link.addEventListener('click', function() {
      var connect = $('connect-form');
      showConnectForm(!connect || connect.style.display === 'none');
    });
    form.parentNode.appendChild(link);
  }
  var newUser = $('c-newuser');
  if (newUser)
    newUser.addEventListener('click', function() {
      var box = $('newuser-box');
      var input = $('newuser-name');
      if (!box) return;
      box.hidden = !box.hidden;
      if (!box.hidden && input) {
        input.value = '';
        input.focus();
      }
    });
  var ok = $('newuser-ok');
  if (ok) ok.addEventListener('click', createIdentity);
  var input = $('newuser-name');
  if (input)
    input.addEventListener('keydown', function(ev) {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        createIdentity();
      }
    });
  var cancel = $('newuser-cancel');
  if (cancel) cancel.addEventListener('click', function() { $('newuser-box').hidden = true; });
  var newSvc = $('c-newsvc');
  if (newSvc)
    newSvc.addEventListener('click', function() {
      var box = $('svc-form-box');
      if (!box) return;
      if (!box.hidden) {
        box.hidden = true;
        box.textContent = '';
        return;
      }
      // The form is the node-service panel's, a start module loaded after the log-in view is
      // drawn (js/views.js): a click that comes first waits for it.
      startModules(function() {
        if (typeof window.buildSvcForm !== 'function' || !box.hidden) return;
        box.hidden = false;
        window.buildSvcForm(box, null, function(rec) {
          fillServices(rec.id);
          if (typeof window.renderNodeSvcList === 'function') window.renderNodeSvcList();
        });
      });
    });
  // The identities and node services are filled in when the start route shows the view, once the
  // saved keys are back: asked here as well, the back end would answer a call the view never used
  // before the start route's own.
}

window.showLoginView = showLoginView;
window.showMainView = showMainView;
window.connectAs = connectAs;
window.laterViews = laterViews;
window.resumeSession = resumeSession;
window.paintHomeNode = paintHomeNode;
window.setReconnecting = setReconnecting;
window.setReconnectFailed = setReconnectFailed;
window.fillConnectServices = fillServices;
window.fillConnectUsers = fillUsers;
window.showConnectForm = showConnectForm;

bind();
})();
