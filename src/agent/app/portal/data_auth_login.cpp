/*
 * Applies a finished log-in to AuthState in a fixed order, suspending only for the cache warm-up,
 * so the session becomes current after the decisions are stored.
 */
#include "agent/app/portal/data_auth_login.hpp"

namespace agent::app {

CallerIdentity portal_session_identity(const AuthSession& session) {
  CallerIdentity identity = auth_identity_new(session.user_id);
  identity.roles = session.roles;
  return identity;
}

boost::asio::awaitable<void> apply_data_auth_login(std::shared_ptr<AuthState> state, AuthSession session) {
  // Must precede set_current_user: afterwards the ids would be equal and no change would be seen.
  if (state->user_changed(session.user_id)) state->clear_user_grants();
  const CallerIdentity identity = portal_session_identity(session);
  state->set_identities(identity);
  if (const std::optional<PepClient>& pep = state->pep()) {
    PepClient warmed = *pep;
    CallerIdentity asking = identity;
    co_await pep_cache_warm_up(std::move(warmed), std::move(asking));
  }
  state->set_current_user(std::move(session));
}

}  // namespace agent::app
