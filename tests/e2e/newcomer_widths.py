#!/usr/bin/env python3
"""The messaging window at 1024 and 1440 pixels wide, measured in the real window through
WebKitWebDriver against the fake home node seeded with the friend Lin (no window manager runs:
the window is sized and stacked by the X server alone, through xdotool).

- the window can be made narrower than 1024 pixels;
- at 1024, 1440 and 800 pixels: the pairing request dialog is as tall as what it holds; the 有效天数 box of a
  model's detail page lies below its label; the 编辑资料 状态 placeholder fits its box; a sent
  emoji is drawn in colour; the 通知与安全 row promises nothing the submenu does not hold and is
  not cut; 外观 names the theme alone and offers no language (the page speaks one);
- a pairing request that arrives while another window covers this one raises the window.
A screenshot of each item at each width goes to the artifacts directory
(newcomer-widths-<item>-<width>.png).

Needs a display, xdotool, xclock, xwininfo and a session bus (scripts/run-desktop-tests.sh
runs it under Xvfb).
  newcomer_widths.py <tilvaron> <tv_fake_node> <e2e-app-wrapper.sh> <artifacts-dir>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from newcomer_layout import MEASURE, SEED  # noqa: E402
from window_run import WindowRun, checker, report_broken_run  # noqa: E402

NARROW = 800
WIDTHS = (1024, 1440, NARROW)
HEIGHT = 860

# A sent emoji drawn with its bubble's font on a canvas: colour pixels, or how few there were.
COLOURED = '''
const colourOf = async (el) => {
  await document.fonts.ready;
  const cs = getComputedStyle(el);
  const c = document.createElement('canvas');
  c.width = c.height = 64;
  const g = c.getContext('2d');
  g.fillStyle = '#000';
  g.font = '32px ' + cs.fontFamily;
  g.textBaseline = 'top';
  g.fillText(el.textContent.trim(), 4, 4);
  const px = g.getImageData(0, 0, 64, 64).data;
  let coloured = 0;
  for (let i = 0; i < px.length; i += 4)
    if (px[i + 3] > 0 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) coloured++;
  return coloured > 20 ? 'colour' : 'no colour (' + coloured + ')';
};
'''


def xdotool(*args):
    return subprocess.run(['xdotool'] + list(args), capture_output=True, text=True, timeout=60, check=False)


def top_level_order():
    """The root window's children, the topmost first (xwininfo lists them in stacking order from
    the top)."""
    out = subprocess.run(['xwininfo', '-root', '-children'], capture_output=True, text=True, timeout=30,
                         check=False).stdout
    ids = []
    for line in out.splitlines():
        word = line.strip().split(' ', 1)[0]
        if word.startswith('0x'):
            ids.append(int(word, 16))
    return ids


def main():
    app, fake_node, wrapper, artifacts = sys.argv[1:5]
    failures = []
    check = checker(failures)
    run = WindowRun(app, fake_node, wrapper, artifacts, SEED, 'newcomer-widths')
    cover = None
    try:
        driver = run.start()
        found = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(run.app_pid)],
                               capture_output=True, text=True, timeout=60, check=False).stdout.split()
        window = found[0] if found else ''

        def size_to(width):
            xdotool('windowsize', '--sync', window, str(width), str(HEIGHT))
            return driver.run(MEASURE + '''
(async () => {
  await until(() => window.innerWidth === %d, 'the window at %d pixels');
  await frames();
  done(String(window.innerWidth));
})().catch(fail);''' % (width, width))

        check('the window is narrower than 1024 pixels when made so', str(NARROW), size_to(NARROW))

        got = driver.run(MEASURE + '''
(async () => {
  await until(() => $('login-view').style.display === 'block', 'the log-in view');
  // The page opens the device's vault as it starts (on a first start it sets it up); asked for it
  // too, the back end answers once that is done. Only a vault that did not open is set up here.
  await inv('ensure_device').catch(() => {});
  if (!(await inv('auth_status')).unlocked) await inv('setup_master', {password: 'tv-e2e-master'});
  const user = await inv('create_identity');
  window.Identity.setName(user, '新用户');
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %s, relayUrls: []});
  await window.connectAs(user, svc, '新用户');
  const saved = await inv('llm_model_upsert', {share: {
      localId: '', entityId: '', displayName: '演示模型', model: 'demo-1', provider: 'openai',
      baseUrl: 'http://127.0.0.1:9/v1', homeNode: %s, mode: 'lan', bio: '', statusText: '',
      metering: 'token', billing: 'friend_quota', price: '', requireGrant: true, autostart: false,
      concurrency: 4, maxContext: 0, avatar: '', links: [], locale: '', relayUrls: [], pkarrUrl: null,
      dnsOrigin: null, hasKey: false, online: false}});
  window.__model = saved.localId;
  window.selectContact(window.MY_ID);
  await until(() => $('conv-input') && window.ACTIVE === window.MY_ID, 'the own conversation');
  const input = $('conv-input');
  input.value = '😀';
  input.dispatchEvent(new Event('input'));
  $('conv-send').click();
  await until(() => Array.from(document.querySelectorAll('#conv-log .im-msg--mine .im-bubble'))
      .some(b => b.textContent.trim() === '😀'), 'the emoji bubble');
  done('ready');
})().catch(fail);''' % (json.dumps(run.node_addr), json.dumps(run.node_addr)))
        check('connected, a model saved and an emoji sent to the own conversation', 'ready', got)

        for width in WIDTHS:
            def shot(name, width=width):
                # The picture is taken once the frames after the last change are drawn.
                driver.run(MEASURE + '(async () => { await frames(); await frames(); done(""); })().catch(fail);')
                driver.screenshot(os.path.join(artifacts, 'newcomer-widths-%s-%d.png' % (name, width)))
            check('the window at %d pixels' % width, str(width), size_to(width))

            got = driver.run(MEASURE + COLOURED + '''
(async () => {
  window.selectContact(window.MY_ID);
  const bubble = await until(() => Array.from(document.querySelectorAll('#conv-log .im-msg--mine .im-bubble'))
      .find(b => b.textContent.trim() === '😀'), 'the emoji bubble');
  bubble.scrollIntoView();
  await frames();
  done(await colourOf(bubble));
})().catch(fail);''')
            check('%d: the sent emoji is drawn in colour' % width, 'colour', got)
            shot('emoji')

            got = driver.run(MEASURE + '''
(async () => {
  $('tb-user').click();
  await until(() => $('user-menu').classList.contains('on'), 'the user menu');
  const row = document.querySelector('#user-menu [data-sub="app"]');
  const hintEl = row.querySelector('.um-h');
  await frames();
  const cut = hintEl.scrollWidth > hintEl.clientWidth;
  done([hintEl.textContent, cut ? 'cut' : 'whole'].join('|'));
})().catch(fail);''')
            check('%d: the 通知与安全 row names what its submenu holds, whole' % width,
                  '托盘、智能体|whole', got)
            shot('menu')

            got = driver.run(MEASURE + '''
(async () => {
  const row = document.querySelector('#user-menu [data-sub="look"]');
  row.click();
  await until(() => document.querySelector('.um-fly .um-t'), 'the 外观 submenu');
  const labels = Array.from(document.querySelectorAll('.um-fly .um-item')).map(el => el.textContent);
  const theme = document.documentElement.getAttribute('data-theme');
  row.click();
  done([theme, row.querySelector('.um-h').textContent, labels.join(',')].join('|'));
})().catch(fail);''')
            theme = got.split('|')[0]
            check('%d: 外观 names the theme alone and offers only the theme' % width,
                  'light|浅色|切换为深色' if theme == 'light' else 'dark|深色|切换为浅色', got)

            got = driver.run(MEASURE + '''
(async () => {
  $('user-menu').classList.remove('on');
  window.openProfileModal();
  await until(() => $('profile-modal').classList.contains('on'), 'the profile editor');
  await frames();
  // A text input never wraps: its placeholder needs one line's room.
  const el = $('pf-stext');
  const cs = getComputedStyle(el);
  const g = document.createElement('canvas').getContext('2d');
  g.font = cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
  const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  done([el.placeholder, g.measureText(el.placeholder).width <= room].join('|'));
})().catch(fail);''')
            check('%d: the 状态 placeholder fits its box' % width, '状态文本，如：在开会|true', got)
            shot('profile')

            got = driver.run(MEASURE + '''
(async () => {
  $('profile-modal').classList.remove('on');
  window.__QV__._emit('pair://event', {type: 'request', rid: 'layout-%d', device: '新电脑',
                                        name: 'lin@local.test', certOnly: true});
  const dlg = await until(() => $('pair-modal').classList.contains('on') && document.querySelector('#pair-modal .pair-dialog'),
                          'the pairing dialog');
  await frames();
  const inner = Array.from(dlg.children).reduce((h, c) => h + c.getBoundingClientRect().height, 0);
  const tall = dlg.getBoundingClientRect().height;
  const r = $('pair-allow').getBoundingClientRect();
  const box = dlg.getBoundingClientRect();
  done([Math.abs(tall - inner) <= 2 ? 'as tall as its content' : tall + ' for ' + inner,
        r.bottom <= box.bottom && r.right <= box.right].join('|'));
})().catch(fail);''' % width)
            check('%d: the pairing dialog is as tall as its content, its buttons inside' % width,
                  'as tall as its content|true', got)
            shot('pairing')

            got = driver.run(MEASURE + '''
(async () => {
  $('pair-deny').click();
  await until(() => !$('pair-modal').classList.contains('on'), 'the pairing dialog to close');
  await window.LlmModels.afterSave({localId: window.__model, displayName: '演示模型'}, false);
  const days = await until(() => document.querySelector('#conv .llm-days'), 'the model detail');
  days.scrollIntoView({block: 'center'});
  await frames();
  const label = Array.from(document.querySelectorAll('#conv .f-label')).find(l => l.textContent === '有效天数');
  const a = label.getBoundingClientRect(), b = days.getBoundingClientRect();
  const apart = a.bottom <= b.top || b.bottom <= a.top || a.right <= b.left || b.right <= a.left;
  done([apart ? 'apart' : 'overlapping', b.top >= a.bottom - 1 ? 'below' : 'beside'].join('|'));
})().catch(fail);''')
            check('%d: the 有效天数 box lies below its label' % width, 'apart|below', got)
            shot('days')

        # A window over this one, mapped later: without a window manager it stays on top until
        # the application raises its own.
        cover = subprocess.Popen(['xclock', '-geometry', '1600x1000+0+0'], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        covering = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid', str(cover.pid)],
                                  capture_output=True, text=True, timeout=60, check=False).stdout.split()
        order = top_level_order()
        app_at = order.index(int(window)) if int(window) in order else -1
        cover_at = order.index(int(covering[0])) if covering and int(covering[0]) in order else -1
        check('another window covers the application', True, 0 <= cover_at < app_at)
        got = driver.run(MEASURE + '''
(async () => {
  window.__QV__._emit('pair://event', {type: 'request', rid: 'raise', device: '新电脑',
                                        name: 'lin@local.test', certOnly: true});
  await until(() => $('pair-modal').classList.contains('on'), 'the pairing dialog');
  done('shown');
})().catch(fail);''')
        check('a pairing request under another window opens the dialog', 'shown', got)
        # The raise is the X server's: wait for the stacking order to change (bounded).
        raised = False
        for _ in range(300):
            order = top_level_order()
            if int(window) in order and covering and int(covering[0]) in order and \
                    order.index(int(window)) < order.index(int(covering[0])):
                raised = True
                break
            xdotool('sleep', '0.1')
        check('the dialog that needs an answer raised its window', True, raised)
        driver.screenshot(os.path.join(artifacts, 'newcomer-widths-raised.png'))
    except Exception as e:  # the run itself broke: report it as a failure
        report_broken_run(failures, e)
    finally:
        if cover:
            cover.terminate()
            cover.wait(timeout=10)
        run.stop()
    print('newcomer widths: %d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
