/*
 * Builds the slash menu and settles which kind a typed bare name reaches. list_slash gathers rows
 * per kind, records every kind's names in TakenNames, and only then marks the rows whose name goes
 * to an earlier kind, so collecting must be finished before marking starts. Plug-in commands are
 * named separately: plugin_slash_commands collects the names already in use and qualifies the
 * clashing ones. The turn resolves typed names through the same plug-in list, so a change to the
 * naming here affects both the menu and what a typed command runs.
 */
#include "agent/app/workbench/slash_menu.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/app/market/plugin_manifest.hpp"
#include "agent/app/skills/command_expand.hpp"
#include "agent/app/skills/skill_prompt.hpp"
#include "agent/app/skills/skill_rows.hpp"
#include "agent/app/workbench/slash_kinds.hpp"

namespace agent::app {

namespace slash_menu_detail {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Disabled definitions are left out, so they do not force a plug-in command of the same name into
// its qualified form.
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

// The names each kind holds in the menu, to tell which kind a bare name reaches.
struct TakenNames {
  // Sub-agents need no set of their own: they come last in the order, so their names shadow
  // nothing.
  std::set<std::string, std::less<>> commands, prompts, skills, plugin_commands;

  // Rows without a text "name" are skipped rather than refused, which matters for connector
  // prompts that arrive as ready-made JSON.
  static void add_rows(std::set<std::string, std::less<>>& to, const base::Json& rows) {
    for (const auto& row : rows)
      if (const auto name = row.find("name"); name != row.end() && name->is_string())
        to.insert(name->get<std::string>());
  }

  // The first kind before `kind` that a bare `name` reaches.
  std::optional<SlashKind> earlier(SlashKind kind, const std::string& name) const {
    // The table has to follow the order of SlashKind. The walk stops at the asked kind, so a
    // command finds no earlier holder, a skill is tested against commands and prompts, and an
    // agent, which is not in the table, against all four.
    const std::pair<SlashKind, const std::set<std::string, std::less<>>*> order[] = {
        {SlashKind::Command, &commands},
        {SlashKind::Prompt, &prompts},
        {SlashKind::Skill, &skills},
        {SlashKind::PluginCommand, &plugin_commands}};
    for (const auto& [holder, names] : order) {
      if (holder == kind) break;
      if (names->contains(name)) return holder;
    }
    return std::nullopt;
  }
};

// A row whose bare name the turn gives another kind says which ("shadowed_by"), and, when its own
// kind has a written form, the name that reaches it ("qualified_name"); a row without one cannot be picked.
// A bare name that itself reads as a written kind ("agent:x") belongs to that form ("qualified").
void mark_shadowed(base::Json& rows, SlashKind kind, const TakenNames& taken) {
  for (auto& row : rows) {
    const auto name = row.find("name");
    if (name == row.end() || !name->is_string()) continue;
    const std::string bare = name->get<std::string>();
    // The written form is tested first because it wins over every bare name. A skill called
    // "agent:x" gets "shadowed_by" "qualified" and stays reachable as "skill:agent:x", which
    // splits at its first word into the skill kind and "agent:x".
    std::string by;
    if (split_qualified_slash_name(bare))
      by = "qualified";
    else if (const std::optional<SlashKind> earlier = taken.earlier(kind, bare))
      by = std::string(slash_kind_id(*earlier));
    if (by.empty()) continue;
    row["shadowed_by"] = by;
    if (!slash_kind_word(kind).empty()) row["qualified_name"] = qualified_slash_name(kind, bare);
  }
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
  // A host without a source of installed plug-ins gets no plug-in commands at all, not even those
  // of the workspace.
  if (!services.installed_plugins) return {};
  const auto installed = services.installed_plugins();
  auto commands = plugin_commands(installed);
  // Workspace commands are appended after the installed ones, and that order decides who keeps the
  // bare name when two plug-ins offer the same one.
  if (ws_root && services.workspace_plugins) {
    const auto local = services.workspace_plugins(*ws_root);
    for (auto& command : plugin_commands(local)) commands.push_back(std::move(command));
  }
  // Nothing to name, so the custom commands and skills need not be read.
  if (commands.empty()) return commands;
  // Starts from the built-in names alone; the custom commands, skills and sub-agents below are
  // added to it. A name missing from this set would let a plug-in command be offered under a name
  // that something else answers to.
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
    // Without a session, team members are hidden, as they belong to a running team.
    if (!session_given && member) continue;
    // No list means no restriction, while an empty list hides every sub-agent. With only
    // "reviewer" delegable, an enabled "writer" is left out.
    if (delegable && !smd::contains(*delegable, spec.name)) continue;
    base::Json row = base::Json::object();
    // The name is copied, not moved, because the kind below still looks it up. An agent found in
    // both lists counts as "member".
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
  base::Json custom = base::Json::array();
  for (auto& command : user_commands_snapshot(inputs.commands.locations, inputs.scope_root)) {
    const char* word = command.source == CommandSource::User ? "自定义" : "工作区";
    custom.push_back(smd::command_row(std::move(command.name), command.description + "（" + word + "）"));
  }
  base::Json plugin = base::Json::array();
  // A named empty list lets the conditional below yield a reference in both cases instead of
  // copying the specs.
  const std::vector<AgentSpec> no_specs;
  for (auto& command :
       plugin_commands_for_session(inputs.commands, inputs.skills.get(),
                                   inputs.agents ? inputs.agents->specs : no_specs, inputs.scope_root))
    plugin.push_back(smd::command_row(std::move(command.slash_name),
                                      command.description + "（插件 " + command.plugin + "）"));

  base::Json skills = base::Json::array();
  if (inputs.skills) {
    skills = skill_slash_items(*inputs.skills, inputs.scope_root, inputs.expert_id);
    // Only an expert has mounted skills, so without one the rows stay unmarked.
    if (inputs.expert_id) skills = mark_mounted_rows(std::move(skills), inputs.mounted_skills);
  }

  base::Json subagents = base::Json::array();
  if (inputs.agents)
    subagents = agent_menu_rows(inputs.agents->specs, inputs.session_given, inputs.agents->team_agents,
                                inputs.delegable, inputs.agents->plugin_agents);

  // Anything but an array, such as the null value of a default-built input, becomes an empty
  // array, so the group is present in every reply.
  base::Json prompts = inputs.mcp_prompts.is_array() ? inputs.mcp_prompts : base::Json::array();

  // Filled from all kinds before any row is marked. If a prompt and a skill are both called
  // "review", the skill row gets "shadowed_by" "mcp_prompt" and "qualified_name" "skill:review",
  // while the prompt stays unmarked.
  smd::TakenNames taken;
  smd::TakenNames::add_rows(taken.commands, custom);
  smd::TakenNames::add_rows(taken.prompts, prompts);
  smd::TakenNames::add_rows(taken.skills, skills);
  // The turn also takes, for a session under no expert, every installed expert's own skill, which the
  // menu does not offer: those names shadow the later kinds too.
  if (inputs.skills)
    for (const CatalogueEntry& entry :
         inputs.skills->skills_catalogue(inputs.scope_root, inputs.expert_id, true))
      if (entry.effective()) taken.skills.insert(entry.skill.name);
  smd::TakenNames::add_rows(taken.plugin_commands, plugin);
  // Custom commands come first in the order, so the only mark they can get is "qualified".
  smd::mark_shadowed(custom, SlashKind::Command, taken);
  smd::mark_shadowed(plugin, SlashKind::PluginCommand, taken);
  smd::mark_shadowed(prompts, SlashKind::Prompt, taken);
  smd::mark_shadowed(skills, SlashKind::Skill, taken);
  smd::mark_shadowed(subagents, SlashKind::Agent, taken);
  // Merged only after marking, because each group is marked under its own kind and the rows are
  // moved out here. The group reads built-in, custom, then plug-in commands.
  for (auto& row : custom) commands.push_back(std::move(row));
  for (auto& row : plugin) commands.push_back(std::move(row));

  base::Json menu = base::Json::object();
  menu["commands"] = std::move(commands);
  menu["skills"] = std::move(skills);
  menu["subagents"] = std::move(subagents);
  menu["mcp_prompts"] = std::move(prompts);
  return menu;
}

}  // namespace agent::app
