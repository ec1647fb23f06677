// What the enabled installed plug-ins (and the installed experts) hand to the rest of the agent:
// skill roots to the skills hub and sub-agents to the sub-agent registry, recomputed from the
// install records and the plug-in directories at start-up and after every plug-in change. Nothing
// is cached; connectors, commands and hooks are read by their owners when needed.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/name_lists.hpp"
#include "agent/app/skills/command_plugins.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

// The names of the directories in `skills` that hold a SKILL.md, in byte order; none when the
// directory cannot be listed.
std::vector<std::string> plugin_skill_dir_names(const std::filesystem::path& skills);

// `<plugins>/<dir name>/skills` of every enabled plug-in, by plug-in name (bytes).
std::vector<std::filesystem::path> plugin_skill_roots(const Market& market);
// The sub-agents of every enabled plug-in with a readable manifest and at least one agent.
PluginAgentMap plugin_agents(const Market& market);
// The agent names that every installed plug-in declares, enabled or not.
std::set<std::string> plugin_agent_names(const Market& market);

// Every installed plug-in with its directory and switch, in installed.json order: what the command
// readers take.
std::vector<InstalledPlugin> installed_plugin_list(const Market& market);

// Hands the skill roots to the skills hub, then (when the registry is attached) the agents and
// names to the sub-agent registry. "技能功能未就绪，请重启应用" without a skills hub, before anything
// changes.
std::expected<void, std::string> refresh_plugin_components(const Market& market);
// The `skills` directories of the installed experts, to the skills hub.
// "专家功能未就绪，请重启应用" or "技能功能未就绪，请重启应用" when a handle is missing.
std::expected<void, std::string> refresh_expert_skill_roots(const Market& market);

// {"skills","mcp","commands","agents"} counts of one installed plug-in; never fails.
base::Json plugin_components_summary(const Market& market, std::string_view name);

// The connector views of the market's hub whose "source" is "plugin:<name>:…", in the hub's order;
// none without a hub.
std::vector<base::Json> plugin_connector_views(const Market& market, std::string_view name);

}  // namespace agent::app
