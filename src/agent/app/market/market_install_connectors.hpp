// Turning the connectors that market entries bring into finished connector configurations before
// anything is written: a connector entry, the "mcpServers" of a plug-in manifest and of an expert
// or team bundle. Sign-in values from the install inputs go into http request headers, plug-in
// placeholders are filled, each connector is tagged with its origin and validated like a connector
// made by hand. Also the log-in plan of a package that names a log-in page. Nothing here writes.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;
struct MarketEntry;

// The install request's "inputs": plug-in settings under their keys, a connector entry's sign-in
// values under theirs, a package connector's under "<connector>:<key>".
using InstallInputs = std::map<std::string, std::string>;
using NamedConnector = std::pair<std::string, mcp::McpServerEntry>;

// "authorize_url" when it is a text (none when blank; "login_url" is then not consulted), else
// "login_url" under the same rule; untrimmed.
std::optional<std::string> entry_auth_url(const base::Json& object);

// The connector of a connector entry, tagged "market:<market>:<entry>".
std::expected<mcp::McpServerEntry, std::string> connector_entry_config(const MarketEntry& entry,
                                                                       const InstallInputs& inputs);

struct PreparedPlugin {
  std::vector<base::Json> config_keys;  // the manifest's usable "userConfig" items
  PluginConfigValues config_values;
  std::vector<NamedConnector> connectors;  // manifest order, tagged "plugin:<plugin>:<connector>"
};

// Checks a plug-in entry whole (files, manifest, settings, every connector, no clash with a
// connector another owner made). `cookie`, the result of a completed package log-in, is set as the
// "Cookie" header of every http connector that sets none.
std::expected<PreparedPlugin, std::string> prepare_plugin_payload(
    const Market& market, const MarketEntry& entry, const InstallInputs& inputs,
    const std::optional<std::string>& cookie = {});

// The connectors of an expert or team bundle, tagged "expert:<entry>:<connector>"; `cookie` as above.
std::expected<std::vector<NamedConnector>, std::string> prepare_connector_payload(
    const MarketEntry& entry, const InstallInputs& inputs, const std::optional<std::string>& cookie = {});

// What a package needs for its browser log-in.
struct EntryLoginPlan {
  std::string authorize_url;
  std::vector<std::pair<std::string, mcp::HttpTransport>> http_connectors;  // manifest order
  std::string kind;                                                         // "plugin" or "expert"
  std::string label;                                                        // "插件" or "专家包"
};

// None when the manifest names no usable log-in page; a connector that fails its check is a message.
std::expected<std::optional<EntryLoginPlan>, std::string> plugin_manifest_summary(std::string_view kind,
                                                                                  std::string_view label,
                                                                                  std::string_view entry,
                                                                                  const base::Json& manifest);
// The plan of a plug-in (`kind` "plugin") or bundle entry's payload.
std::expected<std::optional<EntryLoginPlan>, std::string> expert_bundle_plugin_entries(
    const MarketEntry& entry, std::string_view kind);
// The first http connector's name and the disabled probe connector that carries the log-in page.
std::optional<NamedConnector> http_connector_servers(const EntryLoginPlan& plan);

// Fills "${user_config.<key>}" and "${CLAUDE_PLUGIN_ROOT}" (the plug-in directory with forward
// slashes) in the URL and header values of an http transport, or the command, arguments and
// environment values of a stdio one. Map keys stay as written.
void expand_plugin_connector_placeholders(mcp::Transport& transport, const std::filesystem::path& plugin_dir,
                                          const PluginConfigValues& values);

// Fills "${user_config.<key>}" and "${CLAUDE_PLUGIN_ROOT}" (the plug-in directory with forward
// slashes) in the URL and header values of an http transport, or the command, arguments and
// environment values of a stdio one. Map keys stay as written.
void expand_plugin_connector_placeholders(mcp::Transport& transport, const std::filesystem::path& plugin_dir,
                                          const PluginConfigValues& values);

// A package connector from its checked configuration: transport, approval, OAuth and description
// taken over, tagged with `source`; no time-out, no tool filter, no log-in page.
mcp::McpServerEntry package_connector_entry(ConnectorSpec spec, std::string source, bool enabled);

// The "Cookie" header (exact name) of an http configuration.
std::optional<std::string> connector_cookie_header(const std::optional<mcp::McpServerEntry>& entry);

}  // namespace agent::app
