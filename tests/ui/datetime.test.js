'use strict';
// Dates and times in the page: one local form, year first, whatever the browser's language.
const test = require('node:test');
const assert = require('node:assert/strict');
const {loadPage} = require('./support/page');

test('dates and times', async (t) => {
  for (const language of ['en-US', 'zh-CN', 'de-DE']) {
    await t.test(`browser language ${language}`, async () => {
      const page = await loadPage({language, backend: {}});
      const at = new page.win.Date(2026, 0, 2, 3, 4, 5).getTime();
      assert.equal(page.win.vxDateTime(at), '2026-01-02 03:04:05');
      assert.equal(page.win.vxDateTime(new page.win.Date(2025, 11, 31, 23, 59, 58).getTime()), '2025-12-31 23:59:58');
      for (const none of [undefined, null, '', 'x', NaN]) assert.equal(page.win.vxDateTime(none), '');
    });
  }

  await t.test('the device list shows that form', async () => {
    const at = (page) => new page.win.Date(2026, 6, 8, 9, 10, 11).getTime();
    const backend = {
      device_self: () => ({account: 'f'.repeat(64), device: 'a'.repeat(64), multiDevice: true, admin: true}),
      device_list: () => [{device: 'b'.repeat(64), label: 'x', role: 'member', issuedAt: pageAt, lastSeen: pageAt,
                           online: false, revoked: null, current: false}],
    };
    let pageAt = 0;
    const page = await loadPage({language: 'en-US', backend});
    pageAt = at(page);
    await page.win.Devices.open();
    await page.settle();
    assert.equal(page.doc.querySelector('#sec-dev-list .dev-sub').textContent,
                 '授权于 2026-07-08 09:10:11 · 最近在线 2026-07-08 09:10:11');
  });
});
