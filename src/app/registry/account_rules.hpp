// The account side's small shared rules: the account address (user part and domain) and its
// normalisation, the password length rule, the registry's error codes as user texts, the client
// options with which the account commands reach a domain's home node, and the background close
// of a temporary client.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/open_client.hpp"
#include "base/result.hpp"

namespace app::registry {

inline constexpr const char* kBadAccountText = "用户名或域名不合法";
inline constexpr std::size_t kMinPasswordChars = 8;
inline constexpr std::chrono::milliseconds kTemporaryCloseLimit{2000};

struct AccountAddress {
  std::string local;   // 1 to 63 bytes of a-z 0-9 - . _
  std::string domain;  // 1 to 253 bytes of a-z 0-9 - .
  bool operator==(const AccountAddress&) const = default;
};

// Both trimmed and fully lower-cased (U+212A KELVIN SIGN becomes "k"), then checked;
// "用户名或域名不合法" otherwise.
base::Result<AccountAddress> validate_account_address(std::string_view local, std::string_view domain);

// "local@domain".
std::string account_name(const AccountAddress& address);

// Characters (Unicode scalar values) of the password as typed.
std::size_t password_chars(std::string_view password);

// The registry's domain codes as sentences; any other text unchanged.
std::string registry_error_message(std::string_view text);

// Mode "selfhost"; the relay URLs trimmed without blanks (the default relay when none is left);
// the pkarr URL trimmed (the default when absent or blank); the DNS origin trimmed, absent when
// blank. The node is left for the caller.
connection::NodeService selfhost_client_options(const std::vector<std::string>& relay_urls,
                                                const std::optional<std::string>& pkarr_url,
                                                const std::optional<std::string>& dns_origin);

// Takes the temporary client over and closes it in a task of its own, given up after `limit`;
// returns at once.
void close_client_in_background(boost::asio::any_io_executor executor, connection::OpenedClient opened,
                                std::chrono::milliseconds limit = kTemporaryCloseLimit);

}  // namespace app::registry
