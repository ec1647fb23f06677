'use strict';
// A small stand-in for the messaging front end: the state and functions that the shell
// modules read, with a chat log that refuses duplicate ids.

const SOURCE = `
var MY_ID = 'me';
var ACTIVE = null;
var VIEW = { id: null, start: 0, total: 0, rows: [] };
var UNREAD = {};
var READ_UPTO = {};
var __log = { appended: [], marked: [], synced: [], painted: 0, panels: 0, scheduled: 0, groupsRefreshed: 0,
  channelsRefreshed: 0, conversations: 0, opened: [], readMarkers: [] };
var __store = {};
var ChatLog = {
  append: function (conv, m) {
    var list = __store[conv] || (__store[conv] = []);
    if (list.some(function (x) { return x.id === m.id; })) return Promise.resolve(false);
    list.push(m);
    __log.appended.push({ conv: conv, id: m.id, body: m.body });
    return Promise.resolve(true);
  },
  mark: function (conv, sel, status) { __log.marked.push({ conv: conv, gramId: sel.gramId, status: status }); return Promise.resolve(); },
  meta: function (conv) { return Promise.resolve({ count: (__store[conv] || []).length }); },
  index: function () {
    var out = {};
    Object.keys(__store).forEach(function (k) { var l = __store[k]; if (l.length) out[k] = { last: l[l.length - 1] }; });
    return out;
  }
};
var GROUPS = {};
var CHANNELS = {};
var Groups = { byId: function (id) { return GROUPS[id] || null; }, renderMembersPanel: function () {} };
var Channels = { byId: function (id) { return CHANNELS[id] || null; } };
// As the page's own: the chat its tab shows, whose rows may still be loading (VIEW lags).
function isChatOpen(id) { return !!id && ACTIVE === id; }
function scheduleUnread() { __log.scheduled++; }
function syncRead(id) { __log.synced.push(id); UNREAD[id] = 0; }
function applyReadMarker(conv, upTo) { __log.readMarkers.push([conv, upTo]); }
function renderPanels() { __log.panels++; }
function paintVirtual() { __log.painted++; }
function renderConversation() { __log.conversations++; }
function renderGroupsList() { __log.groupsRefreshed++; return Promise.resolve(); }
function renderChannelsList() { __log.channelsRefreshed++; return Promise.resolve(); }
function selectContact(id) { __log.opened.push(['contact', id]); }
function openGroupChat(id) { __log.opened.push(['group', id]); }
function openChannel(id) { __log.opened.push(['channel', id]); }
function openChat(id) { VIEW.id = id; ACTIVE = id; VIEW.rows = (__store[id] || []).slice(); VIEW.total = VIEW.rows.length; VIEW.start = 0; }
`;

function installMessaging(page) {
  page.run(SOURCE);
  return {
    log: () => page.run('__log'),
    store: () => page.run('__store'),
    state: (name) => page.run(name),
    open: (id) => page.run('openChat(' + JSON.stringify(id) + ')'),
    set: (code) => page.run(code)
  };
}

module.exports = {installMessaging};
