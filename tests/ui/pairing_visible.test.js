'use strict';
// The pairing dialog draws the label and account name the other device wrote by the rule for outside
// text: a direction override, an isolate, a zero-width character or a line separator shows as its
// code inside an isolated span, so nothing turns the dialog's own words; the code still guards the
// pairing.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

test('the other device\'s label and name cannot turn the pairing dialog\'s words', async () => {
  const page = await loadPage({
    backend: {
      pair_approve: () => null,
      pair_reject: () => null,
      device_self: () => ({account: 'e'.repeat(64), device: 'e'.repeat(64), multiDevice: false, admin: true})
    }
  });
  page.bridge.emit('pair://event', {
    type: 'request', rid: 'r1', device: '\u202e脑电新\u2066x\u2069\u200b\u2028', name: 'a\u202e@b', me: 'e'.repeat(64),
    certOnly: true
  });
  await page.settle();
  const desc = page.doc.getElementById('pair-desc');
  assert.equal(
      desc.textContent,
      '设备「<U+202E>脑电新<U+2066>x<U+2069><U+200B><U+2028>」请求加入账号 a<U+202E>@b。放行后为它签发设备证书，' +
          '账号私钥默认留在本机；以后可在「我的设备」里单独吊销。');
  const spans = [...desc.querySelectorAll('bdi')];
  assert.equal(spans.length, 2);
  for (const s of spans) assert.equal(s.getAttribute('dir'), 'ltr');
  assert.equal(desc.childNodes[2].textContent, '」', 'the bracket stands outside the label');
});
