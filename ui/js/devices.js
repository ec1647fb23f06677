// The dialog "我的设备": the identity's devices with renaming, revocation (admin device) or
// freezing (any other device), the emergency freeze with the log-in password, and the reaction
// to device events, including the forced log-out when this very device is revoked. Publishes
// `Devices` {open, close, refresh, say}. The "授权新设备" pane is wired by the pairing script.
(function() {
'use strict';

var REASON = {lost: '设备丢失', stolen: '设备被盗', retired: '不再使用', frozen: '紧急冻结'};
var UNNAMED = '未命名设备';

// The last answer of device_self, or null before the first refresh.
var self = null;
// True while the self-revocation handling runs.
var kicked = false;
// Only the newest refresh may draw the list.
var refreshSeq = 0;

function $(id) { return document.getElementById(id); }

function errText(e) {
  if (e && e.message) return String(e.message);
  if (e !== undefined && e !== null && e !== '') return String(e);
  return '失败';
}

function toast(text) {
  if (typeof window.toast === 'function') window.toast(text);
}

// Static markup only: every text from outside is set as text afterwards.
var DEV_MARKUP = '<div class="tp-dialog dev-dialog" role="dialog" aria-labelledby="dev-title">' +
    '<div class="tp-head"><div><div id="dev-title" class="tp-title">我的设备</div>' +
    '<div class="tp-sub">每台设备独立密钥，可单独吊销</div></div>' +
    '<button id="dev-close" class="tp-x" type="button" title="关闭"><i data-ico="close"></i></button></div>' +
    '<div class="tp-body"><nav class="tp-nav">' +
    '<button type="button" data-pane="list"><i data-ico="device"></i>设备列表</button>' +
    '<button type="button" data-pane="freeze"><i data-ico="lock"></i>紧急冻结</button>' +
    '<button type="button" data-pane="grant"><i data-ico="shield"></i>授权新设备</button>' +
    '</nav><div class="tp-panes">' +
    '<section class="tp-pane" data-pane="list">' +
    '<div class="tp-h"><h3>设备列表</h3>' +
    '<button id="sec-dev-refresh" class="tp-btn" type="button" title="刷新"><i data-ico="refresh"></i>刷新</button></div>' +
    '<p id="sec-dev-hint" class="tp-note"></p>' +
    '<div id="sec-dev-list" class="dev-list"></div>' +
    '</section>' +
    '<section class="tp-pane" data-pane="freeze">' +
    '<div class="tp-h"><h3>紧急冻结</h3></div>' +
    '<p class="tp-note">手边没有管理设备时，可以用<b>登录密码</b>让 Home Node 冻结设备。' +
    '设备列表里的「冻结」只冻结那一台；「冻结全部」之后，只有持有账号私钥的设备或备份串才能重新登录。</p>' +
    '<label class="dev-label" for="sec-frz-pw">登录密码</label>' +
    '<div class="sec-line"><input id="sec-frz-pw" class="sec-input" type="password" autocomplete="off" ' +
    'placeholder="Home Node 上的登录密码">' +
    '<button id="sec-frz-all" class="tp-btn dev-danger" type="button">冻结全部</button></div>' +
    '</section>' +
    '<section class="tp-pane" data-pane="grant">' +
    '<div class="tp-h"><h3>授权新设备</h3></div>' +
    '<p class="tp-note">新设备在登录页选「迁移串」生成一段文字，粘贴到这里，核对后为它签发设备证书（可选同时交出账号私钥）。' +
    '只有<b>管理设备</b>能处理。</p>' +
    '<textarea id="sec-pair-in" class="sec-text" rows="4" placeholder="粘贴新设备上的迁移串（vxpair1:…）"></textarea>' +
    '<div class="sec-line"><button id="sec-pair-go" class="tp-btn" type="button" title="处理迁移串">' +
    '<i data-ico="shield"></i>处理迁移串</button></div>' +
    '</section>' +
    '</div></div>' +
    '<div class="tp-foot"><div id="dev-msg" class="tp-msg"></div>' +
    '<button class="btn-primary" type="button" data-close="dev-modal">完成</button></div></div>';

function say(text, ok) {
  var el = $('dev-msg');
  if (!el) return;
  el.textContent = text === undefined || text === null ? '' : String(text);
  el.classList.toggle('ok', !!ok);
  el.classList.toggle('err', !ok && !!el.textContent);
}

function showPane(name) {
  if (typeof window.dlgShowPane === 'function') {
    window.dlgShowPane('dev-modal', name);
    return;
  }
  var modal = $('dev-modal');
  modal.querySelectorAll('nav [data-pane]')
      .forEach(function(b) { b.classList.toggle('on', b.getAttribute('data-pane') === name); });
  modal.querySelectorAll('section[data-pane]')
      .forEach(function(p) { p.hidden = p.getAttribute('data-pane') !== name; });
}

function isOpen() {
  var modal = $('dev-modal');
  return !!modal && modal.classList.contains('on');
}

function open() {
  if (typeof window.closeSecModal === 'function') {
    window.closeSecModal();
  } else {
    var sec = $('sec-modal');
    if (sec) sec.classList.remove('on');
  }
  $('sec-frz-pw').value = '';
  $('sec-pair-in').value = '';
  say('', false);
  showPane('list');
  $('dev-modal').classList.add('on');
  return refresh();
}

function close() {
  var modal = $('dev-modal');
  if (modal) modal.classList.remove('on');
}

// ---- the list ---------------------------------------------------------------------------

function timeText(ms) {
  var n = Number(ms);
  if (!n || !isFinite(n)) return '—';
  return window.vxDateTime(n) || '—';
}

// Labels that more than one listed device carries (two machines with one host name): such a
// device is named with the start of its key too, in its row and in the questions about it.
var sharedLabels = {};

function labelOf(d) {
  var label = d && d.label ? String(d.label) : UNNAMED;
  return sharedLabels[label] ? label + '（' + String(d.device || '').slice(0, 8) + '）' : label;
}

function sortDevices(list) {
  return list.slice().sort(function(a, b) {
    if (!!a.current !== !!b.current) return a.current ? -1 : 1;
    if (!!a.revoked !== !!b.revoked) return a.revoked ? 1 : -1;
    return (Number(b.issuedAt) || 0) - (Number(a.issuedAt) || 0);
  });
}

function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function secondLine(d) {
  if (d.revoked) {
    var r = d.revoked;
    var text = '吊销于 ' + timeText(r.at);
    if (r.byNode === true) text += '（Home Node 冻结）';
    if (r.reason) text += ' · ' + (REASON[r.reason] || String(r.reason));
    return text;
  }
  return '授权于 ' + timeText(d.issuedAt) + ' · 最近在线 ' + (d.online ? '现在' : timeText(d.lastSeen));
}

function opButton(op, text) {
  var b = el('button', 'tp-btn dev-op' + (op === 'rename' ? '' : ' dev-danger'), text);
  b.type = 'button';
  b.setAttribute('data-op', op);
  return b;
}

function deviceRow(d, admin) {
  var row = el('div', 'dev-row');
  row.setAttribute('data-device', String(d.device || ''));
  row.__device = d;
  var ico = el('i', 'dev-ico' + (d.current ? ' cur' : '') + (d.revoked ? ' revoked' : ''));
  ico.setAttribute('data-ico', 'device');
  row.appendChild(ico);

  var main = el('div', 'dev-main');
  var head = el('div', 'dev-head');
  head.appendChild(el('span', 'dev-name', labelOf(d)));
  if (d.current) head.appendChild(el('span', 'dev-tag cur', '本机'));
  head.appendChild(el('span', 'dev-tag', d.role === 'admin' ? '管理' : '普通'));
  if (d.revoked)
    head.appendChild(el('span', 'dev-tag revoked', '已吊销'));
  else if (d.online)
    head.appendChild(el('span', 'dev-tag online', '在线'));
  main.appendChild(head);
  main.appendChild(el('div', 'dev-sub', secondLine(d)));
  main.appendChild(el('div', 'dev-key', String(d.device || '').slice(0, 16) + '…'));
  row.appendChild(main);

  if (!d.revoked) {
    var ops = el('div', 'dev-ops');
    ops.appendChild(opButton('rename', '改名'));
    if (!d.current) ops.appendChild(admin ? opButton('revoke', '吊销') : opButton('freeze', '冻结'));
    row.appendChild(ops);
  }
  return row;
}

function drawList(box, list) {
  box.textContent = '';
  if (!list.length) {
    box.appendChild(el('div', 'dev-empty', '暂无登记的设备'));
    return;
  }
  var admin = !!(self && self.admin === true);
  var seen = {};
  sharedLabels = {};
  list.forEach(function(d) {
    var label = d && d.label ? String(d.label) : UNNAMED;
    if (seen[label]) sharedLabels[label] = true;
    seen[label] = true;
  });
  sortDevices(list).forEach(function(d) { box.appendChild(deviceRow(d, admin)); });
  if (typeof window.paintIcons === 'function') window.paintIcons(box);
}

function refresh() {
  var box = $('sec-dev-list');
  if (!box) return Promise.resolve();
  var seq = ++refreshSeq;
  box.textContent = '加载中…';
  return window.VX.inv('device_self', {})
      .then(function(s) {
        if (seq !== refreshSeq) return;
        self = s && typeof s === 'object' ? s : null;
        $('sec-dev-hint').textContent = self && self.admin === true ?
            '本机是管理设备（持有账号私钥），可以吊销其它设备。丢了一台只需吊销它，账号和其它设备不受影响。' :
            '本机是普通设备，只持有自己的设备密钥。吊销其它设备需在管理设备上操作；紧急时可用下方登录密码冻结。';
        if (!self || self.multiDevice !== true) {
          box.textContent = 'Home Node 不支持多设备，当前直接使用账号私钥连接。';
          return;
        }
        return window.VX.inv('device_list', {}).then(function(list) {
          if (seq !== refreshSeq) return;
          drawList(box, Array.isArray(list) ? list : []);
        });
      })
      .catch(function(e) {
        if (seq === refreshSeq) box.textContent = errText(e);
      });
}

// ---- row operations ---------------------------------------------------------------------

function startRename(row) {
  var d = row.__device;
  var name = row.querySelector('.dev-name');
  if (!d || !name || row.querySelector('.dev-rename')) return;
  var old = d.label ? String(d.label) : '';
  var input = el('input', 'sec-input dev-rename');
  input.type = 'text';
  input.maxLength = 64;
  input.value = old;
  name.replaceWith(input);
  var ended = false;
  function finish(save) {
    if (ended) return;
    ended = true;
    var text = input.value.trim();
    if (!save || !text || text === old) {
      refresh();
      return;
    }
    window.VX.inv('device_rename', {device: String(d.device || ''), label: text})
        .then(function() { say('已改名', true); }, function(e) { say(errText(e), false); })
        .then(refresh);
  }
  input.addEventListener('keydown', function(ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      finish(true);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      finish(false);
    }
  });
  input.addEventListener('blur', function() { finish(true); });
  input.focus();
  input.select();
}

function revoke(d) {
  var label = labelOf(d);
  var ask = '吊销「' + label + '」？吊销后它会立即掉线且不能再登录，此操作不可撤销。';
  return window.vxConfirm(ask, {title: '吊销设备', ok: '吊销', danger: true}).then(function(yes) {
    if (!yes) return;
    return window.VX.inv('device_revoke', {device: String(d.device || ''), reason: 'lost'})
        .then(
            function() {
              say('已吊销「' + label + '」', true);
              return refresh();
            },
            function(e) {
              var text = errText(e);
              say(text === 'not_admin_device' ? '本机不是管理设备，不能吊销' : text, false);
            });
  });
}

// `d`: the device to freeze, or null for every device of the account.
function freeze(d) {
  var svc = window.CURRENT_SVC;
  var name = svc && typeof svc.name === 'string' ? svc.name : '';
  var at = name.lastIndexOf('@');
  if (at < 1) {
    say('当前账号不是从登录页进入的，无法冻结', false);
    return Promise.resolve();
  }
  var pwField = $('sec-frz-pw');
  var password = pwField.value;
  if (!password) {
    showPane('freeze');
    say('请先输入登录密码，再回到设备列表点「冻结」', false);
    pwField.focus();
    return Promise.resolve();
  }
  var what = d ? '「' + labelOf(d) + '」' : '本账号全部设备（包括本机）';
  var ask = '冻结' + what + '？冻结后不能恢复，只能用持有账号私钥的设备或备份重新登录。';
  return window.vxConfirm(ask, {title: '冻结设备', ok: '冻结', danger: true}).then(function(yes) {
    if (yes) return freezeNow(d, svc, name, at, pwField, password);
  });
}

function freezeNow(d, svc, name, at, pwField, password) {
  var args = {
    local: name.slice(0, at),
    domain: name.slice(at + 1),
    password: password,
    device: d ? String(d.device || '') : '',
    registry: '',
    // The node is looked for along the relay and discovery settings the log-in used.
    relayUrls: Array.isArray(svc.relayUrls) ? svc.relayUrls : [],
    pkarrUrl: svc.pkarrUrl || null,
    dnsOrigin: svc.dnsOrigin || null
  };
  return window.VX.inv('device_freeze', args)
      .then(
          function(count) {
            pwField.value = '';
            say('已冻结 ' + count + ' 台设备', true);
            return refresh();
          },
          function(e) {
            var text = errText(e);
            say(text === 'bad_password' ? '密码不正确' : text, false);
          });
}

function onListClick(ev) {
  var b = ev.target && ev.target.closest ? ev.target.closest('button[data-op]') : null;
  if (!b) return;
  var row = b.closest('.dev-row');
  if (!row || !row.__device) return;
  var op = b.getAttribute('data-op');
  if (op === 'rename')
    startRename(row);
  else if (op === 'revoke')
    revoke(row.__device);
  else if (op === 'freeze')
    freeze(row.__device);
}

// ---- device events ----------------------------------------------------------------------

function logOut() {
  if (typeof window.imDisconnect === 'function') return Promise.resolve().then(window.imDisconnect);
  return window.VX.inv('disconnect', {}).catch(function() {}).then(function() {
    if (typeof window.showLoginView === 'function') window.showLoginView();
  });
}

function kickOut() {
  if (kicked) return;
  kicked = true;
  if (typeof window.closeSecModal === 'function') window.closeSecModal();
  close();
  if (window.Account && typeof window.Account.forcedLogOut === 'function') window.Account.forcedLogOut();
  Promise.resolve()
      .then(logOut)
      .catch(function() {})
      .then(function() {
        return window.vxTell('已退出登录',
            '本设备已被吊销，已退出登录。\n若这是你自己的设备，请在登录页用「换了设备？」重新授权本机。');
      })
      .then(function() { kicked = false; }, function() { kicked = false; });
}

function sameKey(a, b) {
  return !!a && !!b && String(a).trim().toLowerCase() === String(b).trim().toLowerCase();
}

function onDeviceEvent(p) {
  var ev = p && p.event;
  if (ev === 'self_revoked' || (ev === 'revoked' && self && sameKey(p.device, self.device))) {
    kickOut();
    return;
  }
  if (ev !== 'revoked') return;
  var byNode = !!p.by_node && !(Array.isArray(p.by_node) && !p.by_node.length);
  toast(byNode ? 'Home Node 已冻结一台设备' : '一台设备已被吊销');
  if (isOpen()) refresh();
}

// ---- start-up ---------------------------------------------------------------------------

function build() {
  var modal = $('dev-modal');
  if (!modal) return false;
  if (!modal.querySelector('.dev-dialog')) {
    modal.innerHTML = DEV_MARKUP;
    if (typeof window.paintIcons === 'function') window.paintIcons(modal);
  }
  return true;
}

function start() {
  var list = $('sec-dev-list');
  if (!list) return;
  list.addEventListener('click', onListClick);
  $('sec-dev-refresh').addEventListener('click', function() { refresh(); });
  $('sec-frz-all').addEventListener('click', function() { freeze(null); });
  // A failure about the password (none typed, a wrong one) stands only until the user types again.
  $('sec-frz-pw').addEventListener('input', function() {
    var msg = $('dev-msg');
    if (msg && msg.classList.contains('err')) say('', false);
  });
  $('dev-close').addEventListener('click', close);
  $('dev-modal').addEventListener('click', function(ev) {
    if (ev.target === ev.currentTarget) close();
  });
  var entry = $('sec-dev-open');
  if (entry) entry.addEventListener('click', function() { open(); });
  if (window.VX) window.VX.onEvent('device://event', onDeviceEvent);
}

// The markup goes in at once, so that the pairing script finds the grant pane.
build();
if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', start);
else
  start();

window.Devices = {
  open: open,
  close: close,
  refresh: refresh,
  say: say
};
window.openDevicesDialog = open;
})();
