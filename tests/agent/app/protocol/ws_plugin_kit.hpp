// The workspace plug-in "kit" of the plug-in scope tests: a connector "tool" on the everything
// server, in a local workspace "ws" the rig has added, beside an empty hooks file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "base/json_fwd.hpp"

namespace agent::app::ws_plugin_kit {

namespace fs = std::filesystem;

inline constexpr const char* kConnector = "kit:tool";
inline constexpr const char* kEmptyHooks = R"({"hooks":[]})";

// The plug-in's manifest with `description`: its one connector, "tool".
inline base::Json kit_manifest(const std::string& description) {
  base::Json config = base::Json::object();
  config["type"] = "stdio";
  config["command"] = hub_test::node_program();
  config["args"] = base::Json::array({hub_test::everything_script(), "stdio"});
  base::Json manifest = base::Json::object();
  manifest["name"] = "kit";
  manifest["description"] = description;
  manifest["mcpServers"] = base::Json{{"tool", config}};
  return manifest;
}

struct KitWorkspace {
  fs::path root;
  fs::path manifest_file;
  fs::path hooks_file;
};

// The workspace "ws" added to `rig`, its plug-in written with `manifest` and empty hooks; not yet trusted.
inline KitWorkspace kit_workspace(dispatch_connectors_rig::ConnectorsRig& rig, const std::string& manifest) {
  KitWorkspace kit;
  kit.root = rig.dir.path() / "ws";
  fs::create_directories(kit.root);
  rig.ok(protocol::AddLocalWorkspace{kit.root.string(), "ws"});
  const fs::path plugin = kit.root / ".agents" / "plugins" / "kit";
  kit.manifest_file = plugin / "zel-plugin" / "plugin.json";
  kit.hooks_file = plugin / "hooks" / "hooks.json";
  dispatch_connectors_rig::write_text(kit.manifest_file, manifest);
  dispatch_connectors_rig::write_text(kit.hooks_file, kEmptyHooks);
  return kit;
}

// The digests of the plug-ins the scan finds under `root`, as a trust request names them.
inline std::vector<std::string> plugin_digests(const fs::path& root) {
  std::vector<std::string> digests;
  for (const auto& found : scan_plugin_components(root)) digests.push_back(ws_plugin_digest(found));
  return digests;
}

}  // namespace agent::app::ws_plugin_kit
