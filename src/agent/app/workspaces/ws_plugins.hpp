// Plug-ins that a workspace carries in `.agents/plugins/<dir>`: found by a scan, and used only
// while the user trusts their exact content. Trust is recorded by content digest (workspace,
// directory name, manifest and hooks file, bound to every file of the folder and each workspace file
// its hooks and connectors name) in the market's workspace plug-in trust file, so an edit of any of
// them, a renamed directory or a moved workspace withdraws it.
// Nothing is cached: every reader scans the workspace and reads the trust file again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/run_files.hpp"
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
  // Every file of its folder and each workspace file its hooks and connectors name, as they are
  // now; `bound` is false for a folder past kRunFolderFileLimit, which cannot be trusted.
  RunFiles files = {};
  bool bound = true;
};

// The directories under `<root>/.agents/plugins` (links to directories count) in name order, each
// with a manifest that reads as JSON; the others are skipped with a warning line.
std::vector<WorkspacePlugin> scan_plugin_components(const std::filesystem::path& workspace_root);

// SHA-256 (64 lower-case hex digits) of the compact JSON {"kind":"plugin","ws","name","manifest",
// "hooks"}: what the plug-in says of itself.
std::string ws_plugin_entry_digest(const WorkspacePlugin& plugin);

// What the trust file lists for the plug-in: its entry digest bound to its files (run_files.hpp),
// so that an agent, skill or command file rewritten after the trust lapses it.
std::string ws_plugin_digest(const WorkspacePlugin& plugin);

inline constexpr const char* kStalePluginTrust =
    "空间插件在显示后已被改动（清单或其目录中的文件），未予信任——请重新查看后再确认";
inline constexpr const char* kUnboundPlugin = "插件目录中的文件过多或链接成环，无法确认其内容，不能信任";

// The plug-ins whose digest the trust file lists now, in scan order.
std::vector<WorkspacePlugin> trusted_ws_plugins(const Market& market, std::vector<WorkspacePlugin> plugins);

// Trusting appends the given digests when each is the digest of a plug-in present now; a digest of
// content changed since the user saw it refuses the whole request with kStalePluginTrust. Withdrawing
// removes the given digests without a scan. The answer is that text or the writer's error text.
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
