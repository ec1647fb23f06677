// The hub's side of a connector's browser log-in: the host the log-in task works through (pending
// log-ins, token store, reconnection), the start of a loopback log-in, and the log-in timer that
// cancels a log-in the browser has not answered within five minutes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/mcp/auth_metadata.hpp"
#include "agent/mcp/oauth_login.hpp"

namespace agent::app {

class McpHub;

inline constexpr std::chrono::seconds kBrowserLoginLimit{300};
inline constexpr const char* kLoginTimeoutStatus = "login_timeout";
inline constexpr const char* kLoginTimeoutText = "浏览器授权超时——5 分钟未回传，已取消";
// The status announced on a package's log-in connector when the log-in came back but the install
// it was started for did not finish; the event's text says why.
inline constexpr const char* kLoginInstallRefusedStatus = "install_refused";
inline constexpr const char* kLoginInstallRefusedText = "登录已完成，但安装未完成：";

// The log-in task's view of the hub; it holds the hub only weakly.
class HubLoginHost : public mcp::OAuthLoginHost {
 public:
  explicit HubLoginHost(std::weak_ptr<McpHub> hub);
  mcp::PendingLoginTable& pending_logins() override;
  std::expected<void, std::string> put_token(const std::string& connector, mcp::StoredToken token) override;
  boost::asio::awaitable<void> reconnect(std::string connector) override;
  void report_failure(const std::string& connector, const mcp::McpError& error) override;

 private:
  std::weak_ptr<McpHub> hub_;
  mcp::PendingLoginTable orphan_;  // served once the hub is gone: nothing is pending there
};

// A log-in of the connector that ended without a token: unless the connector is connected, its
// live record needs the log-in again, with `text` as its error (not announced). False when the
// record was left as it was.
bool record_login_failure(McpHub& hub, std::string_view name, const std::string& text);

// Takes a log-in out of its table while it is still the one a timer was started for.
using LoginWithdraw = std::function<bool(McpHub&)>;

// After `bound`, runs `withdraw` and, when it took the log-in out, announces "login_timeout" with
// kLoginTimeoutText; a log-in that finished, was
// cancelled or was replaced is left alone and nothing is announced.
boost::asio::awaitable<void> login_timeout(std::string name, std::weak_ptr<McpHub> hub,
                                           LoginWithdraw withdraw, std::chrono::steady_clock::duration bound);

// login_timeout of the connector's pending OAuth log-in of `identity` (its state).
boost::asio::awaitable<void> oauth_login_timeout(std::string name, std::weak_ptr<McpHub> hub,
                                                 std::string identity,
                                                 std::chrono::steady_clock::duration bound);

// Starts a loopback log-in of the connector (scopes from its OAuth settings), its task and its
// timer; the authorisation URL to open in the browser. `login_bound` is the timer's (five minutes).
std::string start_loopback_oauth(const std::shared_ptr<McpHub>& hub,
                                 const boost::asio::any_io_executor& executor,
                                 boost::asio::ip::tcp::acceptor listener, std::string client_id,
                                 std::string redirect_uri, const std::string& name,
                                 const mcp::AuthServerMeta& meta,
                                 std::chrono::steady_clock::duration login_bound);

}  // namespace agent::app
