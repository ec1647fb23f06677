'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage, plain} = require('./support/page');

async function withUserTable(table) {
  let current = table;
  const page = await loadPage({
    backend: {
      actbar_load: () => (typeof current === 'string' ? current : JSON.stringify(current)),
      actbar_register: (a) => {
        if (!a.item || !a.item.id) throw 'item 须含非空 id';
        current =
            [].concat(JSON.parse(typeof current === 'string' ? '[]' : JSON.stringify(current)), [a.item]);
        return null;
      },
      actbar_remove: (a) => {
        current = current.filter((e) => e.id !== a.id);
        return null;
      }
    }
  });
  return page;
}

const ids = (page) => plain(page.win.Actbar.list().map((e) => e.id));

test('merging the two tables', async (t) => {
  const cases = [
    {name: 'no user entries', user: [], want: ['im', 'zel', 'entities', 'models', 'channels']}, {
      name: 'a user entry hides a built-in one',
      user: [{id: 'models', hidden: true}],
      want: ['im', 'zel', 'entities', 'channels']
    },
    {
      name: 'a user order moves messaging last',
      user: [{id: 'im', order: 60}],
      want: ['zel', 'entities', 'models', 'channels', 'im']
    },
    {
      name: 'a new id without order comes first',
      user: [{id: 'web', type: 'iframe', url: 'https://x'}],
      want: ['web', 'im', 'zel', 'entities', 'models', 'channels']
    },
    {
      name: 'a built-in id without order keeps its place',
      user: [{id: 'zel', title: '工作台'}],
      want: ['im', 'zel', 'entities', 'models', 'channels']
    },
    {
      name: 'numeric text sorts by value',
      user: [{id: 'n', order: '45'}, {id: 'bad', order: 'x'}],
      want: ['bad', 'im', 'zel', 'entities', 'models', 'n', 'channels']
    },
    {
      name: 'entries without id are ignored',
      user: [{title: 'x'}, {id: ''}],
      want: ['im', 'zel', 'entities', 'models', 'channels']
    },
    {name: 'a malformed user table', user: '{oops', want: ['im', 'zel', 'entities', 'models', 'channels']}
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await withUserTable(c.user);
      assert.deepEqual(ids(page), c.want);
    });
  }

  await t.test('members of the built-in entry survive a partial user entry', async () => {
    const page = await withUserTable([{id: 'im', order: 60}]);
    const im = page.doc.getElementById('act-im');
    assert.equal(im.title, '即时通讯');
    assert.equal(im.getAttribute('data-panel'), 'im');
    assert.ok(im.classList.contains('active'));
  });

  await t.test('a workbench entry of any id opens the workbench panel', async () => {
    const page = await withUserTable([{id: 'wb2', type: 'workbench', order: 99}]);
    assert.equal(page.doc.getElementById('act-wb2').getAttribute('data-panel'), 'zel');
  });
});

test('drawing and frames', async (t) => {
  await t.test('titles with markup are attribute text', async () => {
    const page = await withUserTable([{id: 'x"y', title: '<b>"q"</b>\'', order: 1}]);
    const btn = page.doc.querySelector('#actbar-items .act');
    assert.equal(btn.title, '<b>"q"</b>\'');
    assert.equal(btn.id, 'act-x"y');
    assert.equal(page.doc.querySelector('#actbar-items b'), null);
  });

  await t.test('a frame entry opens one tab and one frame however often it is clicked', async () => {
    const page = await withUserTable(
        [{id: 'web', type: 'iframe', url: 'http://127.0.0.1:9/x', title: 'Web', order: 99}]);
    const btn = page.doc.querySelector('[data-actbar-id="web"]');
    assert.equal(btn.getAttribute('data-panel'), 'ext:web');
    btn.click();
    btn.click();
    const stage = page.doc.getElementById('ext-stage');
    assert.equal(stage.querySelectorAll('iframe.ext-frame').length, 1);
    assert.equal(page.doc.querySelectorAll('#tabstrip .tab').length, 1);
    assert.equal(page.win.Tabs.active(), 'ext:web');
    assert.equal(stage.hidden, false);
    assert.ok(page.doc.body.classList.contains('zel-full'));
    assert.ok(btn.classList.contains('active'));
    // another tab hides the stage but keeps the frame
    page.win.Tabs.open({key: 'n:1', title: 'n'});
    assert.equal(stage.hidden, true);
    page.win.Tabs.activate('ext:web');
    assert.equal(stage.hidden, false);
    assert.equal(stage.querySelectorAll('iframe').length, 1);
  });

  await t.test('frames load only web pages', async () => {
    const cases = [
      ['javascript:alert(1)', 'about:blank'], [' JavaScript:x', 'about:blank'],
      ['data:text/html,x', 'about:blank'], [undefined, 'about:blank'],
      ['https://example.org/', 'https://example.org/']
    ];
    for (const [url, want] of cases) {
      const page = await withUserTable([{id: 'f', type: 'iframe', url}]);
      page.doc.querySelector('[data-actbar-id="f"]').click();
      assert.equal(page.doc.querySelector('#ext-stage iframe').getAttribute('src'), want, String(url));
    }
  });
});

test('live updates', async (t) => {
  await t.test('register and remove redraw through the actbar event', async () => {
    const page = await withUserTable([]);
    await page.win.Actbar.register({id: 'models', hidden: true});
    assert.deepEqual(ids(page).includes('models'), true, 'no reload of its own');
    page.bridge.emit('core://event', {type: 'actbar'});
    await page.settle();
    assert.equal(ids(page).includes('models'), false);
    await page.win.Actbar.remove('models');
    page.bridge.emit('core://event', {type: 'actbar'});
    await page.settle();
    assert.equal(ids(page).includes('models'), true);
    assert.equal(page.doc.querySelectorAll('#actbar-items .act').length, 5);
  });

  await t.test('a refused register rejects with the command error', async () => {
    const page = await withUserTable([]);
    await assert.rejects(page.win.Actbar.register({}), (e) => e === 'item 须含非空 id');
  });

  await t.test('the messaging badge is repainted after each draw', async () => {
    const page = await withUserTable([]);
    page.run('window.__painted = 0; window.paintActUnread = function () { window.__painted++; };');
    await page.win.Actbar.reload();
    assert.equal(page.win.__painted, 1);
  });
});
