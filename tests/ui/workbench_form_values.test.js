'use strict';
// A form card whose values the model wrote in a form its inputs cannot hold: a money amount with a
// blank before it, a number with a plus sign, a date no calendar has (the application takes each
// as the model wrote it), a text field given a boolean. What the user confirms is what they saw:
// each value an input cannot hold is shown beside the empty input, a required one left empty is
// asked for, and what goes back is what the inputs hold (the boolean as the text its box shows),
// the values not taken listed as changed.
// The card, its submission and the log after it are the agent application's recorded ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

async function openPage(log) {
  const p = await loadWorkbench({
    server: {
      list_sessions: () =>
          ({sessions: [{id: 'v1', title: '报销单复核', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => replies.data(log()),
      list_pending_forms: () => replies.data(
          log() === 'get_events#values_waiting' ? 'list_pending_forms#values' :
                                                  'list_pending_forms#values_done'),
      submit_form: replies.answer('submit_form#values')
    }
  });
  p.doc.querySelector('[data-session="v1"] .sv-session-name').click();
  await p.settle();
  return p;
}

const card = (p) => p.doc.querySelector('.sv-form[data-card^="form:"]');
const set = (p, node, value) => {
  node.value = value;
  node.dispatchEvent(new p.win.Event('input'));
  node.dispatchEvent(new p.win.Event('change'));
};
// Each entry as the user reads it: what its input holds, and what stands beside it.
function entries(c) {
  const out = {};
  c.querySelectorAll('[data-field], [data-cell]').forEach((input) => {
    const key = input.getAttribute('data-field') || 'cell:' + input.getAttribute('data-cell');
    const note = input.getAttribute('data-field') ? input.closest('.sv-form-row').nextElementSibling :
                                                    input.nextElementSibling;
    out[key] = [input.value, note && note.classList.contains('sv-form-given') ? note.textContent : null];
  });
  return out;
}

test(
    'values an input cannot hold are shown beside it, and an empty input is never taken as filled',
    async (t) => {
      let log = 'get_events#values_waiting';
      const p = await openPage(() => log);
      const c = card(p);
      assert.ok(c, 'the card the model asked for is drawn');
      const asked = replies.data('list_pending_forms#values').pending[0].form.sections[0].fields;
      // The application hands the page the values as the model wrote them.
      assert.deepEqual(asked.map((f) => f.value), [' 980000', '+50000', '2026-02-31', true]);

      await t.test('each value shown, in its input or beside it', () => {
        const hint = (v) => '模型给出的值「' + v + '」无法照原样填入此框，请核对后填写';
        assert.deepEqual(entries(c), {
          amount: ['', hint(' 980000')],
          count: ['', hint('+50000')],
          day: ['', hint('2026-02-31')],
          memo: ['true', null],
          'cell:item': ['打印纸', null],
          'cell:fee': ['', hint(' 12.5')]
        });
      });

      await t.test('a date is a box that reads empty until typed, in the form the application takes', () => {
        const day = c.querySelector('[data-field="day"]');
        assert.deepEqual([day.type, day.value, day.placeholder], ['text', '', 'YYYY-MM-DD']);
      });

      await t.test('the required ones left empty are asked for', async () => {
        c.querySelector('[data-decide="submit"]').click();
        await p.settle();
        assert.equal(
            c.querySelector('.sv-form-error').textContent, '请先填写必填项：金额、日期、第 1 行「金额」');
        assert.equal(p.server.commands('submit_form').length, 0);
      });

      await t.test('a typed date the application cannot read is asked again, not sent', async () => {
        set(p, c.querySelector('[data-field="amount"]'), '980000');
        set(p, c.querySelector('[data-cell="fee"]'), '12.5');
        const day = c.querySelector('[data-field="day"]');
        const wrong = '日期须按 YYYY-MM-DD 填写真实的日子：日期';
        const cases = [
          ['2026-02-31', wrong], ['2026-2-3', wrong], ['２０２６-０２-０３', wrong], [' 2026-02-03', wrong],
          ['2026/02/03', wrong], ['  ', '请先填写必填项：日期']
        ];
        for (const [typed, said] of cases) {
          set(p, day, typed);
          c.querySelector('[data-decide="submit"]').click();
          await p.settle();
          assert.equal(c.querySelector('.sv-form-error').textContent, said, JSON.stringify(typed));
          assert.ok(day.classList.contains('sv-invalid'));
        }
        assert.equal(p.server.commands('submit_form').length, 0);
      });

      await t.test('what goes back is what the inputs hold', async () => {
        set(p, c.querySelector('[data-field="amount"]'), '980000');
        set(p, c.querySelector('[data-field="day"]'), '2026-02-28');
        set(p, c.querySelector('[data-cell="fee"]'), '12.5');
        c.querySelector('[data-decide="submit"]').click();
        await p.settle();
        const sent = p.server.commands('submit_form');
        assert.equal(sent.length, 1);
        assert.deepEqual(sent[0].params.payload, replies.request('submit_form#values').payload);
        assert.equal(c.querySelector('.sv-card-state').textContent, '已提交');
        // The model receives that, as the application passed it on.
        const done = replies.data('get_events#values_done').events;
        const result = done.find((e) => e.kind === 'tool_result' && e.call_id === 'call-values');
        assert.deepEqual(result.output.values, sent[0].params.payload.values);
        assert.deepEqual(result.output.changed, sent[0].params.payload.changed);
      });

      await t.test('the card drawn again shows what went back', async () => {
        log = 'get_events#values_done';
        const again = await openPage(() => log);
        const shown = entries(card(again));
        assert.deepEqual(
            [shown.amount, shown.count, shown.day, shown.memo, shown['cell:fee']],
            [['980000', null], ['', null], ['2026-02-28', null], ['true', null], ['12.5', null]]);
      });
    });
