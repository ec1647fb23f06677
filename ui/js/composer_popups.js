// `ComposerPopups`: the composer's pop-up over its tool row (`conv-pop`): the screen-shot menu,
// the windows that can be shot, the members to mention or the cards to send, and the emoji panel
// with its recently used tab (kept in local storage). composer.js, loaded after this one, lends it
// the draft being edited, its host and its commands as it loads (`ComposerPopups.bind`) and
// routes the pop-up's clicks.
(function() {
'use strict';

var EMOJI_KEEP = 24;
var EMOJI_KEY = 'quorvel-emoji-recent';
var RECENT_TAB = '最近';

var EMOJI = [
  [
    '表情',
    '😀 😁 😂 🤣 😊 😇 🙂 😉 😍 😘 😗 😙 😚 😋 😛 😜 🤪 😝 🤑 🤗 🤭 🤫 🤔 😐 😑 😶 😏 😒 🙄 😬 😌 😔 😪 🤤 😴 😷 🤒 🤕 🤢 🥵 🥶 🥴 😵 🤯 🤠 🥳 😎 🤓 🧐 😕 😟 🙁 ☹️ 😮 😯 😲 😳 🥺 😦 😧 😨 😰 😥 😢 😭 😱 😖 😣 😞 😓 😩 😫 🥱 😤 😡 😠 🤬'
  ],
  [
    '手势',
    '👍 👎 👌 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ ✋ 🤚 🖐️ 🖖 👋 🤝 🙏 💪 👏 🙌 👐 🤲'
  ],
  ['爱心', '❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝'],
  [
    '动物',
    '🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔 🐧 🐦 🦆 🦅 🦉 🐴 🦄 🐝 🐛'
  ],
  [
    '食物',
    '🍏 🍎 🍐 🍊 🍋 🍌 🍉 🍇 🍓 🍈 🍒 🍑 🥭 🍍 🥥 🥝 🍅 🥑 🍔 🍟 🍕 🍜 🍣 🍰 ☕'
  ],
  [
    '符号',
    '⭐ 🌟 ✨ ⚡ 🔥 🌈 ☀️ 🌙 ❄️ 💧 🎉 🎊 🎁 🏆 📌 📎 ✅ ❌ ❓ ❗ 💯 🔔 💡 📷 🎬'
  ]
].map(function(c) { return {name: c[0], list: c[1].split(' ')}; });

var popKind = '';
var popSeq = 0;
var emojiTab = RECENT_TAB;
// What composer.js lends: cur() (the conversation shown), host(), draft(id), fit(), updateReady(),
// inv and errText.
var C = null;

function bind(lent) { C = lent; }

function $(id) { return document.getElementById(id); }
function esc(s) { return window.ImHelpers.escapeHtml(s); }

function closePop() {
  popKind = '';
  popSeq++;
  var pop = $('conv-pop');
  if (pop) {
    pop.hidden = true;
    pop.innerHTML = '';
    pop.classList.remove('im-pop--wide');
  }
}

function place(pop, tool) {
  var row = tool && tool.closest ? tool.closest('.im-tools') : null;
  var left = tool && row ? tool.offsetLeft - row.offsetLeft : 0;
  pop.style.left = Math.max(8, left || 0) + 'px';
}

function togglePop(kind, tool) {
  var pop = $('conv-pop');
  if (!pop) return;
  if (popKind === kind && !pop.hidden) {
    closePop();
    return;
  }
  closePop();
  popKind = kind;
  pop.hidden = false;
  place(pop, tool);
  if (kind === 'shot') {
    pop.innerHTML = '<button type="button" class="im-pop-item" data-cx="shot-full">截取整个屏幕</button>' +
        '<button type="button" class="im-pop-item" data-cx="shot-hide">隐藏窗口后截图</button>';
  } else if (kind === 'windows') {
    fillWindows(pop);
  } else if (kind === 'people') {
    fillPeople(pop);
  } else if (kind === 'emoji') {
    pop.classList.add('im-pop--wide');
    fillEmoji();
  }
}

function note(text) { return '<div class="im-pop-note">' + esc(text) + '</div>'; }

function fillWindows(pop) {
  var seq = popSeq;
  pop.innerHTML = note('正在列出窗口…');
  return Promise.resolve(C.inv('list_windows', {}))
      .then(
          function(list) {
            if (seq !== popSeq) return;
            if (!Array.isArray(list) || !list.length) {
              pop.innerHTML = note('没有可截的窗口。若系统刚询问，允许录制屏幕后再试。');
              return;
            }
            pop.innerHTML =
                list.map(function(w) {
                      var title = typeof w.title === 'string' ? w.title : '';
                      var app = typeof w.app === 'string' ? w.app : '';
                      var id = typeof w.id === 'number' && isFinite(w.id) ? w.id : 0;
                      return '<button type="button" class="im-pop-item" data-cx="window-pick" data-win="' +
                          esc(id) + '"><b>' + esc(title || app || '窗口') + '</b>' +
                          (title && app ? '<small>' + esc(app) + '</small>' : '') + '</button>';
                    })
                    .join('');
          },
          function(e) {
            if (seq === popSeq) pop.innerHTML = note(C.errText(e));
          });
}

function peopleList(name) {
  var h = C.host();
  var f = h && typeof h[name] === 'function' ? h[name] : null;
  var list;
  try {
    list = f ? f() : [];
  } catch (e) {
    list = [];
  }
  return Array.isArray(list) ? list.filter(function(p) { return p && p.id; }) : [];
}

function fillPeople(pop) {
  var list = peopleList(C.cur().room ? 'mentions' : 'cards');
  if (!list.length) {
    pop.innerHTML = note(C.cur().room ? '没有可提及的成员' : '没有可发送的名片');
    return;
  }
  var act = C.cur().room ? 'mention' : 'card';
  pop.innerHTML = list.map(function(p) {
                        var name = String(p.name || '');
                        return '<button type="button" class="im-pop-item" data-cx="' + act + '" data-id="' +
                            esc(p.id) + '" data-name="' + esc(name) + '">' + esc(name || p.id) + '</button>';
                      })
                      .join('');
}

function readRecent() {
  try {
    var v = JSON.parse(localStorage.getItem(EMOJI_KEY) || '[]');
    return Array.isArray(v) ? v.filter(function(e) { return typeof e === 'string' && e; }) : [];
  } catch (e) {
    return [];
  }
}

function rememberEmoji(e) {
  if (!e) return;
  var list = [e].concat(readRecent().filter(function(x) { return x !== e; })).slice(0, EMOJI_KEEP);
  try {
    localStorage.setItem(EMOJI_KEY, JSON.stringify(list));
  } catch (err) {
    // storage unavailable: the recent list is not kept
  }
}

function fillEmoji() {
  var pop = $('conv-pop');
  if (!pop || popKind !== 'emoji') return;
  var names = [RECENT_TAB].concat(EMOJI.map(function(c) { return c.name; }));
  if (names.indexOf(emojiTab) < 0) emojiTab = EMOJI[0].name;
  var list = emojiTab === RECENT_TAB ? readRecent() :
                                       EMOJI.filter(function(c) { return c.name === emojiTab; })[0].list;
  var tabs = names
                 .map(function(n) {
                   return '<button type="button" class="im-emoji-tab' + (n === emojiTab ? ' on' : '') +
                       '" data-cx="emoji-tab" data-tab="' + esc(n) + '">' + esc(n) + '</button>';
                 })
                 .join('');
  var grid = list.length ?
      list.map(function(e) {
            return '<button type="button" class="im-emoji" data-cx="emoji-pick" data-emoji="' + esc(e) +
                '">' + esc(e) + '</button>';
          })
          .join('') :
      note('还没有用过的表情');
  pop.innerHTML =
      '<div class="im-emoji-tabs">' + tabs + '</div><div class="im-emoji-grid">' + grid + '</div>';
}

function insertAtCaret(text) {
  var input = $('conv-input');
  if (!input || !text) return;
  var v = input.value;
  var s = typeof input.selectionStart === 'number' ? input.selectionStart : v.length;
  var e = typeof input.selectionEnd === 'number' ? input.selectionEnd : s;
  input.value = v.slice(0, s) + text + v.slice(e);
  var at = s + text.length;
  if (typeof input.setSelectionRange === 'function') input.setSelectionRange(at, at);
  C.draft(C.cur().id).text = input.value;
  C.fit();
  C.updateReady();
  input.focus();
}

// The emoji panel shows another of its tabs (the recent one when none is named).
function showEmojiTab(tab) {
  emojiTab = tab || RECENT_TAB;
  fillEmoji();
}

window.ComposerPopups = {
  bind: bind,
  kind: function() { return popKind; },
  close: closePop,
  toggle: togglePop,
  showEmojiTab: showEmojiTab,
  rememberEmoji: rememberEmoji,
  insertAtCaret: insertAtCaret
};
})();
