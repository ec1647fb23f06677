'use strict';
// The plan approval card and the form card of the workbench page, answered with the agent
// application's recorded replies: a typed note goes with either plan choice as the note element,
// a form's detail rows are edited or removed and the card submitted or sent back, the event
// stream's notice of lost events reloads the page's view, and inside the component an answered
// card gives the keyboard back to the composer.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {loadWorkbench, openSessionWith} = require('./support/workbench');

const TS = '2026-01-10T12:00:00.000000000Z';
const ev = (seq, kind, fields) => Object.assign({seq, ts: TS, kind}, fields);
// The application's answer for a wait it still had.
const resolvedAs = (cmd) => (r) => Object.assign(replies.data(cmd), {resolved: true, request_id: r.request_id});

const openWith = openSessionWith;

const card = (p, key) => p.doc.querySelector(`[data-card="${key}"]`);

// The plan approval question as the agent files it.
const APPROVE = '批准并开始实现 (Recommended)';
const PLAN = {
  request_id: 'p1',
  questions: [{
    id: 'plan_approval',
    header: '计划审批',
    question: '计划已就绪，是否批准并开始实现？',
    options: [
      {label: APPROVE, description: '退出计划模式，授权按计划实施（可写文件）'},
      {label: '继续调整计划', description: '保持计划模式，继续补充调研、调整计划'}
    ],
    multiple: false,
    from: ''
  }]
};

test('the plan card sends a typed note as the note element with either choice', async (t) => {
  for (const [choice, note, answers] of [
           [0, ' 第二步拆开 ', [APPROVE, 'user_note:第二步拆开']],
           [1, '再查一下依赖', ['继续调整计划', 'user_note:再查一下依赖']],
           [0, '   ', [APPROVE]]]) {
    await t.test(answers.join(' + '), async () => {
      const p = await openWith([ev(1, 'question_asked', PLAN)], {
        list_pending_questions: () => ({pending: [Object.assign({session_id: 's1'}, PLAN)]}),
        answer_question: resolvedAs('answer_question')
      });
      const c = card(p, 'question:p1');
      c.querySelectorAll('.sv-q-opt input')[choice].checked = true;
      c.querySelector('.sv-q-other').value = note;
      c.querySelector('[data-decide="answer"]').click();
      await p.settle();
      assert.deepEqual(
          plain(p.server.commands('answer_question')[0].params),
          {cmd: 'answer_question', request_id: 'p1', answers: [answers], session_id: 's1'});
      assert.equal(c.querySelector('.sv-card-state').textContent, '已回答');
    });
  }
});

const FORM = {
  title: '报销明细',
  description: '',
  nav: 'scroll',
  sections: [{
    title: '明细',
    fields: [{key: 'who', label: '报销人', type: 'text', value: '张三', options: [], required: true, placeholder: ''}],
    table: {
      key: '',
      columns: [
        {key: 'item', label: '项目', type: 'text', width: null, options: [], options_follow: null,
         options_map: null, required: true},
        {key: 'amount', label: '金额', type: 'money', width: null, options: [], options_follow: null,
         options_map: null, required: false}
      ],
      rows: [['纸', 12], ['笔', 3], ['墨', 7]],
      row_sum: null,
      group_by: null,
      min_rows: 2,
      max_rows: 0,
      allow_add_rows: false
    }
  }]
};

test('a form card sends edited and removed detail rows, submitted or sent back', async (t) => {
  for (const [button, outcome, message, state] of [
           ['submit', 'submitted', '', '已提交'], ['reject', 'rejected', '金额不对，请重新识别', '已退回']]) {
    await t.test(outcome, async () => {
      const p = await openWith([], {submit_form: resolvedAs('submit_form')});
      p.server.publish({session_id: 's1', parent: null, event: ev(1, 'form_asked', {request_id: 'f1', form: FORM})});
      await p.settle();
      const c = card(p, 'form:f1');
      c.querySelector('[data-row="1"] [data-cell="amount"]').value = '4.5';
      c.querySelector('[data-remove-row="0"]').click();
      // Two rows are the fewest the table keeps: the next removal is refused.
      assert.equal(c.querySelector('[data-remove-row="2"]').disabled, true);
      c.querySelector('[data-remove-row="2"]').click();
      c.querySelector('.sv-form-reject').value = ' ' + message + ' ';
      c.querySelector(`[data-decide="${button}"]`).click();
      await p.settle();
      assert.deepEqual(plain(p.server.commands('submit_form')[0].params), {
        cmd: 'submit_form',
        request_id: 'f1',
        payload: {
          outcome,
          values: {who: '张三', detail_rows: [['笔', 4.5], ['墨', 7]]},
          changed: ['1.amount'],
          removed_rows: [0],
          remark: '',
          message
        },
        session_id: 's1'
      });
      assert.equal(c.querySelector('.sv-card-state').textContent, state);
    });
  }
});

// A session opened and its message sent at once: the turn's form is asked while the pending
// lists of the opening are still on their way, its card drawn from the live event. A list
// answered late holds no trace of that wait (it was asked for before): the card still waits,
// and its answer goes out.
test('a card drawn while the pending lists of the opening are on their way keeps waiting', async (t) => {
  for (const late of ['list_pending_approvals', 'list_pending_questions', 'list_pending_forms']) {
    await t.test(late + ' answered last', async () => {
      let release = null;
      const p = await openWith([], {
        [late]: () => new Promise((resolve) => {
          release = () => resolve(replies.data(late));
        }),
        submit_form: resolvedAs('submit_form')
      });
      p.server.publish({session_id: 's1', parent: null, event: ev(1, 'form_asked', {request_id: 'f1', form: FORM})});
      await p.settle();
      release();
      await p.settle();
      const c = card(p, 'form:f1');
      assert.equal(c.classList.contains('sv-card-done'), false);
      c.querySelector('[data-decide="submit"]').click();
      await p.settle();
      assert.equal(p.server.commands('submit_form').length, 1);
      assert.equal(c.querySelector('.sv-card-state').textContent, '已提交');
    });
  }
  // A card of the log that the lists, asked for after it was drawn, no longer hold is over.
  await t.test('a card of the log no list holds', async () => {
    const p = await openWith([ev(1, 'form_asked', {request_id: 'f1', form: FORM})], {});
    const c = card(p, 'form:f1');
    assert.equal(c.querySelector('.sv-card-state').textContent, '已失效');
  });
});

// The session of a form the application filed (recorded under "#<name>"), its card drawn from the
// log, the pending list and the submit answered as recorded.
async function openRecordedForm(name) {
  const pending = replies.data('list_pending_forms#' + name);
  const rid = pending.pending[0].request_id;
  const p = await openWith(replies.data(`get_events#${name}_waiting`).events, {
    list_pending_forms: () => pending,
    submit_form: replies.answer('submit_form#' + name)
  });
  const c = card(p, 'form:' + rid);
  assert.ok(c, 'the card is drawn');
  return {p, c, rid};
}

// The card the application filed for the model's form_card call (a pager of two sections, a
// required select field, a detail table with a cascaded column, row_sum and group_by totals and
// rows that may be added), answered from the page as the application recorded it: what the page
// submits is what the application was sent, and the model's tool result holds it.
test('a form card as the application filed it: cascade, added rows, totals and required entries reach the model',
     async () => {
  const {p, c, rid} = await openRecordedForm('form');
  const section = (i) => c.querySelector(`[data-section="${i}"]`);
  const cell = (r, k) => c.querySelector(`[data-row="${r}"] [data-cell="${k}"]`);
  const choices = (select) => [...select.options].map((o) => o.value);
  const problem = () => c.querySelector('.sv-form-error').textContent;
  const groups = () => [...c.querySelectorAll('[data-group]')].map((h) => h.textContent);
  const total = () => c.querySelector('[data-total]').getAttribute('data-total');
  const set = (node, value) => {
    node.value = value;
    node.dispatchEvent(new p.win.Event('input'));
    node.dispatchEvent(new p.win.Event('change'));
  };
  const press = async (sel) => {
    c.querySelector(sel).click();
    await p.settle();
  };

  // The pager shows one section and leaves it forward only with its required field filled.
  assert.deepEqual([section(0).hidden, section(1).hidden], [false, true]);
  await press('[data-page="next"]');
  assert.equal(problem(), '请先填写必填项：部门');
  assert.equal(section(1).hidden, true);
  set(c.querySelector('[data-field="dept"]'), '研发');
  await press('[data-page="next"]');
  assert.deepEqual([section(0).hidden, section(1).hidden, problem()], [true, false, '']);

  // Each row's cascaded column offers the group of its own 费用类型, with the model's choice.
  assert.deepEqual([choices(cell(0, 'sub')), cell(0, 'sub').value], [['', '出租车', '火车'], '出租车']);
  assert.deepEqual([choices(cell(1, 'sub')), cell(1, 'sub').value], [['', '酒店'], '酒店']);
  assert.deepEqual([choices(cell(2, 'sub')), cell(2, 'sub').value], [['', '出租车', '火车'], '']);
  assert.deepEqual(groups(), ['交通（2 行）小计 48.50', '住宿（1 行）小计 420.00']);
  assert.equal(total(), '468.50');

  // Another 费用类型 offers its group and takes the choice it lacks away; back, it is chosen again.
  set(cell(0, 'kind'), '住宿');
  assert.deepEqual([choices(cell(0, 'sub')), cell(0, 'sub').value], [['', '酒店'], '']);
  assert.deepEqual(groups(), ['住宿（2 行）小计 456.50', '交通（1 行）小计 12.00']);
  set(cell(0, 'kind'), '交通');
  set(cell(0, 'sub'), '出租车');

  // The third row's 类型 is required: the submit is held back until it is chosen. The row is named
  // as shown, the second under 交通.
  await press('[data-decide="submit"]');
  assert.equal(p.server.commands('submit_form').length, 0);
  assert.equal(problem(), '请先填写必填项：第 2 行「类型」');
  assert.ok(cell(2, 'sub').classList.contains('sv-invalid'));
  set(cell(2, 'sub'), '火车');

  // Rows are added up to max_rows; an added row removed again is no removed row.
  await press('[data-add-row]');
  set(cell(3, 'kind'), '住宿');
  set(cell(3, 'sub'), '酒店');
  set(cell(3, 'amount'), '300');
  await press('[data-add-row]');
  assert.equal(c.querySelector('[data-add-row]').disabled, true);
  await press('[data-remove-row="4"]');
  assert.equal(c.querySelector('[data-add-row]').disabled, false);
  assert.deepEqual(groups(), ['交通（2 行）小计 48.50', '住宿（2 行）小计 720.00']);
  assert.equal(total(), '768.50');

  await press('[data-decide="submit"]');
  const [sent] = p.server.commands('submit_form');
  const recorded = replies.request('submit_form#form');
  assert.deepEqual(plain(sent.params.payload), recorded.payload);
  assert.equal(sent.params.request_id, rid);
  assert.equal(c.querySelector('.sv-card-state').textContent, '已提交');

  // What the model read: the tool result of its call is what the page submitted.
  const done = replies.data('get_events#form_done').events;
  const result = done.find((e) => e.kind === 'tool_result' && e.call_id === 'call-form');
  const output = typeof result.output === 'string' ? JSON.parse(result.output) : result.output;
  const {outcome, values, changed, removed_rows} = recorded.payload;
  assert.deepEqual(output, {outcome, values, changed, removed_rows});
  assert.deepEqual(done.find((e) => e.kind === 'form_resolved').values, output);
});

// The application's tabbed card of two tables, one section with a required switch: a submit with
// a required cell empty shows the tab that holds it, and each table's rows go back under its key.
test('a tabbed form card as the application filed it shows each section as a tab and groups its tables by key',
     async () => {
  const {p, c} = await openRecordedForm('tabs');
  const shown = () => [0, 1].map((i) => !c.querySelector(`[data-section="${i}"]`).hidden);
  assert.deepEqual([...c.querySelectorAll('[data-tab]')].map((t) => t.textContent), ['差旅', '餐费']);
  assert.deepEqual(shown(), [true, false]);
  c.querySelector('[data-tab="1"]').click();
  await p.settle();
  assert.deepEqual(shown(), [false, true]);
  // The one meal row is the fewest the table keeps.
  assert.equal(c.querySelector('[data-section="1"] [data-remove-row="0"]').disabled, true);

  c.querySelector('[data-decide="submit"]').click();
  await p.settle();
  assert.equal(p.server.commands('submit_form').length, 0);
  assert.equal(c.querySelector('.sv-form-error').textContent, '请先填写必填项：第 2 行「城市」');
  assert.deepEqual(shown(), [true, false]);
  c.querySelector('[data-section="0"] [data-row="1"] [data-cell="city"]').value = '杭州';
  c.querySelector('[data-decide="submit"]').click();
  await p.settle();
  const recorded = replies.request('submit_form#tabs');
  assert.deepEqual(plain(p.server.commands('submit_form')[0].params.payload), recorded.payload);
  const done = replies.data('get_events#tabs_done').events;
  const {outcome, values, changed, removed_rows} = recorded.payload;
  assert.deepEqual(
      done.find((e) => e.kind === 'tool_result' && e.call_id === 'call-tabs').output,
      {outcome, values, changed, removed_rows});
});

test('over HTTP, the event stream\'s notice of lost events reloads what the page shows', async () => {
  const p = await openWith([], {});
  const lists = p.server.commands('list_sessions').length;
  p.server.publish({kind: 'session_resync'});
  await p.settle();
  assert.equal(p.server.commands('list_sessions').length, lists + 1);
  // The notice is no session event: the stream stays the same one.
  assert.equal(p.server.subscriptions.length, 1);
});

// The window's bridge answering the agent requests as the recorded application does.
function windowRoad(extra) {
  return Object.assign(
      {
        agent: ({payload}) => {
          const req = JSON.parse(payload);
          const answers = {
            list_sessions: () => ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
            get_events: () => ({events: [], total: 0, start: 0, title: '会话一'})
          };
          const h = answers[req.cmd];
          return JSON.stringify({ok: true, data: h ? h(req) : replies.data(req.cmd)});
        },
        send_stream: () => new Promise(() => {})
      },
      extra);
}

test('in the window the attach button opens the window\'s dialog; chosen files go out by path', async () => {
  const chosen = [['/home/u/报告.pdf', '/home/u/图.PNG'], null];
  const p = await loadWorkbench({bridge: windowRoad({pick_attachment_files: () => chosen.shift()})});
  p.doc.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  const picker = p.doc.querySelector('[data-role="file"]');
  let browserChooser = 0;
  picker.click = () => ++browserChooser;
  // Chosen, then cancelled: each time the keys are back in the message box once the dialog closes.
  for (let i = 0; i < 2; ++i) {
    const attach = p.doc.querySelector('[data-role="attach"]');
    attach.focus();
    attach.click();
    await p.settle();
    assert.equal(p.doc.activeElement, p.doc.querySelector('[data-role="text"]'), 'pick ' + i);
  }
  assert.equal(browserChooser, 0);
  assert.equal(p.bridge.commands('pick_attachment_files').length, 2);
  assert.deepEqual([...p.doc.querySelectorAll('.sv-att-ready .sv-att-name')].map((n) => n.textContent),
                   ['报告.pdf', '图.PNG']);
  p.doc.querySelector('[data-role="text"]').value = '看看';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  const [send] = p.bridge.commands('send_stream');
  assert.deepEqual(plain(send.args.images), [{mime: 'image/png', path: '/home/u/图.PNG'}]);
  assert.deepEqual(plain(send.args.files), [{name: '报告.pdf', path: '/home/u/报告.pdf'}]);
  // Nothing was uploaded: the files are on this computer already.
  assert.equal(p.server.fetches.filter((f) => f.url.includes('/api/att/upload')).length, 0);
});

test('outside the window the attach button keeps the browser\'s chooser', async () => {
  const p = await openWith([], {});
  const picker = p.doc.querySelector('[data-role="file"]');
  let browserChooser = 0;
  picker.click = () => ++browserChooser;
  p.doc.querySelector('[data-role="attach"]').click();
  await p.settle();
  assert.equal(browserChooser, 1);
});

// The red line of what is missing comes and goes below the buttons: nothing above 提交 changes, so
// a second click where the button was still lands on it.
test('the form card\'s line of missing entries leaves its buttons where they were', async () => {
  const {p, c} = await openRecordedForm('tabs');
  const row = c.querySelector('.sv-card-actions');
  const above = () => {
    const out = [];
    for (let n = row.previousElementSibling; n; n = n.previousElementSibling) out.push(n.className + ':' + n.textContent);
    return out;
  };
  const before = above();
  c.querySelector('[data-decide="submit"]').click();
  await p.settle();
  const problem = c.querySelector('.sv-form-error');
  assert.match(problem.textContent, /^请先填写必填项：/);
  assert.equal(p.server.commands('submit_form').length, 0);
  assert.deepEqual(above(), before, 'nothing above the buttons changed');
  assert.equal(row.compareDocumentPosition(problem) & p.win.Node.DOCUMENT_POSITION_FOLLOWING,
               p.win.Node.DOCUMENT_POSITION_FOLLOWING, 'the line is under the buttons');
});

// A connector's call card offers to allow that connector for good (scope "server-always"); a call
// of a built-in tool offers no such answer. The waits are the application's own, a connector's
// group in place of the shell's.
test('a connector\'s call card can allow the connector for good', async () => {
  const waiting = replies.data('list_pending_approvals#shell').pending[0];
  for (const [group, offered] of [['mcp:web', true], [waiting.group, false]]) {
    const call = Object.assign({}, waiting, {group, session_id: 's1'});
    const p = await openWith([], {
      list_pending_approvals: () => ({pending: [call]}),
      approve: (r) => Object.assign(replies.data('approve#shell'), {call_id: r.call_id})
    });
    p.server.publish({session_id: 's1', parent: null, event: ev(1, 'approval_requested', call)});
    await p.settle();
    const c = p.doc.querySelector('.sv-approval');
    const always = c.querySelector('[data-decide="server-always"]');
    assert.equal(!!always, offered, group);
    if (!offered) continue;
    assert.equal(always.textContent, '总是允许连接器「web」');
    always.click();
    await p.settle();
    assert.deepEqual(plain(p.server.commands('approve')[0].params), {
      cmd: 'approve', call_id: call.call_id, approved: true, all: false, session_id: 's1', note: '', scope: 'server-always'
    });
    assert.equal(c.querySelector('.sv-card-state').textContent, '已允许（连接器「web」以后不再询问）');
  }
});

// 总是允许连接器 of a connector the user's connectors do not hold (a workspace's or a plug-in's):
// the call is allowed but the connector's setting could not be saved, and the card says so with
// the application's words instead of promising that it asks no more.
test('a connector that cannot be allowed for good says why on its card', async () => {
  const waiting = replies.data('list_pending_approvals#always').pending[0];
  const answered = replies.data('approve#always_unknown');
  const call = Object.assign({}, waiting, {group: 'mcp:ws-tools', session_id: 's1'});
  const p = await openWith([], {
    list_pending_approvals: () => ({pending: [call]}),
    approve: () => answered
  });
  p.server.publish({session_id: 's1', parent: null, event: ev(1, 'approval_requested', call)});
  await p.settle();
  const c = p.doc.querySelector('.sv-approval');
  c.querySelector('[data-decide="server-always"]').click();
  await p.settle();
  assert.equal(p.server.commands('approve')[0].params.scope, 'server-always');
  assert.equal(c.querySelector('.sv-card-state').textContent,
               '已允许（本会话同类调用不再询问），但未能设为总是允许：' + answered.persist_error);
});

// The workbench as the component <sorvanti-app> on another page, its session s1 opened; server
// adds the answers of the waits. Answers the page and the component's shadow root.
async function inComponent(server) {
  const p = await loadWorkbench({
    bare: true,
    extraScripts: ['embed/sorvanti-app.js'],
    server: Object.assign({
      list_sessions: () => ({sessions: [{id: 's1', title: '会话一', updated_at: '2026-01-09T00:00:00Z'}]}),
      get_events: () => ({events: [], total: 0, start: 0, title: '会话一'})
    }, server),
    url: 'http://127.0.0.1:5555/other.html'
  });
  const el = p.doc.createElement('sorvanti-app');
  el.setAttribute('server', 'http://127.0.0.1:5555');
  el.setAttribute('token', 'tok-9');
  p.doc.body.appendChild(el);
  await p.settle();
  const root = el.shadowRoot;
  root.querySelector('[data-session="s1"] .sv-session-name').click();
  await p.settle();
  return {p, root};
}

// Inside the window the workbench is the component <sorvanti-app>, whose document names only the
// host as focused: an approval card answered with the keyboard on its button (a pointer's press
// puts it there) gives the keyboard back to the composer there too. The wait is the application's.
test('inside the component an answered card gives the keyboard back to the composer', async (t) => {
  const waiting = replies.data('list_pending_approvals#shell').pending[0];
  for (const decide of ['allow', 'deny']) {
    await t.test(decide, async () => {
      const call = Object.assign({}, waiting, {session_id: 's1'});
      const {p, root} = await inComponent({
        list_pending_approvals: () => ({pending: [call]}),
        approve: (r) => Object.assign(replies.data('approve#shell'), {call_id: r.call_id})
      });
      p.server.publish({session_id: 's1', parent: null, event: ev(1, 'approval_requested', call)});
      await p.settle();
      const button = root.querySelector(`.sv-approval [data-decide="${decide}"]`);
      button.focus();
      assert.equal(root.activeElement, button);
      button.click();
      await p.settle();
      assert.equal(root.querySelector('.sv-approval .sv-card-state').textContent, decide === 'allow' ? '已允许' : '已拒绝');
      assert.equal(root.activeElement, root.querySelector('[data-role="text"]'));
    });
  }
});

// A card may be closed by the back end while the keyboard is on it: answered in another window of
// the session, or its turn stopped. Its controls are then disabled under the keyboard, which goes
// back to the composer rather than to nowhere. Each case: the pending list of the wait, the
// control the keyboard is on, the event that closes the card.
test('a card closed elsewhere while the keyboard is on it gives the keyboard to the composer', async (t) => {
  const approval = replies.data('list_pending_approvals#shell').pending[0];
  const form = replies.data('list_pending_forms#form').pending[0];
  const cases = [
    ['an approval allowed elsewhere', {list_pending_approvals: {pending: [approval]}}, '.sv-approval [data-decide="allow"]',
     ev(2, 'approval_resolved', {call_id: approval.call_id, approved: true})],
    ['a form dismissed elsewhere, typed in', {list_pending_forms: {pending: [form]}}, '.sv-form input[type="text"]',
     ev(2, 'form_resolved', {request_id: form.request_id, answered: false})],
  ];
  for (const [name, pending, control, closing] of cases) {
    await t.test(name, async () => {
      const server = {};
      Object.keys(pending).forEach((k) => {
        server[k] = () => ({pending: pending[k].pending.map((w) => Object.assign({}, w, {session_id: 's1'}))});
      });
      const {p, root} = await inComponent(server);
      const held = root.querySelector(control);
      held.focus();
      assert.equal(root.activeElement, held);
      p.server.publish({session_id: 's1', parent: null, event: closing});
      await p.settle();
      assert.ok(root.querySelector('.sv-card').classList.contains('sv-card-done'), 'the card is closed');
      assert.equal(root.activeElement, root.querySelector('[data-role="text"]'));
    });
  }
});
