#include "agent/app/ws_scope.hpp"

#include "agent/app/workspace_agents.hpp"
#include "agent/app/workspace_registry.hpp"

namespace agent::app {

std::vector<std::filesystem::path> ws_scope_dirs(const WorkspaceRegistry* registry) {
  std::vector<std::filesystem::path> dirs;
  if (registry == nullptr) return dirs;
  for (const auto& entry : registry->entries()) dirs.emplace_back(entry.path);
  return dirs;
}

void ws_scope_collect_dirs(const WorkspaceRegistry* registry, const WsScopeSinks& sinks) {
  // 1. Directories. Trust is not decided here; each loader applies its own rules.
  const std::vector<std::filesystem::path> dirs = ws_scope_dirs(registry);

  // 2. Sub-agents: each directory's own, then those of its workspace plug-ins.
  if (sinks.workspace_agents) {
    std::vector<AgentSpec> agents;
    for (const auto& dir : dirs) {
      for (auto& spec : list_workspace_agents(dir)) agents.push_back(std::move(spec));
      if (sinks.plugin_agents) {
        for (auto& spec : sinks.plugin_agents(dir)) agents.push_back(std::move(spec));
      }
    }
    sinks.workspace_agents(std::move(agents));
  }

  // 3. Connectors of the directories' trusted `mcp.json` and of their plug-ins, into the connector
  //    hub, which names the ones to start.
  std::vector<std::string> to_start;
  if (sinks.connectors.hub) {
    to_start = replace_workspace_connectors(sinks.connectors.hub,
                                            collect_workspace_connectors(sinks.connectors, dirs));
  }

  // 4. Extra skill roots of the directories' plug-ins and experts, into the skills hub (joins with
  //    the skills hub).
  // 5. The directories as the expert registry's workspace roots (joins with the expert registry).
  // 6. The directories as the team registry's workspace roots, then the team refresh (joins with
  //    the team registry).

  // 7. Hooks: the hook runner's directory list.
  if (sinks.hook_dirs) sinks.hook_dirs(dirs);

  // 8. Starting the connectors that step 3 named, when there is a runtime to run them on.
  if (sinks.connectors.hub) start_workspace_connectors(sinks.connectors.hub, to_start);
}

}  // namespace agent::app
