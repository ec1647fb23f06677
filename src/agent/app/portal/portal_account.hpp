// The portal account exchange as data: the signed-in user's session, the registration and log-in
// bodies, the reading of the portal's user record, the two tolerant member readers, and the view of
// the current user that the workbench sees (never the tokens).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace agent::app {

struct AuthSession {
  std::string user_id;
  std::string username;
  std::optional<std::string> nickname;
  std::vector<std::string> roles;
  bool must_change_password = false;
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at = 0;  // as the portal sent them; no unit here
  std::int64_t refresh_expires_at = 0;

  bool operator==(const AuthSession&) const = default;
};

// "desktop-" and the sub-second nanoseconds of `now` as 8 lower-case hexadecimal digits (0 before
// the epoch).
std::string desktop_device_id(std::chrono::system_clock::time_point now);

// The body of "/api/auth/register": username, password, device_type "desktop", device_id, and the
// nickname trimmed, only when it holds more than white space.
base::Json register_request_body(
    std::string_view username, std::string_view password, const std::optional<std::string>& nickname,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The body of "/api/auth/login": username, password, device_type, device_id.
base::Json login_request_body(std::string_view username, std::string_view password,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A text member as it is, a number as its JSON text; anything else (or no object) the empty text.
std::string json_field_string(const base::Json& object, std::string_view key);
// A boolean as it is, an integer as "not zero", a fractional number false; anything else none.
std::optional<bool> json_field_flag(const base::Json& object, std::string_view key);

// The session from the portal's user record (null when it could not be had): the typed name when the
// record has none, the given token, no refresh token, expiries 0.
AuthSession parse_auth_user(const base::Json& record, std::string_view fallback_username,
                            std::string access_token);

// {"user_id","username","nickname" (or null),"roles","must_change_password"}.
base::Json auth_current_user_info(const AuthSession& session);

}  // namespace agent::app
