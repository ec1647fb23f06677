// The workspace level of the agent's equipment: sub-agents and experts written into, or removed
// from, the `.agents` directory of a registered workspace (a request that carries `ws_root`), and
// the per-workspace groups of the plug-in, expert and connector listings.
//
// A write first resolves `ws_root` to a registered workspace (a blank one is refused like an
// unregistered one) and, once it succeeded, runs the workspace scope refresh so that new turns see
// the change; a failure leaves the files as the failing step left them and refreshes nothing.
// A listing has one group per entry of the registry snapshot whose path names an existing
// directory, in registry order; it is empty without the registry or the service its rows need, and
// never fails. Everything blocks on the file system.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/personas/expert_profile.hpp"
#include "agent/app/workspaces/persona_scope.hpp"
#include "agent/core/agent_profiles.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class AgentRegistry;
class ExpertRegistry;
class Market;
class WorkspaceRegistry;

// A workspace's connectors as its connector file declares them, each with its trust.
using WorkspaceConnectorLoader =
    std::function<std::vector<WorkspaceConnector>(const std::filesystem::path& root)>;

// What the workspace level uses of the application; every member may be empty.
struct WsScopeServices {
  std::shared_ptr<WorkspaceRegistry> workspaces;
  std::shared_ptr<AgentRegistry> agents;  // for the built-in and plug-in name checks
  std::shared_ptr<ExpertRegistry> experts;
  std::shared_ptr<Market> market;  // the workspace plug-in trust file
  // Set only when the application has its connector hub and workspace connector trust store.
  WorkspaceConnectorLoader workspace_connectors;
  // The workspace scope refresh (ws_scope_collect_dirs over the application's sinks).
  std::function<void()> refresh;
};

// Writes `<workspace>/.agents/agents/<name>.md` under the trimmed name, which must be snake_case and,
// with an agent registry, neither a built-in's nor one a plug-in brings.
AppResult<void> ws_scope_save_agent(const WsScopeServices& services, std::string_view ws_root,
                                    AgentSpec spec);
// Deletes the file of a snake_case name; a file that is not there counts as deleted.
AppResult<void> ws_scope_delete_agent(const WsScopeServices& services, std::string_view ws_root,
                                      std::string_view name);
// bad_request "专家注册表未启用" without an expert registry; the expert store's failures unchanged.
AppResult<void> ws_scope_save_expert(const WsScopeServices& services, std::string_view ws_root,
                                     const ExpertProfile& profile);
// The removed expert's skills.
AppResult<std::vector<std::string>> ws_scope_remove_expert(const WsScopeServices& services,
                                                           std::string_view ws_root, std::string_view id);

// [{"name","path","rows","pending"}]: each workspace's plug-ins with their trust (needs the market).
base::Json list_ws_plugins(const WsScopeServices& services);
// [{"name","path","entries"}]: each workspace's experts (needs the expert registry).
base::Json ws_scope_expert_groups(const WsScopeServices& services);
// [{"name","path","rows","pending"}]: each workspace's connectors (needs the connector loader).
base::Json ws_scope_connector_groups(const WsScopeServices& services);

}  // namespace agent::app
