#include "agent/app/workbench/slash_menu.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/app/market/plugin_manifest.hpp"
#include "agent/app/skills/command_expand.hpp"
#include "agent/app/skills/skill_prompt.hpp"
#include "agent/app/skills/skill_rows.hpp"

namespace agent::app {

namespace slash_menu_detail {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> enabled_spec_names(const std::vector<AgentSpec>& specs) {
  std::vector<std::string> names;
  for (const auto& spec : specs)
    if (spec.enabled) names.push_back(spec.name);
  return names;
}

base::Json command_row(std::string name, std::string description) {
  base::Json row = base::Json::object();
  row["name"] = std::move(name);
  row["description"] = std::move(description);
  return row;
}

}  // namespace slash_menu_detail

std::vector<UserCommand> user_commands_snapshot(const std::optional<UserCommandLocations>& locations,
                                                const std::optional<std::filesystem::path>& ws_root) {
  if (!locations) return {};
  return drop_reserved_commands(load_user_commands(*locations, ws_root));
}

std::vector<PluginCommand> plugin_slash_commands(const CommandServices& services, const SkillsHub* skills,
                                                 const std::vector<std::string>& subagent_names,
                                                 const std::optional<std::filesystem::path>& ws_root) {
  if (!services.installed_plugins) return {};
  const auto installed = services.installed_plugins();
  auto commands = plugin_commands(installed);
  if (ws_root && services.workspace_plugins) {
    const auto local = services.workspace_plugins(*ws_root);
    for (auto& command : plugin_commands(local)) commands.push_back(std::move(command));
  }
  if (commands.empty()) return commands;
  auto taken = reserve_builtin_command_names({});
  for (const auto& command : user_commands_snapshot(services.locations, ws_root)) taken.insert(command.name);
  if (skills) {
    for (const auto& row : skills->skill_list_json(ws_root))
      if (const auto name = row.find("name"); name != row.end() && name->is_string())
        taken.insert(name->get<std::string>());
  }
  taken.insert(subagent_names.begin(), subagent_names.end());
  qualify_plugin_command_names(commands, std::move(taken));
  return commands;
}

std::vector<PluginCommand> plugin_commands_for_session(const CommandServices& services,
                                                       const SkillsHub* skills,
                                                       const std::vector<AgentSpec>& specs,
                                                       const std::optional<std::filesystem::path>& ws_root) {
  return plugin_slash_commands(services, skills, slash_menu_detail::enabled_spec_names(specs), ws_root);
}

base::Json agent_menu_rows(std::vector<AgentSpec> specs, bool session_given,
                           const std::vector<std::string>& team_agents,
                           const std::optional<std::vector<std::string>>& delegable,
                           const std::vector<std::string>& plugin_agents) {
  namespace smd = slash_menu_detail;
  base::Json rows = base::Json::array();
  for (auto& spec : specs) {
    if (!spec.enabled) continue;
    const bool member = smd::contains(team_agents, spec.name);
    if (!session_given && member) continue;
    if (delegable && !smd::contains(*delegable, spec.name)) continue;
    base::Json row = base::Json::object();
    row["name"] = spec.name;
    row["title"] = std::move(spec.title);
    row["description"] = std::move(spec.description);
    row["kind"] = member ? "member" : smd::contains(plugin_agents, spec.name) ? "plugin" : "agent";
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Json list_slash(const SlashMenuInputs& inputs) {
  namespace smd = slash_menu_detail;
  base::Json commands = base::Json::array();
  commands.push_back(smd::command_row(
      "compact", "压缩上下文：把较早对话总结成结构化摘要（可附关注点，如 /compact 保留结论）"));
  commands.push_back(
      smd::command_row("plan", "进入计划模式：只做调研与规划，不改文件（可附任务，如 /plan 重构登录页）"));
  for (auto& command : user_commands_snapshot(inputs.commands.locations, inputs.scope_root)) {
    const char* word = command.source == CommandSource::User ? "自定义" : "工作区";
    commands.push_back(smd::command_row(std::move(command.name), command.description + "（" + word + "）"));
  }
  const std::vector<AgentSpec> no_specs;
  for (auto& command :
       plugin_commands_for_session(inputs.commands, inputs.skills.get(),
                                   inputs.agents ? inputs.agents->specs : no_specs, inputs.scope_root))
    commands.push_back(smd::command_row(std::move(command.slash_name),
                                        command.description + "（插件 " + command.plugin + "）"));

  base::Json skills = base::Json::array();
  if (inputs.skills) {
    skills = skill_slash_items(*inputs.skills, inputs.scope_root, inputs.expert_id);
    if (inputs.expert_id) skills = mark_mounted_rows(std::move(skills), inputs.mounted_skills);
  }

  base::Json subagents = base::Json::array();
  if (inputs.agents)
    subagents = agent_menu_rows(inputs.agents->specs, inputs.session_given, inputs.agents->team_agents,
                                inputs.delegable, inputs.agents->plugin_agents);

  base::Json menu = base::Json::object();
  menu["commands"] = std::move(commands);
  menu["skills"] = std::move(skills);
  menu["subagents"] = std::move(subagents);
  menu["mcp_prompts"] = inputs.mcp_prompts.is_array() ? inputs.mcp_prompts : base::Json::array();
  return menu;
}

}  // namespace agent::app
