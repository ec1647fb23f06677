'use strict';
// The profile module: extension attributes, what is published, avatar resolution and its
// command pattern, the size reduction of cropped avatars, presence helpers and the editor.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

const ME = 'aa'.repeat(32);
const ref = (c) => 'b3:' + c.repeat(64);
const png = (tag) => 'data:image/png;base64,' + tag;

async function withProfile(backend, record) {
  const page = await loadPage({
    backend: Object.assign({
      profile_load: () => JSON.stringify(record ? {[ME]: record} : {}),
      profile_save: () => null,
      update_profile: () => null,
      presence_set: () => null,
      blob_put: () => ref('f'),
      blob_cached: (a) => a.references.map(() => ''),
      blob_get: () => ''
    }, backend)
  });
  page.win.Identity.setCurrent(ME);
  await page.win.Profile.load();
  return page;
}

test('extension attributes: the first of a duplicate wins, reserved keys go', async () => {
  const page = await loadPage({backend: null});
  const norm = (rows) => plain(page.win.Profile.normalizeExtAttrs(rows));
  assert.deepEqual(norm([
    {key: ' city ', value: '上海', note: 'n'}, {key: 'city', value: '北京'}, {key: 'status', value: 'x'},
    {key: 'presence', value: 'x'}, {key: 'name', value: 'x'}, {key: '__note:city', value: 'x'}, {key: ' '},
    'text', null, [1], {key: 'age', value: 30}
  ]),
                   [{key: 'city', value: '上海', note: 'n'}, {key: 'age', value: '30', note: ''}]);
  assert.deepEqual(norm('not a list'), []);
  assert.deepEqual(norm(undefined), []);
});

test('publish sends the whole profile; the avatar is uploaded again from its picture', async (t) => {
  await t.test('a full record', async () => {
    const page = await withProfile({}, {
      displayName: ' 小明 ', status: 'busy', statusText: '在开会', bio: 'hi', links: 'a.org, b.org\nc.org,, ',
      locale: 'zh-CN', avatar: ref('1'), avatarData: png('AAAA'),
      extAttrs: [{key: 'city', value: '上海', note: ''}, {key: 'name', value: 'x'}]
    });
    assert.equal(await page.win.Profile.publish(), true);
    assert.deepEqual(plain(page.bridge.commands('blob_put')[0].args), {dataB64: 'AAAA', mime: 'image/png'});
    assert.deepEqual(plain(page.bridge.commands('update_profile')[0].args), {
      displayName: '小明', bio: 'hi', statusText: '在开会', links: ['a.org', 'b.org', 'c.org'], locale: 'zh-CN',
      status: 'busy', avatar: ref('f'), attributes: [{key: 'city', value: '上海', note: ''}]
    });
    // The uploaded picture is known by its reference without asking anyone.
    assert.equal(await page.win.Profile.resolveAvatar(ref('f')), png('AAAA'));
  });
  await t.test('an empty record falls back to the nickname; a non-picture avatar is not sent', async () => {
    const page = await withProfile({}, {avatar: 'javascript:alert(1)'});
    page.win.Identity.setName(ME, '昵称');
    assert.equal(await page.win.Profile.publish(), true);
    assert.deepEqual(plain(page.bridge.commands('update_profile')[0].args), {
      displayName: '昵称', bio: '', statusText: '', links: [], locale: '', status: '', avatar: '', attributes: []
    });
    assert.equal(page.bridge.commands('blob_put').length, 0);
  });
  await t.test('a refused publication is shown and answers false', async () => {
    const page = await withProfile({update_profile: () => Promise.reject(new Error('尚未连接'))}, {});
    assert.equal(await page.win.Profile.publish(), false);
    assert.equal(page.doc.getElementById('vx-toast').textContent, '资料发布失败：尚未连接');
  });
  await t.test('without a current identity nothing is published', async () => {
    const page = await withProfile({}, {});
    page.win.Identity.setCurrent('');
    assert.equal(await page.win.Profile.publish(), false);
    assert.equal(page.bridge.commands('update_profile').length, 0);
  });
});

test('resolveList: one blob_cached call for all misses, then blob_get per remaining one', async () => {
  const cached = {[ref('2')]: png('two')};
  const remote = {[ref('3')]: png('three')};
  const page = await withProfile({
    blob_cached: (a) => a.references.map((r) => cached[r] || ''),
    blob_get: (a) => remote[a.reference] || 'not a picture'
  });
  const P = page.win.Profile;
  P.rememberEntityAvatar('e1', ref('1'), png('one'));
  const entries = [
    {id: 'e1', avatar: ref('1')}, {id: 'e2', avatar: ref('2')}, {id: 'e3', avatar: ref('3'), homeNode: 'hn'},
    {id: 'e4', avatar: ref('4')}, {id: 'e5', avatar: png('five')}, {id: 'e6', avatar: 'javascript:x'},
    {avatar: ref('5')}
  ];
  let calls = 0;
  await P.resolveList(entries, () => calls++);
  assert.equal(calls, 1);
  assert.deepEqual(plain(entries.map((e) => e.avatar)),
                   [png('one'), png('two'), png('three'), ref('4'), png('five'), 'javascript:x', ref('5')]);
  assert.deepEqual(plain(page.bridge.commands('blob_cached').map((c) => c.args.references)),
                   [[ref('2'), ref('3'), ref('4')], [ref('3')], [ref('4')]]);
  assert.deepEqual(plain(page.bridge.commands('blob_get').map((c) => c.args)),
                   [{reference: ref('3'), homeNode: 'hn'}, {reference: ref('4'), homeNode: ''}]);
  // A second pass over the same references touches nothing.
  const again = [{id: 'e2', avatar: ref('2')}, {id: 'e3', avatar: ref('3')}];
  await P.resolveList(again, () => calls++);
  assert.equal(calls, 2);
  assert.equal(page.bridge.calls.filter((c) => c.cmd.startsWith('blob_')).length, 5);
  assert.deepEqual(plain(again.map((e) => e.avatar)), [png('two'), png('three')]);
  // An empty list still calls back.
  await P.resolveList([], () => calls++);
  assert.equal(calls, 3);
  // A changed reference is not shown from memory; a forgotten one is found again on disk.
  assert.equal(P.displayAvatar('e2', ref('9')), '');
  P.invalidateEntityAvatar('e2');
  assert.equal(P.displayAvatar('e2', ''), '');
  assert.equal(P.displayAvatar('e2', ref('2')), png('two'));
});

test('a cropped avatar of 204 800 characters is kept; one more is redrawn at 192 × 192', async (t) => {
  const page = await loadPage({backend: null});
  const w = page.win;
  const drawn = [];
  let out = 'data:image/jpeg;base64,small';
  w.Image = class {
    set src(v) {
      this._src = v;
      Promise.resolve().then(() => this.onload());
    }
    get src() { return this._src; }
  };
  w.HTMLCanvasElement.prototype.getContext = function() {
    const canvas = this;
    return {
      fillRect() {},
      drawImage() { drawn.push([canvas.width, canvas.height]); }
    };
  };
  w.HTMLCanvasElement.prototype.toDataURL = function(type, q) {
    drawn.push([type, q]);
    return out;
  };
  const big = (n) => 'data:image/jpeg;base64,' + 'A'.repeat(n - 'data:image/jpeg;base64,'.length);
  await t.test('at the limit', async () => {
    assert.equal(await w.Profile.shrinkAvatar(big(204800)), big(204800));
    assert.deepEqual(drawn, []);
  });
  await t.test('one over', async () => {
    assert.equal(await w.Profile.shrinkAvatar(big(204801)), out);
    assert.deepEqual(plain(drawn), [[192, 192], ['image/jpeg', 0.72]]);
  });
  await t.test('still too large after the redraw', async () => {
    out = big(204801);
    await assert.rejects(w.Profile.shrinkAvatar(big(300000)), {message: '图片太大，请换更简单的图'});
  });
  await t.test('a cover over 280 KiB is redrawn at 800 × 268', async () => {
    drawn.length = 0;
    out = 'data:image/jpeg;base64,c';
    assert.equal(await w.Profile.shrinkCover(big(286721)), out);
    assert.deepEqual(plain(drawn[0]), [800, 268]);
  });
});

test('presence colours and labels', async () => {
  const page = await loadPage({backend: null});
  const P = page.win.Profile;
  const table = [['online', '#22c55e', '在线'], ['away', '#f59e0b', '离开'], ['busy', '#ef4444', '忙碌'],
                 ['dnd', '#ef4444', '勿扰'], ['', '#94a3b8', '离线'], ['<b>', '#94a3b8', '离线'], [undefined, '#94a3b8', '离线']];
  for (const [v, color, label] of table) {
    assert.equal(P.presenceColor(v), color, String(v));
    assert.equal(P.presenceLabel(v), label, String(v));
  }
  assert.match(P.presenceDot('away', 14), /^<span class="pdot" style="width:14px;height:14px;background:#f59e0b"><\/span>$/);
  assert.equal(P.statusLabel('dnd'), '勿扰');
  assert.equal(P.statusLabel(''), '（不设置）');
  assert.equal(P.statusLabel('x'), 'x');
  assert.equal(P.statusLabel(null), '');
});

test('faces use only picture URIs and show names as text', async () => {
  const page = await loadPage({backend: null});
  const P = page.win.Profile;
  const box = page.doc.createElement('div');
  box.innerHTML = P.faceHtml('x', '<img src=y>', 28, '', 'javascript:alert(1)');
  assert.equal(box.querySelector('img'), null);
  assert.equal(box.textContent, '<');
  assert.ok(box.firstChild.classList.contains('av-sm'));
  box.innerHTML = P.faceHtml('x', 'n', 40, '', png('p"><b>'));
  assert.equal(box.querySelector('b'), null);
  assert.ok(box.firstChild.classList.contains('av-img'));
  box.innerHTML = P.avatarHtml('javascript:x', '<', 40);
  assert.equal(box.querySelector('img'), null);
  assert.equal(box.textContent, '<');
});

test('the profile editor saves locally, then publishes', async (t) => {
  await t.test('保存并发布', async () => {
    const page = await withProfile({}, {extAttrs: [{key: 'city', value: '上海', note: ''}], avatar: ref('1')});
    const saved = [];
    page.win.__QV__.invoke = ((inv) => (cmd, a) => {
      if (cmd === 'profile_save') saved.push(JSON.parse(a.data));
      return inv(cmd, a);
    })(page.win.__QV__.invoke);
    page.win.openProfileModal();
    const $ = (id) => page.doc.getElementById(id);
    assert.ok($('profile-modal').classList.contains('on'));
    assert.equal($('pf-attrs-tip').textContent, '已配置 1 项');
    $('pf-name').value = ' 新名字 ';
    $('pf-bio').value = ' 新简介 ';
    $('pf-status').value = 'away';
    $('pf-links').value = 'a.org,b.org';
    page.doc.querySelector('#profile-modal [data-pf="save"]').click();
    await page.settle();
    assert.deepEqual(plain(saved.pop()), {
      displayName: '新名字', status: 'away', statusText: '', bio: '新简介', links: ['a.org', 'b.org'], locale: '',
      avatar: ref('1'), avatarData: '', extAttrs: [{key: 'city', value: '上海', note: ''}]
    });
    const args = page.bridge.commands('update_profile')[0].args;
    assert.equal(args.displayName, '新名字');
    assert.equal(args.avatar, ref('1'));
    assert.deepEqual(plain(page.bridge.commands('presence_set')[0].args), {status: 'away'});
    assert.equal(page.win.Identity.nameOf(ME), '新名字');
    assert.equal($('profile-modal').classList.contains('on'), false);
    assert.equal($('vx-toast').textContent, '资料已保存并发布');
  });
  await t.test('a failed publication keeps the local save', async () => {
    const page = await withProfile({update_profile: () => Promise.reject('尚未连接')}, {});
    page.win.openProfileModal();
    page.doc.querySelector('#profile-modal [data-pf="unset"]').click();
    page.doc.querySelector('#profile-modal [data-pf="save"]').click();
    await page.settle();
    assert.equal(page.doc.getElementById('vx-toast').textContent, '资料已本地保存（连接后自动发布）');
    assert.equal(page.win.Profile.get(ME).avatar, '');
  });
  await t.test('the attribute editor skips reserved keys', async () => {
    const page = await withProfile({}, {});
    page.win.openProfileModal();
    page.doc.querySelector('#profile-modal [data-pf="attrs"]').click();
    const m = page.doc.getElementById('pf-attrs-modal');
    assert.match(m.textContent, /暂无扩展属性/);
    for (const [k, v] of [['status', 'x'], ['city', '上海']]) {
      m.querySelector('[data-pa="add"]').click();
      const row = Array.from(m.querySelectorAll('tr[data-i]')).pop();
      for (const [f, val] of [['key', k], ['value', v]]) {
        const input = row.querySelector(`[data-f="${f}"]`);
        input.value = val;
        input.dispatchEvent(new page.win.Event('input', {bubbles: true}));
      }
    }
    const seen = [];
    page.win.toast = (msg) => seen.push(msg);
    m.querySelector('[data-pa="save"]').click();
    await page.settle();
    assert.deepEqual(seen, ['含系统保留键，已跳过；请改名后再保存', '扩展属性已保存并发布']);
    assert.deepEqual(plain(page.win.Profile.get(ME).extAttrs), [{key: 'city', value: '上海', note: ''}]);
    assert.equal(page.doc.getElementById('pf-attrs-tip').textContent, '已配置 1 项');
  });
});
