#include "agent/app/portal/portal_login.hpp"

#include <nlohmann/json.hpp>

namespace agent::app {

namespace portal_login_detail {

// The member when it is an integer of the signed 64-bit range; else 0.
std::int64_t expiry(const base::Json& reply, const char* key) {
  if (!reply.is_object()) return 0;
  const auto it = reply.find(key);
  if (it == reply.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace portal_login_detail

boost::asio::awaitable<PortalResult<AuthSession>> fetch_portal_identity(
    std::shared_ptr<net::HttpClient> client, std::string username, std::string base_url,
    base::Json login_reply) {
  const auto found = login_reply.is_object() ? login_reply.find("access_token") : login_reply.end();
  if (found == login_reply.end() || !found->is_string())
    co_return std::unexpected(PortalError::decode(kMissingAccessTokenText));
  std::string token = found->get<std::string>();
  std::string path = kPortalMePath;
  std::string bearer = token;
  auto me =
      co_await portal_get_json(std::move(client), std::move(base_url), std::move(path), std::move(bearer));
  const base::Json record = me ? std::move(*me) : base::Json(nullptr);
  AuthSession session = parse_auth_user(record, username, std::move(token));
  session.refresh_token = json_field_string(login_reply, "refresh_token");
  session.access_expires_at = portal_login_detail::expiry(login_reply, "access_expires_at");
  session.refresh_expires_at = portal_login_detail::expiry(login_reply, "refresh_expires_at");
  if (const auto flag = json_field_flag(login_reply, "must_change_password"))
    session.must_change_password = *flag;
  co_return session;
}

}  // namespace agent::app
