// The workspace scope refresh: everything the application takes from the `.agents` directories of
// the registered workspaces, recomputed in one fixed order. Each step feeds one service and runs only
// when that service was assembled (its sink is set); each sink replaces its part under the lock of
// the service concerned, so a reader between two steps sees a partly refreshed scope. The refresh
// never fails: a directory whose loader fails contributes nothing.
//
// Blocks on the file system; run it on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/skills/skill_methods.hpp"
#include "agent/app/workspaces/ws_scope_connectors.hpp"
#include "agent/core/agent_profiles.hpp"

namespace agent::app {

class WorkspaceRegistry;

// Where the refresh delivers, as the application builder connects it.
struct WsScopeSinks {
  // Step 1, with the market: records which workspace plug-ins are trusted as the refresh starts,
  // before any step reads them.
  std::function<void(const std::vector<std::filesystem::path>& dirs)> plugin_stamp;
  // Step 2: replaces the workspace-level sub-agents of the agent registry.
  std::function<void(std::vector<AgentSpec>)> workspace_agents;
  // Step 2, plug-in part (with the market): the sub-agents of a directory's workspace plug-ins,
  // appended after the directory's own.
  std::function<std::vector<AgentSpec>(const std::filesystem::path& dir)> plugin_agents;
  // Steps 3 and 8: the connector hub's workspace layer and the start of its new connectors.
  WsScopeConnectorSinks connectors;
  // Step 4 (with the skills hub): the directories' extra skill roots, then a rescan.
  std::function<void(std::vector<WorkspaceSkillRoots>)> skill_roots;
  // Step 4, plug-in part (with the market): the skill directories of a directory's trusted
  // workspace plug-ins, before those of its experts.
  std::function<std::vector<std::filesystem::path>(const std::filesystem::path& dir)> plugin_skill_dirs;
  // Step 5: the expert registry's workspace roots.
  std::function<void(std::vector<RegisteredWorkspaceRoot>)> expert_roots;
  // Step 6: the team registry's workspace roots, then the runtime team agents recomputed (the
  // latter also without a team registry).
  std::function<void(std::vector<RegisteredWorkspaceRoot>)> team_roots;
  std::function<void()> team_refresh;
  // Step 7: replaces the hook runner's workspace directories (under its "ws dirs lock").
  std::function<void(std::vector<std::filesystem::path>)> hook_dirs;
};

// Step 1: the folder of every registered workspace that exists as a directory, in registry order;
// none without a registry.
std::vector<std::filesystem::path> ws_scope_dirs(const WorkspaceRegistry* registry);

void ws_scope_collect_dirs(const WorkspaceRegistry* registry, const WsScopeSinks& sinks);

}  // namespace agent::app
