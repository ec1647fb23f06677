/*
 * Turns lists of agents, tools, plug-ins, connectors and experts into JSON rows for display. The
 * functions take their lists by value so that texts can be moved into the rows, which means a
 * field that is read more than once must be copied or read before its move. Rows keep the order of
 * the input, and an absent optional text becomes null. Plug-in and connector rows also show what
 * trusting the entry would bring in and, when known, which changed files made an earlier trust
 * lapse.
 */
#include "agent/app/workspaces/list_views.hpp"

#include <algorithm>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/run_files.hpp"
#include "agent/app/market/market_summary.hpp"
#include "agent/app/market/plugin_manifest.hpp"
#include "agent/app/models/agent_view.hpp"
#include "base/json_record.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app {

namespace list_views_detail {

base::Json optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

// The manifest's member when it is a text, else "".
std::string manifest_text(const base::Json& manifest, std::string_view key) {
  // The manifest comes from a plug-in's files and may have any shape, so both the object and the
  // member's type are tested before reading; a numeric version, for instance, yields "".
  if (!manifest.is_object()) return {};
  const auto found = manifest.find(key);
  if (found == manifest.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The skills under `dir`: its folders holding a SKILL.md, as [{name}] by name.
base::Json skill_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop then ends
  // and the names found so far are returned, none for a plug-in without skills.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code for the probe, so that one unreadable entry is skipped instead of ending the
    // whole listing through `ec`.
    std::error_code probe;
    if (std::filesystem::is_regular_file(it->path() / "SKILL.md", probe))
      names.push_back(base::lossy_path_text(it->path().filename()));
  }
  // Directory order is unspecified; sorting keeps the rows stable between requests.
  std::ranges::sort(names);
  base::Json rows = base::Json::array();
  for (std::string& name : names) rows.push_back(base::Json{{"name", std::move(name)}});
  return rows;
}

}  // namespace list_views_detail

base::Json builtin_agent_rows(std::vector<AgentSpec> specs) {
  base::Json rows = base::Json::array();
  for (const AgentSpec& spec : specs)
    if (spec.builtin) rows.push_back(agent_view_json(spec));
  return rows;
}

base::Json agents_to_json_list(std::vector<AgentSpec> specs, const std::optional<std::string>& ws_root) {
  using list_views_detail::optional_text;
  // The given root is made canonical once and then compared as exact text with each agent's own.
  // With a filter, an agent without a workspace never matches; without one, every agent is listed.
  std::optional<std::string> filter;
  if (ws_root) filter = canonical_path_string(*ws_root);
  base::Json rows = base::Json::array();
  for (AgentSpec& spec : specs) {
    if (filter && spec.ws != filter) continue;
    base::Json row = base::Json::object();
    row["name"] = std::move(spec.name);
    row["title"] = std::move(spec.title);
    row["description"] = std::move(spec.description);
    row["model"] = optional_text(spec.model);
    row["enabled"] = spec.enabled;
    row["task"] = spec.task_grant;
    row["ws"] = optional_text(spec.ws);
    row["tools"] = base::json::to_value(spec.tools);
    row["system_prompt"] = std::move(spec.system_prompt);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A tool has no separate id or title here, so its name fills all three members and is copied each
// time; only the description is moved.
base::Json tool_spec_rows(std::vector<ToolSpec> specs) {
  base::Json rows = base::Json::array();
  for (ToolSpec& spec : specs) {
    base::Json row = base::Json::object();
    row["id"] = spec.name;
    row["name"] = spec.name;
    row["title"] = spec.name;
    row["description"] = std::move(spec.description);
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Json ws_plugin_entries_json(std::vector<WorkspacePlugin> plugins, const TrustStore& trust) {
  using list_views_detail::manifest_text;
  base::Json rows = base::Json::array();
  for (WorkspacePlugin& plugin : plugins) {
    // Two digests serve two questions: this one is looked up in the trust store for the plug-in as
    // it stands now, while the entry digest is used further down to find which files changed since
    // a trust.
    std::string digest = ws_plugin_digest(plugin);
    const std::string entry_digest = ws_plugin_entry_digest(plugin);
    // An unbound plug-in counts as untrusted even when the store holds its digest.
    const bool trusted = plugin.bound && trust_store_contains(trust, digest);
    base::Json row = base::Json::object();
    row["name"] = plugin.name;
    row["dir"] = base::lossy_path_text(plugin.dir);
    row["ws"] = std::move(plugin.workspace_root);
    row["digest"] = std::move(digest);
    row["trusted"] = trusted;
    row["version"] = manifest_text(plugin.manifest, "version");
    row["description"] = manifest_text(plugin.manifest, "description");
    // What trusting it runs: its connectors as the workspace starts them (written as they stand),
    // its hooks, and the commands it adds to the slash menu.
    // The environment's values stay out: a workspace may hold the user's keys there.
    base::Json connectors = plugin_connector_rows(plugin.manifest, std::nullopt);
    for (base::Json& connector : connectors) connector.erase("env");
    row["mcp"] = std::move(connectors);
    row["hooks"] = plugin_hook_summaries(plugin.name, plugin.dir, plugin.workspace_root, plugin.hooks_json);
    base::Json commands = base::Json::array();
    // Wrapping the plug-in as an installed one lets plugin_commands read it; the span covers just
    // this one object. The names listed are the commands' own, before the slash menu qualifies any
    // that clash.
    const InstalledPlugin installed{plugin.name, plugin.dir, true, PluginOrigin::Workspace};
    for (const PluginCommand& command : plugin_commands(std::span(&installed, 1)))
      commands.push_back(base::Json{{"name", command.name}, {"description", command.description}});
    row["commands"] = std::move(commands);
    // The sub-agents and skills it brings take the model's work too: named before the trust.
    base::Json agents = base::Json::array();
    for (const AgentSpec& spec : plugin_agent_specs(plugin.dir, plugin.manifest))
      agents.push_back(base::Json{{"name", spec.name}, {"description", spec.description}});
    row["agents"] = std::move(agents);
    row["skills"] = list_views_detail::skill_names(plugin.dir / "skills");
    // An unbound plug-in gets its fixed reason and no list of files. For a bound but untrusted one
    // the changed files are listed when there are any; otherwise the row has no "lapse", and a
    // trusted row never has one.
    if (!plugin.bound) {
      row["lapse"] = kUnboundPlugin;
    } else if (!trusted) {
      const auto changed = run_files_changed_since_trust(trust, entry_digest, plugin.files);
      if (!changed.empty()) {
        row["changed"] = changed;
        row["lapse"] = run_files_lapse_text(changed);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Name and digest are moved out, while the entry is only read, as several of its fields are needed
// in turn.
base::Json ws_connector_rows(std::vector<WorkspaceConnector> connectors) {
  base::Json rows = base::Json::array();
  for (WorkspaceConnector& connector : connectors) {
    base::Json row = base::Json::object();
    row["name"] = std::move(connector.name);
    row["enabled"] = connector.entry.enabled;
    row["digest"] = std::move(connector.digest);
    row["trusted"] = connector.trusted;
    row["description"] = list_views_detail::optional_text(connector.entry.description);
    // What trusting it starts, and whether its tools then ask.
    row["run"] = transport_run_view(connector.entry.transport);
    row["approval"] = connector.entry.approval;
    // "changed" and "lapse" are added together or not at all, so their absence means that no
    // changed files are known.
    if (!connector.changed.empty()) {
      row["changed"] = connector.changed;
      row["lapse"] = run_files_lapse_text(connector.changed);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Json workspace_entries_to_json(std::vector<ExpertEntry> experts,
                                     const std::filesystem::path& workspace_root) {
  // Worked out once, since every expert in the list belongs to the same workspace.
  const std::string ws = canonical_path_string(workspace_root);
  base::Json rows = base::Json::array();
  for (ExpertEntry& expert : experts) {
    base::Json row = base::Json::object();
    row["id"] = std::move(expert.profile.id);
    row["name"] = std::move(expert.profile.name);
    row["avatar"] = std::move(expert.profile.avatar);
    row["description"] = std::move(expert.profile.description);
    // Entries marked invalid stay in the list and carry their text here; for the others the member
    // is null.
    row["invalid"] = list_views_detail::optional_text(expert.invalid);
    row["ws"] = ws;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives (name, digest) pairs in the connectors' order. Being a vector and not a map, it keeps
// connectors that share a name as separate pairs.
std::vector<std::pair<std::string, std::string>> connector_digest_pairs(
    std::vector<WorkspaceConnector> connectors) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(connectors.size());
  for (WorkspaceConnector& connector : connectors)
    pairs.emplace_back(std::move(connector.name), std::move(connector.digest));
  return pairs;
}

}  // namespace agent::app
