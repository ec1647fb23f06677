// Plug-ins that a workspace carries in `.agents/plugins/<dir>`: found by a scan, and used only
// while the user trusts their exact content. Trust is recorded by content digest (workspace,
// directory name, manifest and hooks file) in the market's workspace plug-in trust file, so an
// edit of the manifest or hooks file, a renamed directory or a moved workspace withdraws it.
// Nothing is cached: every reader scans the workspace and reads the trust file again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/skills/command_plugins.hpp"
#include "agent/core/agent_profiles.hpp"

namespace agent::app {

class Market;

struct WorkspacePlugin {
  std::string name;  // the directory's own name, decoded lossily
  std::filesystem::path dir;
  std::string workspace_root;  // canonical_path_string of the workspace
  std::string hooks_json;      // hooks/hooks.json, empty when it cannot be read
  base::Json manifest;         // whatever JSON value the manifest holds
};

// The directories under `<root>/.agents/plugins` (links to directories count) in name order, each
// with a manifest that reads as JSON; the others are skipped with a warning line.
std::vector<WorkspacePlugin> scan_plugin_components(const std::filesystem::path& workspace_root);

// SHA-256 (64 lower-case hex digits) of the compact JSON {"kind":"plugin","ws","name","manifest",
// "hooks"}.
std::string ws_plugin_digest(const WorkspacePlugin& plugin);

// The plug-ins whose digest the trust file lists now, in scan order.
std::vector<WorkspacePlugin> trusted_ws_plugins(const Market& market, std::vector<WorkspacePlugin> plugins);

// Trusting keeps only the given digests of plug-ins present now (content changed since the user saw
// it is not trusted) and appends them; withdrawing removes the given digests without a scan. The
// file is written in both cases; the answer is the writer's error text.
std::expected<void, std::string> ws_plugin_set_trust(const Market& market,
                                                     const std::filesystem::path& workspace_root,
                                                     const std::vector<std::string>& digests, bool trust);

// The sub-agents of the trusted plug-ins, plug-ins in scan order, each plug-in's in id order, every
// one tagged with the workspace.
std::vector<AgentSpec> ws_plugin_agents(const Market& market, const std::filesystem::path& workspace_root);

// The connectors of the trusted plug-ins' "mcpServers" ("<plug-in>:<server>", in manifest order); a
// configuration that fails the check is skipped with a warning line.
std::vector<std::pair<std::string, WorkspaceConnectorEntry>> plugin_manifest_connectors(
    const Market& market, const std::filesystem::path& workspace_root);

// The `skills` directory of each plug-in that has one (links followed), in the given order.
std::vector<std::filesystem::path> plugin_skill_dirs(const std::vector<WorkspacePlugin>& plugins);

// The skill directories of the trusted plug-ins of the workspace.
std::vector<std::filesystem::path> ws_plugin_skill_dirs(const Market& market,
                                                        const std::filesystem::path& workspace_root);

// The trusted plug-ins as the command readers take them (switched on).
std::vector<InstalledPlugin> trusted_ws_plugin_dirs(const Market& market,
                                                    const std::filesystem::path& workspace_root);

// The commands of the trusted plug-ins.
std::vector<PluginCommand> ws_plugin_commands(const Market& market,
                                              const std::filesystem::path& workspace_root);

}  // namespace agent::app
