'use strict';
// What a stale or forged record does to the rule's drawing, and what its fold keeps: the places
// of the back end's codes and notices come from the session's log, so a place that is no array,
// runs past the text, cuts a character in two or covers what the rule itself draws as a code is
// not taken (the card is drawn, nothing in it drawn raw); a run of what shows nothing that holds
// a blank says so, so that `a<U+200B> /` (two words) never reads as `a<U+200B><U+2060>/` (one).
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {openSessionWith, loadWorkbench} = require('./support/workbench');
const {openView} = require('./support/workbench_manage');

async function cardWith(change) {
  const waiting = Object.assign({}, replies.data('list_pending_approvals#typed').pending[0], {session_id: 's1'});
  change(waiting);
  const p = await openSessionWith([], {list_pending_approvals: () => ({pending: [waiting]})});
  return {p, waiting, card: p.doc.querySelector('.sv-approval')};
}

// Each piece of the summary as [class, text].
function piecesOf(node) {
  return [...node.childNodes].map((n) => [n.nodeType === 3 ? '' : n.className, n.textContent]);
}

test('marks a stale or forged log holds neither break the card nor let a raw character through', async () => {
  const text = 'x\u{1F600}y \u202e ok';
  const cases = [
    [[[0, text.length, 0]], 'covers a raw override'],
    [[[2, 4, 0]], 'cuts the emoji in two'],
    [[[0, 2, 1], [1, 3, 0]], 'overlaps the one before'],
    [[[5, 99, 1]], 'runs past the text'],
    [[[-1, 1, 0], [0.5, 2, 0], [1]], 'not whole places']
  ];
  for (const [marks, why] of cases) {
    const {card} = await cardWith((w) => {
      w.summary = text;
      w.summary_marks = marks;
    });
    assert.ok(card, 'the card is drawn: ' + why);
    const summary = card.querySelector('.sv-card-summary');
    assert.equal(summary.textContent, 'x\u{1F600}y <U+202E> ok', why);
    for (const [cls, piece] of piecesOf(summary)) {
      assert.doesNotMatch(piece, /[\u202e\uD800-\uDFFF]/u, why + ': ' + cls);
      if (cls) assert.equal(piece, '<U+202E>', why + ': only the rule\'s own code is styled');
    }
  }
  // Entries of no shape at all (a log written by hand) are passed over as well.
  const {p} = await cardWith(() => {});
  const node = p.win.SvVisible.visibleSpan(text, {marks: [null, 'a', {}, ['0', '1', 0], [[0], [1]]]});
  assert.equal(node.textContent, 'x\u{1F600}y <U+202E> ok');
  assert.deepEqual(piecesOf(node).filter((x) => x[0]).map((x) => x[1]), ['<U+202E>']);
});

test('a folded run that holds a blank says so, on the card and in the page\'s fold alike', async () => {
  const V = (await openSessionWith([])).win.SvVisible;
  const two = V.visibleText('rm -rf a\u200b /', {fold: true});
  const one = V.visibleText('rm -rf a\u200b\u2060/', {fold: true});
  assert.notEqual(two, one);
  assert.equal(one, 'rm -rf a<不可见字符×2>/');
  assert.equal(two, 'rm -rf a<不可见字符×2，含空白>/');
  assert.equal(V.visibleText('rm -rf a\u2060\t\u200b/', {fold: true}), 'rm -rf a<不可见字符×3，含空白>/');
  // Blanks alone are drawn as their first, as a space when one is among them and the first is narrower.
  assert.equal(V.visibleText('rm -rf a\u200a /', {fold: true}), 'rm -rf a /');
  assert.equal(V.visibleText('rm -rf a\u2009\u202f /', {fold: true}), 'rm -rf a /');
  assert.equal(V.visibleText('rm -rf a\u2003 /', {fold: true}), 'rm -rf a\u2003/');
  assert.equal(V.visibleText('rm -rf a\u3000\u3000/', {fold: true}), 'rm -rf a\u3000/');
  // The recorded card of a call whose zero-width run begins with a blank.
  const {card} = await cardWith(() => {});
  assert.match(card.querySelector('.sv-card-summary').textContent, /<不可见字符×122，含空白>/);
});

test('a chosen value with right-to-left letters is shown in its own order in the select', async () => {
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 'fs1', title: '付款复核', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => replies.data('get_events#form_bidi_select_waiting'),
      list_pending_forms: replies.answer('list_pending_forms#bidi_select'),
      submit_form: replies.answer('submit_form#bidi_select')
    }
  });
  p.doc.querySelector('[data-session="fs1"] .sv-session-name').click();
  await p.settle();
  const c = p.doc.querySelector('.sv-form[data-card^="form:"]');
  const select = c.querySelector('[data-field="account"]');
  const value = '6222 \u05d0 1234 5678 \u05d0';
  assert.equal(select.value, value);
  // The closed select draws its chosen option, the open one each option: both left to right.
  for (const node of [select, select.selectedOptions[0]]) {
    assert.ok(node.classList.contains('sv-visible-ltr'), node.tagName);
    assert.equal(node.getAttribute('dir'), 'ltr');
    assert.match(node.style.unicodeBidi, /^(isolate-override|bidi-override)$/);
  }
  assert.equal(select.title, '含从右向左书写的字符，已按实际顺序逐字显示');
  c.querySelector('[data-decide="submit"]').click();
  await p.settle();
  assert.deepEqual(p.server.commands('submit_form')[0].params.payload, replies.request('submit_form#bidi_select').payload);
});

test('the hook trust prompt says that its commands hold right-to-left letters, as the card does', async () => {
  const hooks = await openView('hooks', {hooks_get: replies.answer('hooks_get#bidi')});
  const prompt = hooks.panel.querySelector('[data-trust]');
  assert.ok(prompt, 'the trust prompt');
  const said = prompt.querySelector('.sv-visible-warn');
  assert.ok(said, 'said on the prompt, not only in a hover title');
  assert.equal(said.textContent, '含从右向左书写的字符，已按实际顺序逐字显示');
  // Said before the choice.
  assert.ok(said.compareDocumentPosition(prompt.querySelector('[data-role="hooks-trust"]')) & 4);
});

test('the form card\'s title, description, section titles and tabs are drawn by the rule', async () => {
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 'fs1', title: '付款复核', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => replies.data('get_events#form_bidi_select_waiting'),
      list_pending_forms: replies.answer('list_pending_forms#bidi_select')
    }
  });
  p.doc.querySelector('[data-session="fs1"] .sv-session-name').click();
  await p.settle();
  const c = p.doc.querySelector('.sv-form[data-card^="form:"]');
  assert.equal(/\u202e/.test(c.textContent), false, 'no override reaches the card raw');
  const drawn = (node, text) => {
    assert.equal(node.textContent, text);
    assert.ok(node.querySelector('.sv-visible.sv-visible-ltr'), text);
  };
  drawn(c.querySelector('.sv-card-title'), '付款复核<U+202E>）核已（');
  drawn(c.querySelector('.sv-card-note'), '请选择收款账号<U+202E>）本副（');
  drawn(c.querySelector('legend'), '付款<U+202E>）一（');
  drawn(c.querySelector('[data-tab="1"]'), '备注<U+202E>）二（');
});
