'use strict';
// A received file's name as the conversation shows it and hands it back to be saved: what reorders
// the name or shows nothing goes, what an emoji needs stays.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {composerPage, refOf, HOME} = require('./support/composer');

const NAMES = [
  ['an override that shows the script as a PDF', 'invoice\u202efdp.sh', 'invoicefdp.sh'],
  ['the other overrides and embeddings', 'a\u202ab\u202bc\u202cd\u202de', 'abcde'],
  ['isolates', 'a\u2066b\u2067c\u2068d\u2069e', 'abcde'],
  ['marks', 'a\u200eb\u200fc\u061cd', 'abcd'],
  ['zero-width space, non-joiner, joiner, word joiner', 'L\u200bi\u200cn\u200d\u2060.txt', 'Lin.txt'],
  ['byte-order mark', '\ufeffreport.pdf', 'report.pdf'],
  ['soft hyphen, combining grapheme joiner, Hangul filler', 'a\u00adb\u034fc\u3164d', 'abcd'],
  ['tag characters and variation selectors', 'a\u{E0041}b\ufe0fc\ufe00.png', 'abc.png'],
  ['braille blank and interlinear marks', 'a\u2800b\ufff9c', 'abc'],
  ['a name of nothing else', '\u202e\u200b\ufeff\u2066\u2069\u200d', ''],
  ['an emoji family', '\u{1F468}\u200d\u{1F469}\u200d\u{1F467}.jpg', '\u{1F468}\u200d\u{1F469}\u200d\u{1F467}.jpg'],
  ['a skin tone before a joiner', '\u{1F469}\u{1F3FD}\u200d\u{1F4BB}', '\u{1F469}\u{1F3FD}\u200d\u{1F4BB}'],
  ['a presentation selector after a pictograph', '\u2764\ufe0f.png', '\u2764\ufe0f.png'],
  ['a joiner after a pictograph but before a letter', '\u{1F468}\u200dLi', '\u{1F468}Li'],
  ['a Persian verb\'s prefix', '\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf',
   '\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645.pdf'],
  ['an Arabic letter with its vowel before it', '\u0628\u064e\u200c\u0628', '\u0628\u064e\u200c\u0628'],
  ['a Hindi virama shown', '\u0915\u094d\u200c\u0937', '\u0915\u094d\u200c\u0937'],
  ['between an Arabic letter and a Latin one', '\u0628\u200ca\u200c\u0628', '\u0628a\u0628'],
  ['at either end or doubled', '\u200c\u0628\u200c\u200c\u0628\u200c', '\u0628\u0628'],
  ['between two scripts that use it', '\u0628\u200c\u0915', '\u0628\u0915'],
  ['a Sinhala joiner after its virama', '\u0dc1\u0dca\u200d\u0dbb\u0dd3', '\u0dc1\u0dca\u200d\u0dbb\u0dd3'],
  ['a Hindi joiner between two consonants', '\u0915\u200d\u0916', '\u0915\u0916'],
  ['an Arabic joiner', '\u0628\u200d\u0628', '\u0628\u0628'],
  ['white space, accents and CJK stay', ' Nguye\u0302\u0303n 照片\u3000', ' Nguye\u0302\u0303n 照片\u3000'],
];

function render(p, record) {
  const b = p.C.bubble({body: JSON.stringify(record), typeUrl: 'quorvel.v1/chat'});
  p.log.innerHTML = '<div class="im-msg" data-mid="x"><div class="im-bubble ' + b.cls + '">' + b.html + '</div></div>';
  return p.log.querySelector('.im-bubble');
}

test('a received name loses each character that reorders it or shows nothing', async () => {
  const p = await composerPage();
  for (const [what, name, shown] of NAMES) assert.equal(p.win.ImHelpers.shownFileName(name), shown, what);
});

test('a file, a video and a preview show the cleaned name, and saving sends it', async () => {
  const p = await composerPage();
  let el = render(p, {kind: 'file', parts: [refOf(1)], name: 'invoice\u202efdp.sh', size: 2048, home: HOME});
  assert.equal(el.querySelector('.im-file-main b').textContent, 'invoicefdp.sh');
  assert.equal(el.querySelector('.im-file').getAttribute('data-name'), 'invoicefdp.sh');
  await p.click(el.querySelector('.im-file'));
  assert.deepEqual(plain(p.bridge.commands('save_media')[0].args),
                   {references: [refOf(1)], homeNode: HOME, filename: 'invoicefdp.sh'});
  // A name of nothing else is the name not given.
  el = render(p, {kind: 'file', parts: [refOf(2)], name: '\u202e\u200b\ufeff', size: 1});
  assert.equal(el.querySelector('.im-file-main b').textContent, p.win.t('conv.file'));
  el = render(p, {kind: 'video', parts: [refOf(3)], name: 'clip\u2067vom.exe\u2069'});
  assert.equal(el.querySelector('small').textContent, 'clipvom.exe');
  assert.equal(el.querySelector('.im-media').getAttribute('data-name'), 'clipvom.exe');
  const body = JSON.stringify({kind: 'file', name: 're\u200bport\u202e.pdf'});
  assert.equal(p.C.preview({body, typeUrl: 'quorvel.v1/chat'}), '[文件] report.pdf');
});
