// What follows a successful portal log-in or registration: the signed-in user becomes the current
// user, what belonged to a previous user is cleared, the user's identity goes to the agent's policy
// and to the enforcement point, whose five decisions are asked for in advance.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/app/portal/auth_state.hpp"

namespace agent::app {

// {tenant "default", user = the session's user id, roles = the session's roles}.
CallerIdentity portal_session_identity(const AuthSession& session);

// In order: when another user (a different user id) is current, approvals and pending questions are
// cleared; the identities are set; with an enforcement point its cache is warmed for the user (five
// requests, one after the other; a failed one stores the fallback); then the session becomes the
// current user. The current user stays readable while the warm-up runs.
boost::asio::awaitable<void> apply_data_auth_login(std::shared_ptr<AuthState> state, AuthSession session);

}  // namespace agent::app
