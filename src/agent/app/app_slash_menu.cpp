#include "agent/app/app_slash_menu.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/agent_registry.hpp"
#include "agent/app/mcp_hub.hpp"
#include "agent/app/workspace_lookups.hpp"

namespace agent::app {

SlashMenuInputs slash_menu_inputs(const AgentApp& app, std::optional<std::string_view> session_id) {
  SlashMenuInputs inputs;
  if (session_id && app.driver && app.driver->input.workspace_root)
    inputs.scope_root = app.driver->input.workspace_root(*session_id);
  else
    inputs.scope_root = selected_workspace_root(app.workspaces.get());
  inputs.commands = app.command_methods;
  inputs.skills = app.skills;
  inputs.session_given = session_id.has_value();
  if (session_id && app.personas) {
    inputs.expert_id = app.personas->session_expert_id(*session_id);
    if (inputs.expert_id) {
      auto expert = app.personas->find_expert_for_session(*session_id, *inputs.expert_id);
      if (expert && *expert) inputs.mounted_skills = (*expert)->skills;
    }
    auto turn = app.personas->persona_resolve_for_turn(*session_id);
    if (turn.subagents) inputs.delegable = *turn.subagents;
  }
  if (app.agents) {
    AgentMenuSnapshot agents;
    agents.specs = app.agents->agent_specs_snapshot();
    for (const auto& spec : app.agents->runtime_team_agents()) agents.team_agents.push_back(spec.name);
    agents.plugin_agents = app.agents->runtime_plugin_agent_names();
    inputs.agents = std::move(agents);
  }
  if (app.hub) inputs.mcp_prompts = app.hub->mcp_prompts_for_slash();
  return inputs;
}

}  // namespace agent::app
