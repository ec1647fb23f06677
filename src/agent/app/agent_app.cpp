#include "agent/app/agent_app.hpp"

#include <boost/asio/this_coro.hpp>

#include "agent/app/mcp_hub.hpp"
#include "agent/app/mcp_hub_connect.hpp"

namespace agent::app {

AgentAppConfig::AgentAppConfig(std::filesystem::path work_dir_in, std::filesystem::path data_dir_in,
                               std::shared_ptr<ChatModel> model_in)
    : work_dir(std::move(work_dir_in)), data_dir(std::move(data_dir_in)), model(std::move(model_in)) {}

AgentAppConfig& AgentAppConfig::set_portal_base_url(std::string url) {
  portal_base_url = std::move(url);
  return *this;
}

AgentApp::AgentApp(std::shared_ptr<Agent> agent_in, std::shared_ptr<FileSessionStore> store_in,
                   base::Executor runtime_in)
    : agent(std::move(agent_in)),
      file_store(std::move(store_in)),
      store(file_store),
      bus(runtime_in),
      active_turns(std::make_shared<ActiveTurns>()),
      pending_deleted(std::make_shared<PendingDeleted>()),
      plan_flags(std::make_shared<PlanFlags>()),
      session_locks(std::make_shared<SessionLocks>()),
      pending_receipts(std::make_shared<PendingReceipts>()),
      live_logs(std::make_shared<LiveLogs>()),
      runtime(std::move(runtime_in)) {}

AgentApp::~AgentApp() = default;

boost::asio::awaitable<void> AgentApp::shutdown() { co_return; }

AppResult<std::shared_ptr<AgentApp>> build_agent_app(AgentAppConfig) {
  return std::unexpected(AppError{AppErrorKind::Agent, "the application builder is not assembled yet"});
}

}  // namespace agent::app
