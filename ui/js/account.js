// The account view: the log-in card's form (log in, register, or set a new password with the
// account key), its domain drop-down (account_domain.js), the import panel that brings an account
// key to this device (pairing by request or by migration string through PairJoin, or a backup;
// drawn by account_import.js), the page's memory of accounts (account_memory.js), and the dialog that
// changes the account password from the main view (drawn by account_password.js).
//
// Published: `Account` {forcedLogOut, lastAccount, fullName, federationName, federationId, formMarkup}
// (the form's markup, which the start-up benchmark's static copy of the log-in view draws) and the functions
// `openAccountPassword` and `loadAccountDomains`.
(function() {
'use strict';

var MIN_PASSWORD = 8;

// The page's memory of accounts and the log-in card's import panel (account_memory.js and
// account_import.js, loaded before this one; the panel is lent this view's helpers below).
var AM = window.AccountMemory;
var accountKeys = AM.accountKeys, storeKey = AM.storeKey, lastAccount = AM.lastAccount;
var lastName = AM.lastName, formParts = AM.formParts, fullName = AM.fullName;
var infrastructure = AM.infrastructure;
var AI = window.AccountImport;
var startModules = AI.startModules, showImportTab = AI.showTab, openImport = AI.open;
var closeImport = AI.close, importBackup = AI.importBackup, recoverSetAside = AI.recoverSetAside;
// A domain typed instead of chosen (account_domain.js, loaded before this one).
var AD = window.AccountDomain;

var CODE_TEXT = {
  domain_not_owned: '域名已登记，Home Node 尚未同步，请稍后再试。',
  invalid_name: '用户名或域名不合法',
  password_short: '密码至少 8 位',
  name_taken: '这个用户名已经注册。',
  no_such_user: 'Home Node 上没有这个用户。',
  bad_password: '密码不正确',
  same_password: '新密码不能与旧密码相同',
  not_key_owner: '本机没有该账号的私钥。若在其他设备注册过，请先导入那台设备导出的备份串。',
  no_password: '该账号未设置密码',
  no_store: 'Home Node 暂时无法保存口令',
  device_revoked: '本设备已被吊销。若这是你自己的设备，请点「换了设备？」重新授权本机。',
  not_admin_device: '本机是普通设备（没有账号私钥），请在管理设备上操作。',
  domain_unknown: '这个域名还没有在注册中心登记，不能用来注册或登录。',
  domain_disabled: '这个域名已停用。',
  registry_not_found: '注册中心找不到这个域名。请检查域名是否填对，或从列表中选一个已登记的域名。'
};

var MODES = {
  login: {
    title: '登录',
    sub: '使用用户名@域名和密码登录 Home Node',
    submit: '登录',
    busy: '登录中…',
    swap: '没有账号？去注册',
    forgot: true,
    importLink: true,
    pwPh: '至少 8 位',
    auto: 'current-password'
  },
  register: {
    title: '注册',
    sub: '在域名对应的 Home Node 上登记名字。口令只以哈希保存在该节点。',
    submit: '注册',
    busy: '注册中…',
    swap: '已有账号？去登录',
    forgot: false,
    importLink: false,
    pwPh: '至少 8 位',
    auto: 'new-password'
  },
  reset: {
    title: '重置密码',
    sub: '本机持有该账号私钥时，可以设置新密码。',
    submit: '设置新密码',
    busy: '设置中…',
    swap: '已有账号？去登录',
    forgot: false,
    importLink: true,
    pwPh: '新密码，至少 8 位',
    auto: 'new-password'
  }
};

var mode = 'login';
var askAnswer = null;

function $(id) { return document.getElementById(id); }
function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
// The log-in view shows while the start route still opens this device's vault: the account's
// commands go out once it is done.
function inv(cmd, args) {
  var x = vx();
  if (!x) return Promise.reject(new Error('仅桌面版可用'));
  // The account's commands talk to the registry and the home node: the transport's failures name
  // the node (see vxErrorText).
  return Promise.resolve(window.__vxStarted).then(function() { return x.inv(cmd, args || {}, 'homeNode'); });
}
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) {
  if (e && e.message) return String(e.message);
  if (e !== undefined && e !== null && e !== '') return String(e);
  return '失败';
}
function icon(name) { return typeof window.vxIcon === 'function' ? window.vxIcon(name) : ''; }
function currentIdentity() {
  var id = window.Identity;
  try {
    return id && typeof id.current === 'function' ? String(id.current() || '') : '';
  } catch (e) {
    return '';
  }
}

// ---- errors ----

function classify(e) {
  var raw = errText(e);
  var has = function(s) { return raw.indexOf(s) >= 0; };
  if (raw === 'no_such_user' || has('账号不存在')) return 'no_such_user';
  if (raw === 'not_key_owner' || has('其他设备')) return 'not_key_owner';
  if (raw === 'name_taken' || has('已被占用') || has('该账号已注册')) return 'name_taken';
  if (raw === 'bad_password' || has('密码不正确')) return 'bad_password';
  if (raw === 'domain_not_owned' || has('不拥有该域名')) return 'domain_not_owned';
  if (has('device_revoked')) return 'device_revoked';
  if (has('not_admin_device')) return 'not_admin_device';
  if (has('域名未登记')) return 'domain_unknown';
  if (has('域名已停用')) return 'domain_disabled';
  // The registry's refusal of a domain it has no entry for (its 404 names nothing else).
  if (/^not found$/i.test(raw.trim())) return 'registry_not_found';
  return raw;
}

function explainCode(code) {
  return Object.prototype.hasOwnProperty.call(CODE_TEXT, code) ? CODE_TEXT[code] : code;
}
function explain(e) { return explainCode(classify(e)); }

// ---- the form ----

var FORM_MARKUP = '<div id="acct-nick-row" class="acct-row" hidden>' +
    '<label class="f-label" for="acct-nick">昵称</label>' +
    '<input id="acct-nick" class="f-in" type="text" maxlength="32" placeholder="显示名称" autocomplete="nickname"></div>' +
    '<label class="f-label" for="acct-local">账号</label>' +
    '<div class="f-line acct-name"><input id="acct-local" class="f-in" type="text" maxlength="63" placeholder="用户名" ' +
    'autocomplete="username" spellcheck="false"><span class="acct-at">@</span>' +
    '<select id="acct-domain" title="域名(来自注册中心)"><option value="">加载域名…</option>' +
    '<option value="' + AD.OTHER + '">其他域名…</option></select></div>' +
    '<div id="acct-other-row" class="acct-row" hidden><input id="acct-domain-other" class="f-in" type="text" ' +
    'maxlength="253" placeholder="输入域名，例如 example.com" aria-label="域名" spellcheck="false" ' +
    'autocomplete="off"></div>' +
    '<div id="acct-hint" class="acct-hint"></div>' +
    '<label class="f-label" for="acct-pw">密码</label>' +
    '<div class="f-line"><input id="acct-pw" class="f-in" type="password" placeholder="至少 8 位" ' +
    'autocomplete="current-password"><button class="f-side acct-eye" type="button" data-eye="acct-pw">显示</button></div>' +
    '<div id="acct-pw2-row" class="acct-row" hidden><label class="f-label" for="acct-pw2">确认密码</label>' +
    '<div class="f-line"><input id="acct-pw2" class="f-in" type="password" placeholder="再输入一次" ' +
    'autocomplete="new-password"><button class="f-side acct-eye" type="button" data-eye="acct-pw2">显示</button></div></div>' +
    '<button id="acct-submit" class="btn-primary btn-block" type="submit">登录</button>' +
    '<div class="acct-links">' +
    '<button id="acct-forgot" class="acct-link" type="button">忘记密码</button>' +
    '<button id="acct-swap" class="acct-link" type="button">没有账号？去注册</button>' +
    '<button id="acct-invite" class="acct-link" type="button" title="粘贴 quorvel://invite/… 链接，自动填好 relay/种子">打开邀请链接</button>' +
    '<button id="acct-import-link" class="acct-link" type="button">换了设备？把私钥迁移到本机</button></div>' +
    '<div id="acct-import" class="acct-import" hidden>' +
    '<div class="acct-tabs"><button type="button" data-imp="push">旧设备确认</button>' +
    '<button type="button" data-imp="ticket">迁移串</button><button type="button" data-imp="backup">备份串</button>' +
    '<button type="button" data-imp="recovery">恢复码</button>' +
    '<button id="acct-import-close" class="acct-link" type="button">关闭</button></div>' +
    '<div id="acct-pair"></div>' +
    '<section class="acct-backup" data-imp-pane="backup" hidden>' +
    '<p class="tp-note">在旧设备的「安全设置 → 加密备份」中导出备份串，粘贴到这里，并输入导出时设置的备份口令。</p>' +
    '<textarea id="acct-bk-blob" class="sec-text" rows="3" placeholder="粘贴备份串"></textarea>' +
    '<input id="acct-bk-pw" class="f-in" type="password" placeholder="备份口令" autocomplete="off">' +
    '<button id="acct-bk-go" class="tp-btn" type="button">导入并登录</button></section>' +
    '<section class="acct-backup" data-imp-pane="recovery" hidden>' +
    '<p class="tp-note">系统钥匙串丢失了本机保险库的口令时，本机会另建保险库，原有身份暂时打不开。' +
    '输入当时在「安全设置 → 恢复码」中生成的 24 个词，可把原有身份找回到本机。</p>' +
    '<textarea id="acct-rc-in" class="sec-text" rows="3" placeholder="24 个英文单词，以空格分隔" ' +
    'spellcheck="false" autocomplete="off"></textarea>' +
    '<button id="acct-rc-go" class="tp-btn" type="button">找回本机身份</button></section></div>' +
    '<div id="acct-ask" class="acct-ask" hidden><div id="acct-ask-text" class="acct-ask-text"></div>' +
    '<div class="f-line"><button id="acct-ask-yes" class="btn-primary" type="button">确定</button>' +
    '<button id="acct-ask-no" class="btn-ghost" type="button">取消</button></div></div>' +
    '<div id="acct-msg" class="f-error acct-msg"></div>';

function say(text, ok) {
  var el = $('acct-msg');
  if (!el) return;
  el.textContent = text || '';
  el.classList.toggle('ok', !!ok && !!text);
}

var MISMATCH = '两次密码不一致';
// The hint under the account row names the domain: under an empty user name a bare "registered"
// read as if the account were taken.
var DOMAIN_KNOWN = '域名已在注册中心登记';

// A mismatch named before goes once the two fields agree again.
function dropStaleMismatch() {
  var el = $('acct-msg');
  if (el && el.textContent === MISMATCH && $('acct-pw').value === $('acct-pw2').value) say('');
}

function hint(text, ok) {
  var el = $('acct-hint');
  if (!el) return;
  el.textContent = text || '';
  el.classList.toggle('ok', !!ok);
  el.classList.toggle('err', !ok && !!text);
}

function hideAsk() {
  var box = $('acct-ask');
  if (box) box.hidden = true;
  if (askAnswer) {
    var answer = askAnswer;
    askAnswer = null;
    answer(false);
  }
}

// The question box: answers true for its confirm button, false for "取消".
function ask(text, yesLabel) {
  hideAsk();
  $('acct-ask-text').textContent = text;
  $('acct-ask-yes').textContent = yesLabel || '确定';
  $('acct-ask').hidden = false;
  return new Promise(function(resolve) { askAnswer = resolve; });
}

function answerAsk(yes) {
  var answer = askAnswer;
  askAnswer = null;
  $('acct-ask').hidden = true;
  if (answer) answer(yes);
}

function clearPasswords() {
  $('acct-pw').value = '';
  $('acct-pw2').value = '';
}

function setMode(next) {
  var m = MODES[next] ? next : 'login';
  var t = MODES[m];
  mode = m;
  var title = $('acct-title');
  var sub = $('acct-sub');
  var connect = $('connect-form');
  // While the connect form shows, the card's title is the connect form's.
  if (!connect || connect.style.display === 'none') {
    if (title) title.textContent = t.title;
    if (sub) sub.textContent = t.sub;
  }
  $('acct-submit').textContent = t.submit;
  $('acct-swap').textContent = t.swap;
  $('acct-forgot').hidden = !t.forgot;
  $('acct-import-link').hidden = !t.importLink;
  if (!t.importLink) closeImport();
  $('acct-nick-row').hidden = m !== 'register';
  $('acct-pw2-row').hidden = m === 'login';
  var pw = $('acct-pw');
  pw.placeholder = t.pwPh;
  pw.setAttribute('autocomplete', t.auto);
  say('');
  hideAsk();
}

// A registration is for a new name: the last account's, filled in at the start or left from a
// session that ended (also by a forced log-out), leaves the register card, or typing adds to it.
function dropKnownName() {
  var last = lastAccount();
  if (mode === 'register' && last && $('acct-local').value.trim().toLowerCase() === last.local.toLowerCase())
    $('acct-local').value = '';
}

// A session that ended (切换账号, a revoked or frozen device, a failed switch) leaves the card as
// nobody's: the log-in card with every field empty. What one account typed (its nickname above
// all, which a log-in would give the next account) is not carried over to the next. A session
// this device was put out of (revoked or frozen) was not ended by the person, who logs in to the
// same account again: its account row is filled with that session's account, none for a session
// of the connect form.
var forcedOut = null;

function clearCard() {
  closeImport();
  setMode('login');
  $('acct-nick').value = '';
  $('acct-local').value = '';
  clearPasswords();
  if (forcedOut) fillAccount(forcedOut);
  forcedOut = null;
}

// The account of the session in progress, as its log-in answered it (user@domain); none for a
// session of the connect form.
function sessionAccount() {
  var svc = window.CURRENT_SVC;
  var name = svc && svc.id === 'account' && typeof svc.name === 'string' ? svc.name.trim().toLowerCase() : '';
  var at = name.lastIndexOf('@');
  if (at <= 0 || at === name.length - 1) return null;
  return {local: name.slice(0, at), domain: name.slice(at + 1)};
}

// Called before the log-out of a session this device was put out of.
function forcedLogOut() { forcedOut = sessionAccount(); }

function forgot() {
  var p = formParts();
  if (!p.local || !p.domain) {
    say('请先填写用户名和域名');
    return;
  }
  clearPasswords();
  setMode('reset');
}

// After a log-in or registration: the answered identity becomes the page's and the main view
// starts for it.
function enterMain(answer, nickname, infra) {
  return window.laterViews().then(function() { return enterLoaded(answer, nickname, infra); });
}

function enterLoaded(answer, nickname, infra) {
  var user = String(answer && answer.user || '');
  var name = String(answer && answer.name || '');
  var id = window.Identity;
  if (id && typeof id.setCurrent === 'function') id.setCurrent(user);
  if (id && typeof id.setName === 'function') {
    var known = typeof id.nameOf === 'function' ? id.nameOf(user) : '';
    // A log-in answers the name the identity connected under: on a new device the nickname that
    // the account already has, else the account name.
    var connectedAs = String(answer && answer.nickname || '').trim();
    if (nickname)
      id.setName(user, nickname);
    else if (!known && (connectedAs || name))
      id.setName(user, connectedAs || name);
  }
  window.CURRENT_SVC = {
    id: 'account',
    mode: 'selfhost',
    node: answer && answer.node,
    name: name,
    relayUrls: infra.relayUrls,
    pkarrUrl: infra.pkarrUrl,
    dnsOrigin: infra.dnsOrigin || ''
  };
  // Kept with the identity, so that a page started again over the same connection shows it.
  if (id && typeof id.setSvc === 'function') id.setSvc(user, window.CURRENT_SVC);
  if (typeof window.showMainView === 'function') window.showMainView();
  if (typeof window.updateUserChip === 'function') window.updateUserChip();
  return Promise.resolve(typeof window.imStart === 'function' ? window.imStart(user) : null);
}

function submit(ev) {
  if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
  var p = formParts();
  var password = $('acct-pw').value;
  var confirm = $('acct-pw2').value;
  var nickname = $('acct-nick').value.trim();
  say('');
  hideAsk();
  if (!p.local || !p.domain || !password) {
    say('请填写用户名、域名和密码');
    return Promise.resolve();
  }
  if (password.length < MIN_PASSWORD) {
    say('密码至少 8 位');
    return Promise.resolve();
  }
  if (mode !== 'login' && password !== confirm) {
    say(MISMATCH);
    return Promise.resolve();
  }
  var used = mode;
  var name = fullName();
  var btn = $('acct-submit');
  btn.disabled = true;
  btn.textContent = MODES[used].busy;
  var infra = infrastructure();
  var base = {local: p.local, domain: p.domain, password: password, registry: ''};
  var withInfra = function(args) {
    return Object.assign(
        args, {relayUrls: infra.relayUrls, pkarrUrl: infra.pkarrUrl, dnsOrigin: infra.dnsOrigin});
  };
  var work;
  if (used === 'reset') {
    work = inv('account_reset', withInfra(Object.assign({}, base, {user: accountKeys()[name] || ''})))
               .then(function(key) {
                 if (key) storeKey(name, String(key));
                 clearPasswords();
                 setMode('login');
                 say('新密码已写入 Home Node，请登录。', true);
               });
  } else {
    var cmd = used === 'register' ? 'account_register' : 'account_login';
    var args = used === 'register' ?
        {local: p.local, domain: p.domain, nickname: nickname, password: password, registry: ''} :
        Object.assign({}, base, {user: accountKeys()[name] || '', nickname: nickname});
    work = inv(cmd, withInfra(args)).then(function(answer) {
      // The vault opened for it: a cause the start gave for a vault that did not is past.
      if (typeof window.setVaultError === 'function') window.setVaultError('');
      storeKey(answer && answer.name, answer && answer.user);
      AM.rememberLast(p.local, p.domain);
      clearPasswords();
      return enterMain(answer, nickname, infra);
    });
  }
  return work.catch(function(e) { return failed(e, used, name); }).then(function() {
    btn.disabled = false;
    btn.textContent = MODES[mode].submit;
  });
}

function failed(e, used, name) {
  // The vault did not open for it (the desktop keyring unreadable, whatever the cause): that is
  // said once, on the log-in view's line above the card, not again under its links.
  var raw = errText(e);
  if (raw.indexOf('无法读取系统钥匙串') === 0 && window.setVaultError) return window.setVaultError(raw);
  var code = classify(e);
  if (used === 'login' && code === 'no_such_user') {
    ask('Home Node 上没有用户「' + name + '」。是否现在注册？', '注册').then(function(yes) {
      if (!yes) return;
      clearPasswords();
      setMode('register');
    });
    return;
  }
  if (used === 'register' && code === 'name_taken') {
    ask('用户「' + name + '」已经存在。是否改为登录？', '登录').then(function(yes) {
      if (yes) setMode('login');
    });
    return;
  }
  say(explainCode(code));
  if (code === 'not_key_owner') openImport();
}

// The domain drop-down, and a domain typed instead (account_domain.js).
AD.bind({inv: inv, errText: errText, hint: hint, lastAccount: lastAccount, known: DOMAIN_KNOWN});
var loadAccountDomains = AD.load;
AI.bind({
  inv: inv,
  errText: errText,
  say: say,
  explain: explain,
  submit: submit,
  mode: function() { return mode; }
});

// ---- the password dialog ----

// Drawn by account_password.js with this view's helpers. Only the main view's user menu opens it,
// so its module is one of the scripts of the views after log-in (js/views.js): made at the first
// opening, once they are loaded.
var passwordDialog = null;

function openAccountPassword() {
  if (!passwordDialog) {
    if (!window.AccountPassword) return null;
    passwordDialog = window.AccountPassword.create({
      $: $,
      inv: inv,
      toast: toast,
      icon: icon,
      explain: explain,
      lastAccount: lastAccount,
      lastName: lastName,
      accountKeys: accountKeys,
      currentIdentity: currentIdentity,
      MIN_PASSWORD: MIN_PASSWORD
    });
  }
  return passwordDialog();
}

// ---- start ----

// The account row of the last account that logged in.
function fillLastAccount() { fillAccount(lastAccount()); }

function fillAccount(last) {
  if (!last) return;
  $('acct-local').value = last.local;
  var d = last.domain.toLowerCase();
  if (d) {
    var sel = $('acct-domain');
    if (!Array.from(sel.options).some(function(o) { return o.value === d; }))
      sel.insertBefore(AD.option(d, d), AD.before(sel));
    sel.value = d;
    AD.sync();
  }
}

function bind() {
  var form = $('account-form');
  if (!form) return;
  form.innerHTML = FORM_MARKUP;
  fillLastAccount();
  // The start brings the durable keys back after this script ran: the webview's own storage may
  // hold an older last account. The card shows the restored one when it first shows, unless the
  // user has typed in the account row by then.
  var shownOnce = false;
  var typedName = false;
  var typed = function() { typedName = true; };
  $('acct-local').addEventListener('input', typed);
  $('acct-domain').addEventListener('change', typed);
  form.addEventListener('submit', submit);
  $('acct-pw').addEventListener('input', dropStaleMismatch);
  $('acct-pw2').addEventListener('input', dropStaleMismatch);
  form.querySelectorAll('[data-eye]').forEach(function(b) {
    b.addEventListener('click', function() {
      var input = $(b.getAttribute('data-eye'));
      var plain = input.type === 'password';
      input.type = plain ? 'text' : 'password';
      b.textContent = plain ? '隐藏' : '显示';
    });
  });
  $('acct-swap').addEventListener('click', function() {
    // A registration sets a new password: the one typed for a log-in is not carried over to it.
    if (mode === 'login') clearPasswords();
    setMode(mode === 'login' ? 'register' : 'login');
    dropKnownName();
  });
  var inSession = false;
  document.addEventListener('vx-view-shown', function() {
    var main = $('main-view');
    if ($('login-view') && $('login-view').style.display !== 'none') {
      if (!shownOnce && !inSession && !typedName) fillLastAccount();
      shownOnce = true;
      if (inSession) clearCard();
      inSession = false;
      dropKnownName();
    } else if (main && main.style.display !== 'none') {
      inSession = true;
    }
  });
  $('acct-forgot').addEventListener('click', forgot);
  $('acct-invite').addEventListener('click', function() {
    startModules(function() {
      if (window.Invite && typeof window.Invite.openFromPaste === 'function') window.Invite.openFromPaste();
    });
  });
  $('acct-import-link').addEventListener('click', function() {
    if ($('acct-import').hidden)
      startModules(openImport);
    else
      closeImport();
  });
  $('acct-import-close').addEventListener('click', closeImport);
  $('acct-import').querySelectorAll('[data-imp]').forEach(function(b) {
    b.addEventListener('click', function() { showImportTab(b.getAttribute('data-imp')); });
  });
  $('acct-bk-go').addEventListener('click', importBackup);
  $('acct-rc-go').addEventListener('click', recoverSetAside);
  $('acct-ask-yes').addEventListener('click', function() { answerAsk(true); });
  $('acct-ask-no').addEventListener('click', function() { answerAsk(false); });
  AD.wire();
  setMode('login');
}

window.Account = {
  forcedLogOut: forcedLogOut,
  lastAccount: lastAccount,
  fullName: fullName,
  federationName: AM.federationName,
  federationId: AM.federationId,
  formMarkup: FORM_MARKUP
};
window.openAccountPassword = openAccountPassword;
window.loadAccountDomains = loadAccountDomains;

bind();
})();
