/*
 * Holds the portal session behind one mutex and carries out what follows from its change:
 * identities, grants, session file and hooks. Readers get copies made under the lock, so a result
 * stays valid through a concurrent log-out. A log-in is driven from outside, step by step, while
 * logout runs its whole sequence itself.
 */
#include "agent/app/portal/auth_state.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/portal/auth_state_file.hpp"

namespace agent::app {

// The sealer reads parts_, not the moved-from parameter; this relies on parts_ being declared
// before sealer_.
AuthState::AuthState(AuthStateParts parts) : parts_(std::move(parts)), sealer_(parts_.seal_keys) {}

std::optional<base::Json> AuthState::current_user() const {
  std::lock_guard held(current_user_lock_);
  if (!current_user_) return std::nullopt;
  return auth_current_user_info(*current_user_);
}

std::optional<AuthSession> AuthState::current_session() const {
  std::lock_guard held(current_user_lock_);
  return current_user_;
}

bool AuthState::app_logged_in() const {
  std::lock_guard held(current_user_lock_);
  return current_user_.has_value();
}

base::Json AuthState::ui_config() const {
  base::Json config = base::Json::object();
  config["register_enabled"] = parts_.register_enabled;
  return config;
}

void AuthState::register_logout_hook(std::function<void()> hook) {
  std::lock_guard held(logout_hooks_lock_);
  logout_hooks_.push_back(std::move(hook));
}

void AuthState::logout() {
  {
    // The inner scope frees this non-recursive mutex before the hooks run, so a hook may call
    // current_user() without deadlock.
    std::lock_guard held(current_user_lock_);
    current_user_.reset();
  }
  set_identities(auth_identity_new(kAnonymousUser));
  if (parts_.session_file) {
    // The error_code overload keeps a failed removal from throwing and cutting the remaining steps
    // short.
    std::error_code ignored;
    std::filesystem::remove(*parts_.session_file, ignored);
  }
  clear_user_grants();
  std::lock_guard held(logout_hooks_lock_);
  for (const auto& hook : logout_hooks_) hook();
}

void AuthState::save_auth_state(const AuthSession& session) const {
  if (!parts_.session_file) return;
  const StoredAuthState state = stored_auth_state(session, sealer_, std::chrono::system_clock::now());
  write_auth_state_file(*parts_.session_file, state);
}

bool AuthState::user_changed(const std::string& user_id) const {
  std::lock_guard held(current_user_lock_);
  // With nobody logged in this is false, so a first log-in clears no grants.
  return current_user_ && current_user_->user_id != user_id;
}

void AuthState::clear_user_grants() {
  if (parts_.approvals) parts_.approvals->clear_all_approvals();
  if (parts_.questions) parts_.questions->cancel_all();
}

void AuthState::set_identities(const CallerIdentity& identity) {
  if (parts_.app_identity) parts_.app_identity->set(identity);
  if (parts_.agent)
    parts_.agent->policy_edit([&identity](AgentPolicy& policy) { policy.identity = identity; });
}

void AuthState::set_current_user(AuthSession session) {
  std::lock_guard held(current_user_lock_);
  current_user_ = std::move(session);
}

}  // namespace agent::app
