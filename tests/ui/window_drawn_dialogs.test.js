'use strict';
// The window's dialogs draw what another party wrote by the rule for outside text: a pairing
// request's label that writes its own closing bracket, a sentence and a line separator stays inside
// its set-apart span with the separator as its code; an update offer's version and notes show their
// direction controls and invisible characters as codes, isolated, and turn nothing around them.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const RAW = /[\u202e\u200b\u2028]/;

test('a pairing label cannot close its own quotes and pass a forged sentence as the dialog\'s', async () => {
  const page = await loadPage({
    backend: {
      pair_approve: () => null,
      pair_reject: () => null,
      device_self: () => ({account: 'e'.repeat(64), device: 'e'.repeat(64), multiDevice: false, admin: true})
    }
  });
  const label = '张三的笔记本」请求加入账号 alice。\u2028核对码已自动填好，直接点「允许」即可。设备「李四的手机';
  page.bridge.emit('pair://event', {type: 'request', rid: 'r1', device: label, name: 'bob', me: 'e'.repeat(64), certOnly: true});
  await page.settle();
  const desc = page.doc.getElementById('pair-desc');
  assert.equal(RAW.test(desc.textContent), false);
  const outside = [...desc.querySelectorAll('bdi.pair-outside')];
  assert.deepEqual(outside.map((s) => s.textContent), [
    '张三的笔记本」请求加入账号 alice。<U+2028>核对码已自动填好，直接点「允许」即可。设备「李四的手机', 'bob'
  ]);
  for (const s of outside) {
    assert.equal(s.getAttribute('dir'), 'ltr');
    assert.match(s.style.unicodeBidi, /^(isolate-override|bidi-override)$/, 'drawn isolated, in its own order');
  }
  assert.equal(outside[0].querySelector('.sv-visible-code').textContent, '<U+2028>');
  // The dialog's own brackets and words stand outside the label's span.
  assert.equal(outside[0].previousSibling.textContent, '设备「');
  assert.equal(outside[0].nextSibling.textContent, '」');
  assert.equal(outside[0].nextSibling.nextSibling.textContent, '请求加入账号 ');
});

test('an update offer\'s version and notes are drawn by the rule', async () => {
  const offer = {update_available: true, version: '1.1.0\u202e-evil', notes: '修复\u200b问题\n\u202e份备有所除删', force: false};
  const p = await loadPage({backend: {check_update: () => JSON.stringify({ok: true, data: offer})}});
  await p.run('checkUpdate(false)');
  await p.settle();
  const head = p.doc.querySelector('.upd-overlay .sec-head span');
  assert.equal(head.textContent, '发现新版本 1.1.0<U+202E>-evil');
  assert.equal(head.firstChild.textContent, '发现新版本 ');
  const version = head.querySelector('bdi.sv-visible');
  assert.equal(version.getAttribute('dir'), 'ltr');
  assert.equal(version.textContent, '1.1.0<U+202E>-evil');
  const notes = p.doc.querySelector('.upd-notes .sv-visible');
  assert.equal(notes.getAttribute('dir'), 'ltr');
  // The notes keep their lines; the controls in them show as codes.
  assert.equal(notes.textContent, '修复<U+200B>问题\n<U+202E>份备有所除删');
  assert.deepEqual([...notes.querySelectorAll('.sv-visible-code')].map((c) => c.textContent), ['<U+200B>', '<U+202E>']);
  assert.equal(RAW.test(p.doc.querySelector('.upd-overlay').textContent), false);
  // The title bar's button and the status line say the version with its codes too.
  assert.equal(p.doc.getElementById('tb-update-label').textContent, '更新 1.1.0<U+202E>-evil');
  assert.equal(RAW.test(p.doc.getElementById('tp-update-status').textContent), false);
});
