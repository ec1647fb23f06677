#!/usr/bin/env python3
"""The boxes a newcomer sees, measured in the real window through WebKitWebDriver, against the
fake home node seeded with the friend Lin and Lin's channel. The registry is a closed port on
loopback, so the account form shows its failed domain list.

- log-in card: the domain drop-down's failure text and the identity and service placeholders of
  the connect form fit their boxes (a long one wraps, none is cut);
- the profile editor: its inputs keep their 40-pixel height and its buttons sit inside the box;
- the user menu: no label is cut ("通知与安全", "智能体设置");
- the emoji picker: the empty recent list's note runs across the grid, and an emoji is drawn in
  colour (a colour emoji font is installed), not as an empty box;
- an own file bubble: its size line is readable on the accent;
- the channel's tag on the cover is readable;
- a toast shown while a dialog is open lies above the dialog's scrim;
- the code the new device shows while it asks to join the account lies in a window of 800 by 880
  pixels (the brand half stacked above the card) without the user scrolling.
A failed send to the offline friend shows its cause in Chinese.

Needs a display, xdotool and a session bus (scripts/run-desktop-tests.sh runs it under Xvfb).
  newcomer_layout.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from window_run import PRELUDE, WindowRun, checker, closed_registry, report_broken_run  # noqa: E402

SEED = os.path.join(HERE, 'newcomer_layout_seed.json')
LIN = '51' * 32
CHANNEL = '73' * 32

# Measures shared by the checks: WCAG contrast of two colours (the first drawn with an opacity
# over the second), whether a control's text fits its box (wrapping counted), and two frames.
MEASURE = PRELUDE + '''
const rgba = (css) => {
  const m = /rgba?\\(([^)]+)\\)/.exec(css) || [0, '0,0,0,0'];
  const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number);
  return {r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1};
};
const lum = (c) => {
  const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
};
const contrast = (fg, bg, opacity) => {
  const a = (opacity === undefined ? 1 : opacity) * fg.a;
  const mix = {r: fg.r * a + bg.r * (1 - a), g: fg.g * a + bg.g * (1 - a), b: fg.b * a + bg.b * (1 - a)};
  const l1 = lum(mix), l2 = lum(bg);
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
};
const textOf = (el) => el.tagName === 'SELECT' ? ((el.options[el.selectedIndex] || el.options[0] || {}).text || '')
                                                : (el.value || el.placeholder || '');
// The text needs at most the room of the lines the box shows.
const fits = (el) => {
  const cs = getComputedStyle(el);
  const g = document.createElement('canvas').getContext('2d');
  g.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
  const need = g.measureText(textOf(el)).width;
  const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  const lineH = parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.2;
  const nowrap = /^(nowrap|pre)$/.test(cs.whiteSpace);
  const inner = el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
  const lines = nowrap ? 1 : Math.max(1, Math.round(inner / lineH));
  return need <= room * lines;
};
const readable = (c) => c >= 4.5 ? 'readable' : 'contrast ' + c.toFixed(2);
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const pause = (ms) => new Promise(r => setTimeout(r, ms));
'''

# The import panel's request road up to the code the new device shows. The fake node takes no
# pairing: the page's bridge is stood in for by a copy that answers the request and its cancel,
# and the code comes as the back end's event would bring it.
MIGRATION_CODE = '''
(async () => {
  await until(() => window.innerWidth === 800 && window.innerHeight === 880, 'the window at 800 × 880');
  const vx0 = window.VX;
  window.VX = Object.assign({}, vx0, {inv: (c, a, about) => c === 'pair_request' ? Promise.resolve({rid: 'layout-code'}) :
      c === 'pair_cancel' ? Promise.resolve(null) : vx0.inv(c, a, about)});
  const sel = $('acct-domain');
  const own = new Option('local.test', 'local.test');
  try {
    sel.add(own);
    sel.value = 'local.test';
    $('acct-local').value = 'lin';
    $('acct-pw').value = 'layout-pass-1';
    $('acct-import-link').click();
    await until(() => !$('acct-import').hidden && $('pj-request'), 'the import panel', 30000);
    $('pj-request').click();
    await until(() => $('pj-text').textContent === '请求已发送，等待旧设备响应…', 'the request sent');
    // The person is in the password field when the code comes: the code is brought into view,
    // the typing stays where it was.
    $('acct-pw').focus();
    window.__QV__._emit('pair://event', {type: 'sas', rid: 'layout-code', sas: '123 456'});
    const code = await until(() => $('pj-code').textContent && $('pj-code'), 'the code');
    await frames();
    const r = code.getBoundingClientRect();
    const line = $('pj-text').getBoundingClientRect();
    // The pixels of the status line above the window's top and of the code below its bottom.
    const got = {code: code.textContent, above: Math.max(0, Math.round(-line.top)),
                 below: Math.max(0, Math.round(r.bottom - window.innerHeight)),
                 typing: document.activeElement && document.activeElement.id};
    $('acct-import-close').click();
    await until(() => $('acct-import').hidden && !$('pj-code').textContent, 'the import panel closed');
    done(got);
  } finally {
    window.VX = vx0;
    own.remove();
    sel.selectedIndex = 0;
    $('acct-local').value = '';
    $('acct-pw').value = '';
    const page = document.querySelector('.login-page');
    if (page) page.scrollTop = 0;
  }
})().catch(fail);'''


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    failures = []
    check = checker(failures)
    held, closed = closed_registry()
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'newcomer-layout',
                    env={'TILVARON_REGISTRY_URL': closed})
    try:
        driver = run.start()
        shot = lambda name: driver.screenshot(os.path.join(artifacts, 'newcomer-layout-' + name + '.png'))

        got = driver.run(MEASURE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block' && $('acct-domain'), 'the log-in view');
  const sel = $('acct-domain');
  await until(() => sel.options.length && sel.options[0].text !== '加载域名…', 'the domain list to settle');
  await frames();
  done([textOf(sel), fits(sel), $('acct-hint').textContent].join('|'));
})().catch(fail);''')
        check('the failed domain list: its text fits the drop-down and the cause is in Chinese',
              '域名加载失败，点击重试|true|无法连接注册中心（连接注册中心失败：连接被拒绝：对方地址上没有服务在运行）', got)
        shot('account')

        # The code the asking device shows, in a window of 800 by 880 pixels (the brand half stacked
        # above the card): in sight without the user scrolling the view.
        window = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(run.app_pid)],
                                capture_output=True, text=True, timeout=60, check=False).stdout.split()[0]
        size = driver.run(MEASURE + 'done([window.innerWidth, window.innerHeight]);')
        subprocess.run(['xdotool', 'windowsize', '--sync', window, '800', '880'], timeout=60, check=False)
        got = driver.run(MEASURE + MIGRATION_CODE)
        check('at 800 × 880 the code the asking device shows lies in the window, its line above it, the typing '
              'left in the password field', {'code': '123 456', 'above': 0, 'below': 0, 'typing': 'acct-pw'}, got)
        shot('migration-code')
        subprocess.run(['xdotool', 'windowsize', '--sync', window, str(size[0]), str(size[1])], timeout=60, check=False)
        driver.run(MEASURE + 'until(() => window.innerWidth === %d, "the window as it was").then(() => done(true), fail);'
                   % size[0])

        got = driver.run(MEASURE + '''
(async () => {
  $('login-road').click();
  await until(() => $('connect-form').style.display !== 'none', 'the connect form');
  await until(() => $('c-user').options.length && $('c-service').options.length, 'the two lists');
  await frames();
  done(['c-user', 'c-service'].map(id => textOf($(id)) + ':' + fits($(id))).join('|'));
})().catch(fail);''')
        check('the connect form\'s placeholders fit their drop-downs',
              '（还没有身份，点右侧「新建」）:true|（还没有节点服务，点右侧「导入」或去「节点服务」面板新增）:true', got)
        shot('connect')

        got = driver.run(MEASURE + '''
(async () => {
  // The page opens the device's vault as it starts (on a first start it sets it up); asked for it
  // too, the back end answers once that is done. Only a vault that did not open is set up here.
  await inv('ensure_device').catch(() => {});
  if (!(await inv('auth_status')).unlocked) await inv('setup_master', {password: 'tv-e2e-master'});
  const user = await inv('create_identity');
  window.Identity.setName(user, '新用户');
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %s, relayUrls: []});
  await window.connectAs(user, svc, '新用户');
  window.openProfileModal();
  await frames();
  const box = document.querySelector('#profile-modal .sec-box').getBoundingClientRect();
  const heights = ['pf-name', 'pf-stext', 'pf-bio', 'pf-links', 'pf-locale']
      .map(id => Math.round($(id).getBoundingClientRect().height));
  const inside = Array.from(document.querySelectorAll('#profile-modal .pf-foot button')).every(b => {
    const r = b.getBoundingClientRect();
    return r.right <= box.right - 8 && r.bottom <= box.bottom - 8;
  });
  done(heights.join(',') + '|' + inside);
})().catch(fail);''' % json.dumps(run.node_addr))
        check('the profile editor: inputs 40 px high, its buttons inside the box', '40,40,40,40,40|true', got)
        shot('profile')

        got = driver.run(MEASURE + '''
(async () => {
  window.toast('已保存');
  await frames();
  await pause(300);
  const t = $('vx-toast');
  const r = t.getBoundingClientRect();
  t.style.pointerEvents = 'auto';
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  t.style.pointerEvents = '';
  done(top === t || t.contains(top) ? 'toast' : (top ? top.id || top.className : 'nothing'));
})().catch(fail);''')
        check('a toast during a dialog lies above its scrim', 'toast', got)
        shot('toast')

        got = driver.run(MEASURE + '''
(async () => {
  $('profile-modal').classList.remove('on');
  $('tb-user').click();
  await until(() => $('user-menu').classList.contains('on'), 'the user menu');
  document.querySelector('#user-menu [data-sub="app"]').click();
  await until(() => document.querySelector('.um-fly .um-t'), 'the app submenu');
  await frames();
  const cut = Array.from(document.querySelectorAll('#user-menu .um-t, .um-fly .um-t'))
      .filter(el => el.scrollWidth > el.clientWidth).map(el => el.textContent);
  const labels = Array.from(document.querySelectorAll('.um-fly .um-t')).map(el => el.textContent);
  done(labels.join(',') + '|cut:' + cut.join(','));
})().catch(fail);''')
        check('no label of the user menu is cut', '通知与托盘,安全设置,智能体设置,检查更新|cut:', got)
        shot('menu')

        got = driver.run(MEASURE + '''
(async () => {
  $('tb-user').click();
  await window.selectContact('%s');
  await until(() => $('conv-input'), 'the chat');
  document.querySelector('.im-composer [data-cx="emoji"]').click();
  const grid = await until(() => document.querySelector('#conv-pop .im-emoji-grid'), 'the emoji picker');
  await frames();
  const note = grid.querySelector('.im-pop-note');
  const lineH = parseFloat(getComputedStyle(note).lineHeight) || 20;
  const across = note.getBoundingClientRect().width >= grid.getBoundingClientRect().width * 0.9;
  const oneLine = note.getBoundingClientRect().height <= lineH * 2 + 16;
  document.querySelector('#conv-pop [data-tab="表情"]').click();
  const emoji = await until(() => document.querySelector('#conv-pop .im-emoji'), 'the faces');
  const cs = getComputedStyle(emoji);
  const c = document.createElement('canvas');
  c.width = c.height = 48;
  const g = c.getContext('2d');
  g.fillStyle = '#000';
  g.font = cs.fontSize + ' ' + cs.fontFamily;
  g.textBaseline = 'top';
  g.fillText(emoji.textContent, 4, 4);
  const px = g.getImageData(0, 0, 48, 48).data;
  let coloured = 0;
  for (let i = 0; i < px.length; i += 4)
    if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) coloured++;
  done([note.textContent, across, oneLine, coloured > 20 ? 'colour' : 'no colour (' + coloured + ')'].join('|'));
})().catch(fail);''' % LIN)
        check('the emoji picker: the empty note runs across, an emoji is drawn in colour',
              '还没有用过的表情|true|true|colour', got)
        shot('emoji')

        got = driver.run(MEASURE + '''
(async () => {
  $('conv-pop').hidden = true;
  const dt = new DataTransfer();
  dt.items.add(new File([new Uint8Array(3000)], 'report.bin', {type: 'application/octet-stream'}));
  const pick = $('conv-pick-file');
  pick.files = dt.files;
  pick.dispatchEvent(new Event('change'));
  await until(() => document.querySelector('#conv-pending .im-chip'), 'the file chip');
  window.__seenToasts.length = 0;
  $('conv-send').click();
  const failed = await until(() => window.__seenToasts.find(t => t.startsWith('发送失败')), 'the failure toast');
  // The bubble is drawn again with its failed state: measure that one, as it is on screen once
  // drawn (the toast may come before the row is drawn anew).
  const failedFile = () => {
    const row = Array.from(document.querySelectorAll('#conv-log .im-msg--mine'))
                    .find(r => r.querySelector('.im-tick--fail') && r.querySelector('.im-file'));
    return row ? row.querySelector('.im-file') : null;
  };
  await until(failedFile, 'the file bubble of the failed send');
  await frames();
  const file = await until(failedFile, 'the file bubble of the failed send');
  const bg = rgba(getComputedStyle(file.closest('.im-bubble')).backgroundColor);
  const small = file.querySelector('small');
  const cs = getComputedStyle(small);
  const name = getComputedStyle(file.querySelector('b'));
  done([small.textContent, readable(contrast(rgba(cs.color), bg, parseFloat(cs.opacity))),
        readable(contrast(rgba(name.color), bg, parseFloat(name.opacity))), failed].join('|'));
})().catch(fail);''')
        check('an own file bubble: the size and the name readable on the accent; the failure in Chinese',
              '2.9 KB|readable|readable|发送失败：对方不在线', got)
        shot('file')

        got = driver.run(MEASURE + '''
(async () => {
  await window.openChannel('%s');
  const tag = await until(() => document.querySelector('#chn-view .chn-badge'), 'the channel view');
  await frames();
  const cs = getComputedStyle(tag);
  const bg = rgba(cs.backgroundColor);
  done([tag.textContent, bg.a === 1, readable(contrast(rgba(cs.color), bg))].join('|'));
})().catch(fail);''' % CHANNEL)
        check('the channel tag on the cover: solid and readable', '频道|true|readable', got)
        shot('channel')
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        run.stop()
        held.close()
    print('newcomer layout: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
