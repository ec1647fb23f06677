'use strict';
// Where the workbench page leaves the keyboard and the log's view: a card answered from the
// keyboard gives it to the composer, so what is typed next is the next message; a session shown at
// its end stays at its end when the window (or what lies beside the log) changes its size, and a
// reader who scrolled up keeps the place. The waits and logs are the application's recorded ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {loadWorkbench, openSessionWith} = require('./support/workbench');

const text = (p) => p.doc.querySelector('[data-role="text"]');

// The waits the application filed, each drawn from its pending list and answered as recorded, and
// what the user does on the card before answering it.
const fill = (c, sel, value) => {
  c.querySelector(sel).value = value;
};
const CARDS = [
  {
    name: 'a form submitted',
    pending: {list_pending_forms: 'list_pending_forms#tabs'},
    answer: {submit_form: 'submit_form#tabs'},
    before: (c) => fill(c, '[data-section="0"] [data-row="1"] [data-cell="city"]', '杭州'),
    decide: 'submit',
    state: '已提交'
  },
  {
    name: 'a form sent back',
    pending: {list_pending_forms: 'list_pending_forms#table_back'},
    answer: {submit_form: 'submit_form#table_back'},
    before: (c) => fill(c, '.sv-form-reject', '金额请重新识别'),
    decide: 'reject',
    state: '已退回'
  },
  {
    name: 'a form cancelled',
    pending: {list_pending_forms: 'list_pending_forms#table_ended'},
    answer: {dismiss_form: 'dismiss_form#table_ended'},
    decide: 'dismiss',
    state: '已取消'
  },
  {
    name: 'a call allowed',
    pending: {list_pending_approvals: 'list_pending_approvals#shell'},
    answer: {approve: 'approve#shell'},
    decide: 'allow',
    state: '已允许'
  }
];

function handlersOf(c) {
  const out = {};
  for (const [cmd, key] of Object.entries(Object.assign({}, c.pending, c.answer))) out[cmd] = replies.answer(key);
  return out;
}

test('a card answered from the keyboard gives the keyboard to the composer', async (t) => {
  for (const c of CARDS) {
    await t.test(c.name, async () => {
      const p = await openSessionWith([], handlersOf(c));
      const card = p.doc.querySelector('.sv-card');
      assert.ok(card, 'the wait is drawn');
      if (c.before) c.before(card);
      const button = card.querySelector(`[data-decide="${c.decide}"]`);
      button.focus();
      // Enter or a space on the focused button is a press of it.
      button.click();
      await p.settle();
      assert.equal(card.querySelector('.sv-card-state').textContent, c.state);
      assert.equal(p.doc.activeElement, text(p), 'the composer has the keyboard');
      // While the turn goes on, what is typed is kept for the next message.
      assert.equal(text(p).disabled, false);
    });
  }
  // The keyboard somewhere else when the card is answered with the pointer stays there, and a
  // submit held back for a missing entry leaves it on the card.
  await t.test('the keyboard elsewhere stays', async () => {
    const c = CARDS[0];
    const p = await openSessionWith([], handlersOf(c));
    const card = p.doc.querySelector('.sv-card');
    c.before(card);
    const plan = p.doc.querySelector('[data-role="plan"]');
    plan.focus();
    card.querySelector('[data-decide="submit"]').click();
    await p.settle();
    assert.equal(card.querySelector('.sv-card-state').textContent, '已提交');
    assert.equal(p.doc.activeElement, plan);
  });
  await t.test('a submit held back keeps the card', async () => {
    const p = await openSessionWith([], handlersOf(CARDS[0]));
    const card = p.doc.querySelector('.sv-card');
    const submit = card.querySelector('[data-decide="submit"]');
    submit.focus();
    submit.click();
    await p.settle();
    assert.match(card.querySelector('.sv-form-error').textContent, /^请先填写必填项：/);
    assert.equal(p.server.commands('submit_form').length, 0);
    assert.equal(p.doc.activeElement, submit);
  });
  // Enter in the composer while the turn waits says why nothing went out and keeps the text.
  await t.test('typed during the turn, kept', async () => {
    const c = CARDS[1];
    const p = await openSessionWith([], handlersOf(c));
    const started = replies.data('get_events#table_back_done').events.find((e) => e.kind === 'turn_started');
    p.server.publish({session_id: 's1', parent: null, event: started});
    await p.settle();
    const card = p.doc.querySelector('.sv-card');
    c.before(card);
    const button = card.querySelector('[data-decide="reject"]');
    button.focus();
    button.click();
    await p.settle();
    text(p).value = '下一条';
    text(p).dispatchEvent(new p.win.KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
    await p.settle();
    assert.equal(text(p).value, '下一条');
    assert.equal(p.doc.querySelector('[data-role="compose-hint"]').textContent, '本轮还在进行，结束后再发送');
    assert.equal(p.server.streams.length, 0);
  });
});

// The window's layout as the log sees it: its box's height, its content's height and where it is
// scrolled to, clamped as a browser clamps it; a size change is told to the observers of the
// element that changed, as the browser's ResizeObserver tells it.
function layout(win) {
  const observers = [];
  win.ResizeObserver = class {
    constructor(fn) {
      this.fn = fn;
      this.targets = new Set();
      observers.push(this);
    }
    observe(n) { this.targets.add(n); }
    unobserve(n) { this.targets.delete(n); }
    disconnect() { this.targets.clear(); }
  };
  return {
    box: 800,
    content: 3000,
    top: 0,
    attach(log) {
      const self = this;
      const clamp = (v) => Math.max(0, Math.min(v, self.content - self.box));
      Object.defineProperty(log, 'clientHeight', {get: () => self.box});
      Object.defineProperty(log, 'scrollHeight', {get: () => Math.max(self.content, self.box)});
      Object.defineProperty(log, 'scrollTop', {
        get: () => self.top,
        set: (v) => {
          const to = clamp(Number(v) || 0);
          if (to === self.top) return;
          self.top = to;
          log.dispatchEvent(new win.Event('scroll'));
        }
      });
      this.log = log;
    },
    // A new size: the box (the window resized) or the content (its lines wrapped anew). A taller
    // box or a shorter content takes the scroll position back to what still lies in it.
    resize(what, value, node) {
      this[what] = value;
      const to = Math.max(0, Math.min(this.top, this.content - this.box));
      if (to !== this.top) {
        this.top = to;
        this.log.dispatchEvent(new win.Event('scroll'));
      }
      observers.filter((o) => o.targets.has(node)).forEach((o) => o.fn([{target: node}], o));
    },
    atEnd() { return this.top === Math.max(0, this.content - this.box); }
  };
}

const LOG = replies.data('get_events#form_done').events;

async function openSized() {
  let sizes = null;
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => ({events: LOG, total: LOG.length, start: 0, title: '会话一'})
    },
    before: (win) => {
      sizes = layout(win);
    }
  });
  sizes.attach(p.doc.querySelector('.sv-log'));
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  return {p, sizes, items: p.doc.querySelector('.sv-items')};
}

test('a session at its end stays at its end when the window changes its size', async (t) => {
  // [what changes, to what, on which element, the reader scrolled up first (to 1000, or to where
  // the number says), at the end after]
  for (const [what, value, on, scrolledUp, atEnd] of [
           ['box', 500, 'log', false, true],  // the window made lower
           ['content', 4200, 'items', false, true],  // the window made narrower: the lines wrap anew
           ['box', 1000, 'log', false, true],  // made higher: the end shows by itself
           ['box', 780, 'log', false, true],  // made a little lower: the last line not cut either
           ['content', 3025, 'items', false, true],  // a picture loaded, a line's height below
           ['box', 500, 'log', true, false],
           ['content', 4200, 'items', true, false],
           // A reader just past the slack (60 px above the end): a picture loaded or the window
           // made a little lower keeps the place.
           ['content', 3010, 'items', 2140, false],
           ['box', 790, 'log', 2140, false]]) {
    await t.test(`${what} ${value}${scrolledUp ? ', scrolled up' : ''}`, async () => {
      const {p, sizes, items} = await openSized();
      assert.ok(p.doc.querySelector('.sv-items').children.length > 0, 'the log is drawn');
      assert.equal(sizes.atEnd(), true, 'the session opens at its end');
      const upTo = typeof scrolledUp === 'number' ? scrolledUp : 1000;
      if (scrolledUp) sizes.log.scrollTop = upTo;
      sizes.resize(what, value, on === 'log' ? sizes.log : items);
      await p.settle();
      assert.equal(sizes.atEnd(), atEnd);
      if (scrolledUp) assert.equal(sizes.top, upTo, 'the reader keeps the place');
    });
  }
});
