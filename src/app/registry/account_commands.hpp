// The account commands: registration and log-in of an account at its home node, the reset of a
// forgotten password by proof of the owning key, and the password change over the live
// connection; and node_call_as_key, the one-call exchange with a domain's home node under a
// key of the caller's choice.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/app_handle.hpp"
#include "app/connection/connection_state.hpp"
#include "app/vault/credential_store.hpp"
#include "app/vault/vault_key_slot.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::registry {

inline constexpr const char* kPasswordTooShortText = "密码至少 8 位";
inline constexpr const char* kPasswordShortCode = "password_short";
inline constexpr const char* kSamePasswordCode = "same_password";
inline constexpr const char* kNameTakenCode = "name_taken";
inline constexpr const char* kNotKeyOwnerCode = "not_key_owner";
inline constexpr const char* kNotAdminDeviceCode = "not_admin_device";
inline constexpr std::chrono::milliseconds kAccountCallTimeout{15000};

// What the account commands reach beyond their arguments.
struct AccountServices {
  std::shared_ptr<connection::ConnectionState> connection;
  connection::AppHandle app;
  vault::VaultKeySlot* vault_key = nullptr;
  vault::CredentialStore* credentials = nullptr;
  std::function<base::Result<std::filesystem::path>()> data_dir;
  boost::asio::any_io_executor blocking;
  // Dial limits of the temporary clients and the live connection; one call's deadline.
  connection::Timings timings{};
  std::chrono::milliseconds call_timeout = kAccountCallTimeout;
  // The application's one step that ends the live connection and what ran through it (the
  // account's proxies): taken where a log-in replaces the connection or a refused registration
  // drops it.
  std::function<boost::asio::awaitable<void>()> end_connection;
};

// The arguments of account_register, account_login and account_reset by their JSON keys.
struct AccountArgs {
  std::string local;
  std::string domain;
  std::string nickname;  // register and log-in
  std::string password;
  std::string user;  // log-in and reset
  std::string registry;
  std::vector<std::string> relay_urls;
  std::optional<std::string> pkarr_url;
  std::optional<std::string> dns_origin;
};

// One call of `method` with the text `params` to the home node `node_key` over a temporary
// client under `secret`, closed in the background after the call. The node's answer text; an
// open failure's text unchanged; a call failure as "call timed out" or its text, passed through
// registry_error_message.
boost::asio::awaitable<base::Result<std::string>> node_call_as_key(const AccountServices& services,
                                                                   const crypto::SecretKey& secret,
                                                                   std::string node_key, std::string method,
                                                                   std::string params,
                                                                   const AccountArgs& args);

// {"user", "name", "node"} or an error text.
boost::asio::awaitable<base::Result<base::Json>> account_register(AccountServices services, AccountArgs args);
// {"user", "name", "node", "nickname"} or an error text. "nickname" is the name the identity
// connected under: the nickname given, else the name its person entry has in the home node's
// directory (asked while signing in, before this device registers), else the account name.
boost::asio::awaitable<base::Result<base::Json>> account_login(AccountServices services, AccountArgs args);
// The identity key that proved ownership.
boost::asio::awaitable<base::Result<std::string>> account_reset(AccountServices services, AccountArgs args);
boost::asio::awaitable<base::Status> account_passwd(AccountServices services, std::string local,
                                                    std::string domain, std::string old_password,
                                                    std::string new_password);

}  // namespace app::registry
