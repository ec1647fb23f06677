#include "agent/app/protocol/equipment_commands.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/app_scope_inputs.hpp"
#include "agent/app/memory/memory_methods.hpp"
#include "agent/app/protocol/request_scope.hpp"
#include "agent/app/skills/skill_methods.hpp"
#include "agent/app/workbench/policy_methods.hpp"
#include "agent/app/workspaces/list_views.hpp"
#include "agent/app/workspaces/workspace_equipment.hpp"
#include "base/utf8.hpp"

namespace agent::app::protocol {

namespace equipment_commands_detail {

// The workspace level of the application's equipment, with its scope refresh.
WsScopeServices ws_scope(const AgentApp& app) { return app_ws_scope_services(app); }

}  // namespace equipment_commands_detail

CommandResult handle_command(AgentApp& app, ListAgents command) {
  return blocking_command(app, [&app, command = std::move(command)]() -> AppResult<Json> {
    return list_agents(app.agents.get(), command.ws_root);
  });
}

CommandResult handle_command(AgentApp& app, SaveAgent command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable -> AppResult<Json> {
    if (!command.ws_root) return save_agent(app.agents.get(), std::move(command.spec));
    std::string name(base::trim_unicode_space(command.spec.name));
    if (auto saved = ws_scope_save_agent(equipment_commands_detail::ws_scope(app), *command.ws_root,
                                         std::move(command.spec));
        !saved)
      return std::unexpected(std::move(saved.error()));
    Json out = Json::object();
    out["saved"] = std::move(name);
    out["hot"] = true;
    out["ws"] = std::move(*command.ws_root);
    return out;
  });
}

CommandResult handle_command(AgentApp& app, DeleteAgent command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable -> AppResult<Json> {
    if (!command.ws_root) return delete_agent(app.agents.get(), command.name);
    if (auto deleted =
            ws_scope_delete_agent(equipment_commands_detail::ws_scope(app), *command.ws_root, command.name);
        !deleted)
      return std::unexpected(std::move(deleted.error()));
    Json out = Json::object();
    out["deleted"] = std::move(command.name);
    out["ws"] = std::move(*command.ws_root);
    return out;
  });
}

CommandResult handle_command(AgentApp& app, ListSkillDetails command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable {
    return SkillMethods(app.skills)
        .list_skill_details(request_scope(app, command.session_id, std::move(command.ws_root)));
  });
}

CommandResult handle_command(AgentApp& app, SetSkillEnabled command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable {
    return SkillMethods(app.skills)
        .set_skill_enabled(command.source, command.name, command.enabled,
                           request_scope(app, command.session_id, std::move(command.ws_root)));
  });
}

CommandResult handle_command(AgentApp& app, EnableAllWorkspaceSkills command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable {
    return SkillMethods(app.skills)
        .enable_all_workspace_skills(request_scope(app, command.session_id, std::move(command.ws_root)));
  });
}

CommandResult handle_command(AgentApp& app, DeleteSkill command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return SkillMethods(app.skills).delete_skill(command.source, command.name);
  });
}

CommandResult handle_command(AgentApp& app, ReloadSkills command) {
  return blocking_command(app, [&app, command = std::move(command)]() mutable {
    return SkillMethods(app.skills)
        .reload_skills(request_scope(app, command.session_id, std::move(command.ws_root)));
  });
}

CommandResult handle_command(AgentApp& app, ListToolsSpecs) {
  Json out = Json::object();
  out["skills"] = tool_spec_rows(app.tools.list_tool_specs());
  co_return out;
}

CommandResult handle_command(AgentApp& app, ListMemoryProjects) {
  return blocking_command(app, [&app] { return list_memory_projects(app.memory_methods); });
}

CommandResult handle_command(AgentApp& app, ListMemoryEntries command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return list_memory_entries(app.memory_methods, command.project_key);
  });
}

CommandResult handle_command(AgentApp& app, ReadMemoryEntry command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return read_memory_entry(app.memory_methods, command.project_key, command.entry_id);
  });
}

CommandResult handle_command(AgentApp& app, ListMemoryOpenApps) {
  return blocking_command(app, [&app] { return list_memory_open_apps(app.memory_methods); });
}

CommandResult handle_command(AgentApp& app, GetMemoryAppIcons) {
  return blocking_command(app, [&app] { return get_memory_app_icons(app.memory_methods); });
}

CommandResult handle_command(AgentApp& app, OpenMemoryWith command) {
  return blocking_command(app, [&app, command = std::move(command)] {
    return open_memory_with(app.memory_methods, command.project_key, command.entry_id, command.app_id);
  });
}

CommandResult handle_command(AgentApp& app, GetMemoryConfig) {
  return blocking_command(app, [&app] { return get_memory_config(app.memory_methods); });
}

CommandResult handle_command(AgentApp& app, SetMemoryConfig command) {
  return blocking_command(app,
                          [&app, command] { return set_memory_config(app.memory_methods, command.enabled); });
}

}  // namespace agent::app::protocol
