// The rows of the workbench's list views: built-in and workspace sub-agents, tool descriptors,
// and the plug-ins, connectors and experts of one registered workspace. Each builder consumes its
// records and yields one JSON object per record in input order (the workspace agents may be
// narrowed to one workspace); members come in the order written beside each builder. None fails and
// none takes a lock: callers pass copies taken under the registries' locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/app/core/trust_store.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/workspaces/persona_scope.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/core/agent_profiles.hpp"
#include "agent/core/tool_definition.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// The agent views (agent_view_json) of the specs whose `builtin` flag is set, in order.
base::Json builtin_agent_rows(std::vector<AgentSpec> specs);

// {"name","title","description","model","enabled","task","ws","tools","system_prompt"}, "model" and
// "ws" null when absent. The page writes a workspace sub-agent's file whole, so an edit must find
// its tool selection and instructions.
// With `ws_root`, only the specs whose `ws` equals canonical_path_string of it byte for byte.
base::Json agents_to_json_list(std::vector<AgentSpec> specs, const std::optional<std::string>& ws_root);

// {"id","name","title","description"}, the tool's name in the first three.
base::Json tool_spec_rows(std::vector<ToolSpec> specs);

// {"name","dir","ws","digest","trusted","version","description","mcp","hooks","commands"};
// "trusted" when the store lists the plug-in's digest (read again for every row); "version" and
// "description" the manifest's texts, else ""; "mcp" its connector rows as written
// (plugin_connector_rows) without their environment's values, "hooks" the hooks its file declares, "commands"
// {"name","description"} per command it adds.
base::Json ws_plugin_entries_json(std::vector<WorkspacePlugin> plugins, const TrustStore& trust);

// {"name","enabled","digest","trusted","description","run","approval"}, "description" null when
// the entry has none; "run" what the connector starts (transport_run_view), "approval" as written.
base::Json ws_connector_rows(std::vector<WorkspaceConnector> connectors);

// {"id","name","avatar","description","invalid","ws"}, "invalid" null when the expert is usable and
// "ws" canonical_path_string of `workspace_root` for every row.
base::Json workspace_entries_to_json(std::vector<ExpertEntry> experts,
                                     const std::filesystem::path& workspace_root);

// (name, digest) per connector, in input order.
std::vector<std::pair<std::string, std::string>> connector_digest_pairs(
    std::vector<WorkspaceConnector> connectors);

}  // namespace agent::app
