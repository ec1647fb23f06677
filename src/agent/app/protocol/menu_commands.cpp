/*
 * Answers the slash menu, custom command and hook commands by handing each to a service through
 * blocking_command, because the services may block on files or locks. The slash menu needs the
 * most preparation: its inputs are gathered from the session's scope, persona, agents and
 * connector prompts before the list is built. Hook commands share one helper that bundles the
 * services they need. The queued work refers to the application by reference, so the application
 * must outlive it.
 */
#include "agent/app/protocol/menu_commands.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/protocol/request_scope.hpp"
#include "agent/app/skills/command_methods.hpp"
#include "agent/app/workbench/hook_settings_methods.hpp"
#include "agent/app/workbench/slash_menu.hpp"

namespace agent::app::protocol {

namespace menu_commands_detail {

// The menu's inputs for the session (its workspace, persona, mounted skills and sub-agents), or for
// no session. Blocks on the store and the registries' locks, one at a time.
SlashMenuInputs slash_menu_inputs(const AgentApp& app, const std::optional<std::string>& session_id) {
  // Each optional service is tested before use; one that is absent leaves its fields at their
  // defaults, and the menu is still built from the rest.
  SlashMenuInputs inputs;
  inputs.scope_root = request_scope_root(request_scope(app, session_id, std::nullopt));
  inputs.commands = app.command_methods;
  inputs.skills = app.skills;
  inputs.session_given = session_id.has_value();
  if (session_id && app.personas) {
    inputs.expert_id = app.personas->session_expert_id(*session_id);
    if (inputs.expert_id) {
      // A lookup that fails or finds nothing leaves the mounted skills empty instead of failing
      // the menu.
      auto expert = app.personas->find_expert_for_session(*session_id, *inputs.expert_id);
      if (expert && *expert) inputs.mounted_skills = (*expert)->skills;
    }
    // The sub-agents a turn of this session may hand work to, whatever its persona.
    const NameList subagents = app.personas->persona_resolve_for_turn(*session_id).subagents;
    // A turn without a list of sub-agents becomes an empty list here. Without a session or a
    // persona service the field is not set at all.
    inputs.delegable = subagents ? *subagents : std::vector<std::string>{};
  }
  if (app.agents) {
    AgentMenuSnapshot snapshot;
    // The three agent sources stay apart in the snapshot. Only the names of the team agents are
    // kept, moved out of a temporary list.
    snapshot.specs = app.agents->agent_specs_snapshot();
    for (AgentSpec& spec : app.agents->runtime_team_agents())
      snapshot.team_agents.push_back(std::move(spec.name));
    snapshot.plugin_agents = app.agents->runtime_plugin_agent_names();
    inputs.agents = std::move(snapshot);
  }
  if (app.hub) inputs.mcp_prompts = app.hub->mcp_prompts_for_slash();
  return inputs;
}

HookSettingsServices hook_settings(const AgentApp& app) {
  HookSettingsServices services;
  // An empty root stays unset, so the hook service sees no root instead of an empty path.
  if (!app.data_root.empty()) services.data_root = app.data_root;
  services.workspaces = app.workspaces;
  services.market = app.market;
  return services;
}

}  // namespace menu_commands_detail

CommandResult handle_command(AgentApp& app, ListSlash command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    // A team written since the last turn (by a tool, another client, a package) offers its members
    // now: the runtime team list is read afresh from the team files, as the turn does.
    if (app.team_registry_refresh) app.team_registry_refresh();
    return list_slash(menu_commands_detail::slash_menu_inputs(app, command.session_id));
  });
}

CommandResult handle_command(AgentApp& app, CommandsList command) {
  // The lambda is mutable so that the workspace root can move out of the captured command.
  return blocking_command(app, [&app, command = std::move(command)]() mutable -> AppResult<Json> {
    return CommandMethods(app.command_methods)
        .commands_list(request_scope(app, command.session_id, std::move(command.ws_root)));
  });
}

CommandResult handle_command(AgentApp& app, CommandsSave command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable -> AppResult<Json> {
    // The draft is filled by position: the values must follow the order of its fields, since two
    // swapped texts would still compile. The workspace root is no part of it and is resolved
    // separately.
    const CommandDraft draft{std::move(command.name),          std::move(command.description),
                             std::move(command.argument_hint), std::move(command.skills),
                             command.disable_noninteractive,   std::move(command.body)};
    return CommandMethods(app.command_methods).commands_save(draft, request_workspace(app, command.ws_root));
  });
}

CommandResult handle_command(AgentApp& app, CommandsDelete command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return CommandMethods(app.command_methods).commands_delete(command.name);
  });
}

CommandResult handle_command(AgentApp& app, CommandsToggle command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    // Unlike deletion, which goes by name, toggling picks the command by its path.
    return CommandMethods(app.command_methods).commands_toggle(command.path, command.enabled);
  });
}

CommandResult handle_command(AgentApp& app, HooksGet) {
  // The service bundle is built anew for each call, inside the work, so it reflects the
  // application at that moment.
  return blocking_command(
      app, [&app]() -> AppResult<Json> { return hooks_get(menu_commands_detail::hook_settings(app)); });
}

CommandResult handle_command(AgentApp& app, HooksSave command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable {
    // Only the hooks are moved out of the command, which makes the lambda mutable; the timeout and
    // the workspace root are passed on as they are.
    return hooks_save(menu_commands_detail::hook_settings(app), command.timeout_ms, std::move(command.hooks),
                      command.ws_root);
  });
}

CommandResult handle_command(AgentApp& app, HooksWsTrust command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return hooks_ws_trust(menu_commands_detail::hook_settings(app), command.ws_root, command.trust,
                          command.digest);
  });
}

}  // namespace agent::app::protocol
