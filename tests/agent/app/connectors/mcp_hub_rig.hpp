// A connector hub over a fresh data directory, and short builders of connector entries.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/app/connectors/mcp_hub.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::hub_test {

using test_support::read_file;
using test_support::write_file;

// Builds stdio and HTTP connector entries from short arguments, enabled unless told otherwise, and
// a hub whose config file lies in a temporary directory, so tests can write or read that file
// around the hub's own saves.
inline mcp::McpServerEntry stdio_entry(std::string command, std::vector<std::string> args = {},
                                       std::map<std::string, std::string> env = {}, bool enabled = true) {
  mcp::McpServerEntry entry;
  entry.enabled = enabled;
  entry.transport = mcp::StdioTransport{std::move(command), std::move(args), std::move(env)};
  return entry;
}

inline mcp::McpServerEntry http_entry(std::string url, std::map<std::string, std::string> headers = {},
                                      bool enabled = true) {
  mcp::McpServerEntry entry;
  entry.enabled = enabled;
  entry.transport = mcp::HttpTransport{std::move(url), std::move(headers)};
  return entry;
}

inline mcp::McpServerEntry with_source(mcp::McpServerEntry entry, std::string source) {
  entry.source = std::move(source);
  return entry;
}

// The member order matters: root is taken from dir and config_file from root. The hub comes last,
// so it is released before the directory object.
struct HubRig {
  test_support::TempDir dir;
  std::filesystem::path root = dir.path();
  std::filesystem::path config_file = root / "config" / "mcp.json";
  std::shared_ptr<McpHub> hub;

  HubRig() {
    // Only the parent directory is made. mcp.json itself is absent until a test writes it or the
    // hub first saves, which lets tests check that nothing was written.
    std::filesystem::create_directories(config_file.parent_path());
    hub = std::make_shared<McpHub>(config_file, root, ToolRegistry());
  }

  // A workspace connector pair for set_workspace_connectors.
  static std::pair<std::string, WorkspaceConnectorEntry> ws(std::string name, mcp::McpServerEntry entry,
                                                            std::string root) {
    return {std::move(name), WorkspaceConnectorEntry{std::move(entry), std::move(root)}};
  }
};

}  // namespace agent::app::hub_test
