// Checking the arguments of the device and pairing commands: account addresses, the registry's
// error texts for users, and this installation's device label.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::pairing {

inline constexpr const char* kBadAccountText = "用户名或域名不合法";

struct AccountAddress {
  std::string local;   // 1 to 63 of a-z 0-9 - . _
  std::string domain;  // 1 to 253 of a-z 0-9 - .
  bool operator==(const AccountAddress&) const = default;
};

// Both trimmed and lower-cased, then checked; "用户名或域名不合法" otherwise.
base::Result<AccountAddress> validate_account_address(std::string_view local, std::string_view domain);

// The registry's domain codes as sentences; any other text unchanged.
std::string registry_error_message(std::string_view text);

// The label a device gives itself: COMPUTERNAME, else HOSTNAME, else the host name, each only
// when set, not blank and valid UTF-8; "linux" when none is.
std::string default_device_label();

// The trimmed argument, or default_device_label() when nothing is left.
std::string pairing_device_name(std::string_view argument);

}  // namespace app::pairing
