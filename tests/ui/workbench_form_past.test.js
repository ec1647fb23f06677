'use strict';
// A form card that went back is drawn from what went back: the application's log of the table
// card submitted from the page (a row added, the required entries filled) holds the submitted
// values, and the card drawn again from it, after a switch to another session and back or after
// the application was started again on the same data directory, shows those rows, entries and
// total, read-only. Answered with the agent application's recorded replies.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

const SESSIONS = [
  {id: 't1', title: '采购复核', updated_at: '2026-01-09T00:00:00Z'},
  {id: 't2', title: '别的会话', updated_at: '2026-01-08T00:00:00Z'}
];

// The page over the recorded application: `log()` and `pending()` give the answers of the moment.
async function openPage(log, pending) {
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: SESSIONS}),
      get_events: (r) => (r.session_id === 't1' ? replies.data(log()) : {events: [], total: 0, start: 0, title: '别的会话'}),
      list_pending_forms: () => replies.data(pending()),
      submit_form: replies.answer('submit_form#table')
    }
  });
  return p;
}

async function openSession(p, id) {
  p.doc.querySelector(`[data-session="${id}"] .sv-session-name`).click();
  await p.settle();
}

const formCard = (p) => p.doc.querySelector('.sv-form[data-card^="form:"]');

// The card as a user reads it: the entries, the rows' cells, the total, the state, and whether
// anything can still be changed.
function seen(c) {
  const rows = [...c.querySelectorAll('tr[data-row]')].map(
      (tr) => [...tr.querySelectorAll('[data-cell]')].map((input) => input.value));
  const editable = [...c.querySelectorAll('input, select, textarea, button')]
                       .filter((n) => !n.disabled)
                       .map((n) => n.getAttribute('data-decide') || n.getAttribute('data-field') ||
                                n.getAttribute('data-cell') || n.textContent);
  return {
    buyer: c.querySelector('[data-field="buyer"]').value,
    rows,
    total: c.querySelector('[data-total]').getAttribute('data-total'),
    state: c.querySelector('.sv-card-state').textContent,
    editable
  };
}

const SUBMITTED = {
  buyer: '李四',
  rows: [['打印纸', '50.5', ''], ['签字笔', '33', ''], ['墨盒', '200', '黑色']],
  total: '283.50',
  state: '已提交',
  editable: []
};

test('a submitted table card is drawn as submitted after a session switch and after a restart', async (t) => {
  let log = 'get_events#table_waiting';
  let pending = 'list_pending_forms#table';
  const p = await openPage(() => log, () => pending);
  await openSession(p, 't1');
  const c = formCard(p);
  assert.ok(c, 'the card the model asked for is drawn');
  assert.deepEqual(
      [seen(c).buyer, seen(c).rows, seen(c).total], ['', [['打印纸', '50.5', ''], ['签字笔', '33', '']], '83.50']);

  const set = (node, value) => {
    node.value = value;
    node.dispatchEvent(new p.win.Event('input'));
    node.dispatchEvent(new p.win.Event('change'));
  };
  c.querySelector('[data-add-row]').click();
  await p.settle();
  set(c.querySelector('[data-row="2"] [data-cell="item"]'), '墨盒');
  set(c.querySelector('[data-row="2"] [data-cell="amount"]'), '200');
  set(c.querySelector('[data-row="2"] [data-cell="memo"]'), '黑色');
  set(c.querySelector('[data-field="buyer"]'), '李四');
  c.querySelector('[data-decide="submit"]').click();
  await p.settle();
  const [sent] = p.server.commands('submit_form');
  assert.deepEqual(plain(sent.params.payload), replies.request('submit_form#table').payload);
  assert.deepEqual(seen(c), SUBMITTED);

  // The application's log holds what was submitted, and its turn is over.
  log = 'get_events#table_done';
  pending = 'list_pending_forms#table_reopened';
  const resolved = replies.data(log).events.find((e) => e.kind === 'form_resolved');
  assert.deepEqual(resolved.values.values, sent.params.payload.values);

  await t.test('after a switch to another session and back', async () => {
    await openSession(p, 't2');
    assert.equal(formCard(p), null);
    await openSession(p, 't1');
    assert.deepEqual(seen(formCard(p)), SUBMITTED);
  });

  await t.test('after the application was started again on the same data directory', async () => {
    log = 'get_events#table_reopened';
    assert.deepEqual(replies.data(pending).pending, []);
    const again = await openPage(() => log, () => pending);
    await openSession(again, 't1');
    assert.deepEqual(seen(formCard(again)), SUBMITTED);
    assert.equal(again.server.commands('submit_form').length, 0);
  });
});

// A card sent back is drawn with what went back and the user's explanation; one the user did not
// answer keeps the model's values. Both are the application's own logs of the same table card:
// one sent back from the page (a row removed, an amount changed, an explanation given), one
// dismissed. A card whose wait ran out ends unanswered the same way (answered false); that wait
// lasts half an hour, so the dismissed card stands for it.
test('a card sent back or left unanswered is drawn as it ended', async (t) => {
  const card = (key) => {
    const events = replies.data(key).events;
    return [events.find((e) => e.kind === 'form_asked'), events.find((e) => e.kind === 'form_resolved')];
  };
  for (const [name, key, expected] of [
           ['sent back', 'get_events#table_back_done',
            {buyer: '', rows: [['打印纸', '5.5', '数量不对']], total: '5.50', state: '已退回', message: '金额请重新识别'}],
           ['not answered', 'get_events#table_ended_done',
            {buyer: '', rows: [['打印纸', '50.5', ''], ['签字笔', '33', '']], total: '83.50', state: '已结束',
             message: ''}]]) {
    await t.test(name, async () => {
      const events = card(key);
      assert.ok(events.every(Boolean), 'the recorded log holds the card and its end');
      const p = await loadWorkbench({
        server: {
          list_sessions: () => ({sessions: SESSIONS}),
          get_events: () => ({events, total: events.length, start: 0, title: '采购复核'})
        }
      });
      await openSession(p, 't1');
      const c = formCard(p);
      const {buyer, rows, total, state, editable} = seen(c);
      assert.deepEqual(
          {buyer, rows, total, state, message: c.querySelector('.sv-form-reject').value},
          expected);
      assert.deepEqual(editable, []);
    });
  }
});

// The log is drawn a page at a time, newest first: a form's resolved event can be drawn before the
// page that asked for it is loaded by 加载更早的消息, and the card is then drawn as it ended.
test('a card whose resolved event came on a later page is drawn as submitted', async () => {
  const waiting = replies.data('get_events#table_waiting').events;
  const asked = waiting.find((e) => e.kind === 'form_asked');
  const resolved = replies.data('get_events#table_done').events.find((e) => e.kind === 'form_resolved');
  const notes = Array.from({length: 49}, (_, i) => ({seq: i + 2, ts: asked.ts, kind: 'note', text: '第 ' + i + ' 条'}));
  const log = [Object.assign({}, asked, {seq: 1})].concat(notes, [Object.assign({}, resolved, {seq: 51})]);
  const p = await loadWorkbench({
    server: {
      list_sessions: () => ({sessions: SESSIONS}),
      get_events: ({limit, before}) => {
        const end = before === undefined || before > log.length ? log.length : before;
        const start = limit === undefined || limit > end ? 0 : end - limit;
        return {events: log.slice(start, end), total: log.length, start, title: '采购复核'};
      }
    }
  });
  await openSession(p, 't1');
  assert.equal(formCard(p), null);
  p.doc.querySelector('.sv-more').click();
  await p.settle();
  assert.deepEqual(seen(formCard(p)), SUBMITTED);
});
