// Turning the portal's log-in (or registration) reply into the signed-in user's session: the tokens
// from the reply, the user record from "/api/auth/me", one AuthSession.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "agent/app/portal/portal_account.hpp"
#include "agent/app/portal/portal_client.hpp"

namespace agent::app {

inline constexpr const char* kPortalMePath = "/api/auth/me";
inline constexpr const char* kMissingAccessTokenText = "认证响应缺少 access_token";

// Fails only with Decode kMissingAccessTokenText, when the reply's "access_token" is missing or not a
// text (then nothing is sent). Every failure of "/api/auth/me" is absorbed: the session then has an
// empty user id, the typed name, no nickname, no roles. The reply's "must_change_password", when set,
// replaces the record's; the refresh token and the two expiries come from the reply.
boost::asio::awaitable<PortalResult<AuthSession>> fetch_portal_identity(
    std::shared_ptr<net::HttpClient> client, std::string username, std::string base_url,
    base::Json login_reply);

}  // namespace agent::app
