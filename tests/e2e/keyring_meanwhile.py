"""What the person does in the real window while a later start's opening of the vault waits at the
keyring's unlock prompt (keyring_standin.py's locked mode): 连接 pressed meanwhile logs in once the
person unlocks the keyring, with nothing said before and the view listing the identity; a lock sent
meanwhile wins, and the vault stays locked once the person unlocks the keyring."""
import json
import subprocess

from window_run import PRELUDE

# Hang guards only: each wait ends as soon as what it waits for happens.
GUARD_S = 60
# The back end's words for a vault a lock closed speak of a master-password pane the window has
# none of: the log-in view says what opens the vault there instead.
LOCKED_VAULT = '设备保管库已锁定：再次登录或连接时会重新打开它（系统钥匙串可能会再次请你解锁）'

# The log-in view's node service chosen and its log-in button pressed while the prompt is open.
# Answers what the view said by the time a request sent after the press was answered (the page's
# requests answer while the prompt waits).
CLICK_AT_PROMPT = PRELUDE + '''
(async () => {
  await until(() => window.VX && window.NodeSvc && window.fillConnectServices && $('c-submit'), 'the page', 120000);
  const svc = window.NodeSvc.put({name: 'e2e', mode: 'lan', node: %(node)s, relayUrls: []});
  window.fillConnectServices(svc.id);
  $('c-submit').click();
  const status = await inv('auth_status');
  done({error: $('c-error').textContent, unlocked: status.unlocked,
        main: $('main-view').style.display === 'flex'});
})().catch(fail);'''

# Once the person answered: what became of the press, as the window shows it.
CLICK_ENDED = PRELUDE + '''
until(() => $('main-view').style.display === 'flex' || $('c-error').textContent ||
            ($('login-cause') && $('login-cause').textContent), 'the log-in', 120000)
    .then(async () => {
      const seen = {logged_in: $('main-view').style.display === 'flex',
                    error: $('c-error').textContent + ($('login-cause') ? $('login-cause').textContent : ''),
                    user: window.Identity.current()};
      seen.listed = Array.from($('c-user').options).map((o) => o.value);
      seen.known = (await inv('list_identities')).includes(seen.user);
      done(seen);
    }, fail);'''

# A lock sent while the prompt is open; answers whether the vault is unlocked after it.
LOCK_AT_PROMPT = PRELUDE + '''
inv('lock').then(() => inv('auth_status')).then((s) => done({unlocked: s.unlocked}), fail);'''

# Once the person answered after the lock: the start's cause as the log-in view shows it.
LOCKED_AFTER = PRELUDE + '''
until(() => $('login-cause') && $('login-cause').textContent, 'the cause in the log-in view', 60000)
    .then(() => inv('auth_status'))
    .then((s) => done({cause: $('login-cause').textContent, unlocked: s.unlocked}), fail);'''


def got(seen, key):
    return seen.get(key) if isinstance(seen, dict) else seen


def run_meanwhile(starts, check, n, scratch, user, kept):
    """Two later starts in `scratch` on a locked collection, each waiting at the unlock prompt;
    `kept(what)` checks that the vault and its keys stayed as they were."""
    stand_in = starts.stand_in
    node = json.dumps(starts.node_addr)

    what = 'locked %d later start, 连接 during the prompt' % n
    prompts = stand_in.count('Secret.Prompt.Prompt')
    starts.start(scratch, 'keyring-locked')
    check('%s: the start asks the person to unlock' % what, True,
          stand_in.wait_count('Secret.Prompt.Prompt', prompts + 1))
    clicked = starts.run.driver.run(CLICK_AT_PROMPT % {'node': node})
    check('%s: nothing is said while the prompt is open' % what, '', got(clicked, 'error'))
    check('%s: the vault still waits for the person' % what, False, got(clicked, 'unlocked'))
    check('%s: not logged in yet' % what, False, got(clicked, 'main'))
    stand_in.person_unlocks()
    ended = starts.run.driver.run(CLICK_ENDED)
    check('%s: the press logs in once the person answered' % what, True, got(ended, 'logged_in'))
    check('%s: as the identity of the first start' % what, user, got(ended, 'user'))
    check('%s: nothing was said' % what, '', got(ended, 'error'))
    check('%s: the view lists the identity' % what, True, user in (got(ended, 'listed') or []))
    check('%s: the person was asked once' % what, prompts + 1, stand_in.count('Secret.Prompt.Prompt'))
    starts.term(what)
    kept(what)
    subprocess.run([starts.lock_tool, 'lock'], check=True, timeout=GUARD_S)

    what = 'locked %d later start, a lock during the prompt' % n
    prompts = stand_in.count('Secret.Prompt.Prompt')
    starts.start(scratch, 'keyring-locked')
    check('%s: the start asks the person to unlock' % what, True,
          stand_in.wait_count('Secret.Prompt.Prompt', prompts + 1))
    locked = starts.run.driver.run(LOCK_AT_PROMPT)
    check('%s: the lock answers while the prompt is open' % what, False, got(locked, 'unlocked'))
    stand_in.person_unlocks()
    after = starts.run.driver.run(LOCKED_AFTER)
    check('%s: the start says the vault is locked' % what, LOCKED_VAULT, got(after, 'cause'))
    check('%s: the vault stays locked after the person answered' % what, False, got(after, 'unlocked'))
    check('%s: the person was asked once' % what, prompts + 1, stand_in.count('Secret.Prompt.Prompt'))
    starts.term(what)
    kept(what)
    subprocess.run([starts.lock_tool, 'lock'], check=True, timeout=GUARD_S)
