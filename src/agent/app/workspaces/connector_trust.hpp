// Which connector digests a workspace trust request may add: only those of connectors the
// workspace's own mcp.json declares.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "agent/app/workspaces/persona_scope.hpp"

namespace agent::app {

std::set<std::string> ws_connector_digest_set(const std::vector<WorkspaceConnector>& connectors);

// The requested digests that the workspace declares, in request order; the others are ignored.
std::vector<std::string> declared_connector_digests(const std::vector<WorkspaceConnector>& connectors,
                                                    const std::vector<std::string>& requested);

}  // namespace agent::app
