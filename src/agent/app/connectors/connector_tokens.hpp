// The OAuth bearer token of an HTTP connector at connection time: the stored token while it is
// fresh; past its expiry (or within 30 s of it) a new one got with the refresh-token grant and
// stored. Every failure is silent and gives no token: the connection then goes out without one and
// the server's answer decides the connector's status.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/mcp/auth_metadata.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/token_store.hpp"

namespace agent::app {

class McpHub;

inline constexpr std::int64_t kTokenExpiryMargin = 30;  // seconds
inline constexpr std::chrono::seconds kTokenRequestTimeout{15};

// Whether the token is still good at `now` (Unix seconds): no expiry, or one past now + 30 s.
bool token_is_fresh(const mcp::StoredToken& token, std::int64_t now);

// The client id of a refresh: the entry's OAuth client id when not empty, else the token's.
std::optional<std::string> refresh_client_id(const mcp::McpServerEntry& entry, const mcp::StoredToken& token);

// One POST of the refresh-token grant to the token endpoint, within 15 s. Redirects are not
// followed: a 3xx answer is a refusal, so the refresh token is never posted to another address.
boost::asio::awaitable<std::expected<mcp::StoredToken, mcp::McpError>> refresh_access_token(
    std::string token_endpoint, std::string client_id, std::string refresh_token,
    std::optional<std::string> resource);

// Whether a refresh of `token` may go where discovery now leads: the token names its issuer and
// token endpoint, and the metadata names the same two. A changed issuer needs a new log-in.
bool refresh_stays_with_issuer(const mcp::StoredToken& token, const mcp::AuthServerMeta& meta);

// Discovery from the entry's URL, then the refresh at the token's own token endpoint when
// refresh_stays_with_issuer; the new token keeps the old refresh token when the answer has none,
// carries the client id used and the old token's resource, issuer and token endpoint. Nothing on
// failure or when the issuer changed.
boost::asio::awaitable<std::optional<mcp::StoredToken>> refresh_connector_token(mcp::McpServerEntry entry,
                                                                                mcp::StoredToken stored);

// The access token to send to the HTTP connector `name`, if any. A stored token is used only where
// it was issued (token_applies_to); a refreshed one is used only once it is stored.
boost::asio::awaitable<std::optional<std::string>> connector_bearer_token(std::shared_ptr<McpHub> hub,
                                                                          std::string name,
                                                                          mcp::McpServerEntry entry);

}  // namespace agent::app
