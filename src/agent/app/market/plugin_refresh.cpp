#include "agent/app/market/plugin_refresh.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/plugin_manifest.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/skills/command_plugins.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app::plugin_refresh_detail {

std::vector<InstalledRecord> enabled_plugin_records(const Market& market) {
  std::vector<InstalledRecord> records;
  for (auto& record : load_installed_records(market))
    if (record.type == "plugin" && record.enabled) records.push_back(std::move(record));
  return records;
}

}  // namespace agent::app::plugin_refresh_detail

namespace agent::app {

namespace plugin_refresh_d = plugin_refresh_detail;

std::vector<std::string> plugin_skill_dir_names(const std::filesystem::path& skills) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(skills, error), end; !error && it != end; it.increment(error)) {
    std::error_code probe;
    if (it->is_directory(probe) && std::filesystem::exists(it->path() / "SKILL.md", probe))
      names.push_back(base::lossy_path_text(it->path().filename()));
  }
  std::ranges::sort(names);
  return names;
}

std::vector<std::filesystem::path> plugin_skill_roots(const Market& market) {
  std::vector<std::string> names;
  for (const auto& record : plugin_refresh_d::enabled_plugin_records(market)) names.push_back(record.name);
  std::ranges::sort(names);
  std::vector<std::filesystem::path> roots;
  for (const std::string& name : names) roots.push_back(plugin_dir_path(market, name) / "skills");
  return roots;
}

std::vector<InstalledPlugin> installed_plugin_list(const Market& market) {
  std::vector<InstalledPlugin> plugins;
  for (const auto& record : load_installed_records(market)) {
    if (record.type == "plugin")
      plugins.push_back({record.name, plugin_dir_path(market, record.name), record.enabled});
  }
  return plugins;
}

PluginAgentMap plugin_agents(const Market& market) {
  PluginAgentMap agents;
  for (const auto& record : plugin_refresh_d::enabled_plugin_records(market)) {
    const auto manifest = load_plugin_manifest(market, record.name);
    if (!manifest) continue;
    auto specs = plugin_agent_specs(plugin_dir_path(market, record.name), *manifest);
    if (!specs.empty()) agents.insert_or_assign(record.name, std::move(specs));
  }
  return agents;
}

std::set<std::string> plugin_agent_names(const Market& market) {
  std::set<std::string> names;
  for (const auto& record : load_installed_records(market)) {
    if (record.type != "plugin") continue;
    const auto manifest = load_plugin_manifest(market, record.name);
    if (!manifest) continue;
    names.merge(plugin_declared_agent_names(plugin_dir_path(market, record.name), *manifest));
  }
  return names;
}

std::expected<void, std::string> refresh_plugin_components(const Market& market) {
  auto roots = plugin_skill_roots(market);
  const auto skills = market.skills_hub();
  if (!skills) return std::unexpected("技能功能未就绪，请重启应用");
  skills->set_plugin_skill_roots(std::move(roots));
  if (const auto agents = market.agents())
    agents->refresh_runtime_agents(plugin_agents(market), plugin_agent_names(market));
  return {};
}

std::expected<void, std::string> refresh_expert_skill_roots(const Market& market) {
  const auto experts = market.experts();
  if (!experts) return std::unexpected("专家功能未就绪，请重启应用");
  const auto skills = market.skills_hub();
  if (!skills) return std::unexpected("技能功能未就绪，请重启应用");
  skills->set_expert_skill_roots(expert_skill_roots(sorted_subdir_names(experts->root()), experts->root()));
  return {};
}

std::vector<base::Json> plugin_connector_views(const Market& market, std::string_view name) {
  std::vector<base::Json> views;
  const auto hub = market.connector_hub();
  if (!hub) return views;
  const std::string prefix = "plugin:" + std::string(name) + ":";
  for (auto& view : hub->list_connector_views()) {
    const auto source = view.find("source");
    if (source != view.end() && source->is_string() &&
        source->get_ref<const std::string&>().starts_with(prefix))
      views.push_back(std::move(view));
  }
  return views;
}

base::Json plugin_components_summary(const Market& market, std::string_view name) {
  const std::filesystem::path dir = plugin_dir_path(market, name);
  const auto manifest = load_plugin_manifest(market, name);
  std::uint64_t agents = 0;
  if (manifest && manifest->is_object() && manifest->contains("agents") && manifest->at("agents").is_array())
    agents = manifest->at("agents").size();
  base::Json summary = base::Json::object();
  summary["skills"] = plugin_skill_dir_names(dir / "skills").size();
  summary["mcp"] = plugin_connector_views(market, name).size();
  summary["commands"] = markdown_files_in_dir(dir / "commands").size();
  summary["agents"] = agents;
  return summary;
}

}  // namespace agent::app
