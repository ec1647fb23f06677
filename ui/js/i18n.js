// Interface texts: `t(key, values)`, `vxLocale()`, `vxSetLocale(lang)`, and `vxErrorText(e, about)`,
// the text shown for a failure.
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

// The languages the page is offered in. The English pack holds only the texts looked up here, while
// the rest of the page and every text of the back end are Chinese: a page switched to it would be
// half English, so it is not offered (neither chosen at load nor by vxSetLocale).
var OFFERED = ['zh-CN'];

function offered(lang) { return OFFERED.indexOf(lang) >= 0 && !!PACKS[lang]; }

function storedLocale() {
  try {
    return window.localStorage.getItem('vx-locale');
  } catch (e) {
    return null;
  }
}

// A stored choice, else the browser's language; only a language that is offered is taken.
function initialLocale() {
  var saved = storedLocale();
  if (saved && offered(saved)) return saved;
  var nav = String((window.navigator && window.navigator.language) || 'zh-CN').toLowerCase();
  if (nav.indexOf('en') === 0 && offered('en')) return 'en';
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
  if (!offered(lang)) return;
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

// ---- failure texts ----

// The back end and the peers it talks to describe failures in English. In the Chinese
// interface each known cause is said in Chinese; the Chinese lead of a text ("连接注册中心失败")
// and the known English steps before the cause are kept, translated. Unknown texts stay as
// they are.
var HTTP_STATUS_NAMES = {
  400: '请求无效',
  401: '未授权',
  403: '禁止访问',
  404: '未找到',
  405: '方法不允许',
  408: '请求超时',
  409: '冲突',
  410: '已不存在',
  413: '内容过大',
  429: '请求过于频繁',
  500: '服务器内部错误',
  501: '未实现',
  502: '网关错误',
  503: '服务暂不可用',
  504: '网关超时'
};

// Each known cause: its pattern, its Chinese, and optionally the words used when the failing
// peer is known to the caller (`about`, see vxErrorText).
var HOME_NODE_UNREACHED =
    '找不到 Home Node：发现服务没有它的地址，也没有可用的中继。请检查网络和联邦设置（中继、发现服务）。';
var ERROR_CAUSES = [
  [/^minisign signature check failed: the package signature does not match its content/,
   function() { return '安装包签名校验失败：签名与安装包内容不符，安装包可能已损坏或被篡改'; }],
  [/^minisign signature check failed: the package signature was made with another key/,
   function() { return '安装包签名校验失败：安装包不是用受信任的密钥签名的'; }],
  [/^minisign signature check failed: the package signature cannot be read/,
   function() { return '安装包签名校验失败：无法读取安装包的签名'; }],
  [/^minisign signature check failed\b/, function() { return '安装包签名校验失败'; }],
  [/^hold full\b/i, function() { return '对方不在线，节点为他保存的离线消息已满，请等他上线后再发'; }],
  [/\bpeer offline\b/i, function() { return '对方不在线'; }],
  // The home node's blob store.
  [/^blob not found\b/i, function() { return '节点上已没有这个文件，请让对方重新发送'; }],
  [/^blob store full\b/i, function() { return '节点的文件存储已满，不能再上传'; }],
  [/^blob not kept\b/i, function() { return '节点没能保存这个文件'; }],
  [/\bcall timed out\b/i, function() { return '请求超时：节点没有及时应答'; },
   {homeNode: '请求超时：Home Node 没有及时回应，请稍后重试。'}],
  [/transport error: timed out|timed out: nothing arrived from the peer/i,
   function() { return '连接超时：对方一直没有回应'; },
   {homeNode: '连接 Home Node 超时：节点没有回应。请确认节点在线，并检查网络和联邦设置（中继、发现服务）。'}],
  // A relay that refused a dial at once (the transport's "relay server unreachable: <host:port>: …"),
  // whoever the dial was to: the relay is what to check.
  [/relay server unreachable: (\S+): websocket connect: .*refused/i,
   function(m) { return '连不上中继服务器「' + m[1] + '」：对方拒绝连接，请检查中继地址或网络'; }],
  [/relay server unreachable: (\S+): websocket TLS handshake: .*(?:certificate|self[- ]signed)/i,
   function(m) {
     return '连不上中继服务器「' + m[1] + '」：中继服务器的证书无法验证（不受信任、自签名、已过期或与地址不符），请检查中继地址与证书';
   }],
  [/relay server unreachable: (\S+): websocket TLS handshake: /i,
   function(m) { return '连不上中继服务器「' + m[1] + '」：TLS 握手失败，请检查中继地址（是否为 https 中继）与证书'; }],
  [/relay server unreachable: (\S+): websocket upgrade: /i,
   function(m) { return '连不上中继服务器「' + m[1] + '」：对方不接受中继连接，可能不是中继服务器，请检查中继地址是否正确'; }],
  [/relay server unreachable: (\S+)/i,
   function(m) { return '连不上中继服务器「' + m[1] + '」，请检查中继地址或网络'; }],
  [/\bHTTP (\d{3})\b/, function(m) {
     var name = HTTP_STATUS_NAMES[Number(m[1])];
     return '服务器返回 HTTP ' + m[1] + (name ? '（' + name + '）' : '');
   }],
  [/could not resolve (?:host|proxy):?\s*([^\s;,()]*)|name or service not known|host not found|temporary failure in name resolution|no address associated with hostname|failed to lookup address/i,
   function(m) { return '无法解析主机名' + (m[1] ? '「' + m[1] + '」' : ''); }],
  [/connection refused/i, function() { return '连接被拒绝：对方地址上没有服务在运行'; }],
  // The TLS layer: a certificate for another host, one that cannot be verified, a handshake that failed.
  [/no alternative certificate subject name matches|does not match target host ?name|subject name does not match|host ?name mismatch|IP address mismatch/i,
   function() { return '对方的证书与地址中的主机名不符'; }],
  [/SSL certificate problem|certificate verify failed|unable to get local issuer certificate|self[- ]signed certificate|certificate has expired/i,
   function() { return '对方的证书无法验证（不受信任、自签名或已过期）'; }],
  [/wrong version number|SSL connect error|SSL_connect|SSL_ERROR_SYSCALL|handshake failure|TLS handshake|SSL handshake|unsupported protocol/i,
   function() { return 'TLS 握手失败：对方可能不是 HTTPS 服务，或加密协议不兼容'; }],
  [/couldn't connect to server|failed to connect to /i, function() { return '无法连接服务器'; }],
  [/^directory\.register failed\b/, function() { return '节点没有接受模型的登记'; }],
  [/^connection to the home node lost\b/, function() { return '与节点的连接已断开，正在重连'; }],
  // A connection the other side ended without a reason (the transport's "closed by peer" and its
  // code); one ended with a reason ("device_revoked") keeps it, for the views that read it.
  [/\bclosed by peer \(code \d+\)/i, function() { return '对方关闭了连接，请稍后重试'; },
   {homeNode: 'Home Node 关闭了连接，可能已停止运行。请稍后重试；若一直如此，请确认节点在线。'}],
  [/no path to the node: discovery found no address/i, function() { return '无法连到节点：发现服务没有找到它的地址'; },
   {homeNode: HOME_NODE_UNREACHED}],
  [/no path to the node/i, function() { return '无法连到节点：不知道它的地址，也没有可用的中继'; },
   {homeNode: HOME_NODE_UNREACHED}],
  [/timed out|timeout was reached/i, function() { return '连接超时'; }],
  // A model gateway's refusals (the same words the chat view's closing texts use).
  [/denied: grant required/i, function() { return '对方要求出示 Grant，你还没有'; }],
  [/denied: grant expired/i, function() { return '你的 Grant 已过期'; }],
  [/denied: grant audience mismatch/i, function() { return '这份 Grant 不是签给你的公钥的'; }],
  [/denied: grant invalid/i, function() { return 'Grant 无效'; }],
  [/quota: daily token budget exhausted/i, function() { return '模型今天的额度已用完'; }],
  [/busy: all \d+ upstream calls in use/i, function() { return '模型正忙，所有上游调用都在使用中，请稍后重试'; }],
  // Nested deeper than the reader goes: where it stopped is a place in the request's own text,
  // not in anything the user typed, so it is not said.
  [/^recursion limit (?:exceeded|reached)(?: at line \d+ column \d+)?$/, function() { return '括号嵌套过深'; }],
  // The request decoder's words about a value it could not take (its line and column kept).
  [/^missing field `(.+)`(?: at line (\d+) column (\d+))?$/, function(m) {
     return '缺少必填项「' + m[1] + '」' + decoderWhere(m[2], m[3]);
   }],
  [/^duplicate field `(.+)`(?: at line (\d+) column (\d+))?$/, function(m) {
     return '「' + m[1] + '」写了不止一次' + decoderWhere(m[2], m[3]);
   }],
  [/^unknown field `(.+?)`(?:, expected .*?|, there are no fields)?(?: at line (\d+) column (\d+))?$/, function(m) {
     return '不认识的项「' + m[1] + '」' + decoderWhere(m[2], m[3]);
   }],
  [/^unknown variant `(.*?)`(?:, expected .*?|, there are no variants)?(?: at line (\d+) column (\d+))?$/, function(m) {
     return '不支持的取值「' + m[1] + '」' + decoderWhere(m[2], m[3]);
   }],
  [/^invalid value: integer `(-?\d+)`, expected (?:u8|u16|u32|u64|usize)(?: at line (\d+) column (\d+))?/, function(m) {
     return '数值 ' + m[1] + ' 超出允许的范围（需为不小于 0 的整数）' + decoderWhere(m[2], m[3]);
   }],
  [/^invalid type: ((?:string "(?:[^"\\]|\\.)*")|[^,]+), expected (.+?)(?: at line (\d+) column (\d+))?$/, function(m) {
     return '值的类型不对（给的是' + decoderFound(m[1]) + '，需要' + decoderWanted(m[2]) + '）' + decoderWhere(m[3], m[4]);
   }],
  // The agent service's not-found texts, once the reply's head is dropped.
  [/^session '([^']*)'$/, function(m) { return '会话「' + m[1] + '」不存在或已被删除'; }],
  [/^session not found$/, function() { return '会话不存在或已被删除'; }],
  [/^workspace '([^']*)'$/, function(m) { return '工作空间「' + m[1] + '」不存在或已被移除'; }],
  [/^attachment not found$/, function() { return '附件不存在或已被删除'; }],
  [/no such file or directory/i, function() { return '找不到这个路径'; }],
  [/permission denied/i, function() { return '没有访问权限'; }],
  [/not a directory/i, function() { return '路径中有一段不是文件夹'; }]
];

// The request protocol's English heads before its message ("bad request: 工作空间已存在",
// "bad request: base_url …", the request decoder's "invalid request json: …"): never shown,
// whatever follows them, one or several.
var REPLY_HEADS = /^(?:(?:bad request|not found|corrupt store|agent error|invalid request json): ?)+/;

// What a reply that gave no words after its head says.
var HEAD_ALONE = '操作没有完成，服务没有说明原因';

// English steps that lead a failure text, and their Chinese; optionally {unsaidAfter: a lead
// that already says the step, so that it is not said again; restates: a cause that only says the
// step again, left out; advice: what to do, after the cause}.
var ERROR_STEPS = [
  [/^the update server could not be reached\b/i, '连不上更新服务器',
   {restates: /^无法连接服务器$/, advice: '，请检查网络连接后重试'}],
  [/^the update manifest request\b/i, '获取更新清单失败', {unsaidAfter: /check 失败：$/}],
  [/^the package download\b/i, '下载安装包失败'],
  // Lost at the transport (the node went away while the call was on its way) or noticed before
  // the call: the same loss, said the same way.
  [/^(?:p2p transport error: )?connection lost\b/i, '连接已断开'],
  [/^p2p infer failed\b/i, '通过 P2P 调用模型失败']
];

var CJK = /[\u3400-\u9fff]/;

// The request decoder's names of what it found and what it wanted, in Chinese; a name it does
// not know stays as written.
function decoderFound(found) {
  var m = /^(integer|floating point|boolean) `(.*)`$/.exec(found);
  if (m) return {integer: '整数 ', 'floating point': '小数 ', boolean: '布尔值 '}[m[1]] + m[2];
  m = /^string (".*")$/.exec(found);
  if (m) return '文字 ' + m[1];
  var named = {null: ' null', map: '一个对象', sequence: '一个数组', 'unit value': '空值'}[found];
  return named || ' ' + found;
}

function decoderWanted(expected) {
  if (/^(?:u8|u16|u32|u64|usize)$/.test(expected)) return '不小于 0 的整数';
  if (/^(?:i8|i16|i32|i64|isize)$/.test(expected)) return '整数';
  if (/^(?:f32|f64)$/.test(expected)) return '数字';
  if (/^(?:struct \w+|a map)$/.test(expected)) return '一个对象';
  var named = {'a string': '文字', 'a boolean': ' true 或 false', 'a sequence': '一个数组'}[expected];
  return named || ' ' + expected;
}

// The text the ASCII test reads: a decoder's quoted member or value (`名称`, string "中文") may be
// in any script without making its words a Chinese cause.
function withoutQuoted(text) {
  return text.replace(/`[^`]*`/g, '``').replace(/^(invalid (?:type|value): string )"(?:[^"\\]|\\.)*"/, '$1""');
}

// "（第 3 行第 5 列）" after a decoder's cause that says where; nothing when it does not.
function decoderWhere(line, column) {
  return line ? '（第 ' + line + ' 行第 ' + column + ' 列）' : '';
}

function messageOf(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return e === undefined || e === null ? '' : String(e);
}

// {lead, rest, cause, step}: the lead to keep — the Chinese heads before the English text (each
// up to its colon, written with a full-width colon), then the translated English step the rest
// begins with — `rest`, the text after the Chinese heads, `cause`, the text after the step (null
// when no step leads it), and `step`, that step's options.
function splitFailure(text) {
  var lead = '';
  var rest = text;
  var cjk;
  while ((cjk = /^([^:：]+)[:：]\s*/.exec(rest)) && CJK.test(cjk[1])) {
    lead += cjk[1].replace(/\s+$/, '') + '：';
    rest = rest.slice(cjk[0].length);
  }
  for (var i = 0; i < ERROR_STEPS.length; i++) {
    var step = ERROR_STEPS[i][0].exec(rest);
    if (step) {
      var options = ERROR_STEPS[i][2] || {};
      var cause = rest.slice(step[0].length).replace(/^\s*[:：]\s*/, '');
      var said = options.unsaidAfter && options.unsaidAfter.test(lead);
      return {lead: said ? lead : lead + ERROR_STEPS[i][1] + '：', rest: rest, cause: cause, step: options};
    }
  }
  return {lead: lead, rest: rest, cause: null, step: {}};
}

// The lead, the cause's words and the step's advice, as one text.
function withCause(parts, words) {
  var advice = parts.step.advice || '';
  if (parts.step.restates && parts.step.restates.test(words)) return parts.lead.replace(/：$/, '') + advice;
  return parts.lead + words + advice;
}

// The text to show for a failure (an error, or the text the bridge rejects with). Only an
// English cause is translated: a text that already explains itself in Chinese (a model's hint
// with its "（原文：…）") is left whole. `about` names the peer the caller was talking to when
// the cause has its own words for it: "homeNode" (the account's home node, while pairing).
// `lang` "zh-CN" asks for the Chinese text whatever the interface's language (the workbench,
// which speaks Chinese only).
function vxErrorText(e, about, lang) {
  var text = messageOf(e);
  if (current === 'en' && lang !== 'zh-CN') return text;
  var headed = REPLY_HEADS.exec(text);
  if (headed) {
    text = text.slice(headed[0].length);
    if (!text.trim()) return HEAD_ALONE;
  }
  var parts = splitFailure(text);
  if (!/^[\x20-\x7e\t\r\n]*$/.test(withoutQuoted(parts.rest))) {
    // A Chinese cause explains itself; the English step before it is still translated.
    return parts.cause !== null ? parts.lead + parts.cause : text;
  }
  for (var i = 0; i < ERROR_CAUSES.length; i++) {
    var m = ERROR_CAUSES[i][0].exec(parts.rest);
    if (!m) continue;
    var own = about && ERROR_CAUSES[i][2] ? ERROR_CAUSES[i][2][about] : undefined;
    return withCause(parts, own !== undefined ? own : ERROR_CAUSES[i][1](m));
  }
  return text;
}

window.t = t;
window.vxDateTime = vxDateTime;
window.vxErrorText = vxErrorText;
window.vxLocale = function() { return current; };
window.vxSetLocale = vxSetLocale;
window.vxTranslate = translateAll;

if (document.readyState === 'loading')
  document.addEventListener('DOMContentLoaded', applyToDocument);
else
  applyToDocument();
})();
