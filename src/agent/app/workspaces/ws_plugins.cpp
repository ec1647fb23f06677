/*
 * Turns the plug-in folders of a workspace into agents, connectors, skill directories and
 * commands, letting through only those whose digest is in the trust store. scan_plugin_components
 * reads each folder and bind_files takes stock of the files it can run; ws_plugin_digest condenses
 * both into one id. trusted_ws_plugins compares that id with the store, and the readers that start
 * from a Market and a root take their plug-ins through it. ws_plugin_set_trust computes ids by the
 * same path, so an id it stores matches on a later scan as long as the content stays the same.
 */
#include "agent/app/workspaces/ws_plugins.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "agent/app/attachments/attachment_names.hpp"
#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/trust_store.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/plugin_manifest.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app::ws_plugins_detail {

inline constexpr base::Logger kLog{"agent::app::ws_plugins"};

// A missing plug-in folder sets the error at once and gives an empty list; an error midway ends
// the loop and keeps the directories found so far. Sorting makes the result independent of the
// order in which the file system lists them.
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

// The words of each command line the plug-in declares: its hooks and its connectors.
std::vector<std::string> command_words(const WorkspacePlugin& plugin) {
  std::vector<std::string> words;
  const PluginHookSource source{plugin.name, plugin.dir, {}, plugin.workspace_root};
  for (const HookSpec& hook : plugin_hooks_of_text(source, plugin.hooks_json)) {
    words.push_back(hook.program);
    words.insert(words.end(), hook.args.begin(), hook.args.end());
    for (const auto& [name, value] : hook.env) words.push_back(value);
  }
  if (!plugin.manifest.is_object()) return words;
  const auto servers = plugin.manifest.find("mcpServers");
  if (servers == plugin.manifest.end() || !servers->is_object()) return words;
  const std::string root = path_to_slash(plugin.dir);
  // Connector texts have the plug-in root filled in before they are collected, so a path written
  // relative to that root can be found as a real file. Values that are not strings are passed
  // over.
  const auto text = [&](const base::Json& value) {
    if (value.is_string()) words.push_back(substitute_plugin_root(value.get<std::string>(), root));
  };
  for (const auto& [server, config] : servers->items()) {
    if (!config.is_object()) continue;
    if (const auto command = config.find("command"); command != config.end()) text(*command);
    if (const auto args = config.find("args"); args != config.end() && args->is_array())
      for (const auto& arg : *args) text(arg);
    if (const auto env = config.find("env"); env != config.end() && env->is_object())
      for (const auto& [name, value] : env->items()) text(value);
  }
  return words;
}

// Needs dir, workspace_root, hooks_json and manifest filled in already, since the command words
// come from them. On failure files stays empty and bound turns false, which trusted_ws_plugins and
// ws_plugin_set_trust both refuse.
void bind_files(WorkspacePlugin& plugin) {
  auto paths = run_folder_paths(plugin.dir);
  if (!paths) {
    plugin.bound = false;
    return;
  }
  const std::filesystem::path root(plugin.workspace_root);
  const std::vector<std::string> words = command_words(plugin);
  // The words are looked up once with the workspace root as base and once with the plug-in folder,
  // since a relative word such as "run.sh" may name a file in either.
  for (const auto& base : {root, plugin.dir})
    for (auto& named : named_run_paths(root, base, words)) paths->push_back(std::move(named));
  plugin.files = run_files_now(root, *paths);
}

}  // namespace agent::app::ws_plugins_detail

namespace agent::app {

namespace ws_plugins_d = ws_plugins_detail;

std::vector<WorkspacePlugin> scan_plugin_components(const std::filesystem::path& workspace_root) {
  const std::string ws = canonical_path_string(workspace_root);
  std::vector<WorkspacePlugin> plugins;
  for (const std::filesystem::path& dir : ws_plugins_d::plugin_dirs(workspace_root / ".agents" / "plugins")) {
    const std::string name = base::lossy_path_text(dir.filename());
    // A folder without a readable manifest is left out of the list altogether, so it gets no
    // digest and cannot be trusted.
    auto manifest = read_plugin_manifest_dir(dir);
    if (!manifest) {
      ws_plugins_d::kLog.warn("空间插件「" + name + "」缺包清单，跳过（" + base::lossy_path_text(dir) + "）");
      continue;
    }
    auto hooks = agent::read_text_file(dir / "hooks" / "hooks.json");
    // The entry goes into the list before its files are bound, because bind_files works on the
    // finished record in place; files and bound start from their defaults.
    plugins.push_back({name, dir, ws, hooks ? std::move(*hooks) : std::string(), std::move(*manifest)});
    ws_plugins_d::bind_files(plugins.back());
  }
  return plugins;
}

// The text is hashed and compared with stored ids, so its key order and punctuation are fixed:
// changing either would make the recorded trust of every plug-in lapse. Strings are written with
// JSON escaping, so a quote in a name cannot run into the next field. The manifest is written from
// its parsed value, so its spacing does not count here, while the hooks file enters as raw text.
std::string ws_plugin_entry_digest(const WorkspacePlugin& plugin) {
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

std::string ws_plugin_digest(const WorkspacePlugin& plugin) {
  const std::string entry = ws_plugin_entry_digest(plugin);
  // The prefix keeps an id without file contents apart from a bound one; ws_plugin_set_trust can
  // still find the plug-in by it and answer with kUnboundPlugin.
  if (!plugin.bound) return "unbound:" + entry;
  // Every plug-in runs files of its own, so its id is always the bound one.
  return bound_trust_id(entry, plugin.files.empty() ? RunFiles{{"", "empty"}} : plugin.files);
}

std::vector<WorkspacePlugin> trusted_ws_plugins(const Market& market, std::vector<WorkspacePlugin> plugins) {
  const TrustStore store(market.plugin_trust_path());
  // The bound test comes first, so no digest is computed for a plug-in that is refused anyway.
  // erase_if keeps the order of the rest.
  std::erase_if(plugins, [&](const WorkspacePlugin& plugin) {
    return !plugin.bound || !trust_store_contains(store, ws_plugin_digest(plugin));
  });
  return plugins;
}

std::expected<void, std::string> ws_plugin_set_trust(const Market& market,
                                                     const std::filesystem::path& workspace_root,
                                                     const std::vector<std::string>& digests, bool trust) {
  const TrustStore store(market.plugin_trust_path());
  // Withdrawing needs no plug-in to be present, so trust in one that has since been edited or
  // deleted can still be taken back.
  if (!trust) {
    auto removed = trust_store_remove(store, digests);
    if (!removed) return std::unexpected(removed.error().text());
    return {};
  }
  std::map<std::string, WorkspacePlugin> present;
  for (WorkspacePlugin& plugin : scan_plugin_components(workspace_root)) {
    // The digest must be taken before the plug-in is moved into the map, as the move empties the
    // fields it is computed from.
    std::string digest = ws_plugin_digest(plugin);
    present.emplace(std::move(digest), std::move(plugin));
  }
  // All digests are checked before the store is touched: with two valid ones and one stale, none
  // is added.
  for (const std::string& digest : digests) {
    const auto found = present.find(digest);
    if (found == present.end()) return std::unexpected(std::string(kStalePluginTrust));
    if (!found->second.bound) return std::unexpected(std::string(kUnboundPlugin));
  }
  auto added = trust_store_add(store, digests);
  if (!added) return std::unexpected(added.error().text());
  // Runs only after the digests were added. The lookup by at() cannot throw, because the loop
  // above found each of them in the map.
  for (const std::string& digest : digests) {
    const WorkspacePlugin& plugin = present.at(digest);
    record_trusted_run_files(store, ws_plugin_entry_digest(plugin), digest, plugin.files);
  }
  return {};
}

std::vector<AgentSpec> ws_plugin_agents(const Market& market, const std::filesystem::path& workspace_root) {
  std::vector<AgentSpec> agents;
  for (const WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(workspace_root))) {
    for (AgentSpec& spec : plugin_agent_specs(plugin.dir, plugin.manifest)) {
      // Tagged from the canonical root the scan recorded, not from the path the caller passed in.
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
      // One bad server is logged and skipped; the plug-in's other servers are still read.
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
      // The checked description wins; the manifest's own text is used only when the check returned
      // none.
      if (checked->description) {
        entry.entry.description = std::move(checked->description);
      } else if (const auto text = config.find("description"); text != config.end() && text->is_string()) {
        entry.entry.description = text->get<std::string>();
      }
      entry.ws_root = plugin.workspace_root;
      // The plug-in name in front keeps servers of the same name apart: "db" in plug-ins "one" and
      // "two" gives "one:db" and "two:db".
      connectors.emplace_back(plugin.name + ":" + server, std::move(entry));
    }
  }
  return connectors;
}

// Makes no trust check itself, so the caller decides which plug-ins count; ws_plugin_skill_dirs
// passes in the filtered list. A folder that cannot be examined is treated as having no skills.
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
  // Name and folder can be moved out because the loop owns the freshly built list.
  for (WorkspacePlugin& plugin : trusted_ws_plugins(market, scan_plugin_components(workspace_root)))
    plugins.push_back({std::move(plugin.name), std::move(plugin.dir), true, PluginOrigin::Workspace});
  return plugins;
}

std::vector<PluginCommand> ws_plugin_commands(const Market& market,
                                              const std::filesystem::path& workspace_root) {
  return plugin_commands(trusted_ws_plugin_dirs(market, workspace_root));
}

}  // namespace agent::app
