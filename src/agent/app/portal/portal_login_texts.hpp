// What the workbench shows for a failed portal call, and the rule a new password must satisfy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/app/portal/portal_client.hpp"

namespace agent::app {

// The failure of a log-in or a password change, worded for the user. `base_url` is the portal base
// URL (trailing slashes already removed) that an unreachable portal names.
std::string auth_error_text(const PortalError& error, std::string_view base_url);

// The failure of a registration: 401 or 403 (as a status or as the envelope's code) say that
// self-registration is not enabled; everything else reads as auth_error_text.
std::string register_error_text(const PortalError& error, std::string_view base_url);

inline constexpr std::size_t kPasswordMinBytes = 8;
// Exactly these 31; neither space nor backslash is among them.
inline constexpr std::string_view kPasswordSpecials = "!@#$%^&*()_+-=[]{}|;':\",./<>?`~";

// None when the password is acceptable, else the first rule it breaks: at least 8 bytes, an ASCII
// capital, an ASCII small letter, an ASCII digit, one of the specials.
std::optional<std::string> validate_new_password(std::string_view password);

}  // namespace agent::app
