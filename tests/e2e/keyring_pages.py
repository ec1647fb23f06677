"""The page's scripts of the real window's keyring tests (keyring_standin.py)."""
from window_run import PRELUDE

# The text of a failed request.
ERROR_TEXT = '(e) => typeof e === "string" ? e : (e && e.message) || String(e)'


# The page's start: the device's vault opens (ensure_device, which the page asks for itself as it
# starts); with `make` an identity is made; it logs in to the node. Answers what it saw.
START = PRELUDE + '''
(async () => {
  await until(() => window.VX && window.NodeSvc && window.connectAs, 'the page', 120000);
  const seen = {device: null};
  // A hang guard: the answer comes within the keyring's 5 s limit and a key derivation.
  const unanswered = new Promise((r) => setTimeout(() => r('no answer within 60 s'), 60000));
  seen.device = await Promise.race([inv('ensure_device').then(() => null, %(device_error)s), unanswered]);
  seen.status = await inv('auth_status');
  if (seen.device !== null || !seen.status.unlocked) { done(seen); return; }
  let user = %(user)s;
  if (!user) {
    user = await inv('create_identity');
    window.Identity.setName(user, 'keyring 用户');
  }
  seen.user = user;
  seen.known = (await inv('list_identities')).includes(user);
  if (!seen.known) { done(seen); return; }
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %(node)s, relayUrls: []});
  await window.connectAs(user, svc, 'keyring 用户');
  await until(() => $('main-view').style.display === 'flex', 'the main view', 120000);
  seen.logged_in = true;
  done(seen);
})().catch(fail);'''


# A later start whose vault waits on the keyring's unlock prompt: the page's own opening of the
# vault is left waiting, and requests that need no keyring are answered meanwhile. Answers what
# they answered and whether the opening still waited then.
WAITING_START = PRELUDE + '''
(async () => {
  await until(() => window.VX && window.NodeSvc && window.connectAs, 'the page', 120000);
  let settled = false;
  window.__tvDevice = inv('ensure_device').then(() => null, %(device_error)s)
      .then((v) => { settled = true; return v; });
  const seen = {};
  seen.status = await inv('auth_status');
  seen.version = await inv('get_app_version');
  seen.device_waits = !settled;
  done(seen);
})().catch(fail);'''

# What the page's opening of WAITING_START answered (null: the vault opened).
WAITED_DEVICE = PRELUDE + '''
const guard = new Promise((r) => setTimeout(() => r('no answer within 60 s'), 60000));
Promise.race([window.__tvDevice, guard]).then(done, fail);'''

# The log-in view's line of the cause the start's own ensure_device answered, as the window draws
# it: its text, whether it is drawn (it has a box on the screen), and whether the account card
# shows beside it, as it does at every start.
SHOWN_CAUSE = PRELUDE + '''
until(() => $('login-cause') && $('login-cause').textContent, 'the cause in the log-in view', 60000)
    .then(() => {
      const box = $('login-cause').getBoundingClientRect();
      done({text: $('login-cause').textContent, drawn: box.width > 0 && box.height > 0,
            account_card: $('account-form').getBoundingClientRect().height > 0});
    }, fail);'''

# The log-in view's own road once the keyring is unlocked: the node service chosen, the log-in
# button; the start's vault opens first, then its identity logs in. Answers what it saw.
BUTTON_LOGIN = PRELUDE + '''
(async () => {
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %(node)s, relayUrls: []});
  window.showLoginView();
  $('c-service').value = svc.id;
  // A vault that still does not open is said on the cause line, as at the start.
  let refused = false;
  const ask = window.VX.inv;
  window.VX.inv = function(cmd) {
    const answer = ask.apply(this, arguments);
    if (cmd === 'ensure_device') answer.catch(() => { refused = true; });
    return answer;
  };
  $('c-submit').click();
  await until(() => $('main-view').style.display === 'flex' || refused ||
                    ($('c-error').textContent && $('c-submit').textContent === '连接'), 'the log-in', 120000);
  window.VX.inv = ask;
  const seen = {logged_in: $('main-view').style.display === 'flex',
                error: $('c-error').textContent + $('login-cause').textContent};
  seen.user = window.Identity.current();
  seen.known = (await inv('list_identities')).includes(seen.user);
  done(seen);
})().catch(fail);'''
