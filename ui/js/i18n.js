// Interface texts in two languages: `t(key, values)`, `vxLocale()`, `vxSetLocale(lang)`.
// Elements marked data-i18n get the text as content, data-i18n-ph as placeholder.
(function() {
'use strict';

var PACKS = {
  'zh-CN': {
    'lang.zh': '中文',
    'lang.en': 'English',
    'menu.lang': '语言',
    'menu.langSub': '界面显示语言',
    'day.today': '今天',
    'day.yesterday': '昨天',
    'conv.empty': '暂无消息',
    'conv.emptySub': '在下方输入，按 Enter 发送',
    'conv.me': '我',
    'conv.people': '{n} 人',
    'conv.channel': '频道',
    'conv.search': '搜索聊天记录',
    'conv.members': '成员',
    'conv.profile': '资料',
    'conv.editChannel': '编辑频道',
    'conv.copyId': '复制 ID',
    'conv.byAgent': '助手代答',
    'conv.delegateChat': '让智能体代答此会话',
    'conv.delegateGroup': '让智能体代答群消息',
    'conv.delegateGroupHint': '仅在被 @ 时代答',
    'conv.delegateOff': '关闭代答',
    'conv.placeholder': '输入消息…',
    'conv.emoji': '表情',
    'conv.shot': '截图',
    'conv.shotHow': '截取屏幕区域',
    'conv.window': '窗口截图',
    'conv.pickWindow': '选择窗口',
    'conv.image': '图片',
    'conv.video': '视频',
    'conv.file': '文件',
    'conv.voice': '语音',
    'conv.mention': '提及',
    'conv.card': '名片',
    'conv.history': '聊天记录',
    'conv.historyPh': '搜索聊天记录',
    'conv.send': '发送',
    'conv.noHistory': '没有更多记录',
    'list.noGroup': '还没有群组。点上方加号新建。',
    'list.noGroupHit': '没有匹配的群',
    'list.noChannel': '还没有频道',
    'list.noChannelHit': '没有匹配的频道',
    'list.noChat': '还没有会话',
    'panel.im': '消息',
    'panel.entities': '实体目录',
    'panel.nodes': '节点服务',
    'panel.groups': '群组',
    'panel.channels': '频道',
    'search.im': '搜索会话',
    'search.entities': '搜索实体',
    'search.nodes': '搜索节点服务',
    'search.groups': '搜索群组',
    'search.channels': '搜索频道',
    'media.image': '[图片]',
    'media.voice': '[语音]',
    'media.video': '[视频]',
    'media.file': '[文件]',
    'media.card': '[名片]',
    'media.msg': '[消息]',
    'media.download': '下载',
    'media.cardName': '个人名片',
    'media.location': '[位置]',
    'media.transfer': '[转账]',
    'media.transferNote': '请在手机上查看',
    'media.unsupported': '暂不支持的消息类型',
    'media.noCard': '名片已失效',
    'role.owner': '群主',
    'role.admin': '管理员',
    'role.member': '成员',
    'grp.add': '加人',
    'grp.info': '群信息',
    'grp.dissolve': '解散',
    'grp.leave': '退群',
    'grp.members': '成员',
    'presence.online': '在线',
    'presence.away': '离开',
    'presence.busy': '忙碌',
    'presence.dnd': '勿扰',
    'presence.offline': '离线'
  },
  en: {
    'lang.zh': '中文',
    'lang.en': 'English',
    'menu.lang': 'Language',
    'menu.langSub': 'Interface language',
    'day.today': 'Today',
    'day.yesterday': 'Yesterday',
    'conv.empty': 'No messages yet',
    'conv.emptySub': 'Type below, press Enter to send',
    'conv.me': 'Me',
    'conv.people': '{n} people',
    'conv.channel': 'Channel',
    'conv.search': 'Search history',
    'conv.members': 'Members',
    'conv.profile': 'Profile',
    'conv.editChannel': 'Edit channel',
    'conv.copyId': 'Copy ID',
    'conv.byAgent': 'Answered by assistant',
    'conv.delegateChat': 'Let the agent answer this chat',
    'conv.delegateGroup': 'Let the agent answer group messages',
    'conv.delegateGroupHint': 'Only when mentioned',
    'conv.delegateOff': 'Stop answering',
    'conv.placeholder': 'Type a message…',
    'conv.emoji': 'Emoji',
    'conv.shot': 'Screenshot',
    'conv.shotHow': 'Capture a screen area',
    'conv.window': 'Window capture',
    'conv.pickWindow': 'Pick a window',
    'conv.image': 'Image',
    'conv.video': 'Video',
    'conv.file': 'File',
    'conv.voice': 'Voice',
    'conv.mention': 'Mention',
    'conv.card': 'Contact card',
    'conv.history': 'History',
    'conv.historyPh': 'Search history',
    'conv.send': 'Send',
    'conv.noHistory': 'No more messages',
    'list.noGroup': 'No groups yet. Use + to create one.',
    'list.noGroupHit': 'No matching groups',
    'list.noChannel': 'No channels yet',
    'list.noChannelHit': 'No matching channels',
    'list.noChat': 'No conversations yet',
    'panel.im': 'Messages',
    'panel.entities': 'Entities',
    'panel.nodes': 'Node services',
    'panel.groups': 'Groups',
    'panel.channels': 'Channels',
    'search.im': 'Search conversations',
    'search.entities': 'Search entities',
    'search.nodes': 'Search node services',
    'search.groups': 'Search groups',
    'search.channels': 'Search channels',
    'media.image': '[Image]',
    'media.voice': '[Voice]',
    'media.video': '[Video]',
    'media.file': '[File]',
    'media.card': '[Card]',
    'media.msg': '[Message]',
    'media.download': 'Download',
    'media.cardName': 'Contact card',
    'media.location': '[Location]',
    'media.transfer': '[Transfer]',
    'media.transferNote': 'View it on your phone',
    'media.unsupported': 'Unsupported message type',
    'media.noCard': 'Card no longer valid',
    'role.owner': 'Owner',
    'role.admin': 'Admin',
    'role.member': 'Member',
    'grp.add': 'Add',
    'grp.info': 'Info',
    'grp.dissolve': 'Dissolve',
    'grp.leave': 'Leave',
    'grp.members': 'Members',
    'presence.online': 'Online',
    'presence.away': 'Away',
    'presence.busy': 'Busy',
    'presence.dnd': 'Do not disturb',
    'presence.offline': 'Offline'
  }
};

function storedLocale() {
  try {
    return window.localStorage.getItem('vx-locale');
  } catch (e) {
    return null;
  }
}

function initialLocale() {
  var saved = storedLocale();
  if (saved && PACKS[saved]) return saved;
  var nav = String((window.navigator && window.navigator.language) || 'zh-CN').toLowerCase();
  if (nav.indexOf('zh') === 0) return 'zh-CN';
  if (nav.indexOf('en') === 0) return 'en';
  return 'zh-CN';
}

var current = initialLocale();

function t(key, values) {
  var text = PACKS[current][key];
  if (text === undefined || text === '') text = PACKS['zh-CN'][key];
  if (text === undefined) text = key;
  if (values) {
    text = text.replace(/\{(\w+)\}/g, function(all, name) {
      return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : all;
    });
  }
  return text;
}

function translateAll(root) {
  var scope = root || document;
  scope.querySelectorAll('[data-i18n]')
      .forEach(function(el) { el.textContent = t(el.getAttribute('data-i18n')); });
  scope.querySelectorAll('[data-i18n-ph]')
      .forEach(function(el) { el.setAttribute('placeholder', t(el.getAttribute('data-i18n-ph'))); });
}

function applyToDocument() {
  document.documentElement.setAttribute('lang', current === 'en' ? 'en' : 'zh-CN');
  translateAll(document);
}

function vxSetLocale(lang) {
  if (!PACKS[lang]) return;
  current = lang;
  try {
    window.localStorage.setItem('vx-locale', lang);
  } catch (e) { /* storage refused */
  }
  applyToDocument();
  ['renderPanels', 'renderGroupsList', 'renderChannelsList', 'renderConversation'].forEach(function(name) {
    if (typeof window[name] === 'function') {
      try {
        window[name]();
      } catch (e) {
        console.error('locale redraw', name, e);
      }
    }
  });
}

function pad2(n) { return (n < 10 ? '0' : '') + n; }

// A moment in local time as every dialog shows it, "2025-01-31 08:05:09", whatever the
// browser's own locale would write; the empty text for a value that is no time.
function vxDateTime(ms) {
  var d = new Date(Number(ms));
  if (ms === null || ms === undefined || ms === '' || isNaN(d.getTime())) return '';
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) +
      ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

window.t = t;
window.vxDateTime = vxDateTime;
window.vxLocale = function() { return current; };
window.vxSetLocale = vxSetLocale;
window.vxTranslate = translateAll;

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', applyToDocument);
else
  applyToDocument();
})();
