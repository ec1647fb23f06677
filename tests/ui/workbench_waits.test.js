'use strict';
// What a turn waits on, in the workbench page: approval cards sending `approve` with the call's
// and the session's ids, questions and forms answered or dismissed, waits that are no longer
// pending, and the plan-mode and policy switches.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const {loadWorkbench, openSessionWith} = require('./support/workbench');

const TS = '2026-01-10T12:00:00.000000000Z';
const ev = (seq, kind, fields) => Object.assign({seq, ts: TS, kind}, fields);

const openWith = openSessionWith;

const card = (p, key) => p.doc.querySelector(`[data-card="${key}"]`);
const APPROVAL = {
  call_id: 'call-7',
  tool: 'shell',
  reason: 'policy',
  summary: 'rm -rf build',
  group: 'mcp:files'
};

test('an approval card sends approve with the call id, the session id and the choice', async (t) => {
  for (const [button, expected, state] of [
           ['allow', {approved: true, all: false, scope: ''}, '已允许'],
           // Approve-all leaves the high-risk tools and a connector's that asks every time to ask again.
           ['all', {approved: true, all: true, scope: ''},
            '已允许（本会话其余调用不再询问；高风险操作和连接器要求每次确认的工具仍会询问）'],
           ['group', {approved: true, all: false, scope: 'group'}, '已允许（本会话同类调用不再询问）'],
           ['deny', {approved: false, all: false, scope: ''}, '已拒绝']]) {
    await t.test(button, async () => {
      const p = await openWith([], {
        list_pending_approvals: () => ({pending: [Object.assign({session_id: 's1'}, APPROVAL)]}),
        approve: (r) =>
            ({resolved: true, call_id: r.call_id, approved: r.approved, all: r.all, persist_error: null})
      });
      const c = card(p, 'approval:call-7');
      assert.equal(c.querySelector('.sv-card-summary').textContent, 'rm -rf build');
      c.querySelector(`[data-decide="${button}"]`).click();
      await p.settle();
      assert.deepEqual(
          plain(p.server.commands('approve')[0].params),
          Object.assign({cmd: 'approve', call_id: 'call-7', session_id: 's1', note: ''}, expected));
      assert.equal(c.querySelector('.sv-card-state').textContent, state);
      assert.ok([...c.querySelectorAll('button')].every((b) => b.disabled));
    });
  }
});

test('a live approval request draws one card; its resolution or a lost wait closes it', async () => {
  const p = await openWith([], {
    approve: () => ({resolved: false, call_id: 'call-7', approved: true, all: false, persist_error: null})
  });
  const bus = (seq, kind, fields) =>
      p.server.publish({session_id: 's1', parent: null, event: ev(seq, kind, fields)});
  bus(1, 'approval_requested', APPROVAL);
  bus(1, 'approval_requested', APPROVAL);
  bus(2, 'approval_requested', Object.assign({}, APPROVAL, {call_id: 'call-8', group: null}));
  await p.settle();
  assert.equal(p.doc.querySelectorAll('.sv-approval').length, 2);
  assert.equal(card(p, 'approval:call-8').querySelector('[data-decide="group"]'), null);
  bus(3, 'approval_resolved', {call_id: 'call-8', approved: false, by: 'user'});
  await p.settle();
  assert.equal(card(p, 'approval:call-8').querySelector('.sv-card-state').textContent, '已拒绝');
  card(p, 'approval:call-7').querySelector('[data-decide="allow"]').click();
  await p.settle();
  assert.equal(
      card(p, 'approval:call-7').querySelector('.sv-card-state').textContent, '已失效：该请求已不在等待中');
});

test('waits in the log that are no longer pending are marked; pending ones stay open', async () => {
  const p = await openWith(
      [
        ev(1, 'approval_requested', APPROVAL),
        ev(2, 'approval_requested', Object.assign({}, APPROVAL, {call_id: 'call-9'}))
      ],
      {
        list_pending_approvals: () =>
            ({pending: [Object.assign({session_id: 's1'}, APPROVAL, {call_id: 'call-9'})]})
      });
  assert.equal(card(p, 'approval:call-7').querySelector('.sv-card-state').textContent, '已失效');
  assert.equal(card(p, 'approval:call-9').classList.contains('sv-card-done'), false);
  assert.equal(p.doc.querySelectorAll('.sv-approval').length, 2);
});

test('questions are answered with one list per question, or dismissed', async () => {
  const asked = {
    request_id: 'q1',
    questions: [
      {
        id: 'a',
        header: '颜色',
        question: '选哪个？',
        options: [{label: '红', description: ''}, {label: '蓝', description: ''}],
        multiple: false
      },
      {id: 'b', header: '', question: '还有吗？', options: [{label: 'x'}, {label: 'y'}], multiple: true}
    ]
  };
  const p = await openWith([ev(1, 'question_asked', asked)], {
    list_pending_questions: () => ({pending: [Object.assign({session_id: 's1'}, asked)]}),
    answer_question: (r) => ({resolved: true, request_id: r.request_id}),
    dismiss_question: (r) => ({resolved: true, request_id: r.request_id})
  });
  const c = card(p, 'question:q1');
  const inputs = [...c.querySelectorAll('.sv-q-opt input')];
  inputs[1].checked = true;  // 蓝
  inputs[2].checked = true;  // x
  inputs[3].checked = true;  // y
  c.querySelectorAll('.sv-q-other')[1].value = ' 自己写的 ';
  c.querySelector('[data-decide="answer"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('answer_question')[0].params), {
    cmd: 'answer_question',
    request_id: 'q1',
    answers: [['蓝'], ['x', 'y', '自己写的']],
    session_id: 's1'
  });
  assert.equal(c.querySelector('.sv-card-state').textContent, '已回答');

  p.server.publish({
    session_id: 's1',
    parent: null,
    event: ev(2, 'question_asked', Object.assign({}, asked, {request_id: 'q2'}))
  });
  await p.settle();
  card(p, 'question:q2').querySelector('[data-decide="dismiss"]').click();
  await p.settle();
  assert.deepEqual(
      plain(p.server.commands('dismiss_question')[0].params),
      {cmd: 'dismiss_question', request_id: 'q2', session_id: 's1'});
});

test('a form is submitted with its values and the keys the user changed, or dismissed', async () => {
  const form = {
    title: '报销单',
    description: '请核对',
    nav: 'scroll',
    sections: [{
      title: '基本',
      fields: [
        {
          key: 'name',
          label: '姓名',
          type: 'text',
          value: '张三',
          options: [],
          required: true,
          placeholder: ''
        },
        {
          key: 'amount',
          label: '金额',
          type: 'money',
          value: 10,
          options: [],
          required: false,
          placeholder: ''
        },
        {
          key: 'urgent',
          label: '加急',
          type: 'switch',
          value: false,
          options: [],
          required: false,
          placeholder: ''
        },
        {
          key: 'kind',
          label: '类别',
          type: 'select',
          value: '差旅',
          options: ['差旅', '办公'],
          required: false,
          placeholder: ''
        }
      ]
    }]
  };
  const p = await openWith([], {
    submit_form: (r) => ({resolved: true, request_id: r.request_id}),
    dismiss_form: (r) => ({resolved: true, request_id: r.request_id})
  });
  p.server.publish({session_id: 's1', parent: null, event: ev(1, 'form_asked', {request_id: 'f1', form})});
  p.server.publish({session_id: 's1', parent: null, event: ev(2, 'form_asked', {request_id: 'f2', form})});
  await p.settle();
  const c = card(p, 'form:f1');
  assert.equal(c.querySelector('.sv-card-title').textContent, '报销单');
  c.querySelector('[data-field="amount"]').value = '12.5';
  c.querySelector('[data-field="urgent"]').checked = true;
  c.querySelector('[data-decide="submit"]').click();
  await p.settle();
  assert.deepEqual(plain(p.server.commands('submit_form')[0].params), {
    cmd: 'submit_form',
    request_id: 'f1',
    payload: {
      outcome: 'submitted',
      values: {name: '张三', amount: 12.5, urgent: true, kind: '差旅'},
      changed: ['amount', 'urgent'],
      removed_rows: [],
      remark: '',
      message: ''
    },
    session_id: 's1'
  });
  card(p, 'form:f2').querySelector('[data-decide="dismiss"]').click();
  await p.settle();
  assert.deepEqual(
      plain(p.server.commands('dismiss_form')[0].params),
      {cmd: 'dismiss_form', request_id: 'f2', session_id: 's1'});
  p.server.publish({
    session_id: 's1',
    parent: null,
    event: ev(3, 'form_resolved', {request_id: 'f2', answered: false, by: 'user', values: {}})
  });
  await p.settle();
  assert.equal(card(p, 'form:f2').querySelector('.sv-card-state').textContent, '已取消');
});

test(
    'plan mode and the approval policy switch through their commands; a refusal puts them back', async () => {
      const p = await openWith([], {
        set_plan_mode: (r) => ({session_id: r.session_id, plan_mode: r.enabled, changed: true}),
        set_policy: (r) => {
          if (r.approval === 'never') throw {code: 'bad_request', message: 'bad request: 不允许'};
          return {approval: r.approval};
        }
      });
      const plan = p.doc.querySelector('[data-role="plan"]');
      plan.checked = true;
      plan.dispatchEvent(new p.win.Event('change'));
      await p.settle();
      assert.deepEqual(
          plain(p.server.commands('set_plan_mode')[0].params),
          {cmd: 'set_plan_mode', session_id: 's1', enabled: true});
      assert.equal(plan.checked, true);
      const policy = p.doc.querySelector('[data-role="policy"]');
      policy.value = 'auto';
      policy.dispatchEvent(new p.win.Event('change'));
      await p.settle();
      assert.deepEqual(
          plain(p.server.commands('set_policy')[0].params), {cmd: 'set_policy', approval: 'auto'});
      assert.equal(policy.value, 'auto');
      policy.value = 'never';
      policy.dispatchEvent(new p.win.Event('change'));
      await p.settle();
      assert.equal(policy.value, 'auto');
      assert.equal(p.doc.querySelector('.sv-toast').textContent, '不允许');
    });
