#include "agent/app/protocol/request_router.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "agent/app/agent_app.hpp"
#include "agent/app/protocol/account_commands.hpp"
#include "agent/app/protocol/equipment_commands.hpp"
#include "agent/app/protocol/interaction_commands.hpp"
#include "agent/app/protocol/menu_commands.hpp"
#include "agent/app/protocol/model_commands.hpp"
#include "agent/app/protocol/pending_connection_commands.hpp"
#include "agent/app/protocol/pending_market_commands.hpp"
#include "agent/app/protocol/session_commands.hpp"
#include "agent/app/protocol/title_commands.hpp"
#include "base/log.hpp"

namespace agent::app::protocol {

namespace request_router_detail {

inline constexpr base::Logger kLog{"agent::app::protocol"};

// Hands the command to its handler; the handler's body runs when the router awaits it.
struct HandlerCall {
  AgentApp& app;
  template <class Command>
  CommandResult operator()(Command& command) const {
    return handle_command(app, std::move(command));
  }
};

// The log-in state is asked only when a portal is configured.
bool gate_refuses(const AgentApp& app, std::size_t command) {
  if (!app.portal || runs_before_login(command)) return false;
  return !(app.auth && app.auth->app_logged_in());
}

}  // namespace request_router_detail

bool runs_before_login(std::size_t command) {
  return command >= kCommandIndex<Login> && command <= kCommandIndex<CurrentUser>;
}

boost::asio::awaitable<AppResult<AppReply>> dispatch_agent_request(AgentApp& app, AppRequest request) {
  using namespace request_router_detail;
  const std::size_t command = request.command();
  if (gate_refuses(app, command)) co_return std::unexpected(auth_error(std::string(kNotLoggedInText)));

  std::optional<AppResult<Json>> outcome;
  try {
    CommandResult handler = std::visit(HandlerCall{app}, static_cast<AppRequestVariant&>(request));
    AppResult<Json> answered = co_await std::move(handler);
    outcome.emplace(std::move(answered));
  } catch (const std::exception& e) {
    kLog.error("command failed with an exception", {{"cmd", app_command_name(command)}, {"what", e.what()}});
  } catch (...) {
    kLog.error("command failed with an exception", {{"cmd", app_command_name(command)}});
  }
  if (!outcome) co_return std::unexpected(AppError{AppErrorKind::Agent, std::string(kInternalFailureText)});
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return AppReply::success(std::move(**outcome));
}

}  // namespace agent::app::protocol
