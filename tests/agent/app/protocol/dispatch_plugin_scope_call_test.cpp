// A trusted workspace plug-in edited while a turn runs: the next call of its connector's tool, as
// the application filed it, finds the plug-in no longer trusted, is not run and leaves the
// connector disconnected, before any listing; the plug-in put back as it was is trusted again and
// its connector's tool runs once more.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/protocol/ws_plugin_kit.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/core/tool.hpp"

namespace agent::app::dispatch_plugin_scope_call_test {
namespace {

using base::Json;
using dispatch_connectors_rig::ConnectorsRig;
using dispatch_connectors_rig::write_text;
namespace fs = std::filesystem;
namespace p = protocol;

using ws_plugin_kit::kConnector;
constexpr const char* kEcho = "mcp_kit_tool_echo";

std::string kit_manifest(const std::string& description) {
  return ws_plugin_kit::kit_manifest(description).dump();
}

// The connector's echo as a turn calls it: the tool the application filed under its name.
std::string call_echo(ConnectorsRig& rig) {
  const std::shared_ptr<Tool> tool = rig.app->tools.get_tool(kEcho);
  if (!tool) return "not filed";
  ToolCallResult result =
      boost::asio::co_spawn(rig.runtime.executor(), tool->call(Json{{"message", "回声"}}, ToolContext{}),
                            boost::asio::use_future)
          .get();
  return result ? result->value.dump() : result.error();
}

struct Case {
  const char* name;
  const char* file;    // the plug-in file edited: "manifest" or "hooks"
  const char* edited;  // its text while edited; empty: the file is removed
};

const Case kCases[] = {
    {"HooksFileRemoved", "hooks", ""},
    {"ManifestEdited", "manifest", "edited"},
};

void edit_during_a_turn(const Case& c) {
  ConnectorsRig rig;
  const std::string manifest = kit_manifest("工具包");
  const std::string hooks = ws_plugin_kit::kEmptyHooks;
  const ws_plugin_kit::KitWorkspace kit = ws_plugin_kit::kit_workspace(rig, manifest);
  const fs::path& root = kit.root;
  const fs::path edited_file = std::string(c.file) == "manifest" ? kit.manifest_file : kit.hooks_file;
  const std::vector<std::string> digests = ws_plugin_kit::plugin_digests(root);
  ASSERT_EQ(rig.ok(p::WsPluginTrust{root.string(), digests, true})["trusted"], true);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig.status_of(kConnector) == "connected"; }))
      << rig.status_of(kConnector);
  ASSERT_EQ(call_echo(rig), R"({"text":"Echo: 回声"})");

  if (*c.edited == '\0')
    fs::remove(edited_file);
  else
    write_text(edited_file, std::string(c.file) == "manifest" ? kit_manifest("工具包（已改动）") : c.edited);
  const std::string refused = call_echo(rig);
  EXPECT_NE(refused.find("已不在工作区的可信范围内"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Echo"), std::string::npos) << refused;
  EXPECT_FALSE(rig.app->hub->ws_connector_root(kConnector));
  EXPECT_TRUE(ConnectorsRig::until([&] { return rig.status_of(kConnector) != "connected"; }))
      << rig.status_of(kConnector);

  // Put back as it was trusted: trusted again, connected again, its tool runs.
  write_text(edited_file, std::string(c.file) == "manifest" ? manifest : hooks);
  ASSERT_EQ(ConnectorsRig::json(rig.request(R"({"cmd":"list_mcp_servers"})"))["ok"], true);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig.status_of(kConnector) == "connected"; }))
      << rig.status_of(kConnector);
  EXPECT_EQ(call_echo(rig), R"({"text":"Echo: 回声"})");
}

TEST(DispatchPluginScopeCall, APluginEditedDuringATurnStopsItsConnectorsNextCall) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    edit_during_a_turn(c);
  }
}

}  // namespace
}  // namespace agent::app::dispatch_plugin_scope_call_test
