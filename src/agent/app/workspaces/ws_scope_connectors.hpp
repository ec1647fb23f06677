// The connector steps of the workspace scope refresh: the trusted connectors of each registered
// workspace's `.agents/mcp.json` and of its trusted plug-ins become the connector hub's workspace
// layer, and the connectors new to the layer, or whose entry changed, are started.
//
// A connector that leaves the layer (distrusted, removed, or its workspace gone) is closed as it
// leaves: its tools leave the agent's registry and its notification task stops before the hub
// forgets its record, so no tool of a connector the user no longer trusts stays callable. One whose
// entry changed is closed the same way and connects again from the new entry.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/trust_store.hpp"

namespace agent::app {

using WorkspaceConnectorList = std::vector<std::pair<std::string, WorkspaceConnectorEntry>>;

// What the connector steps of the refresh feed and read, as the application builder connects them.
struct WsScopeConnectorSinks {
  // The hub whose workspace layer is replaced; without it both steps are skipped.
  std::shared_ptr<McpHub> hub;
  // The workspace connector trust store; without it no `.agents/mcp.json` connector takes part.
  std::optional<TrustStore> trust;
  // With the market: the connectors of a directory's trusted workspace plug-ins.
  std::function<WorkspaceConnectorList(const std::filesystem::path& dir)> plugin_connectors;
};

// For every directory in order: its trusted `.agents/mcp.json` connectors by name, each tagged with
// the directory's canonical path, then its plug-ins' connectors.
WorkspaceConnectorList collect_workspace_connectors(const WsScopeConnectorSinks& sinks,
                                                    const std::vector<std::filesystem::path>& dirs);

// Closes the workspace connectors that are not in `connectors`, and those whose entry changed (a
// name the user layer or the plug-in layer decides is left alone), then replaces the layer.
// Answers the names to start: enabled and new to the layer or changed. A connection run in
// progress is told to close when it ends.
std::vector<std::string> replace_workspace_connectors(const std::shared_ptr<McpHub>& hub,
                                                      WorkspaceConnectorList connectors);

// One connection task per name on the hub's runtime; without a runtime nothing is started.
void start_workspace_connectors(const std::shared_ptr<McpHub>& hub, const std::vector<std::string>& names);

}  // namespace agent::app
