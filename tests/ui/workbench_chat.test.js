'use strict';
// The workbench page over HTTP: the sessions list, a session's log paged backwards by `before`,
// the streamed reply drawn as it arrives (deltas, resets, retries), live events from the
// subscription with tool calls folded under their message, and replies drawn safely.
const test = require('node:test');
const assert = require('node:assert/strict');
const {plain} = require('./support/page');
const replies = require('./support/page_replies');
const {loadWorkbench} = require('./support/workbench');

const TS = '2026-01-10T12:00:00.000000000Z';
const ev = (seq, kind, fields) => Object.assign({seq, ts: TS, kind}, fields);
const SESSIONS = [
  {id: 's-old', title: '旧会话', updated_at: '2026-01-01T00:00:00Z', plan_mode: false},
  {id: 's-new', title: '新会话', updated_at: '2026-01-09T00:00:00Z', plan_mode: true}
];

// A page with two sessions whose log is `log` (events by index); opens s-new.
async function openSession(log, handlers) {
  const p = await loadWorkbench({
    server: Object.assign(
        {
          list_sessions: () => ({sessions: SESSIONS}),
          get_events: ({limit, before}) => {
            const end = before === undefined || before > log.length ? log.length : before;
            const start = limit === undefined || limit > end ? 0 : end - limit;
            return {events: log.slice(start, end), total: log.length, start, title: null};
          }
        },
        handlers || {})
  });
  const names = [...p.doc.querySelectorAll('.sv-session-name')].map((b) => b.textContent);
  const row = p.doc.querySelector('[data-session="s-new"] .sv-session-name');
  row.click();
  await p.settle();
  return Object.assign(p, {names});
}

const items = (p) => p.doc.querySelector('.sv-items');
const live = (p) => p.doc.querySelector('.sv-live');

test('the sessions list is newest first; a session opens with its title, plan mode and log', async () => {
  const p = await openSession(
      [ev(1, 'user_message', {text: '你好'}), ev(2, 'model_message', {text: '**你好**', tool_calls: []})]);
  assert.deepEqual(p.names, ['新会话', '旧会话']);
  assert.equal(p.doc.querySelector('.sv-chat-title').textContent, '新会话');
  assert.equal(p.doc.querySelector('[data-role="plan"]').checked, true);
  assert.equal(items(p).querySelector('.sv-user').textContent, '你好');
  assert.equal(items(p).querySelector('.sv-assistant strong').textContent, '你好');
  assert.deepEqual(
      plain(p.server.commands('get_events').map((c) => c.params)),
      [{cmd: 'get_events', session_id: 's-new', limit: 50}]);
  // Every request carried the token of the page's address as a bearer header.
  assert.ok(p.server.calls.every((c) => c.headers.Authorization === 'Bearer tok-123'));
  assert.ok(p.server.fetches.every((f) => !f.url.includes('tok-123')));
});

test('older events load by `before` the first drawn index and go above the others', async () => {
  const log = [];
  for (let i = 0; i < 120; i++) log.push(ev(i + 1, 'note', {text: 'n' + i}));
  const p = await openSession(log);
  const more = p.doc.querySelector('.sv-more');
  assert.equal(items(p).children.length, 50);
  assert.equal(items(p).firstElementChild.textContent, 'n70');
  assert.equal(more.hidden, false);
  more.click();
  await p.settle();
  assert.equal(p.server.commands('get_events')[1].params.before, 70);
  assert.equal(items(p).firstElementChild.textContent, 'n20');
  more.click();
  await p.settle();
  assert.equal(p.server.commands('get_events')[2].params.before, 20);
  assert.equal(items(p).children.length, 120);
  assert.equal(items(p).firstElementChild.textContent, 'n0');
  assert.equal(more.hidden, true);
});

test('a streamed reply is drawn delta by delta; a reset removes the partial text', async () => {
  const p = await openSession([]);
  const text = p.doc.querySelector('[data-role="text"]');
  text.value = '算 2 加 3';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  const [stream] = p.server.streams;
  assert.deepEqual(plain(stream.body), {session_id: 's-new', text: '算 2 加 3', images: [], files: []});
  assert.equal(stream.headers.Authorization, 'Bearer tok-123');
  const shown = () => live(p).querySelector('.sv-md').textContent.trim();

  stream.feed.event({kind: 'reasoning_delta', text: '想一想'});
  stream.feed.event({kind: 'text_delta', text: '答案'});
  await p.settle();
  assert.equal(shown(), '答案');
  assert.equal(live(p).querySelector('.sv-reason-text').textContent, '想一想');
  stream.feed.write('data: {"kind":"text_delta",');  // an event split across two reads
  await p.settle();
  stream.feed.write('"text":"是 4"}\n\n:\n\n');
  await p.settle();
  assert.equal(shown(), '答案是 4');

  stream.feed.event({kind: 'text_reset'});
  stream.feed.event({kind: 'reasoning_reset'});
  await p.settle();
  assert.equal(shown(), '');
  assert.equal(live(p).querySelector('.sv-reason').hidden, true);
  stream.feed.event({kind: 'stream_retry', attempt: 1, max: 3});
  await p.settle();
  assert.match(live(p).querySelector('.sv-live-note').textContent, /重试中（第 1 \/ 3 次）/);
  stream.feed.event({kind: 'text_delta', text: '答案是 5'});
  await p.settle();
  assert.equal(shown(), '答案是 5');
  assert.equal(live(p).querySelector('.sv-live-note').textContent, '');
  assert.equal(p.doc.querySelector('[data-role="stop"]').disabled, false);

  stream.feed.event({kind: 'stream_done'});
  stream.feed.end();
  await p.settle();
  assert.equal(live(p).hidden, true);
  assert.equal(p.doc.querySelector('[data-role="stop"]').disabled, true);
});

test('after a turn the events the subscription missed are drawn from the log, once', async () => {
  const log = [ev(1, 'user_message', {text: '算 2 加 3'})];
  const p = await openSession(log);
  p.doc.querySelector('[data-role="text"]').value = '算 2 加 3';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  log.push(ev(2, 'model_message', {text: '是 5', tool_calls: []}), ev(3, 'note', {text: '已记录'}));
  p.server.publish({session_id: 's-new', parent: null, event: log[1]});
  p.server.streams[0].feed.event({kind: 'stream_done'});
  p.server.streams[0].feed.end();
  await p.settle();
  assert.equal(p.server.commands('get_events').length, 2);
  assert.deepEqual([...items(p).children].map((n) => n.textContent.trim()), ['算 2 加 3', '是 5', '已记录']);
});

test('a failed turn shows its text; a stream cut without its closing value says so', async () => {
  const p = await openSession([]);
  const send = (t) => {
    p.doc.querySelector('[data-role="text"]').value = t;
    p.doc.querySelector('[data-role="send"]').click();
  };
  send('一');
  await p.settle();
  p.server.streams[0].feed.event({kind: 'text_delta', text: '部分'});
  p.server.streams[0].feed.event({kind: 'stream_error', message: 'agent error: 模型不可用'});
  p.server.streams[0].feed.end();
  await p.settle();
  assert.equal(live(p).hidden, true);
  // The workbench speaks Chinese: the protocol's English head goes.
  assert.equal(items(p).lastElementChild.textContent, '发送失败：模型不可用');
  send('二');
  await p.settle();
  p.server.streams[1].feed.end();
  await p.settle();
  assert.equal(items(p).lastElementChild.textContent, '发送失败：连接中断，回复未完整送达');
});

test('live events of the shown session are drawn once, tool calls folded under their message', async () => {
  const p = await openSession([ev(1, 'user_message', {text: '算 2 加 3'})]);
  const [sub] = p.server.subscriptions;
  assert.equal(sub.headers.Authorization, 'Bearer tok-123');
  const call = {id: 'c1', name: 'add', input: {a: 2, b: 3}};
  p.server.publish({session_id: 's-new', parent: null, event: ev(1, 'user_message', {text: '算 2 加 3'})});
  p.server.publish(
      {session_id: 's-new', parent: null, event: ev(2, 'model_message', {text: null, tool_calls: [call]})});
  p.server.publish(
      {session_id: 's-new', parent: null, event: ev(3, 'tool_result', {call_id: 'c1', ok: true, output: 5})});
  p.server.publish({session_id: 's-old', parent: null, event: ev(3, 'note', {text: '别的会话'})});
  p.server.publish(
      {session_id: 's-new', parent: null, event: ev(4, 'model_message', {text: '结果是 5', tool_calls: []})});
  await p.settle();
  assert.equal(items(p).querySelectorAll('.sv-user').length, 1);
  const tool = items(p).querySelector('.sv-assistant .sv-tool[data-call="c1"]');
  assert.equal(tool.querySelector('.sv-tool-name').textContent, 'add');
  assert.equal(tool.querySelector('.sv-tool-output').textContent, '5');
  assert.equal(tool.querySelector('.sv-tool-state').textContent, '完成');
  assert.equal(items(p).lastElementChild.textContent.trim(), '结果是 5');
  assert.ok(!items(p).textContent.includes('别的会话'));
  // Titles and running turns reach the list.
  p.server.publish(
      {session_id: 's-old', parent: null, event: ev(0, 'session_title_changed', {title: '改名了'})});
  p.server.publish(
      {session_id: 's-old', parent: null, event: ev(9, 'turn_started', {turn: 1, user_input: 'x'})});
  await p.settle();
  assert.equal(p.doc.querySelector('[data-session="s-old"] .sv-session-name').textContent, '改名了');
  assert.ok(p.doc.querySelector('[data-session="s-old"] .sv-dot'));
});

// A session that grows while it is shown keeps only its newest 200 events drawn; the older ones
// come back through 加载更早的消息 from the first drawn index. Events of other sessions change at
// most their row of the list, whose other rows keep their nodes.
test('the shown session keeps a window of drawn events; other sessions cost a row', async () => {
  const log = [];
  for (let i = 0; i < 50; i++) log.push(ev(i + 1, 'note', {text: 'n' + i}));
  const p = await openSession(log);
  for (let i = 50; i < 450; i++) {
    log.push(ev(i + 1, 'note', {text: 'n' + i}));
    p.server.publish({session_id: 's-new', parent: null, event: log[i]});
  }
  await p.settle();
  const more = p.doc.querySelector('.sv-more');
  assert.equal(items(p).children.length, 200);
  assert.equal(items(p).firstElementChild.textContent, 'n250');
  assert.equal(items(p).lastElementChild.textContent, 'n449');
  assert.equal(more.hidden, false);
  more.click();
  await p.settle();
  assert.equal(p.server.commands('get_events').pop().params.before, 250);
  assert.equal(items(p).firstElementChild.textContent, 'n200');
  assert.equal(items(p).children.length, 250);

  const newRow = p.doc.querySelector('[data-session="s-new"]');
  p.server.publish({session_id: 's-old', parent: null, event: ev(9, 'turn_started', {turn: 1, user_input: 'x'})});
  p.server.publish({session_id: 's-old', parent: null, event: ev(10, 'note', {text: '别的会话'})});
  await p.settle();
  assert.ok(p.doc.querySelector('[data-session="s-old"] .sv-dot'));
  assert.equal(p.doc.querySelector('[data-session="s-new"]'), newRow, 'the other row keeps its nodes');
  assert.ok(!items(p).textContent.includes('别的会话'));
  assert.equal(items(p).children.length, 250);
});

// After a resync the session is read again while live events go on: those that arrive before the
// page's answer follow it, and every drawn event keeps the log index its seq gives it, so paging
// back after the window moved on leaves none of them out (nor what the subscription missed).
test('after a resync the drawn window pages back from the log index of its first event', async () => {
  const log = [];
  const add = (n) => {
    for (let k = 0; k < n; k++) {
      const i = log.length;
      log.push(ev(i + 1, 'note', {text: 'n' + i}));
    }
  };
  const publish = (p, from) => {
    for (let i = from; i < log.length; i++) p.server.publish({session_id: 's-new', parent: null, event: log[i]});
  };
  add(50);
  let hold = null;  // the answer of a get_events held back, read when it was asked
  const p = await openSession(log, {
    get_events: ({limit, before}) => {
      const end = before === undefined || before > log.length ? log.length : before;
      const start = limit === undefined || limit > end ? 0 : end - limit;
      const answer = {events: log.slice(start, end), total: log.length, start, title: null};
      if (!hold) return answer;
      return new Promise((resolve) => hold.push(() => resolve(answer)));
    }
  });
  add(200);  // missed: the subscription fell behind
  hold = [];
  p.server.publish({kind: 'session_resync'});
  await p.settle();
  assert.equal(hold.length, 1, 'the session is read again');
  const missedUntil = log.length;
  add(10);
  publish(p, missedUntil);  // published while the page's answer is on its way
  await p.settle();
  const release = hold;
  hold = null;
  release.forEach((r) => r());
  await p.settle();
  const texts = () => [...items(p).children].map((n) => n.textContent);
  assert.deepEqual(texts().slice(-11), ['n249'].concat([...Array(10).keys()].map((k) => 'n' + (250 + k))));

  const from = log.length;
  add(200);
  publish(p, from);
  await p.settle();
  assert.equal(items(p).children.length, 200);
  assert.equal(items(p).firstElementChild.textContent, 'n260');
  p.doc.querySelector('.sv-more').click();
  await p.settle();
  assert.equal(p.server.commands('get_events').pop().params.before, 260);
  const shown = texts();
  assert.equal(shown[0], 'n210');
  assert.deepEqual(shown.slice(40, 51), [...Array(11).keys()].map((k) => 'n' + (250 + k)));
  assert.equal(new Set(shown).size, shown.length, 'none drawn twice');
});

test('markup in a reply, a user message or a tool output is drawn as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const p = await openSession([
    ev(1, 'user_message', {text: evil}),
    ev(2, 'model_message',
       {text: '看这个 ' + evil + ' 和 `<b>code</b>`', tool_calls: [{id: 'c', name: evil, input: {q: evil}}]}),
    ev(3, 'tool_result', {call_id: 'c', ok: false, output: {error: evil}})
  ]);
  const text = p.doc.querySelector('[data-role="text"]');
  text.value = 'x';
  p.doc.querySelector('[data-role="send"]').click();
  await p.settle();
  p.server.streams[0].feed.event({kind: 'text_delta', text: evil});
  await p.settle();
  for (const node of [items(p), live(p)]) {
    assert.equal(node.querySelector('img'), null);
    assert.equal(node.querySelector('[onerror]'), null);
  }
  assert.ok(items(p).querySelector('.sv-assistant .sv-md').textContent.includes(evil));
  assert.equal(items(p).querySelector('.sv-assistant .sv-md code').textContent, '<b>code</b>');
  assert.equal(live(p).querySelector('.sv-md').textContent.trim(), evil);
  assert.equal(items(p).querySelector('.sv-user').textContent, evil);
  assert.equal(items(p).querySelector('.sv-tool-name').textContent, evil);
  assert.equal(p.win.__pwned, undefined);
});

test('new, renamed and deleted sessions go through their commands', async () => {
  let list = SESSIONS.slice();
  const p = await openSession([], {
    list_sessions: () => ({sessions: list}),
    create_session: ({id}) => {
      list = list.concat([{id, title: null, updated_at: '2026-01-10T00:00:00Z'}]);
      return {session_id: id};
    },
    set_session_title: ({session_id, title}) => ({session_id, title: title.trim()}),
    delete_session: ({session_id}) => {
      list = list.filter((s) => s.id !== session_id);
      return {deleted: session_id};
    }
  });
  p.doc.querySelector('[data-role="new-session"]').click();
  await p.settle();
  const created = p.server.commands('create_session')[0].params.id;
  assert.match(created, /^s-/);
  assert.equal(p.doc.querySelector('.sv-session.sv-on').getAttribute('data-session'), created);
  assert.equal(p.doc.querySelector('.sv-chat-title').textContent, '未命名会话');

  p.doc.querySelector('[data-session="s-old"] [data-role="rename"]').click();
  const input = p.doc.querySelector('.sv-title-edit');
  input.value = ' 重要 ';
  input.dispatchEvent(new p.win.KeyboardEvent('keydown', {key: 'Enter'}));
  await p.settle();
  assert.deepEqual(
      plain(p.server.commands('set_session_title')[0].params),
      {cmd: 'set_session_title', session_id: 's-old', title: ' 重要 '});
  assert.equal(p.doc.querySelector('[data-session="s-old"] .sv-session-name').textContent, '重要');

  const del = () => p.doc.querySelector(`[data-session="${created}"] [data-role="delete"]`);
  del().click();
  assert.equal(p.server.commands('delete_session').length, 0);
  del().click();
  await p.settle();
  assert.equal(p.server.commands('delete_session')[0].params.session_id, created);
  assert.equal(p.doc.querySelector(`[data-session="${created}"]`), null);
  assert.equal(p.doc.querySelector('.sv-empty').hidden, false);
});

test('a running turn is seen on opening and stopped with cancel_session', async () => {
  const p =
      await openSession([], {turn_active: () => ({active: true}), cancel_session: () => ({cancelled: true})});
  const stop = p.doc.querySelector('[data-role="stop"]');
  assert.equal(stop.disabled, false);
  assert.equal(p.doc.querySelector('[data-role="send"]').disabled, true);
  stop.click();
  await p.settle();
  assert.deepEqual(
      plain(p.server.commands('cancel_session')[0].params), {cmd: 'cancel_session', session_id: 's-new'});
  p.server.publish({
    session_id: 's-new',
    parent: null,
    event: ev(5, 'turn_ended', {turn: 1, reason: 'stopped', steps: 1, usage: null})
  });
  await p.settle();
  assert.equal(stop.disabled, true);
  assert.equal(items(p).lastElementChild.textContent, '本轮已停止');
});

// The application's log of a shell command the model ran (its output with markup and two lines on
// stdout, a line on stderr, exit code 3): the box shows each stream's lines as text, not the
// result's JSON with its "\n" escapes.
test('a command\'s output is shown as its lines, each stream on its own, as text', async () => {
  const p = await openSession(replies.data('get_events#shell').events);
  const box = items(p).querySelector('.sv-tool[data-call="call-shell"]');
  const stream = (name) => box.querySelector(`.sv-tool-output [data-stream="${name}"]`);
  assert.deepEqual(stream('stdout').textContent.split('\n'), ['a <b>&amp;', '第二行']);
  assert.equal(stream('stdout').children.length, 0);
  assert.equal(stream('stderr').textContent, '出错了');
  assert.equal(box.querySelector('.sv-tool-meta').textContent, '退出码 3');
  assert.ok(!box.querySelector('.sv-tool-output').textContent.includes('\\n'));
  assert.equal(box.querySelector('.sv-tool-state').textContent, '完成');
});

// The + button gives the keyboard to the new session's composer: what is typed next goes there,
// and a space or an Enter pressed on + before it answered makes no second session.
test('a new session puts the cursor in the composer, and + makes one session however often pressed meanwhile', async () => {
  let list = SESSIONS.slice();
  let answer = null;
  const p = await openSession([], {
    list_sessions: () => ({sessions: list}),
    create_session: ({id}) => new Promise((resolve) => {
      answer = () => {
        list = list.concat([{id, title: null, updated_at: '2026-01-10T00:00:00Z'}]);
        resolve({session_id: id});
      };
    })
  });
  const add = p.doc.querySelector('[data-role="new-session"]');
  add.focus();
  add.click();
  // The keys a user types on the focused button are presses of it.
  add.click();
  add.click();
  await p.settle();
  answer();
  await p.settle();
  assert.equal(p.server.commands('create_session').length, 1);
  const created = p.server.commands('create_session')[0].params.id;
  assert.equal(p.doc.querySelector('.sv-session.sv-on').getAttribute('data-session'), created);
  assert.equal(p.doc.activeElement, p.doc.querySelector('[data-role="text"]'));
});

// A session picked while + is still being answered stays the one shown: the new session joins the
// list without taking the chat or the keyboard from the session the user went to meanwhile.
test('a session picked while + is being answered stays open; the new one is listed', async () => {
  let list = SESSIONS.slice();
  let answer = null;
  const p = await openSession([], {
    list_sessions: () => ({sessions: list}),
    create_session: ({id}) => new Promise((resolve) => {
      answer = () => {
        list = list.concat([{id, title: null, updated_at: '2026-01-10T00:00:00Z'}]);
        resolve({session_id: id});
      };
    })
  });
  p.doc.querySelector('[data-role="new-session"]').click();
  await p.settle();
  const old = p.doc.querySelector('[data-session="s-old"] .sv-session-name');
  old.focus();
  old.click();
  await p.settle();
  answer();
  await p.settle();
  const created = p.server.commands('create_session')[0].params.id;
  assert.equal(p.doc.querySelector('.sv-session.sv-on').getAttribute('data-session'), 's-old');
  assert.ok(p.doc.querySelector('[data-session="' + created + '"]'), 'the new session is listed');
  assert.equal(p.server.commands('get_events').slice(-1)[0].params.session_id, 's-old');
  assert.notEqual(p.doc.activeElement, p.doc.querySelector('[data-role="text"]'));
});
