#include "agent/app/login_link_handover.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "agent/app/mcp_hub.hpp"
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

}  // namespace agent::app
