/*
 * Turns plugins into hook sources and loads their hooks, along two paths: installed records,
 * filtered to enabled plugins, and plugins scanned from a workspace root, filtered by
 * trusted_ws_plugins. Both paths attach the plugin's configured string values to each source
 * before load_plugin_hooks sees it. The listing functions follow the installed path,
 * collect_plugin_hooks the workspace path, and MarketPluginHookSources offers both source lists
 * for its market.
 */
#include "agent/app/plugin_manifest_hooks.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/hook_rows_view.hpp"
#include "agent/app/installed_records.hpp"
#include "agent/app/market.hpp"
#include "agent/app/plugin_dir_name.hpp"
#include "agent/app/plugin_manifest.hpp"
#include "agent/app/ws_plugins.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/json_reader.hpp"

namespace agent::app {

// An unreadable file, text that does not parse or a "values" member that is not an object gives an
// empty map, so the plugin still becomes a source.
PluginConfigValues plugin_config_values(const Market& market, std::string_view name) {
  std::filesystem::path base = market.plugins_dir().parent_path();
  // The parent of a bare relative path such as "plugins" is empty; the lookup then starts in that
  // directory itself, at "plugins/plugin-config".
  if (base.empty()) base = market.plugins_dir();
  PluginConfigValues values;
  const auto text = agent::read_text_file(base / "plugin-config" / (plugin_dir_name(name) + ".json"));
  if (!text) return values;
  const auto file = base::parse_json_text(*text, base::decode_json_value);
  if (!file || !file->is_object() || !file->contains("values") || !file->at("values").is_object())
    return values;
  // Values that are not strings are skipped rather than converted: {"a": "x", "b": 3} yields only
  // a.
  for (const auto& [key, value] : file->at("values").items())
    if (value.is_string()) values.emplace(key, value.get<std::string>());
  return values;
}

std::vector<PluginHookSource> installed_plugin_hook_sources(const Market& market) {
  std::vector<PluginHookSource> sources;
  for (const auto& record : load_installed_records(market)) {
    if (record.type != "plugin" || !record.enabled) continue;
    // The last member stays empty here, whereas a workspace plugin passes its workspace root.
    sources.push_back({record.name, installed_plugin_dir(market, record.name),
                       plugin_config_values(market, record.name), std::nullopt});
  }
  return sources;
}

std::vector<PluginHookSource> ws_plugin_hook_sources(const Market& market,
                                                     const std::filesystem::path& root) {
  std::vector<PluginHookSource> sources;
  for (WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(root))) {
    // Looked up before the push below moves plugin.name away.
    PluginConfigValues values = plugin_config_values(market, plugin.name);
    sources.push_back(
        {std::move(plugin.name), std::move(plugin.dir), std::move(values), plugin.workspace_root});
  }
  return sources;
}

std::vector<HookSpec> list_plugin_hooks_view(const Market& market) {
  std::vector<HookSpec> hooks;
  for (const PluginHookSource& source : installed_plugin_hook_sources(market))
    for (HookSpec& hook : load_plugin_hooks(source)) hooks.push_back(std::move(hook));
  return hooks;
}

base::Json list_plugin_hooks(const Market& market) {
  base::Json rows = base::Json::array();
  for (base::Json& row : plugin_hook_rows_json(list_plugin_hooks_view(market)))
    rows.push_back(std::move(row));
  return rows;
}

std::vector<HookSpec> collect_plugin_hooks(const Market& market, const std::filesystem::path& root) {
  std::vector<HookSpec> hooks;
  for (const PluginHookSource& source : ws_plugin_hook_sources(market, root))
    for (HookSpec& hook : load_plugin_hooks(source)) hooks.push_back(std::move(hook));
  return hooks;
}

std::vector<PluginHookSource> MarketPluginHookSources::installed_plugins() {
  return installed_plugin_hook_sources(*market_);
}

std::vector<PluginHookSource> MarketPluginHookSources::workspace_plugins(const std::filesystem::path& root) {
  return ws_plugin_hook_sources(*market_, root);
}

}  // namespace agent::app
