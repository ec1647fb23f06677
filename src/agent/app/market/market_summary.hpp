// What a market entry (or a package about to be imported) holds, as one JSON view: the files of a
// skill; the skills, connectors (as the install writes them), commands and hooks of a plug-in with
// its settings and log-in page; the roster and equipment of an expert or team, each piece marked
// when it already exists here; the transport of a connector. Read-only: nothing is written and
// nothing fails; missing parts give empty lists, "", null or false.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/mcp/mcp_config.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;
struct MarketEntry;

// The view of `entry` (keys in a fixed order per type; the empty object for an unknown type).
base::Json market_entry_summary(const Market& market, const MarketEntry& entry);

// (kind, endpoint) of a connector configuration as the install writes it: the transport that the
// connector check (connector_config_check.hpp) makes of it, so a "command" without "type" is
// "stdio". A configuration the check refuses reads literally: "stdio" when `type` is exactly
// "stdio", otherwise "http" with `url`.
std::pair<std::string, std::string> server_transport_summary(const base::Json& server);

// (kind, endpoint) of a transport: "stdio" with the command and its arguments joined by spaces
// (trimmed), or "http" with the URL.
std::pair<std::string, std::string> transport_summary(const mcp::Transport& transport);

// What a connector runs, as a trust row or an install step shows it before anything starts:
// {"type":"stdio","command","args":[each argument as it is passed],"env":[the variables' names]}
// or {"type":"http","url","headers":[the headers' names]}. Values of variables and headers are
// never in it: they may be the user's keys.
base::Json transport_run_view(const mcp::Transport& transport);

// The same of a connector configuration as the install writes it (the connector check's
// transport); a configuration the check refuses reads literally, its members that are not texts
// left out.
base::Json server_run_view(const base::Json& server);

// The connector rows of a plug-in manifest's "mcpServers", in its order:
// {"name","type","endpoint","env","run","approval","oauth","auth_inputs","description"}. With
// `plugin_dir`, "${CLAUDE_PLUGIN_ROOT}" is put in as the install does; without, shown as written
// (a workspace's plug-in runs them so).
base::Json plugin_connector_rows(const base::Json& manifest,
                                 const std::optional<std::filesystem::path>& plugin_dir);

// The hooks a plug-in's hooks file text declares, as its settings view lists them:
// {"plugin","event","matcher","command","args","env":[the variables' names],"digest"} each.
base::Json plugin_hook_summaries(const std::string& plugin, const std::filesystem::path& plugin_dir,
                                 const std::optional<std::string>& workspace, std::string_view text);

// The component rows, each list in the order of its source array (items that are not texts
// skipped). `files` is a package's path → text map (may be null).
// {"name","description"} per plug-in skill path, from `<path>/SKILL.md`'s front matter.
base::Json manifest_skill_summaries(const base::Json& skills, const base::Json& files);
// {"name","description"} per plug-in command path, the name only when it is a valid component name.
base::Json manifest_command_summaries(const base::Json& commands, const base::Json& files);
// {"name","description","bundled","local"} per skill an expert profile names.
base::Json profile_skill_summaries(const base::Json& skills, const base::Json& files,
                                   const std::filesystem::path& skills_dir);
// {"name","description","local"} per connector an expert profile names.
base::Json profile_connector_summaries(const Market& market, const base::Json& connectors,
                                       const base::Json& manifest);
// {"name","local"} per plug-in an expert profile names.
base::Json profile_plugin_summaries(const base::Json& plugins, const std::filesystem::path& plugins_dir);
// {"id","title","description"} per inline agent object with a text "id".
base::Json inline_agent_summaries(const base::Json& agents);

// The keys of a payload's "files" object in stored order (empty when it is missing or no object).
base::Json catalogue_entry_file_names(const base::Json& payload);

// Whether `<dir>/zel-plugin/plugin.json` or `<dir>/.claude-plugin/plugin.json` exists.
bool plugin_manifest_present(const std::filesystem::path& dir);

}  // namespace agent::app
