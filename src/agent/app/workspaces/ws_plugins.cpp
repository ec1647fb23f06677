#include "agent/app/workspaces/ws_plugins.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "agent/app/attachments/attachment_names.hpp"
#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/trust_store.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/plugin_manifest.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app::ws_plugins_detail {

inline constexpr base::Logger kLog{"agent::app::ws_plugins"};

std::vector<std::filesystem::path> plugin_dirs(const std::filesystem::path& plugins) {
  std::vector<std::filesystem::path> dirs;
  std::error_code error;
  for (std::filesystem::directory_iterator it(plugins, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code probe;
    if (std::filesystem::is_directory(it->path(), probe)) dirs.push_back(it->path());
  }
  std::ranges::sort(dirs);
  return dirs;
}

// The manifest's "approval" text with '_' read as '-', else "on-request".
std::string connector_approval(const base::Json& config) {
  const auto it = config.find("approval");
  if (it == config.end() || !it->is_string()) return "on-request";
  std::string approval = it->get<std::string>();
  std::ranges::replace(approval, '_', '-');
  return approval;
}

}  // namespace agent::app::ws_plugins_detail

namespace agent::app {

namespace ws_plugins_d = ws_plugins_detail;

std::vector<WorkspacePlugin> scan_plugin_components(const std::filesystem::path& workspace_root) {
  const std::string ws = canonical_path_string(workspace_root);
  std::vector<WorkspacePlugin> plugins;
  for (const std::filesystem::path& dir : ws_plugins_d::plugin_dirs(workspace_root / ".agents" / "plugins")) {
    const std::string name = base::lossy_path_text(dir.filename());
    auto manifest = read_plugin_manifest_dir(dir);
    if (!manifest) {
      ws_plugins_d::kLog.warn("空间插件「" + name + "」缺包清单，跳过（" + base::lossy_path_text(dir) + "）");
      continue;
    }
    auto hooks = agent::read_text_file(dir / "hooks" / "hooks.json");
    plugins.push_back({name, dir, ws, hooks ? std::move(*hooks) : std::string(), std::move(*manifest)});
  }
  return plugins;
}

std::string ws_plugin_digest(const WorkspacePlugin& plugin) {
  std::string text = "{\"kind\":\"plugin\",\"ws\":";
  base::append_json_string(text, plugin.workspace_root);
  text += ",\"name\":";
  base::append_json_string(text, plugin.name);
  text += ",\"manifest\":";
  text += base::write_json_value(plugin.manifest);
  text += ",\"hooks\":";
  base::append_json_string(text, plugin.hooks_json);
  text += '}';
  return sha256_hex(base::as_bytes(text));
}

std::vector<WorkspacePlugin> trusted_ws_plugins(const Market& market, std::vector<WorkspacePlugin> plugins) {
  const TrustStore store(market.plugin_trust_path());
  std::erase_if(plugins, [&](const WorkspacePlugin& plugin) {
    return !trust_store_contains(store, ws_plugin_digest(plugin));
  });
  return plugins;
}

std::expected<void, std::string> ws_plugin_set_trust(const Market& market,
                                                     const std::filesystem::path& workspace_root,
                                                     const std::vector<std::string>& digests, bool trust) {
  const TrustStore store(market.plugin_trust_path());
  if (!trust) {
    auto removed = trust_store_remove(store, digests);
    if (!removed) return std::unexpected(removed.error().text());
    return {};
  }
  std::set<std::string> present;
  for (const WorkspacePlugin& plugin : scan_plugin_components(workspace_root))
    present.insert(ws_plugin_digest(plugin));
  std::vector<std::string> kept;
  for (const std::string& digest : digests)
    if (present.contains(digest)) kept.push_back(digest);
  auto added = trust_store_add(store, kept);
  if (!added) return std::unexpected(added.error().text());
  return {};
}

std::vector<AgentSpec> ws_plugin_agents(const Market& market, const std::filesystem::path& workspace_root) {
  std::vector<AgentSpec> agents;
  for (const WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(workspace_root))) {
    for (AgentSpec& spec : plugin_agent_specs(plugin.dir, plugin.manifest)) {
      spec.ws = plugin.workspace_root;
      agents.push_back(std::move(spec));
    }
  }
  return agents;
}

std::vector<std::pair<std::string, WorkspaceConnectorEntry>> plugin_manifest_connectors(
    const Market& market, const std::filesystem::path& workspace_root) {
  std::vector<std::pair<std::string, WorkspaceConnectorEntry>> connectors;
  for (const WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(workspace_root))) {
    if (!plugin.manifest.is_object()) continue;
    const auto servers = plugin.manifest.find("mcpServers");
    if (servers == plugin.manifest.end() || !servers->is_object()) continue;
    for (const auto& [server, config] : servers->items()) {
      auto checked = check_connector_config(config);
      if (!checked) {
        ws_plugins_d::kLog.warn("空间插件 " + plugin.name + " 连接器「" + server + "」配置非法，跳过（" +
                                checked.error() + "）");
        continue;
      }
      WorkspaceConnectorEntry entry;
      entry.entry.transport = std::move(checked->transport);
      entry.entry.oauth = std::move(checked->oauth);
      entry.entry.authorize_url = std::move(checked->authorize_url);
      entry.entry.approval = ws_plugins_d::connector_approval(config);
      if (checked->description) {
        entry.entry.description = std::move(checked->description);
      } else if (const auto text = config.find("description"); text != config.end() && text->is_string()) {
        entry.entry.description = text->get<std::string>();
      }
      entry.ws_root = plugin.workspace_root;
      connectors.emplace_back(plugin.name + ":" + server, std::move(entry));
    }
  }
  return connectors;
}

std::vector<std::filesystem::path> plugin_skill_dirs(const std::vector<WorkspacePlugin>& plugins) {
  std::vector<std::filesystem::path> dirs;
  for (const WorkspacePlugin& plugin : plugins) {
    std::error_code ec;
    if (std::filesystem::is_directory(plugin.dir / "skills", ec)) dirs.push_back(plugin.dir / "skills");
  }
  return dirs;
}

std::vector<std::filesystem::path> ws_plugin_skill_dirs(const Market& market,
                                                        const std::filesystem::path& workspace_root) {
  return plugin_skill_dirs(trusted_ws_plugins(market, scan_plugin_components(workspace_root)));
}

std::vector<InstalledPlugin> trusted_ws_plugin_dirs(const Market& market,
                                                    const std::filesystem::path& workspace_root) {
  std::vector<InstalledPlugin> plugins;
  for (WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(workspace_root)))
    plugins.push_back({std::move(plugin.name), std::move(plugin.dir), true, PluginOrigin::Workspace});
  return plugins;
}

std::vector<PluginCommand> ws_plugin_commands(const Market& market,
                                              const std::filesystem::path& workspace_root) {
  return plugin_commands(trusted_ws_plugin_dirs(market, workspace_root));
}

}  // namespace agent::app
