// Checking the arguments of the device and pairing commands: account addresses and the
// registry's error texts for users (the account side's rules, app/registry/account_rules.hpp),
// and this installation's device label.
#pragma once

#include <string>
#include <string_view>

#include "app/registry/account_rules.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::pairing {

using registry::AccountAddress;
using registry::kBadAccountText;
using registry::registry_error_message;
using registry::validate_account_address;

// The trimmed argument, or this installation's own label (vault::device_label, the one its own
// device certificate carries) when nothing is left.
std::string pairing_device_name(std::string_view argument);

}  // namespace app::pairing
