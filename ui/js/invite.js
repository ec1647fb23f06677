// Invite: invite links ("quorvel://invite/…") pasted before log-in fill in the connection
// settings of the log-in screen and remember the group or channel to join once connected;
// connected users generate links to copy. The node service an invite adds names its node by key
// alone: it is reached through discovery of that key.
//
// An invite only pre-fills the log-in screen: while an account is logged in it never changes
// the settings or the node service that account is using.
(function() {
'use strict';

var pending = null;

function vx() { return window.VX && window.VX.hasShell() ? window.VX : null; }
function toast(msg) {
  if (typeof window.toast === 'function') window.toast(msg);
}
function errText(e) { return e && e.message ? e.message : String(e); }
function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // storage unavailable: the log-in form starts without the value
  }
}

function loggedIn() { return !!window.CURRENT_SVC; }

function sameService(a, b) {
  return !!(a && b && ((a.id && a.id === b.id) || (a.node === b.node && a.mode === b.mode)));
}

function applyLink(link) {
  var x = vx();
  if (!x) return Promise.reject(new Error('仅桌面版可用'));
  return x.inv('invite_parse', {link: String(link === null || link === undefined ? '' : link).trim()})
      .then(function(inv) {
        var relays = Array.isArray(inv.relayUrls) ? inv.relayUrls : [];
        var federation = String(inv.federation || '').trim();
        var svc = {
          mode: 'selfhost',
          node: inv.seedNode,
          name: (federation || 'quorvel') + ' 邀请节点',
          relayUrls: relays,
          pkarrUrl: inv.pkarrUrl || null
        };
        // An empty value leaves the stored one as it is.
        if (!loggedIn()) {
          if (relays.length) store('vx-relay-urls', relays.join(','));
          if (inv.pkarrUrl) store('vx-pkarr-url', inv.pkarrUrl);
          if (federation) store('vx-federation', federation);
        }
        if (window.NodeSvc && !sameService(window.CURRENT_SVC, svc)) {
          window.NodeSvc.put(svc);
          if (typeof window.fillConnectServices === 'function') window.fillConnectServices();
          if (typeof window.renderNodeSvcList === 'function') window.renderNodeSvcList();
        }
        pending = {groupId: inv.groupId || null, channelId: inv.channelId || null};
        return inv;
      });
}

function openFromPaste() {
  return window.vxAskText('粘贴邀请链接（quorvel://invite/…）', 'quorvel://invite/…').then(function(text) {
    if (text === null || text === undefined || !String(text).trim()) return null;
    return applyLink(text).then(
        function(inv) {
          var what =
              inv.groupId ? '（含群，连接后自动加入）' : (inv.channelId ? '（含频道，连接后自动订阅）' : '');
          toast('邀请已应用' + what + '：relay/种子已填好，请照常登录');
          return inv;
        },
        function(e) {
          toast('邀请无效：' + errText(e));
          return null;
        });
  });
}

// The end of the messaging start: the channel first, then the group; each failure alone.
function consumePending() {
  var target = pending;
  pending = null;
  var x = vx();
  if (!target || !x) return Promise.resolve();
  var steps = Promise.resolve();
  if (target.channelId) {
    var id = target.channelId;
    steps = steps.then(function() { return x.inv('channel_sub', {channelId: id, name: ''}); })
                .then(function() {
                  var C = window.Channels;
                  return C && typeof C.pullHistory === 'function' ? C.pullHistory(id) : null;
                })
                .then(function() {
                  return typeof window.renderChannelsList === 'function' ? window.renderChannelsList() : null;
                })
                .then(
                    function() { toast('已按邀请订阅频道'); },
                    function(e) { toast('订阅频道失败：' + errText(e)); });
  }
  if (target.groupId) {
    var gid = target.groupId;
    steps =
        steps.then(function() { return x.inv('group_join', {groupId: gid}); })
            .then(function() {
              return typeof window.renderGroupsList === 'function' ? window.renderGroupsList() : null;
            })
            .then(
                function() { toast('已按邀请加入群'); }, function(e) { toast('加入群失败：' + errText(e)); });
  }
  return steps;
}

function generate(opts) {
  var o = opts || {};
  var x = vx();
  if (!x) return Promise.reject(new Error('仅桌面版可用'));
  return x.inv(
      'invite_create', {groupId: o.groupId || null, channelId: o.channelId || null, ttlSecs: o.ttlSecs || 0});
}

function generateAndCopy(opts) {
  return generate(opts).then(
      function(link) {
        var clip = navigator.clipboard;
        var copied = clip && typeof clip.writeText === 'function' ? clip.writeText(link) :
                                                                    Promise.reject(new Error('no clipboard'));
        return Promise.resolve(copied)
            .then(
                function() { toast('邀请链接已复制'); },
                function() { toast('已生成（复制失败，请手动复制）：' + link); })
            .then(function() { return link; });
      },
      function(e) {
        toast('生成邀请失败：' + errText(e));
        throw e;
      });
}

window.Invite = {
  applyLink: applyLink,
  generate: generate,
  generateAndCopy: generateAndCopy,
  openFromPaste: openFromPaste,
  consumePending: consumePending,
  pending: function() { return pending ? Object.assign({}, pending) : null; }
};
})();
