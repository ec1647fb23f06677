// `ImRoster`: the hand-added part of the entity directory (`window.ADDED`): adding and removing
// entries at the node's roster, entries added while the node could not be reached kept as
// pending and sent again until it has them, and the node's answer taking an entry's place. The
// messaging controller (im.js, loaded after this one) lends it the list cache's save, the main
// view's redraw and its toast as it loads (`ImRoster.bind`).
(function() {
'use strict';

var S = window.ImShared;
var vx = S.vx, inv = S.inv, callIf = S.callIf, mod = S.mod, has = S.has, settled = S.settled;
// The panels' drawing (im_views.js, loaded before this one).
var renderPanels = window.ImViews.renderPanels;

// A resend of the pending entries is under way.
var resending = false;
// What im.js lends: saveAdded(), drawMain() and toast(text).
var C = null;

function bind(lent) { C = lent; }

function rosterArgs(e) {
  return {id: e.id, kind: e.kind || '', name: e.name || '', handle: e.handle || '', remark: e.remark || ''};
}

function putAdded(entry) {
  window.ADDED = [entry].concat(window.ADDED.filter(function(a) { return a && a.id !== entry.id; }));
}

// The node's answer replaces the entry where it stands; without an id the entry stays, synced.
function acceptRosterAnswer(id, answer) {
  window.ADDED = window.ADDED.map(function(a) {
    if (!a || a.id !== id) return a;
    if (answer && typeof answer === 'object' && answer.id) return answer;
    var copy = Object.assign({}, a);
    delete copy.pending;
    return copy;
  });
  C.saveAdded();
}

// Entries added while the node could not be reached are sent again until it has them.
function resendPending() {
  if (resending || !vx()) return Promise.resolve();
  var me = window.MY_ID;
  var waiting = window.ADDED.filter(function(a) { return a && a.pending; });
  if (!waiting.length) return Promise.resolve();
  resending = true;
  return waiting
      .reduce(
          function(chain, a) {
            return chain.then(function() {
              return inv('roster_add', rosterArgs(a))
                  .then(
                      function(answer) {
                        if (window.MY_ID === me) acceptRosterAnswer(a.id, answer);
                      },
                      function() {});
            });
          },
          Promise.resolve())
      .then(function() {
        resending = false;
        renderPanels();
      });
}

function addEntity(id, kind, name, handle, remark) {
  var entry =
      {id: id, kind: kind, name: name || String(id).slice(0, 8), handle: handle || '', remark: remark || ''};
  putAdded(entry);
  C.saveAdded();
  var me = window.MY_ID;
  return inv('roster_add', rosterArgs(entry))
      .then(
          function(answer) {
            if (window.MY_ID === me) acceptRosterAnswer(id, answer);
          },
          function() {
            if (window.MY_ID !== me) return;
            window.ADDED = window.ADDED.map(function(
                a) { return a && a.id === id ? Object.assign({}, a, {pending: true}) : a; });
            C.saveAdded();
            C.toast('联系人已添加（离线，下次同步）');
          })
      .then(function() {
        renderPanels();
        C.toast('已添加到实体目录');
        callIf('showEntityDetail', [id]);
      });
}

function removeEntity(id) {
  window.ADDED = window.ADDED.filter(function(a) { return a && a.id !== id; });
  settled(inv('roster_remove', {id: id}));
  C.saveAdded();
  window.DETAIL_ID = null;
  renderPanels();
  var tabs = mod('Tabs');
  if (has(tabs, 'remove')) tabs.remove('e:' + id);
  C.drawMain();
  C.toast('已从实体目录移除');
}

function addKnownEntity(id, kind, name) {
  if (!id) return false;
  putAdded({id: id, kind: kind || '', name: name || ''});
  C.saveAdded();
  renderPanels();
  return true;
}

window.ImRoster = {
  bind: bind,
  resendPending: resendPending,
  addEntity: addEntity,
  removeEntity: removeEntity,
  addKnownEntity: addKnownEntity
};
})();
