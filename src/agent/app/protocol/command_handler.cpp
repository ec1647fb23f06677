#include "agent/app/protocol/command_handler.hpp"

#include "agent/app/agent_app.hpp"
#include "base/async.hpp"

namespace agent::app::protocol {

CommandResult blocking_command(AgentApp& app, std::move_only_function<AppResult<Json>()> call) {
  if (!app.blocking) co_return call();
  boost::asio::awaitable<AppResult<Json>> pending = base::run_blocking(app.blocking, std::move(call));
  AppResult<Json> result = co_await std::move(pending);
  co_return result;
}

CommandResult unavailable_command(std::size_t command) {
  co_return std::unexpected(
      AppError{AppErrorKind::Agent, "命令「" + std::string(app_command_name(command)) + "」尚未接入"});
}

}  // namespace agent::app::protocol
