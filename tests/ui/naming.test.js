'use strict';
// Names on the page: the claim dialog, the remembered handle, resolving, and the shape of a
// handle.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

const ME = 'ab'.repeat(32);

function key(page, k) {
  page.doc.querySelector('.nm-input').dispatchEvent(new page.win.KeyboardEvent('keydown', {key: k}));
}

test('the claim dialog', async (t) => {
  await t.test('opened by its button; a blank Enter sends nothing; Escape closes', async () => {
    const page = await loadPage({backend: {name_claim: () => 'x@d', my_id: () => ME}});
    page.doc.getElementById('name-claim-btn').click();
    const box = page.doc.querySelector('.nm-claim');
    assert.ok(box);
    assert.equal(page.doc.activeElement, page.doc.querySelector('.nm-input'));
    assert.equal(page.doc.querySelector('.nm-input').getAttribute('autocomplete'), 'off');
    page.doc.querySelector('.nm-input').value = '   ';
    key(page, 'Enter');
    await page.clock.tick(0);
    assert.equal(page.bridge.commands('name_claim').length, 0);
    page.doc.querySelector('.chn-dialog').click();
    assert.ok(page.doc.querySelector('.nm-claim'));
    key(page, 'Escape');
    assert.equal(page.doc.querySelector('.nm-claim'), null);
  });

  await t.test('a claim is stored under the identity key', async () => {
    let refreshed = 0;
    const page = await loadPage({backend: {name_claim: () => 'alice@fake.quorvel', my_id: () => ME}});
    page.win.updateUserChip = () => refreshed++;
    page.win.imRefresh = () => refreshed++;
    page.win.Naming.claim();
    page.doc.querySelector('.nm-input').value = '  Alice ';
    key(page, 'Enter');
    assert.equal(page.doc.querySelector('.nm-msg').textContent, '认领中…');
    await page.clock.tick(0);
    assert.equal(page.bridge.commands('name_claim')[0].args.localPart, 'Alice');
    assert.equal(page.win.localStorage.getItem('quorvel:handle:' + ME), 'alice@fake.quorvel');
    assert.equal(page.win.Naming.myHandle(ME), 'alice@fake.quorvel');
    assert.equal(page.doc.getElementById('vx-toast').textContent, '已认领：alice@fake.quorvel');
    assert.equal(refreshed, 2);
    assert.equal(page.doc.querySelector('.nm-claim'), null);
  });

  await t.test('a failure stays in the dialog and keeps the old handle', async () => {
    const page = await loadPage({
      storage: {['quorvel:handle:' + ME]: 'old@d'},
      backend: {name_claim: () => Promise.reject('name_taken'), my_id: () => ME}
    });
    page.win.Naming.claim();
    page.doc.querySelector('.nm-input').value = 'bob';
    page.doc.querySelector('[data-nm="claim"]').click();
    await page.clock.tick(0);
    const msg = page.doc.querySelector('.nm-msg');
    assert.equal(msg.textContent, '认领失败：这个名字已被别人认领，请换一个');
    assert.ok(msg.classList.contains('nm-error'));
    assert.ok(page.doc.querySelector('.nm-claim'));
    assert.equal(page.win.Naming.myHandle(ME), 'old@d');
  });

  await t.test('without the desktop shell', async () => {
    const page = await loadPage({backend: null});
    assert.equal(page.win.Naming.claim(), null);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '请先连接节点');
    assert.equal(page.win.Naming.myHandle(ME), '');
    assert.equal(await page.win.Naming.resolve('a@b'), '');
  });
});

test('resolving gives the key, the empty text for no such name, and rejects with why it failed', async () => {
  const answers = {'a@d': ME, 'none@d': null};
  const page = await loadPage(
      {backend: {name_resolve: (a) => (a.name in answers ? answers[a.name] : Promise.reject('尚未连接'))}});
  assert.equal(await page.win.Naming.resolve('  a@d '), ME);
  assert.equal(page.bridge.commands('name_resolve')[0].args.name, 'a@d');
  assert.equal(await page.win.Naming.resolve('none@d'), '');
  await assert.rejects(page.win.Naming.resolve('x@d'), {message: '查找名字失败：尚未连接'});
  await assert.rejects(page.win.Naming.resolve(undefined), {message: '查找名字失败：尚未连接'});
  assert.equal(page.bridge.commands('name_resolve')[3].args.name, '');
});

test('looksLikeName', () => {
  return loadPage({}).then((page) => {
    const cases = [
      ['alice@fake.quorvel', true], ['  Alice@Example.COM ', true], ['a.b_c-d@x', true],
      ['a'.repeat(63) + '@d', true], ['a'.repeat(64) + '@d', false], ['@d', false], ['alice', false],
      ['alice@ex_ample', false],
      [
        'alice@' +
            'd'.repeat(253),
        true
      ],
      [
        'alice@' +
            'd'.repeat(254),
        false
      ],
      ['a@b@c', false], ['', false]
    ];
    for (const [text, want] of cases) assert.equal(page.win.Naming.looksLikeName(text), want, text);
  });
});
