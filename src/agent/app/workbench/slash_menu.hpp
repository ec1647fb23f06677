// The slash menu of a session: four groups (commands, skills, sub-agents, connector prompts) built
// afresh from the files on every request, and the two lists that turn input preparation resolves
// a typed command against, so a turn knows exactly the names the menu shows.
//
// The services come in as plain inputs; the caller has already fixed the scope root (the session's
// workspace, else the current one) and the session's persona.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/skills/command_methods.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/core/agent_profiles.hpp"

namespace agent::app {

// What the agent registry holds for the menu, each list read under its own lock by the caller.
struct AgentMenuSnapshot {
  std::vector<AgentSpec> specs;
  std::vector<std::string> team_agents;    // runtime team-member agents
  std::vector<std::string> plugin_agents;  // runtime plug-in agents
};

struct SlashMenuInputs {
  std::optional<std::filesystem::path> scope_root;
  CommandServices commands;
  std::shared_ptr<const SkillsHub> skills;  // none without a skills hub
  bool session_given = false;
  std::optional<std::string> expert_id;               // a session's expert persona that is not missing
  std::vector<std::string> mounted_skills;            // that expert's `skills`; empty when none or not found
  std::optional<AgentMenuSnapshot> agents;            // none without an agent registry
  std::optional<std::vector<std::string>> delegable;  // the session persona's sub-agents
  base::Json mcp_prompts;                             // McpHub::mcp_prompts_for_slash; empty without a hub
};

// The enabled custom commands of the scope, built-in names left out; empty without a data root.
std::vector<UserCommand> user_commands_snapshot(const std::optional<UserCommandLocations>& locations,
                                                const std::optional<std::filesystem::path>& ws_root);

// The installed plug-ins' commands, then the workspace plug-ins', each with the name it is offered
// under: its own, or "{plugin}:{name}" when a built-in, custom command, skill, enabled sub-agent or
// earlier plug-in command took it.
std::vector<PluginCommand> plugin_slash_commands(const CommandServices& services, const SkillsHub* skills,
                                                 const std::vector<std::string>& subagent_names,
                                                 const std::optional<std::filesystem::path>& ws_root);

// plugin_slash_commands with the enabled definitions of `specs` (the agent registry's) as taken
// names: the commands a session's turn resolves a typed name against, as the menu offers them.
std::vector<PluginCommand> plugin_commands_for_session(const CommandServices& services,
                                                       const SkillsHub* skills,
                                                       const std::vector<AgentSpec>& specs,
                                                       const std::optional<std::filesystem::path>& ws_root);

// One row per kept definition: {"name","title","description","kind"} with kind "member", "plugin"
// or "agent".
base::Json agent_menu_rows(std::vector<AgentSpec> specs, bool session_given,
                           const std::vector<std::string>& team_agents,
                           const std::optional<std::vector<std::string>>& delegable,
                           const std::vector<std::string>& plugin_agents);

// {"commands","skills","subagents","mcp_prompts"}; never fails. A row whose bare name the turn gives
// an earlier kind also carries "shadowed_by" (that kind: "command", "mcp_prompt", "skill",
// "plugin_command", or "qualified" for a name that reads as a written kind) and, for a connector
// prompt, a skill or a sub-agent, "qualified_name": the kind-qualified name that reaches it.
base::Json list_slash(const SlashMenuInputs& inputs);

}  // namespace agent::app
