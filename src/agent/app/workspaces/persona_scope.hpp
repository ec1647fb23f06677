// The steps of the workspace scope refresh that decide which workspaces and workspace connectors
// take part in the persona registries and the connector layer: the registered roots that exist, the
// root records the expert and team registries receive, and each workspace connector with the trust
// digest the connector trust store lists. None of them fails: what cannot be read only shrinks the
// result (or leaves a connector untrusted).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/run_files.hpp"
#include "agent/app/core/trust_store.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/mcp/mcp_config.hpp"

namespace agent::app {

// An element of a registry state's "workspaces" array whose "path" is a text naming an existing
// directory: its "id" and "name" (null when absent or not texts) and its path.
struct ListedWorkspace {
  Json id;
  Json name;
  std::string path;  // as the registry holds it
};

// The usable elements of the state's "workspaces" array, in array order; the others are skipped.
std::vector<ListedWorkspace> listed_workspaces(const Json& registry_state);

// The "path" of each listed workspace, in array order.
std::vector<std::filesystem::path> workspace_roots(const Json& registry_state);

// Appends one record per root, in order, with the canonical text `canonical` gives for it.
void registry_roots(const std::vector<std::filesystem::path>& roots,
                    std::string (*canonical)(const std::filesystem::path&),
                    std::vector<RegisteredWorkspaceRoot>& out);

// Lower-case hex SHA-256 of the compact JSON {"kind":"mcp","ws","name","entry"}: the entry in its
// stored member order without "enabled" and "source", each removal moving the last member into the
// removed one's place (an http entry without optional members: "tools", "type", "url", "headers",
// "approval"). Switching a connector on or off or changing its source keeps the digest.
std::string connector_trust_digest(std::string_view ws_root, std::string_view name,
                                   const mcp::McpServerEntry& entry);

// What a trust of a workspace connector lists: its configuration's digest bound to the workspace
// files its command line names (run_files.hpp).
struct WorkspaceConnector {
  mcp::McpServerEntry entry;
  std::string name;
  std::string digest;  // the bound id
  bool trusted = false;
  std::string entry_digest = {};  // connector_trust_digest alone
  RunFiles files = {};
  // For a connector trusted once whose files changed since: the places that changed.
  std::vector<std::string> changed = {};
  bool operator==(const WorkspaceConnector&) const = default;
};

// The workspace files a stdio connector's command line names (its command, arguments and the
// environment's values), as they are now.
RunFiles connector_run_files(std::string_view ws_root, const mcp::McpServerEntry& entry);

// Notes the files of the connectors whose bound ids are in `digests`, as trusted now.
void record_trusted_connectors(const TrustStore& trust, const std::vector<WorkspaceConnector>& connectors,
                               const std::vector<std::string>& digests);

// One record per entry in name order; `trusted` when the trust store lists its bound id.
std::vector<WorkspaceConnector> workspace_connectors_with_trust(const mcp::McpConfig& entries,
                                                                std::string_view ws_root,
                                                                const TrustStore& trust);

}  // namespace agent::app
