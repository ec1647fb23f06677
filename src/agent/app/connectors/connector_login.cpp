#include "agent/app/connectors/connector_login.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/mcp/mcp_error.hpp"
#include "base/background.hpp"

namespace agent::app {

namespace asio = boost::asio;

// The log-in task waits a little longer than the timer, so that an unanswered log-in ends by the
// timer and its announcement.
inline constexpr std::chrono::seconds kLoginTaskGrace{5};

HubLoginHost::HubLoginHost(std::weak_ptr<McpHub> hub) : hub_(std::move(hub)) {}

mcp::PendingLoginTable& HubLoginHost::pending_logins() {
  auto hub = hub_.lock();
  return hub ? hub->pending_oauth_logins() : orphan_;
}

std::expected<void, std::string> HubLoginHost::put_token(const std::string& connector,
                                                         mcp::StoredToken token) {
  auto hub = hub_.lock();
  if (!hub) return std::unexpected(std::string("connector hub closed"));
  return hub->token_store().put(connector, std::move(token));
}

asio::awaitable<void> HubLoginHost::reconnect(std::string connector) {
  auto hub = hub_.lock();
  if (!hub) co_return;
  co_await connect_connector(std::move(hub), std::move(connector));
}

bool record_login_failure(McpHub& hub, std::string_view name, const std::string& text) {
  bool recorded = false;
  hub.update_connector_state(name, [&](ConnectorState& state) {
    if (state.status == ConnectorStatus::Connected) return;
    state.status = ConnectorStatus::NeedsAuth;
    state.error = text;
    state.warnings.clear();
    state.tools_count = 0;
    recorded = true;
  });
  return recorded;
}

void HubLoginHost::report_failure(const std::string& connector, const mcp::McpError& error) {
  // The log-in task has logged it; the connector's row says why and offers the log-in again.
  auto hub = hub_.lock();
  if (!hub) return;
  const std::string text = mcp::mcp_error_display(error);
  if (record_login_failure(*hub, connector, text))
    hub->emit_connector_status(connector, ConnectorStatus::NeedsAuth, text, 0, {});
}

asio::awaitable<void> login_timeout(std::string name, std::weak_ptr<McpHub> hub, LoginWithdraw withdraw,
                                    std::chrono::steady_clock::duration bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(bound);
  co_await timer.async_wait(asio::use_awaitable);
  auto live = hub.lock();
  if (!live) co_return;
  if (!withdraw(*live)) co_return;
  live->emit_status_word(name, kLoginTimeoutStatus, std::string(kLoginTimeoutText), 0, {});
}

asio::awaitable<void> oauth_login_timeout(std::string name, std::weak_ptr<McpHub> hub, std::string identity,
                                          std::chrono::steady_clock::duration bound) {
  LoginWithdraw withdraw = [name, identity = std::move(identity)](McpHub& live) {
    return live.pending_oauth_logins().take_if_state(name, identity).has_value();
  };
  auto timer = login_timeout(std::move(name), std::move(hub), std::move(withdraw), bound);
  co_await std::move(timer);
}

std::string start_loopback_oauth(const std::shared_ptr<McpHub>& hub, const asio::any_io_executor& executor,
                                 asio::ip::tcp::acceptor listener, std::string client_id,
                                 std::string redirect_uri, const std::string& name,
                                 const mcp::AuthServerMeta& meta,
                                 std::chrono::steady_clock::duration login_bound) {
  std::vector<std::string> scopes;
  if (auto entry = hub->resolve_connector_config(name); entry && entry->oauth) scopes = entry->oauth->scopes;
  mcp::OAuthLoginTiming timing;
  timing.wait_limit = login_bound + kLoginTaskGrace;
  auto host = std::make_shared<HubLoginHost>(hub);
  std::string url =
      mcp::start_oauth_login(executor, host, name, std::move(client_id), std::move(redirect_uri), meta,
                             scopes, std::move(listener), timing);
  if (auto pending = hub->pending_oauth_logins().find(name)) {
    std::weak_ptr<McpHub> weak = hub;
    base::spawn_detached(executor, "oauth log-in time-out",
                         oauth_login_timeout(name, std::move(weak), pending->state, login_bound));
  }
  return url;
}

}  // namespace agent::app
