// A trusted workspace plug-in whose manifest or hooks file is edited loses what the scope refresh
// handed on, not only its commands and hooks: the first reader of the stale part (the plug-in
// listing, the connector listing, a `task` call) refreshes the scope, so the plug-in's connector
// is disconnected and its sub-agent is no longer run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/protocol/ws_plugin_kit.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/core/tool.hpp"

namespace agent::app::dispatch_plugin_scope_test {
namespace {

using base::Json;
using dispatch_connectors_rig::ConnectorsRig;
using dispatch_connectors_rig::write_text;
namespace fs = std::filesystem;
namespace p = protocol;

using ws_plugin_kit::kConnector;
constexpr const char* kSubAgent = "kit_helper";

// The kit's manifest with its connector enabled and a sub-agent beside it.
Json kit_manifest(const std::string& description) {
  Json manifest = ws_plugin_kit::kit_manifest(description);
  manifest["mcpServers"]["tool"]["enabled"] = true;
  manifest["agents"] = Json::array({Json{{"id", kSubAgent}, {"prompt", "你协助处理子任务。"}}});
  return manifest;
}

bool offers_sub_agent(const ConnectorsRig& rig) {
  const auto agents = rig.app->agents->runtime_ws_agents();
  return std::ranges::any_of(agents, [](const AgentSpec& spec) { return spec.name == kSubAgent; });
}

const Json kTaskArgs = {{"prompt", "查一下"}, {"subagent_type", kSubAgent}, {"background", true}};

// The `task` tool's answer as the application registered it.
std::string run_task(ConnectorsRig& rig) {
  const std::shared_ptr<Tool> task = rig.app->tools.get_tool("task");
  if (!task) return "no task tool";
  const Json& args = kTaskArgs;
  ToolCallResult result =
      boost::asio::co_spawn(rig.runtime.executor(), task->call(args, ToolContext{}), boost::asio::use_future)
          .get();
  return result ? result->value.dump() : result.error();
}

struct Case {
  const char* name;
  const char* edited;  // "manifest" or "hooks"
  const char* reader;  // "list_ws_plugins", "list_mcp_servers", "task" or "check_then_task"
};

const Case kCases[] = {
    {"HooksFileThenTask", "hooks", "task"},
    {"ManifestThenPluginListing", "manifest", "list_ws_plugins"},
    {"HooksFileThenConnectorListing", "hooks", "list_mcp_servers"},
};

// One case: trusted and connected, then edited, then read by the case's reader.
void edit_then_read(const Case& c) {
  ConnectorsRig rig;
  const ws_plugin_kit::KitWorkspace kit = ws_plugin_kit::kit_workspace(rig, kit_manifest("工具包").dump());
  const fs::path& root = kit.root;
  const fs::path& manifest_file = kit.manifest_file;
  const fs::path& hooks_file = kit.hooks_file;

  const std::vector<std::string> digests = ws_plugin_kit::plugin_digests(root);
  ASSERT_EQ(digests.size(), 1u);
  ASSERT_EQ(rig.ok(p::WsPluginTrust{root.string(), digests, true})["trusted"], true);
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig.status_of(kConnector) == "connected"; }))
      << rig.status_of(kConnector);
  ASSERT_TRUE(offers_sub_agent(rig));

  if (std::string(c.edited) == "manifest") {
    write_text(manifest_file, kit_manifest("工具包（已改动）").dump());
  } else {
    write_text(hooks_file, R"({"hooks":[{"event":"Stop","type":"command","command":"echo x"}]})");
  }

  const std::string reader = c.reader;
  if (reader == "check_then_task") {
    // The check made before a call is put to the user refreshes nothing: it neither refuses the
    // sub-agent on a scope it has not refreshed nor disconnects anything; the call does both.
    const std::shared_ptr<Tool> task = rig.app->tools.get_tool("task");
    ASSERT_TRUE(task);
    const std::optional<ToolOutput> refused =
        boost::asio::co_spawn(rig.runtime.executor(), task->refusal_before_approval(kTaskArgs, ToolContext{}),
                              boost::asio::use_future)
            .get();
    EXPECT_FALSE(refused) << refused->value.dump();
    EXPECT_TRUE(offers_sub_agent(rig));
    EXPECT_TRUE(rig.app->hub->ws_connector_root(kConnector));
  }
  if (reader == "task" || reader == "check_then_task") {
    const std::string answer = run_task(rig);
    EXPECT_NE(answer.find("未知子智能体类型 'kit_helper'"), std::string::npos) << answer;
  } else {
    const Json listed = ConnectorsRig::json(rig.request(Json{{"cmd", reader}}.dump()));
    ASSERT_EQ(listed["ok"], true) << listed.dump();
  }
  EXPECT_FALSE(offers_sub_agent(rig));
  EXPECT_FALSE(rig.app->hub->ws_connector_root(kConnector));
  EXPECT_TRUE(ConnectorsRig::until([&] { return rig.status_of(kConnector) != "connected"; }))
      << rig.status_of(kConnector);

  // The listing says untrusted, and a later `task` call finds no such sub-agent either.
  const Json plugins = ConnectorsRig::json(rig.request(R"({"cmd":"list_ws_plugins"})"));
  Json group;
  for (const Json& ws : plugins["data"]["workspaces"])
    if (ws["path"] == root.string()) group = ws;
  EXPECT_EQ(group["pending"], 1) << plugins.dump();
  EXPECT_EQ(group["rows"][0]["trusted"], false) << plugins.dump();
  const std::string answer = run_task(rig);
  EXPECT_NE(answer.find("未知子智能体类型 'kit_helper'"), std::string::npos) << answer;
}

TEST(DispatchPluginScope, AnEditedTrustedPluginLosesItsConnectorAndSubAgent) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    edit_then_read(c);
  }
}

// The check a `task` call meets before it is put to the user leaves a stale scope as it is (a
// refresh disconnects connectors); the call itself refreshes it.
TEST(DispatchPluginScope, TheCheckBeforeTheCardRefreshesNothing) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  edit_then_read(Case{"ManifestThenTheCheckBeforeTheCardThenTask", "manifest", "check_then_task"});
}

}  // namespace
}  // namespace agent::app::dispatch_plugin_scope_test
