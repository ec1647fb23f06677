#include "agent/app/login_link_handover.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/http_clients.hpp"
#include "agent/app/market/market_install.hpp"
#include "base/log.hpp"

namespace agent::app {
namespace login_link_handover_detail {

inline constexpr base::Logger kLog{"agent::app::login_link"};

boost::asio::awaitable<void> complete_quietly(std::shared_ptr<McpHub> hub, BrowserLoginCallback callback,
                                              LoginInstallFinish finish_install) {
  auto completing = complete_browser_login(std::move(hub), std::move(callback.state),
                                           std::move(callback.cookie), std::move(finish_install));
  auto done = co_await std::move(completing);
  if (!done) kLog.warn("浏览器授权回调未完成：" + done.error());
}

boost::asio::awaitable<std::expected<void, std::string>> finish_with_market(
    std::shared_ptr<Market> market, std::shared_ptr<AgentHttpClients> clients, base::Json context,
    std::string connector, mcp::McpServerEntry entry) {
  auto client = clients->market_http_client();
  if (!client) co_return std::unexpected(client.error().text());
  auto finishing =
      finish_login_install(*market, **client, std::move(context), std::move(connector), std::move(entry));
  co_return co_await std::move(finishing);
}

}  // namespace login_link_handover_detail

std::optional<std::string> login_callback_argument(const std::vector<std::string>& argv) {
  for (const auto& arg : argv)
    if (arg.starts_with(std::string(kBrowserLoginCallback) + "?")) return arg;
  return std::nullopt;
}

bool deliver_login_callback(const std::shared_ptr<McpHub>& hub, const std::string& link,
                            LoginInstallFinish finish_install) {
  namespace d = login_link_handover_detail;
  auto callback = parse_browser_login_callback(link);
  if (!hub || !callback) return false;
  auto executor = hub->runtime_executor();
  if (!executor) return false;
  boost::asio::co_spawn(*executor, d::complete_quietly(hub, std::move(*callback), std::move(finish_install)),
                        [](std::exception_ptr failure) {
                          if (failure) d::kLog.warn("浏览器授权回调的处理意外中断");
                        });
  return true;
}

bool deliver_app_login_callback(const AgentApp& app, const std::string& link) {
  LoginInstallFinish finish;
  if (app.market) {
    finish = [market = app.market, clients = app.http_clients](base::Json context, std::string connector,
                                                               mcp::McpServerEntry entry) {
      return login_link_handover_detail::finish_with_market(market, clients, std::move(context),
                                                            std::move(connector), std::move(entry));
    };
  }
  return deliver_login_callback(app.hub, link, std::move(finish));
}

}  // namespace agent::app
