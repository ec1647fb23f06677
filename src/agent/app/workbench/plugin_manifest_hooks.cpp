#include "agent/app/workbench/plugin_manifest_hooks.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/hooks/hook_rows_view.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/plugin_manifest.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"

namespace agent::app {

std::vector<PluginHookSource> installed_plugin_hook_sources(const Market& market) {
  std::vector<PluginHookSource> sources;
  for (const auto& record : load_installed_records(market)) {
    if (record.type != "plugin" || !record.enabled) continue;
    sources.push_back({record.name, plugin_dir_path(market, record.name),
                       read_plugin_config(market, record.name), std::nullopt});
  }
  return sources;
}

std::vector<PluginHookSource> ws_plugin_hook_sources(const Market& market,
                                                     const std::filesystem::path& root) {
  std::vector<PluginHookSource> sources;
  for (WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(root))) {
    PluginConfigValues values = read_plugin_config(market, plugin.name);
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
