// The agent application's portal log-in state: the current user, the identities that follow it
// (the agent policy's and, with data authorisation, the application's), the session file and the
// log-out with its hooks.
//
// Order of log-out, each lock taken on its own: "current_user lock" (the user emptied), "auth
// identity" (anonymous), the policy's lock (anonymous), the session file deleted, the approval
// registry cleared (every waiting call answered not approved, standing grants forgotten), every
// pending question cancelled, then "logout hooks lock" while the hooks run in registration order. A
// hook must not register another hook.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/approvals/approval_registry.hpp"
#include "agent/app/portal/auth_token_seal.hpp"
#include "agent/app/portal/data_auth_endpoint.hpp"
#include "agent/app/portal/pep_client.hpp"
#include "agent/app/portal/portal_account.hpp"
#include "agent/core/agent.hpp"
#include "agent/core/pending_questions.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// The neighbours the state acts on; every one may be absent, and its step is then skipped.
struct AuthStateParts {
  // "auth.json" in the agent data directory; none without one.
  std::optional<std::filesystem::path> session_file;
  bool register_enabled = false;
  std::shared_ptr<Agent> agent;  // its policy carries the identity tools act for
  std::shared_ptr<ApprovalRegistry> approvals;
  std::optional<PendingQuestions> questions;
  // Only with a data-authorisation service: the application's identity and its enforcement point.
  std::shared_ptr<SharedAuthIdentity> app_identity;
  std::optional<PepClient> pep;
  std::shared_ptr<SealKeyStore> seal_keys;  // protects the tokens of the session file
};

class AuthState {
 public:
  explicit AuthState(AuthStateParts parts);

  // The current user's view, none when nobody is logged in.
  std::optional<base::Json> current_user() const;
  std::optional<AuthSession> current_session() const;
  bool app_logged_in() const;
  // {"register_enabled": bool}.
  base::Json ui_config() const;

  void register_logout_hook(std::function<void()> hook);
  // Never fails; see the order above.
  void logout();

  // Writes the session file (when a path is set) with the tokens protected. Failures go to standard
  // error only. Blocking (the credential store): call from a worker.
  void save_auth_state(const AuthSession& session) const;

  // The steps of a log-in, for apply_data_auth_login.
  // Whether a current user exists whose user id differs from `user_id`.
  bool user_changed(const std::string& user_id) const;
  // Answers every waiting approval not approved, forgets the standing grants and cancels every
  // pending question.
  void clear_user_grants();
  // Sets the policy's identity and, when it exists, the application's.
  void set_identities(const CallerIdentity& identity);
  void set_current_user(AuthSession session);
  const std::optional<PepClient>& pep() const { return parts_.pep; }

 private:
  AuthStateParts parts_;
  AuthTokenSealer sealer_;
  mutable std::mutex current_user_lock_;  // "current_user lock": guards current_user_
  std::optional<AuthSession> current_user_;
  std::mutex logout_hooks_lock_;  // "logout hooks lock": guards logout_hooks_
  std::vector<std::function<void()>> logout_hooks_;
};

}  // namespace agent::app
