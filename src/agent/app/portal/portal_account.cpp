/*
 * Converts between the portal's account JSON and a session held in memory, doing no I/O and
 * keeping no state. Both request bodies grow from one helper, so registration and log-in carry the
 * same credentials and device members. In the other direction the user record is read member by
 * member through a look-up that yields nothing for a non-object, so a null or partly filled record
 * still gives a session made of defaults. The view is then built from that session alone.
 */
#include "agent/app/portal/portal_account.hpp"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace portal_account_detail {

// The pointer refers into `object` and is valid only while that value lives unchanged. A member
// holding JSON null still gives a pointer, so callers test the type as well.
const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

base::Json credentials(std::string_view username, std::string_view password,
                       std::chrono::system_clock::time_point now) {
  base::Json body = base::Json::object();
  body["username"] = std::string(username);
  body["password"] = std::string(password);
  body["device_type"] = "desktop";
  body["device_id"] = desktop_device_id(now);
  return body;
}

}  // namespace portal_account_detail

namespace account_detail = portal_account_detail;

std::string desktop_device_id(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  std::uint32_t nanos = 0;
  // Before the epoch the remainder would be negative and wrap when cast to unsigned, so `nanos`
  // stays 0.
  if (since.count() >= 0) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    // At 1.5 s after the epoch `whole` is 1 s and the rest 500000000 ns, giving
    // "desktop-1dcd6500". The largest rest, 999999999, is 3b9ac9ff and so fits the eight digits.
    nanos = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
  }
  std::array<char, 9> hex{};
  std::snprintf(hex.data(), hex.size(), "%08x", nanos);
  return "desktop-" + std::string(hex.data());
}

base::Json register_request_body(std::string_view username, std::string_view password,
                                 const std::optional<std::string>& nickname,
                                 std::chrono::system_clock::time_point now) {
  base::Json body = account_detail::credentials(username, password, now);
  if (nickname) {
    const std::string_view trimmed = base::trim_unicode_space(*nickname);
    // A blank nickname leaves the member out instead of sending an empty text.
    if (!trimmed.empty()) body["nickname"] = std::string(trimmed);
  }
  return body;
}

base::Json login_request_body(std::string_view username, std::string_view password,
                              std::chrono::system_clock::time_point now) {
  return account_detail::credentials(username, password, now);
}

std::string json_field_string(const base::Json& object, std::string_view key) {
  const base::Json* value = account_detail::member(object, key);
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  // A numeric 42 becomes "42", so an id sent as a number is still usable.
  if (value->is_number()) return base::write_json_value(*value);
  return {};
}

std::optional<bool> json_field_flag(const base::Json& object, std::string_view key) {
  const base::Json* value = account_detail::member(object, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  // The library's is_number_integer is also true for unsigned values, so this test comes first and
  // each value is read in its own signedness.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  // The fraction is not looked at: 1.0 gives false although 1 gives true.
  if (value->is_number_float()) return false;
  return std::nullopt;
}

AuthSession parse_auth_user(const base::Json& record, std::string_view fallback_username,
                            std::string access_token) {
  AuthSession session;
  session.user_id = json_field_string(record, "user_id");
  const base::Json* username = account_detail::member(record, "username");
  // Only the type is tested: a numeric name falls back to the typed one, while an empty text is
  // kept.
  session.username =
      username && username->is_string() ? username->get<std::string>() : std::string(fallback_username);
  if (const base::Json* nickname = account_detail::member(record, "nickname");
      nickname && nickname->is_string())
    session.nickname = nickname->get<std::string>();
  if (const base::Json* roles = account_detail::member(record, "roles"); roles && roles->is_array()) {
    // Entries that are not text are skipped; the others keep their order and duplicates.
    for (const auto& role : *roles)
      if (role.is_string()) session.roles.push_back(role.get<std::string>());
  }
  session.must_change_password = json_field_flag(record, "must_change_password").value_or(false);
  session.access_token = std::move(access_token);
  return session;
}

base::Json auth_current_user_info(const AuthSession& session) {
  base::Json view = base::Json::object();
  view["user_id"] = session.user_id;
  view["username"] = session.username;
  // Only an absent nickname becomes null; an empty one stays an empty text.
  view["nickname"] = session.nickname ? base::Json(*session.nickname) : base::Json(nullptr);
  view["roles"] = session.roles;
  view["must_change_password"] = session.must_change_password;
  return view;
}

}  // namespace agent::app
