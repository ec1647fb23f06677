'use strict';
// The composer: drafts and chips, picture, video, file and voice intake, uploads in parts and
// sending in order, pop-ups, the emoji history, the history panel; and the reading side:
// record recognition, previews, labels, bubbles of sender-controlled records, cached media,
// downloads, saving, playing and maps.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {composerPage, fakeHost, refOf, HOME} = require('./support/composer');

const PART = 786432;
const MAX = 52428800;

test('a 2 000 000-byte file goes up in three parts, only the first with its own mime', async () => {
  const p = await composerPage();
  const host = fakeHost();
  p.show('c1', host);
  await p.pick('file', [p.file(2000000, 'big.zip', 'application/zip')]);
  assert.deepEqual(p.chips(), ['big.zip']);
  assert.ok(p.$('conv-send').classList.contains('is-ready'));
  await p.click(p.$('conv-send'));
  assert.deepEqual(p.store.puts, [
    {size: PART, mime: 'application/zip'}, {size: PART, mime: 'application/octet-stream'},
    {size: 2000000 - 2 * PART, mime: 'application/octet-stream'}
  ]);
  assert.deepEqual(host.sent, [{
    record: {
      v: 1, kind: 'file', text: '', mime: 'application/zip', name: 'big.zip', size: 2000000, w: 0, h: 0, dur: 0,
      parts: [refOf(1), refOf(2), refOf(3)], home: HOME, thumb: ''
    }
  }]);
  assert.deepEqual(p.chips(), []);
  assert.ok(p.$('conv-pending').hidden);
  assert.ok(!p.$('conv-send').classList.contains('is-ready'));
});

test('files and videos over 50MB are refused; exactly 50MB is taken', async (t) => {
  for (const [which, size, chip, refusal] of [
         ['video', MAX, 'clip.mp4', ''], ['video', MAX + 1, null, '视频超过 50MB'],
         ['file', MAX + 1, null, '文件超过 50MB']]) {
    await t.test(which + ' of ' + size + ' bytes', async () => {
      const p = await composerPage();
      p.show('c1', fakeHost());
      // A stand-in for a picked file that does not hold 50MB in the page's memory twice.
      const f = {name: chip || 'x', type: which === 'video' ? 'video/mp4' : '', size,
                 arrayBuffer: () => Promise.resolve(new ArrayBuffer(size))};
      await p.pick(which, [f]);
      await p.clock.tick(3000);  // the video's metadata never comes in jsdom
      assert.deepEqual(p.chips(), chip ? [chip] : []);
      assert.equal(p.toastText(), refusal);
    });
  }
});

test('text and two pictures send as three messages, text first; a failing upload stops the rest', async (t) => {
  await t.test('all sent', async () => {
    const p = await composerPage();
    const host = fakeHost();
    p.show('c1', host);
    p.$('conv-input').value = '  hello  ';
    p.$('conv-input').dispatchEvent(new p.win.Event('input'));
    await p.pick('image', [p.file(10, 'a.png', 'image/png'), p.file(10, 'b.photo.jpeg', 'image/jpeg')]);
    assert.deepEqual(p.chips(), ['a.jpg', 'b.photo.jpg']);
    await p.key({key: 'Enter'});
    assert.deepEqual(host.sent.map((s) => s.text || s.record.kind + ':' + s.record.name),
                     ['hello', 'image:a.jpg', 'image:b.photo.jpg']);
    const rec = host.sent[1].record;
    assert.deepEqual([rec.mime, rec.w, rec.h, rec.size], ['image/jpeg', 1920, 1440, 5000]);
    assert.equal(p.$('conv-input').value, '');
    assert.deepEqual(p.chips(), []);
  });
  await t.test('second upload fails', async () => {
    const p = await composerPage();
    const host = fakeHost();
    p.show('c1', host);
    p.$('conv-input').value = 'hi';
    await p.pick('image', ['1', '2', '3'].map((n) => p.file(10, n + '.png', 'image/png')));
    p.store.failAt = 2;
    p.store.failText = 'node busy';
    await p.click(p.$('conv-send'));
    assert.deepEqual(host.sent.map((s) => s.text || s.record.name), ['hi', '1.jpg']);
    assert.deepEqual(p.chips(), ['2.jpg', '3.jpg']);
    assert.equal(p.toastText(), '发送失败：node busy');
    // The next send picks up where it stopped.
    p.store.failAt = 0;
    await p.click(p.$('conv-send'));
    assert.deepEqual(host.sent.map((s) => s.text || s.record.name), ['hi', '1.jpg', '2.jpg', '3.jpg']);
  });
  await t.test('an upload answered without a reference', async () => {
    const p = await composerPage({backend: {blob_put_ref: () => ({home: HOME})}});
    const host = fakeHost();
    p.show('c1', host);
    await p.pick('file', [p.file(3, 'a.txt', 'text/plain')]);
    await p.click(p.$('conv-send'));
    assert.equal(p.toastText(), '发送失败：上传没有返回地址');
    assert.deepEqual(p.chips(), ['a.txt']);
  });
});

test('a send on its way holds a second press in its conversation only', async () => {
  const p = await composerPage();
  const first = fakeHost();
  let answer = null;
  first.object.sendText = (text) => {
    first.sent.push({text});
    return new Promise((resolve) => { answer = resolve; });
  };
  const second = fakeHost();
  p.show('c1', first);
  p.$('conv-input').value = 'one';
  await p.key({key: 'Enter'});
  p.$('conv-input').value = 'one again';
  await p.key({key: 'Enter'});
  assert.deepEqual(first.sent, [{text: 'one'}], 'held while the first is on its way');
  p.show('c2', second);
  p.$('conv-input').value = 'two';
  await p.key({key: 'Enter'});
  assert.deepEqual(second.sent, [{text: 'two'}], 'another conversation sends meanwhile');
  answer(true);
  await p.settle();
  p.show('c1', first);
  p.$('conv-input').value = 'three';
  await p.key({key: 'Enter'});
  assert.deepEqual(first.sent, [{text: 'one'}, {text: 'three'}]);
});

test('Enter sends; Enter with Shift or during composition does not', async () => {
  const p = await composerPage();
  const host = fakeHost();
  p.show('c1', host);
  p.$('conv-input').value = 'line';
  await p.key({key: 'Enter', shiftKey: true});
  await p.key({key: 'Enter', isComposing: true});
  await p.key({key: 'Enter', keyCode: 229});
  assert.deepEqual(host.sent, []);
  await p.key({key: 'Enter'});
  assert.deepEqual(host.sent, [{text: 'line'}]);
  p.$('conv-input').value = '   ';
  await p.key({key: 'Enter'});
  assert.equal(host.sent.length, 1, 'blank text with nothing pending sends nothing');
});

test('a GIF up to 1 048 576 bytes stays a GIF; larger pictures become JPEG on the quality ladder', async (t) => {
  await t.test('GIF boundary', async () => {
    const p = await composerPage();
    p.show('c1', fakeHost());
    await p.pick('image', [p.file(1048576, 'fun.gif', 'image/gif'), p.file(1048577, 'big.gif', 'image/gif')]);
    assert.deepEqual(p.chips(), ['fun.gif', 'big.jpg']);
    const host = fakeHost();
    p.C.attach(host.object);
    await p.click(p.$('conv-send'));
    assert.deepEqual(host.sent.map((s) => [s.record.mime, s.record.size, s.record.w]),
                     [['image/gif', 1048576, 4000], ['image/jpeg', 5000, 1920]]);
  });
  await t.test('quality lowered while over 921 600 bytes, down to 0.34', async () => {
    const p = await composerPage({jpegSize: () => 1000000});
    p.show('c1', fakeHost());
    await p.pick('image', [p.file(10, 'x.png', 'image/png')]);
    assert.deepEqual(p.fakes.qualities, [0.82, 0.7, 0.58, 0.46, 0.34]);
    assert.deepEqual(p.chips(), ['x.jpg']);
  });
  await t.test('a picture of another kind says on its chip that it goes out as a JPEG, a JPEG does not, and the keys come back', async () => {
    const p = await composerPage();
    p.show('c1', fakeHost());
    await p.pick('image', [p.file(10, 'x.png', 'image/png'), p.file(10, 'y.jpeg', 'image/jpeg')]);
    const notes = Array.from(p.win.document.querySelectorAll('#conv-pending .im-chip'))
                      .map((chip) => [chip.querySelector('b').textContent,
                                      (chip.querySelector('.im-chip-note') || {}).textContent || '']);
    assert.deepEqual(notes, [['x.jpg', '由「x.png」压缩为 JPEG'], ['y.jpg', '']]);
    // The keys are back in the message box once the chooser closed, with files or cancelled.
    assert.equal(p.win.document.activeElement, p.$('conv-input'));
    p.$('conv-send').focus();
    p.$('conv-pick-file').dispatchEvent(new p.win.Event('cancel'));
    assert.equal(p.win.document.activeElement, p.$('conv-input'));
  });
  await t.test('an unreadable picture is reported and the others go on', async () => {
    const p = await composerPage({imageFails: true});
    p.show('c1', fakeHost());
    await p.pick('image', [p.file(10, 'x.png', 'image/png')]);
    assert.equal(p.toastText(), '这张图没放进去：读不到这张图');
    assert.deepEqual(p.chips(), []);
  });
});

test('voice notes', async (t) => {
  await t.test('300 ms is too short; the tracks end and the button loses its mark', async () => {
    const p = await composerPage();
    p.show('c1', fakeHost());
    await p.click(p.$('conv-mic'));
    assert.ok(p.$('conv-mic').classList.contains('is-rec'));
    assert.equal(p.fakes.recorders[0].mimeType, 'audio/webm;codecs=opus');
    await p.clock.tick(300);
    await p.click(p.$('conv-mic'));
    assert.equal(p.toastText(), '录音太短');
    assert.ok(!p.$('conv-mic').classList.contains('is-rec'));
    assert.equal(p.fakes.tracksStopped, 1);
    assert.deepEqual(p.chips(), []);
  });
  await t.test('60 s stops by itself and the note joins the draft where it started', async () => {
    const p = await composerPage();
    const host = fakeHost();
    p.show('c1', host);
    await p.click(p.$('conv-mic'));
    p.show('c2', host);
    await p.clock.tick(59999);
    assert.equal(p.fakes.recorders[0].state, 'recording');
    await p.clock.tick(1);
    assert.equal(p.fakes.recorders[0].state, 'inactive');
    assert.deepEqual(p.chips(), [], 'not in the conversation shown');
    p.show('c1', host);
    assert.deepEqual(p.chips(), ['语音 1:00']);
    await p.click(p.$('conv-send'));
    const rec = host.sent[0].record;
    assert.deepEqual([rec.kind, rec.mime, rec.dur, rec.name], ['voice', 'audio/webm', 60000, '语音']);
  });
  await t.test('no recorder, and a microphone that cannot be opened', async () => {
    let p = await composerPage({mic: false});
    p.show('c1', fakeHost());
    await p.click(p.$('conv-mic'));
    assert.equal(p.toastText(), '这里不能录音');
    p = await composerPage({micDenied: true});
    p.show('c1', fakeHost());
    await p.click(p.$('conv-mic'));
    assert.equal(p.toastText(), '无法使用麦克风：没有得到使用麦克风的许可');
    assert.ok(!p.$('conv-mic').classList.contains('is-rec'));
  });
});

test('newcomer: the microphone\'s first press shows that it is waiting', async (t) => {
  const waitingMic = async (opts) => {
    const p = await composerPage(opts);
    p.show('c1', fakeHost());
    const answer = {};
    const md = p.win.navigator.mediaDevices;
    const open = md.getUserMedia;
    md.getUserMedia = (c) => new p.win.Promise((resolve, reject) => Object.assign(answer, {
      grant: () => open(c).then(resolve, reject),
      refuse: () => reject(new p.win.Error('denied'))
    }));
    const mic = p.$('conv-mic');
    const idle = mic.title;
    // Pressed as a pointer presses it: the pointerdown (which takes the tooltip away) before the click.
    mic.dispatchEvent(new p.win.Event('pointerdown', {bubbles: true, composed: true}));
    await p.click(mic);
    return {p, mic, idle, answer};
  };
  await t.test('waiting, then recording', async () => {
    const {p, mic, idle, answer} = await waitingMic();
    assert.ok(mic.classList.contains('is-wait'));
    assert.equal(mic.getAttribute('aria-busy'), 'true');
    assert.equal(mic.title, '正在打开麦克风…');
    assert.equal(p.toastText(), '正在打开麦克风…');
    await p.click(mic);  // pressed again while it waits: still one recorder
    answer.grant();
    await p.settle();
    assert.ok(!mic.classList.contains('is-wait'));
    assert.equal(mic.getAttribute('aria-busy'), null);
    assert.equal(mic.title, idle);
    assert.ok(mic.classList.contains('is-rec'));
    assert.equal(p.fakes.recorders.length, 1);
  });
  await t.test('waiting, then refused', async () => {
    const {p, mic, idle, answer} = await waitingMic();
    answer.refuse();
    await p.settle();
    assert.equal(p.toastText(), '无法使用麦克风：出了意外（denied）');
    assert.ok(!mic.classList.contains('is-wait'));
    assert.ok(!mic.classList.contains('is-rec'));
    assert.equal(mic.title, idle);
  });
});

test('newcomer: a picture its conversation cannot take is reported and stays in the draft', async () => {
  const p = await composerPage();
  // The conversation view's own sending, with no conversation open.
  p.show('c1', {object: Object.assign(fakeHost().object, {sendRich: (r) => p.win.ImConversation.sendRich(r)})});
  p.win.ACTIVE = null;
  await p.pick('image', [p.file(10, 'a.png', 'image/png')]);
  await p.click(p.$('conv-send'));
  assert.equal(p.toastText(), '发送失败：没有打开的会话');
  assert.deepEqual(p.chips(), ['a.jpg']);
});

test('drafts keep their text and chips per conversation', async () => {
  const p = await composerPage();
  const host = fakeHost();
  p.show('c1', host);
  p.$('conv-input').value = 'draft one';
  await p.pick('file', [p.file(3, 'a.txt', 'text/plain')]);
  p.show('c2', host);
  assert.equal(p.$('conv-input').value, '');
  assert.deepEqual(p.chips(), []);
  p.show('c1', host);
  assert.equal(p.$('conv-input').value, 'draft one');
  assert.deepEqual(p.chips(), ['a.txt']);
  await p.click(p.box.querySelector('.im-chip-x'));
  assert.deepEqual(p.chips(), []);
});

test('the emoji history keeps 24 distinct picks, latest first', async () => {
  const seeded = Array.from({length: 24}, (_, i) => String.fromCodePoint(0x1F600 + i));
  const p = await composerPage({storage: {'quorvel-emoji-recent': JSON.stringify(seeded)}});
  p.show('c1', fakeHost());
  const tool = p.box.querySelector('[data-cx="emoji"]');
  await p.click(tool);
  assert.equal(p.$('conv-pop').querySelectorAll('.im-emoji').length, 24, 'the recent tab first');
  await p.click(p.$('conv-pop').querySelector('[data-tab="手势"]'));
  assert.ok(!p.$('conv-pop').hidden, 'switching tabs keeps the pop-up open');
  await p.click(p.$('conv-pop').querySelector('[data-emoji="👍"]'));
  assert.ok(p.$('conv-pop').hidden);
  assert.equal(p.$('conv-input').value, '👍');
  await p.click(tool);
  assert.ok(p.$('conv-pop').querySelector('[data-tab="手势"]').classList.contains('on'), 'the tab is kept');
  await p.click(p.$('conv-pop').querySelector('[data-tab="最近"]'));
  await p.click(p.$('conv-pop').querySelector('[data-emoji="' + seeded[5] + '"]'));
  const list = JSON.parse(p.win.localStorage.getItem('quorvel-emoji-recent'));
  assert.equal(list.length, 24);
  assert.deepEqual(list.slice(0, 3), [seeded[5], '👍', seeded[0]]);
  assert.equal(new Set(list).size, 24);
  assert.ok(!list.includes(seeded[23]), 'the oldest dropped');
});

test('the people pop-up: mentions in a room, cards elsewhere, and their empty texts', async () => {
  let p = await composerPage();
  p.show('g1', fakeHost(), true);
  await p.click(p.box.querySelector('[data-cx="people"]'));
  assert.equal(p.$('conv-pop').textContent, '没有可提及的成员');
  await p.click(p.doc.body);
  assert.ok(p.$('conv-pop').hidden, 'an outside click closes it');

  p = await composerPage();
  p.show('g1', fakeHost({mentions: [{id: 'm1', name: 'Ann'}]}), true);
  p.$('conv-input').value = 'hi ';
  await p.click(p.box.querySelector('[data-cx="people-menu"]'));
  await p.click(p.$('conv-pop').querySelector('[data-cx="mention"]'));
  assert.equal(p.$('conv-input').value, 'hi @Ann ');

  p = await composerPage();
  const host = fakeHost();
  p.show('d1', host);
  await p.click(p.box.querySelector('[data-cx="people"]'));
  assert.equal(p.$('conv-pop').textContent, '没有可发送的名片');
  host.cards = [{id: 'e1', name: '<b>Eve</b>'}];
  await p.click(p.box.querySelector('[data-cx="people"]'));  // closes
  await p.click(p.box.querySelector('[data-cx="people"]'));
  await p.click(p.$('conv-pop').querySelector('[data-cx="card"]'));
  assert.deepEqual(host.sent, [{record: {v: 1, kind: 'card', card: 'e1', name: '<b>Eve</b>', text: '<b>Eve</b>'}}]);
});

test('screen and window shots show the back end\'s refusals', async () => {
  const p = await composerPage({
    backend: {
      capture_screen: () => Promise.reject('当前系统还不能截图'),
      list_windows: () => Promise.reject('当前系统还不能列出窗口')
    }
  });
  p.show('c1', fakeHost());
  await p.click(p.box.querySelector('[data-cx="shot"]'));
  assert.equal(p.toastText(), '截图失败：当前系统还不能截图');
  await p.click(p.box.querySelector('[data-cx="shot-menu"]'));
  await p.click(p.$('conv-pop').querySelector('[data-cx="shot-hide"]'));
  assert.deepEqual(p.bridge.commands('capture_screen').map((c) => c.args.hide), [false, true]);
  await p.click(p.box.querySelector('[data-cx="window"]'));
  assert.equal(p.$('conv-pop').textContent, '当前系统还不能列出窗口');

  const bare = await composerPage({backend: null});
  bare.show('c1', fakeHost());
  await bare.click(bare.box.querySelector('[data-cx="shot"]'));
  assert.equal(bare.toastText(), '截图只能在桌面端使用');
});

test('the history panel filters loaded rows, asks the host to search, and jumps to a row', async () => {
  const rows = [
    {id: 'm1', body: 'alpha', ts: new Date(2026, 0, 10, 9, 5).getTime()},
    {id: 'm2', body: 'beta', ts: new Date(2026, 0, 10, 9, 7).getTime()},
    {id: 'm3', body: '', media: {kind: 'file', name: 'Alpha.pdf'}, ts: 0}
  ];
  const revealed = [];
  const p = await composerPage();
  const host = fakeHost({rows, search: (q) => [{id: 'old', body: 'alpha old', ts: 1}], reveal: (id) => {
    revealed.push(id);
    p.log.innerHTML = '<div class="im-msg" data-mid="old">alpha old</div>';
  }});
  p.show('c1', host);
  const list = () => Array.from(p.doc.querySelectorAll('#conv-history-list .im-history-row'))
                         .map((r) => r.getAttribute('data-mid') + '|' + r.textContent);
  await p.C.toggleHistory();
  assert.ok(!p.$('conv-history').hidden);
  assert.deepEqual(list(), ['m3|[文件] Alpha.pdf', 'm2|09:07beta', 'm1|09:05alpha']);
  host.object.search = undefined;
  p.$('conv-history-q').value = ' ALPHA ';
  p.$('conv-history-q').dispatchEvent(new p.win.Event('input'));
  await p.settle();
  assert.deepEqual(list(), ['m3|[文件] Alpha.pdf', 'm1|09:05alpha']);
  p.$('conv-history-q').value = 'zzz';
  p.$('conv-history-q').dispatchEvent(new p.win.Event('input'));
  await p.settle();
  assert.equal(p.$('conv-history-list').textContent, p.win.t('conv.noHistory'));
  host.object.search = (q) => [{id: 'old', body: 'alpha ' + q}];
  p.$('conv-history-q').value = 'alpha';
  p.$('conv-history-q').dispatchEvent(new p.win.Event('input'));
  await p.settle();
  assert.deepEqual(list(), ['old|alpha alpha']);
  await p.click(p.doc.querySelector('#conv-history-list .im-history-row'));
  assert.deepEqual(revealed, ['old']);
  const row = p.log.querySelector('[data-mid="old"]');
  assert.ok(row.classList.contains('im-flash'));
  await p.clock.tick(1200);
  assert.ok(!row.classList.contains('im-flash'));
});

// ---- the reading side ----

test('parseChat recognises "VXCHAT1 " bodies and the chat type URL', async () => {
  const p = await composerPage();
  const cases = [
    ['VXCHAT1 {"kind":"image","parts":[]}', '', 'image'],
    ['VXCHAT1{"kind":"image"}', '', null],
    ['{"kind":"file","name":"a"}', 'quorvel.v1/chat', 'file'],
    ['{"kind":"file","name":"a"}', 'quorvel.v1/text', null],
    ['{"kind":"sticker"}', 'quorvel.v1/chat', null],
    ['[{"kind":"image"}]', 'quorvel.v1/chat', null],
    ['not json', 'quorvel.v1/chat', null],
    ['VXCHAT1 {"kind":"location","lat":1,"lng":2}', 'quorvel.v1/text', 'location']
  ];
  for (const [body, typeUrl, kind] of cases) {
    const rec = p.C.parseChat(body, typeUrl);
    assert.equal(rec ? rec.kind : null, kind, body + ' / ' + typeUrl);
  }
  const rec = {v: 1, kind: 'image', text: 'cap'};
  assert.equal(p.C.encode(rec), JSON.stringify(rec));
  assert.equal(p.C.channelBody(rec), 'VXCHAT1 ' + JSON.stringify(rec));
  assert.deepEqual(plain(p.C.parseChat(p.C.channelBody(rec), '')), rec);
});

test('previews, absorbed rows, size and duration labels', async () => {
  const p = await composerPage();
  const chat = (r) => ({body: JSON.stringify(r), typeUrl: 'quorvel.v1/chat'});
  const previews = [
    [{body: 'plain text'}, 'plain text'],
    [chat({kind: 'image', text: ''}), '[图片]'],
    [chat({kind: 'image', text: 'sunset'}), '[图片] sunset'],
    [chat({kind: 'file', name: 'a.pdf', text: 'ignored'}), '[文件] a.pdf'],
    [chat({kind: 'card', name: 'Bob', text: 'Bob'}), '[名片] Bob'],
    [chat({kind: 'voice'}), '[语音]'],
    [{body: 'x', media: {kind: 'location', text: 'here'}}, '[位置] here'],
    [{body: 'VXCHAT1 {"kind":"transfer","amount":5}'}, '[转账]']
  ];
  for (const [row, want] of previews) assert.equal(p.C.preview(row), want, JSON.stringify(row));
  const absorbed = plain(p.C.absorb(chat({v: 1, kind: 'video', text: 'cap', name: 'v.mp4'})));
  assert.deepEqual([absorbed.kind, absorbed.text, absorbed.body, absorbed.media.name],
                   ['video', 'cap', '[视频] cap', 'v.mp4']);
  assert.deepEqual(plain(p.C.absorb({body: 'hi', typeUrl: ''})), {body: 'hi', typeUrl: '', kind: 'text', text: 'hi'});
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [10239, '10.0 KB'], [10240, '10 KB'],
                 [1048575, '1024 KB'], [1048576, '1.0 MB'], [52428800, '50.0 MB']];
  for (const [n, want] of sizes) assert.equal(p.C.sizeLabel(n), want, String(n));
  for (const [ms, want] of [[0, '0:00'], [1499, '0:01'], [59500, '1:00'], [61000, '1:01'], [600000, '10:00']])
    assert.equal(p.C.durationLabel(ms), want, String(ms));
});

const EVIL = '"><img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';

function render(p, record) {
  const b = p.C.bubble({body: JSON.stringify(record), typeUrl: 'quorvel.v1/chat'});
  p.log.innerHTML = '<div class="im-msg" data-mid="x"><div class="im-bubble ' + b.cls + '">' + b.html + '</div></div>';
  return p.log.querySelector('.im-bubble');
}

test('a row whose every sender field holds markup renders it as text', async () => {
  const p = await composerPage();
  const good = [refOf(9)];
  // Every field a sender controls, with markup in it; the last three are malformed.
  const records = [
    {kind: 'image', text: EVIL, mime: EVIL, name: EVIL, size: EVIL, dur: EVIL, parts: good, home: EVIL, thumb: EVIL},
    {kind: 'video', mime: EVIL, name: EVIL, parts: good, home: EVIL, thumb: EVIL, size: 10},
    {kind: 'voice', mime: EVIL, name: EVIL, parts: good, home: EVIL},
    {kind: 'file', mime: EVIL, name: EVIL, parts: good, home: EVIL, size: 7},
    {kind: 'card', card: EVIL, name: EVIL, text: EVIL},
    {kind: 'location', lat: 1, lng: 2, name: EVIL, address: EVIL},
    {kind: 'location', lat: EVIL, lng: EVIL, name: EVIL},
    {kind: 'transfer', amount: EVIL, currency: EVIL, note: EVIL},
    {kind: 'image', text: EVIL, parts: [EVIL]},
    {kind: 'file', name: EVIL, parts: EVIL}
  ];
  for (const r of records) {
    const el = render(p, r);
    assert.equal(el.querySelectorAll('script, img').length, 0, r.kind + ': ' + el.innerHTML);
    for (const n of el.querySelectorAll('*')) {
      for (const a of n.attributes) assert.ok(!/^on/i.test(a.name), r.kind + ' has ' + a.name);
    }
    if (['file', 'card', 'location', 'transfer'].includes(r.kind) && Array.isArray(r.parts || []))
      assert.ok(el.textContent.includes(EVIL), r.kind + ' shows the text: ' + el.textContent);
  }
  assert.equal(p.win.__pwned, undefined);
  // The escaped values come back unchanged through the data attributes.
  const media = render(p, records[0]).querySelector('.im-media');
  assert.equal(media.getAttribute('data-name'), EVIL);
  assert.equal(media.getAttribute('data-mime'), EVIL);
  assert.equal(media.getAttribute('data-home'), '', 'a home that is not 64 hex digits is none');
  assert.equal(media.getAttribute('data-thumb'), '', 'a thumb that is not a blob reference is none');
  assert.equal(media.getAttribute('data-size'), '0');
  assert.equal(render(p, records[8]).textContent, EVIL, 'parts that are not references: the caption only');
  assert.equal(render(p, records[9]).textContent, p.win.t('media.unsupported'));
  assert.ok(!render(p, records[6]).querySelector('[data-act]'), 'a location without finite numbers has no link');
  assert.equal(render(p, {kind: 'location', lat: 1.5, lng: -2}).querySelector('small').textContent, '1.50000, -2.00000');
});

test('bubbles: labels of media, files, cards and transfers', async () => {
  const p = await composerPage();
  const ref = refOf(1);
  let el = render(p, {kind: 'image', parts: [ref], home: HOME, size: 2048});
  assert.equal(el.querySelector('.im-media').getAttribute('data-home'), HOME);
  assert.equal(el.querySelector('small').textContent, '图片 · 2.0 KB');
  el = render(p, {kind: 'voice', parts: [ref], dur: 65000, size: 9});
  assert.equal(el.querySelector('small').textContent, '语音 1:05');
  el = render(p, {kind: 'video', parts: [ref], name: 'v.mp4'});
  assert.equal(el.querySelector('small').textContent, 'v.mp4');
  el = render(p, {kind: 'file', parts: [ref], name: 'a.pdf', size: 1048576});
  assert.equal(el.querySelector('.im-file-sub').textContent, '1.0 MB · 点击下载');
  el = render(p, {kind: 'transfer', amount: 12, state: 'accepted'});
  assert.match(el.textContent, /12 VXC/);
  assert.match(el.textContent, /已收款/);
  assert.ok(el.querySelector('.im-transfer--done'));
  el = render(p, {kind: 'card', card: 'c'.repeat(64), name: 'Bob'});
  await p.click(el.querySelector('.im-card'));
});

test('hydrate shows cached media; a download click fetches part by part and then needs no network', async () => {
  const p = await composerPage();
  const [a, b, c] = [refOf(1), refOf(2), refOf(3)];
  p.store.cache[a] = 'data:image/png;base64,AAEC';
  p.store.remote = {[b]: 'data:image/png;base64,AwQF', [c]: 'data:image/png;base64,BgcI'};
  p.log.innerHTML = '<div class="im-msg">' + p.C.bubble({media: {kind: 'image', parts: [a]}}).html + '</div>' +
      '<div class="im-msg">' + p.C.bubble({media: {kind: 'image', parts: [b, c], home: HOME, size: 6}}).html + '</div>';
  await p.C.hydrate(p.log);
  const [first, second] = p.log.querySelectorAll('.im-media');
  assert.ok(first.querySelector('img.im-photo'), 'shown from the cache');
  assert.equal(second.querySelector('b').textContent, p.win.t('media.download'));
  assert.equal(p.bridge.commands('blob_get').length, 0);
  await p.click(second.querySelector('[data-act="fetch-media"]'));
  assert.ok(second.querySelector('img.im-photo'));
  assert.deepEqual(p.bridge.commands('blob_get').map((x) => plain(x.args)),
                   [{reference: b, homeNode: HOME}, {reference: c, homeNode: HOME}]);
  // Next showing (a repainted log): at once, with the same object URL.
  const url = second.querySelector('img').getAttribute('src');
  p.log.innerHTML = p.C.bubble({media: {kind: 'image', parts: [b, c]}}).html;
  const shown = p.C.hydrate(p.log);
  assert.equal(p.log.querySelector('img').getAttribute('src'), url);
  await shown;
  assert.equal(p.bridge.commands('blob_get').length, 2);
  // The lightbox opens on a picture and closes on a click.
  await p.click(p.log.querySelector('img.im-photo'));
  assert.equal(p.doc.querySelectorAll('.im-lightbox').length, 1);
  await p.click(p.doc.querySelector('.im-lightbox img'));
  assert.equal(p.doc.querySelectorAll('.im-lightbox').length, 0);
  await p.click(p.log.querySelector('img.im-photo'));
  p.doc.dispatchEvent(new p.win.KeyboardEvent('keydown', {key: 'Escape'}));
  assert.equal(p.doc.querySelectorAll('.im-lightbox').length, 0, 'Escape closes it, no composer attached');
  p.log.innerHTML = '<article class="chn-post"><img class="chn-md-img" data-act="zoom" src="data:image/png;base64,AA"></article>';
  await p.click(p.log.querySelector('.chn-md-img'));
  assert.equal(p.doc.querySelector('.im-lightbox img').getAttribute('src'), 'data:image/png;base64,AA');
});

test('a failed download restores the button and says why', async () => {
  const p = await composerPage();
  p.log.innerHTML = p.C.bubble({media: {kind: 'voice', parts: [refOf(4)], dur: 3000}}).html;
  await p.C.hydrate(p.log);
  await p.click(p.log.querySelector('[data-act="fetch-media"]'));
  assert.equal(p.toastText(), '下载失败：not found');
  assert.equal(p.log.querySelector('small').textContent, '语音 0:03');
  assert.equal(p.log.querySelector('.im-media').getAttribute('data-state'), null);
});

// A conversation drawn again while a received picture downloads (a new message, a tab switch)
// makes a new row for it: the row says the download runs and takes its outcome.
test('a picture being downloaded stays so when its row is drawn again', async (t) => {
  for (const [name, outcome, shown] of [
           ['the download arrives', 'ok', 'img'], ['the download fails', 'fail', 'button']]) {
    await t.test(name, async () => {
      const ref = refOf(6);
      const held = [];
      const p = await composerPage({
        backend: {blob_get: () => new Promise((resolve, reject) => held.push({resolve, reject}))}
      });
      const draw = async () => {
        p.log.innerHTML = '<div class="im-msg">' +
            p.C.bubble({media: {kind: 'image', parts: [ref], home: HOME, size: 3}}).html + '</div>';
        await p.C.hydrate(p.log);
      };
      await draw();
      p.log.querySelector('[data-act="fetch-media"]').click();
      await p.settle();
      assert.equal(p.log.querySelector('.im-media b').textContent, '下载中…');
      await draw();
      assert.equal(p.log.querySelector('.im-media b').textContent, '下载中…', 'drawn again');
      await p.click(p.log.querySelector('[data-act="fetch-media"]'));
      assert.equal(held.length, 1, 'one download');
      if (outcome === 'ok')
        held[0].resolve('data:image/png;base64,AAEC');
      else
        held[0].reject('not found');
      await p.settle();
      const face = () => {
        const row = p.log.querySelector('.im-media');
        return row.querySelector('img.im-photo') ? 'img' :
                                                   row.querySelector('b').textContent === p.win.t('media.download') ?
                                                   'button' :
                                                   row.textContent;
      };
      assert.equal(face(), shown);
      // Drawn once more afterwards: as the outcome left it.
      await draw();
      assert.equal(face(), shown);
    });
  }
});

test('videos over 12 MiB play with the system player; smaller ones inline', async () => {
  const ref = refOf(5);
  const p = await composerPage({
    backend: {media_file: (a) => '/cache/' + a.ext + '.file', open_path: () => null}
  });
  p.store.remote = {[ref]: 'data:video/mp4;base64,AAAA'};
  p.log.innerHTML = p.C.bubble({media: {kind: 'video', parts: [ref], name: 'Trip.MOV', size: 20000000, dur: 5000}}).html;
  await p.click(p.log.querySelector('[data-act="fetch-media"]'));
  assert.ok(p.log.querySelector('[data-act="play-video"]'));
  assert.equal(p.log.querySelector('[data-act="play-video"] small').textContent, '0:05 · 播放');
  await p.click(p.log.querySelector('[data-act="play-video"]'));
  assert.deepEqual(p.bridge.commands('open_path').map((x) => x.args.path), ['/cache/mov.file']);
  assert.deepEqual(p.bridge.commands('media_file').map((x) => x.args.ext), ['mov', 'mov']);

  p.log.innerHTML = p.C.bubble({media: {kind: 'video', parts: [ref], size: 5000000}}).html;
  await p.click(p.log.querySelector('[data-act="fetch-media"]'));
  const v = p.log.querySelector('video');
  assert.ok(v && v.hasAttribute('playsinline'));
});

test('saving a file, opening a card and a location, with their failures', async () => {
  let fail = false;
  const p = await composerPage({
    backend: {
      save_media: (a) => (fail ? Promise.reject('磁盘已满') : '/home/u/Downloads/' + a.filename),
      open_https: () => (fail ? Promise.reject(new Error('no browser')) : null)
    }
  });
  const opened = [];
  p.win.selectContact = (id) => opened.push(id);
  let el = render(p, {kind: 'file', parts: [refOf(1)], name: 'r.pdf', size: 2048, home: HOME});
  await p.click(el.querySelector('.im-file'));
  assert.equal(p.toastText(), '已保存到 /home/u/Downloads/r.pdf');
  assert.deepEqual(plain(p.bridge.commands('save_media')[0].args),
                   {references: [refOf(1)], homeNode: HOME, filename: 'r.pdf'});
  assert.equal(el.querySelector('.im-file-sub').textContent, '2.0 KB');
  fail = true;
  await p.click(el.querySelector('.im-file'));
  assert.equal(p.toastText(), '保存失败：磁盘已满');

  el = render(p, {kind: 'card', card: 'c'.repeat(64), name: 'Bob'});
  await p.click(el.querySelector('b'));
  assert.deepEqual(opened, ['c'.repeat(64)]);

  fail = false;
  el = render(p, {kind: 'location', lat: 31.2, lng: 121.5});
  await p.click(el.querySelector('.im-location'));
  p.win.localStorage.setItem('quorvel-map-host', 'maps.example.org');
  await p.click(el.querySelector('.im-location'));
  p.win.localStorage.setItem('quorvel-map-host', 'evil.org/@x');
  await p.click(el.querySelector('.im-location'));
  assert.deepEqual(p.bridge.commands('open_https').map((x) => x.args.url), [
    'https://www.openstreetmap.org/?mlat=31.2&mlon=121.5#map=16/31.2/121.5',
    'https://maps.example.org/?mlat=31.2&mlon=121.5#map=16/31.2/121.5',
    'https://www.openstreetmap.org/?mlat=31.2&mlon=121.5#map=16/31.2/121.5'
  ]);
  fail = true;
  await p.click(el.querySelector('.im-location'));
  assert.equal(p.toastText(), '打不开地图：no browser');
});

test('the object-URL cache releases media no longer in the page once past 64 entries', async () => {
  const p = await composerPage();
  const bubbles = (from, n) => {
    let html = '';
    for (let i = from; i < from + n; i++) {
      p.store.cache[refOf(i)] = 'data:image/png;base64,AAAA';
      html += p.C.bubble({media: {kind: 'image', parts: [refOf(i)]}}).html;
    }
    return html;
  };
  p.log.innerHTML = bubbles(1, 65);
  await p.C.hydrate(p.log);
  assert.equal(p.fakes.urls, 65);
  assert.deepEqual(p.fakes.revoked, [], 'everything is still in the page');
  p.log.innerHTML = bubbles(100, 1);
  await p.C.hydrate(p.log);
  assert.equal(p.fakes.revoked.length, 65);
  assert.equal(p.win.ComposerMedia.urlCount(), 1);
});

test('a microphone that never answers ends in 无法使用麦克风 (as a newcomer sees it)', async () => {
  const p = await composerPage();
  p.show('c1', fakeHost());
  p.win.navigator.mediaDevices.getUserMedia = () => new p.win.Promise(() => {});
  const mic = p.$('conv-mic');
  await p.click(mic);
  assert.equal(p.toastText(), '正在打开麦克风…');
  await p.clock.tick(15000);
  await p.settle();
  assert.equal(p.toastText(), '无法使用麦克风：麦克风迟迟没有打开');
  assert.ok(!mic.classList.contains('is-wait'));
  assert.ok(!mic.classList.contains('is-rec'));
});

test('newcomer 7: a microphone that cannot be used says why, long enough to read', async () => {
  const cases = [
    ['NotAllowedError', '没有得到使用麦克风的许可'],
    ['NotFoundError', '没有找到麦克风'],
    ['NotReadableError', '麦克风正被其它程序占用，或系统读不到它'],
    ['OverconstrainedError', '没有找到合适的麦克风']
  ];
  for (const [name, cause] of cases) {
    const p = await composerPage();
    p.show('c1', fakeHost());
    p.win.navigator.mediaDevices.getUserMedia = () =>
        p.win.Promise.reject(Object.assign(new p.win.Error('the browser\'s words'), {name}));
    await p.click(p.$('conv-mic'));
    await p.settle();
    assert.equal(p.toastText(), '无法使用麦克风：' + cause, name);
    // Shown longer than a short notice, so that the cause can be read.
    await p.clock.tick(1800);
    assert.ok(p.$('vx-toast').classList.contains('on'), name);
  }
});
