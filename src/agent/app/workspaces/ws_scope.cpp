#include "agent/app/workspaces/ws_scope.hpp"

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/workspaces/persona_scope.hpp"
#include "agent/app/workspaces/workspace_agents.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"

namespace agent::app {

std::vector<std::filesystem::path> ws_scope_dirs(const WorkspaceRegistry* registry) {
  if (registry == nullptr) return {};
  return workspace_roots(registry->workspaces_view());
}

void ws_scope_collect_dirs(const WorkspaceRegistry* registry, const WsScopeSinks& sinks) {
  // 1. Directories. Trust is not decided here; each loader applies its own rules.
  const std::vector<std::filesystem::path> dirs = ws_scope_dirs(registry);
  if (sinks.plugin_stamp) sinks.plugin_stamp(dirs);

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

  // 4. Extra skill roots: each directory's trusted plug-ins' skill folders, then its experts'.
  if (sinks.skill_roots) {
    std::vector<WorkspaceSkillRoots> skills;
    for (const auto& dir : dirs) {
      WorkspaceSkillRoots roots{dir, {}};
      if (sinks.plugin_skill_dirs) roots.extra_roots = sinks.plugin_skill_dirs(dir);
      for (auto& expert : list_ws_expert_skill_dirs(dir)) roots.extra_roots.push_back(std::move(expert.dir));
      skills.push_back(std::move(roots));
    }
    sinks.skill_roots(std::move(skills));
  }

  // 5. and 6. The same root records for the expert and the team registry, then the team agents.
  std::vector<RegisteredWorkspaceRoot> roots;
  registry_roots(dirs, canonical_path_string, roots);
  if (sinks.expert_roots) sinks.expert_roots(roots);
  if (sinks.team_roots) sinks.team_roots(roots);
  if (sinks.team_refresh) sinks.team_refresh();

  // 7. Hooks: the hook runner's directory list.
  if (sinks.hook_dirs) sinks.hook_dirs(dirs);

  // 8. Starting the connectors that step 3 named, when there is a runtime to run them on.
  if (sinks.connectors.hub) start_workspace_connectors(sinks.connectors.hub, to_start);
}

}  // namespace agent::app
