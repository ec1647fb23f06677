// The connect command, which logs an identity in as a device of it and makes that the
// one live connection; close_connection, which ends it; and im_ready, through which
// the page lets the new connection's inbox flow.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/connection_state.hpp"
#include "base/result.hpp"

namespace app::connection {

inline constexpr const char* kNoUserText = "请先选择用户身份";
inline constexpr const char* kIdentityGoneText = "用户身份不存在（可能已删除）";
inline constexpr const char* kNodeTooOldText = "Home Node 版本过旧，暂不支持用设备密钥登录";
inline constexpr const char* kDeviceRevokedText = "device_revoked";
inline constexpr const char* kDeviceRevokedAudit = "device:revoked";

// The command's arguments, by their JSON keys.
struct ConnectArgs {
  std::string user;                       // "user"
  std::string mode;                       // "mode"
  std::string node;                       // "node"
  std::string display_name;               // "displayName"
  std::vector<std::string> relay_urls;    // "relayUrls"
  std::optional<std::string> pkarr_url;   // "pkarrUrl"
  std::optional<std::string> dns_origin;  // "dnsOrigin"
};

// Answers the identity's id (64 lower-case hexadecimal digits) or an error text.
boost::asio::awaitable<base::Result<std::string>> connect(std::shared_ptr<ConnectionState> state,
                                                          AppHandle app, ConnectArgs args);

// Takes the connection out of the slot, says bye and closes its endpoint.
boost::asio::awaitable<void> close_connection(ConnectionState& state);

// Fires the newest connection's start gate, if it still waits.
boost::asio::awaitable<void> im_ready(ConnectionState& state);

}  // namespace app::connection
