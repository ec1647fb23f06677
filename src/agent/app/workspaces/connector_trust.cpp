/*
 * Narrows a list of requested digests to those found among the workspace's connectors, using a set
 * built from them for the lookup.
 */
#include "agent/app/workspaces/connector_trust.hpp"

namespace agent::app {

std::set<std::string> ws_connector_digest_set(const std::vector<WorkspaceConnector>& connectors) {
  std::set<std::string> digests;
  for (const auto& connector : connectors) digests.insert(connector.digest);
  return digests;
}

std::vector<std::string> declared_connector_digests(const std::vector<WorkspaceConnector>& connectors,
                                                    const std::vector<std::string>& requested) {
  const std::set<std::string> declared = ws_connector_digest_set(connectors);
  std::vector<std::string> kept;
  // A digest requested twice is kept twice; without connectors nothing is kept.
  for (const auto& digest : requested) {
    if (declared.contains(digest)) kept.push_back(digest);
  }
  return kept;
}

}  // namespace agent::app
