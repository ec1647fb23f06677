// The connector configuration and connection commands: the user layer's refusals and the kept
// masked secret, the workspace layer's add, remove and switch, connecting with the status answer,
// trying a configuration on a private client, and trusting a workspace's connectors and plug-ins.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/hub_connect_rig.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/protocol/connector_commands.hpp"
#include "agent/app/protocol/dispatch_connectors_rig.hpp"
#include "agent/app/protocol/workspace_commands.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/core/tool.hpp"

namespace agent::app::dispatch_connector_test {
namespace {

using dispatch_connectors_rig::ConnectorsRig;
using dispatch_connectors_rig::write_text;
using hub_test::everything_script;
using hub_test::node_program;
namespace fs = std::filesystem;
namespace p = protocol;

base::Json everything_config(bool enabled = true) {
  base::Json config = base::Json::object();
  config["type"] = "stdio";
  config["command"] = node_program();
  config["args"] = base::Json::array({everything_script(), "stdio"});
  config["enabled"] = enabled;
  return config;
}

base::Json http_config(std::string url) {
  base::Json config = base::Json::object();
  config["type"] = "http";
  config["url"] = std::move(url);
  config["enabled"] = false;
  return config;
}

mcp::McpServerEntry sourced(std::string source) {
  auto entry = *mcp::decode_server_entry_value(http_config("https://example.com/mcp"));
  entry.source = std::move(source);
  return entry;
}

class DispatchConnector : public ::testing::Test {
 protected:
  // A registered local workspace; its root as the requests name it.
  std::string add_workspace() {
    const fs::path folder = rig_.dir.path() / "ws";
    fs::create_directories(folder);
    rig_.ok(p::AddLocalWorkspace{folder.string(), "ws"});
    return folder.string();
  }
  ConnectorsRig rig_;
};

TEST_F(DispatchConnector, UserLayerAddRefusesADuplicateAndAnUpdateKeepsAMaskedHeader) {
  base::Json config = http_config("https://example.com/mcp");
  config["headers"] = base::Json{{"Authorization", "Bearer secret"}, {"X-Team", "a"}};
  EXPECT_EQ(rig_.ok(p::AddMcpServer{"remote", config, std::nullopt}).dump(), R"({"ok":true})");
  EXPECT_EQ(rig_.error(p::AddMcpServer{"remote", config, std::nullopt}),
            (AppError{AppErrorKind::BadRequest, "同名连接器已存在：「remote」，名称不可改，请先删除再新建"}));

  base::Json shown = rig_.ok(p::GetMcpServer{"remote", false});
  base::Json edited = shown["server"]["config"];
  ASSERT_EQ(edited["headers"]["Authorization"], "\u2022\u2022\u2022\u2022");
  edited["headers"]["X-Team"] = "b";
  EXPECT_EQ(rig_.ok(p::UpdateMcpServer{"remote", edited, std::nullopt}).dump(), R"({"ok":true})");
  auto stored = rig_.app->hub->user_connector_config("remote");
  ASSERT_TRUE(stored);
  const auto& headers = std::get<mcp::HttpTransport>(stored->transport).headers;
  EXPECT_EQ(headers.at("Authorization"), "Bearer secret");
  EXPECT_EQ(headers.at("X-Team"), "b");

  EXPECT_TRUE(
      rig_.error(p::AddMcpServer{"bad", base::Json::array(), std::nullopt}).text.starts_with("配置非法："));
  EXPECT_EQ(rig_.error(p::UpdateMcpServer{"nobody", config, std::nullopt}),
            (AppError{AppErrorKind::BadRequest, "未知连接器：「nobody」"}));
}

TEST_F(DispatchConnector, PackageAndWorkspaceConnectorsAreRefusedWhereTheyAreManagedElsewhere) {
  auto& hub = *rig_.app->hub;
  ASSERT_TRUE(hub.add_user_connector("pc", sourced("plugin:demo:pc")));
  ASSERT_TRUE(hub.add_user_connector("mc", sourced("market:demo")));
  const base::Json config = http_config("https://example.com/other");
  struct Case {
    AppError got;
    std::string text;
  };
  const Case cases[] = {
      {rig_.error(p::UpdateMcpServer{"pc", config, std::nullopt}),
       "「pc」是插件连接器，随插件整体装卸，不支持单独编辑"},
      {rig_.error(p::UpdateMcpServer{"mc", config, std::nullopt}),
       "「mc」是市场安装的连接器，不支持在此编辑——更新请在市场页重装，删除即卸载"},
      {rig_.error(p::RemoveMcpServer{"pc", std::nullopt}), "「pc」是插件连接器，请卸载对应插件"},
      {rig_.error(p::SetMcpEnabled{"pc", true, std::nullopt}),
       "插件内的连接器随所在插件启停，请到 设置 → 插件 操作"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, (AppError{AppErrorKind::BadRequest, c.text}));
  // A market connector may be removed.
  EXPECT_EQ(rig_.ok(p::RemoveMcpServer{"mc", std::nullopt}).dump(), R"({"ok":true})");
  EXPECT_FALSE(hub.find_connector_entry("mc"));

  WorkspaceConnectorEntry ws{*mcp::decode_server_entry_value(http_config("https://example.com/ws")), "/w"};
  hub.set_workspace_connectors({{"wc", ws}});
  EXPECT_EQ(rig_.error(p::SetMcpEnabled{"wc", false, std::nullopt}),
            (AppError{AppErrorKind::BadRequest, "空间级连接器的开关在所在空间的连接器文件里维护"}));
}

TEST_F(DispatchConnector, WorkspaceLayerAddReplacesRemovesAndRefusesABlankRoot) {
  const std::string root = add_workspace();
  EXPECT_EQ(rig_.error(p::AddMcpServer{"w", http_config("https://example.com/w"), std::string("")}),
            (AppError{AppErrorKind::BadRequest, "目标位置不是已登记的工作空间"}));
  base::Json added = rig_.ok(p::AddMcpServer{"w", http_config("https://example.com/w"), root});
  EXPECT_EQ(added, (base::Json{{"ok", true}, {"ws", root}}));
  // The same name again silently replaces the entry and keeps its switch.
  base::Json second = http_config("https://example.com/w2");
  second["enabled"] = true;
  rig_.ok(p::AddMcpServer{"w", second, root});
  auto file = read_ws_mcp_json(root);
  ASSERT_TRUE(file && *file);
  EXPECT_FALSE((*file)->at("w").enabled);
  EXPECT_EQ(std::get<mcp::HttpTransport>((*file)->at("w").transport).url, "https://example.com/w2");

  EXPECT_EQ(rig_.error(p::RemoveMcpServer{"nope", root}),
            (AppError{AppErrorKind::NotFound, "连接器「nope」不在该空间"}));
  EXPECT_EQ(rig_.error(p::SetMcpEnabled{"nope", true, root}),
            (AppError{AppErrorKind::NotFound, "连接器「nope」不在该空间"}));
  EXPECT_EQ(rig_.ok(p::RemoveMcpServer{"w", root}), (base::Json{{"removed", "w"}, {"ws", root}}));
  EXPECT_TRUE((*read_ws_mcp_json(root))->empty());
}

TEST_F(DispatchConnector, MasksLayersAndSourcesOnEachRoad) {
  auto& hub = *rig_.app->hub;
  const std::string mask = "\u2022\u2022\u2022\u2022";
  // User road: a mask sent back keeps the stored value; a mask without a stored value stays a mask.
  base::Json tool = {{"type", "stdio"}, {"command", "absent-server"}, {"enabled", false}};
  tool["env"] = {{"TOKEN", "s1"}};
  rig_.ok(p::AddMcpServer{"tool", tool, std::nullopt});
  tool["env"] = {{"TOKEN", mask}, {"NEW", mask}};
  rig_.ok(p::UpdateMcpServer{"tool", tool, std::nullopt});
  const auto stored = hub.user_connector_config("tool");
  ASSERT_TRUE(stored);
  const auto& env = std::get<mcp::StdioTransport>(stored->transport).env;
  EXPECT_EQ(env.at("TOKEN"), "s1");
  EXPECT_EQ(env.at("NEW"), mask);
  EXPECT_EQ(rig_.error(p::RemoveMcpServer{"nobody", std::nullopt}),
            (AppError{AppErrorKind::BadRequest, "未知连接器：「nobody」"}));

  // A workspace connector's name is free at user level; the user road never edits the workspace one.
  WorkspaceConnectorEntry ws{*mcp::decode_server_entry_value(http_config("https://example.com/ws")), "/w"};
  hub.set_workspace_connectors({{"shared", ws}, {"wsonly", ws}});
  EXPECT_EQ(rig_.ok(p::AddMcpServer{"shared", http_config("https://example.com/u"), std::nullopt}).dump(),
            R"({"ok":true})");
  EXPECT_EQ(rig_.error(p::UpdateMcpServer{"wsonly", http_config("https://example.com/u"), std::nullopt}),
            (AppError{AppErrorKind::BadRequest, "未知连接器：「wsonly」"}));

  // "plugin" without its colon is no plug-in source; "ws" stops only the user-road switch.
  ASSERT_TRUE(hub.add_user_connector("short", sourced("plugin")));
  ASSERT_TRUE(hub.add_user_connector("marked", sourced("ws")));
  EXPECT_EQ(rig_.ok(p::SetMcpEnabled{"short", false, std::nullopt}).dump(), R"({"ok":true})");
  EXPECT_EQ(rig_.error(p::SetMcpEnabled{"marked", false, std::nullopt}),
            (AppError{AppErrorKind::BadRequest, "空间级连接器的开关在所在空间的连接器文件里维护"}));
  EXPECT_EQ(rig_.ok(p::UpdateMcpServer{"marked", http_config("https://example.com/m"), std::nullopt}).dump(),
            R"({"ok":true})");
  EXPECT_EQ(rig_.ok(p::RemoveMcpServer{"short", std::nullopt}).dump(), R"({"ok":true})");

  // A null ws_root is the user road; a blank one is a workspace that is not registered.
  EXPECT_EQ(rig_.request(R"({"cmd":"add_mcp_server","name":"nulled","config":{"type":"http",)"
                         R"("url":"https://example.com/n","enabled":false},"ws_root":null})"),
            R"({"ok":true,"data":{"ok":true}})");
  EXPECT_TRUE(hub.user_connector_config("nulled"));
  for (const char* blank : {"", "  "})
    EXPECT_EQ(rig_.error(p::RemoveMcpServer{"w", std::string(blank)}),
              (AppError{AppErrorKind::BadRequest, "目标位置不是已登记的工作空间"}))
        << blank;

  // Workspace road: the mask is written as sent; an update creates a missing name and then keeps its
  // stored switch.
  const std::string root = add_workspace();
  base::Json masked = http_config("http://127.0.0.1:9/mcp");
  masked["headers"] = {{"Authorization", mask}};
  masked["enabled"] = true;
  EXPECT_EQ(rig_.ok(p::UpdateMcpServer{"fresh", masked, root}), (base::Json{{"ok", true}, {"ws", root}}));
  masked["enabled"] = false;
  rig_.ok(p::UpdateMcpServer{"fresh", masked, root});
  auto file = read_ws_mcp_json(root);
  ASSERT_TRUE(file && *file);
  const auto& fresh = (*file)->at("fresh");
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(std::get<mcp::HttpTransport>(fresh.transport).headers.at("Authorization"), mask);
}

TEST_F(DispatchConnector, EnablingAnUnreachableConnectorAnswersOkAndShowsTheFailureInItsStatus) {
  rig_.ok(p::AddMcpServer{"down", http_config("http://127.0.0.1:9/mcp"), std::nullopt});
  EXPECT_EQ(rig_.ok(p::SetMcpEnabled{"down", true, std::nullopt}).dump(), R"({"ok":true})");
  EXPECT_EQ(rig_.status_of("down"), "failed");
}

TEST_F(DispatchConnector, UnknownNamesAndUnstartableCommandsAreAnsweredAsData) {
  EXPECT_EQ(rig_.ok(p::McpDisconnect{"nobody"}).dump(), R"({"status":"disabled"})");
  const base::Json absent = {{"type", "stdio"}, {"command", (rig_.dir.path() / "no-such-program").string()}};
  const base::Json tried = rig_.ok(p::TestMcpServer{std::nullopt, absent});
  EXPECT_EQ(tried["ok"], false);
  EXPECT_TRUE(tried["error"].get<std::string>().starts_with("启动连接器进程失败: ")) << tried;
}

TEST_F(DispatchConnector, ConnectAnswersTheViewsStatusOrUnknown) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  EXPECT_EQ(rig_.ok(p::McpConnect{"nobody"}).dump(), R"({"status":"unknown"})");
  rig_.ok(p::AddMcpServer{"everything", everything_config(false), std::nullopt});
  EXPECT_EQ(rig_.ok(p::SetMcpEnabled{"everything", true, std::nullopt}).dump(), R"({"ok":true})");
  EXPECT_EQ(rig_.status_of("everything"), "connected");
  EXPECT_EQ(rig_.ok(p::McpConnect{"everything"}).dump(), R"({"status":"connected"})");
  EXPECT_EQ(rig_.ok(p::McpDisconnect{"everything"}).dump(), R"({"status":"disabled"})");
  EXPECT_EQ(rig_.status_of("everything"), "disabled");
}

TEST_F(DispatchConnector, TestingAConfigurationUsesAPrivateClientAndReportsFailuresAsData) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  base::Json tried = rig_.ok(p::TestMcpServer{std::nullopt, everything_config()});
  EXPECT_EQ(tried["ok"], true);
  EXPECT_GT(tried["tools_count"].get<int>(), 0);
  EXPECT_FALSE(rig_.app->hub->connector_state("") || rig_.app->hub->find_connector_entry(""));

  // Nothing listens on a port that was just released.
  base::Json unreachable = rig_.ok(p::TestMcpServer{std::string("x"), http_config("http://127.0.0.1:9/mcp")});
  EXPECT_EQ(unreachable["ok"], false);
  EXPECT_TRUE(unreachable["error"].is_string() && !unreachable["error"].get<std::string>().empty());

  // timeout_secs 0 is one second: a server that never answers fails instead of waiting a minute.
  base::Json silent =
      base::Json{{"type", "stdio"}, {"command", "sleep"}, {"args", {"600"}}, {"timeout_secs", 0}};
  base::Json timed_out = rig_.ok(p::TestMcpServer{std::nullopt, silent});
  EXPECT_EQ(timed_out["ok"], false);
}

// A background connection still waiting for its server's handshake (here one of ten minutes) is
// cancelled by the shutdown, not waited out; its server process goes with it.
TEST_F(DispatchConnector, ShutdownCancelsAConnectionStillWaitingForItsServer) {
  const base::Json silent =
      base::Json{{"type", "stdio"}, {"command", "sleep"}, {"args", {"600"}}, {"timeout_secs", 600}};
  rig_.ok(p::AddMcpServer{"silent", silent, std::nullopt});
  ASSERT_TRUE(ConnectorsRig::until([&] { return rig_.status_of("silent") == "connecting"; }))
      << rig_.status_of("silent");
  ASSERT_EQ(rig_.app->hub->connector_links().connect_run_count(), 1u);

  auto stopped =
      boost::asio::co_spawn(rig_.runtime.executor(), rig_.app->shutdown(), boost::asio::use_future);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(rig_.status_of("silent"), "disabled");
  EXPECT_TRUE(
      ConnectorsRig::until([&] { return rig_.app->hub->connector_links().connect_run_count() == 0; }));
}

// A quit while a connection that a request started (and waits for) is still waiting for its
// server's handshake: the shutdown cancels it at once too, and the request answers. Nothing waits
// for time here; the bound only keeps a regression from hanging the run.
TEST(DispatchConnectorShutdown, CancelsAConnectionARequestWaitsFor) {
  struct Case {
    const char* name;
    bool enabled;  // an enabled connector also has a background connection under way
    std::string request;
  };
  const Case cases[] = {
      {"connect", true, R"({"cmd":"mcp_connect","name":"silent"})"},
      {"switch on", false, R"({"cmd":"set_mcp_enabled","name":"silent","enabled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorsRig rig;
    const base::Json silent = base::Json{{"type", "stdio"},
                                         {"command", "sleep"},
                                         {"args", {"600"}},
                                         {"timeout_secs", 600},
                                         {"enabled", c.enabled}};
    rig.ok(p::AddMcpServer{"silent", silent, std::nullopt});
    auto answered = boost::asio::co_spawn(
        rig.runtime.executor(), p::dispatch_protocol_request(*rig.app, c.request), boost::asio::use_future);
    ASSERT_TRUE(ConnectorsRig::until([&] { return rig.status_of("silent") == "connecting"; }))
        << rig.status_of("silent");

    auto stopped =
        boost::asio::co_spawn(rig.runtime.executor(), rig.app->shutdown(), boost::asio::use_future);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    stopped.get();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    EXPECT_EQ(ConnectorsRig::json(answered.get())["ok"], true);
    EXPECT_EQ(rig.status_of("silent"), "disabled");
    // A connection asked for once the quit has begun is not started.
    EXPECT_EQ(ConnectorsRig::json(rig.request(R"({"cmd":"mcp_connect","name":"silent"})"))["ok"], true);
    EXPECT_EQ(rig.status_of("silent"), "disabled");
    EXPECT_EQ(rig.app->hub->connector_links().connect_run_count(), 0u);
  }
}

TEST_F(DispatchConnector, RequestsReachTheHandlersThroughTheProtocolEntry) {
  EXPECT_EQ(rig_.request(R"({"cmd":"mcp_connect","name":"nobody"})"),
            R"({"ok":true,"data":{"status":"unknown"}})");
  EXPECT_EQ(
      rig_.request(
          R"({"cmd":"add_mcp_server","name":"w","config":{"type":"http","url":"https://x"},"ws_root":""})"),
      R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 目标位置不是已登记的工作空间"}})");
  EXPECT_EQ(rig_.request(R"({"cmd":"mcp_cookie_login_cancel","name":"x"})"),
            R"({"ok":true,"data":{"status":"cancelled"}})");
  EXPECT_EQ(rig_.request(R"({"cmd":"remove_workspace","id":"default"})"),
            R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 内置默认空间不能移除"}})");
}

TEST(FindJsonObjectByName, FirstObjectWithATextNameMatches) {
  const base::Json a = {{"name", "x"}, {"status", "connected"}};
  const base::Json b = {{"name", "x"}, {"status", "failed"}};
  const base::Json numeric = {{"name", 7}};
  EXPECT_EQ(p::find_json_object_by_name({numeric, base::Json("x"), a, b}, "x"), a);
  EXPECT_FALSE(p::find_json_object_by_name({numeric}, "7"));
  EXPECT_FALSE(p::find_json_object_by_name({a}, "X"));
}

// The workspace's connector file with an enabled and a disabled everything server.
class DispatchTrust : public DispatchConnector {
 protected:
  std::string workspace_with_connectors() {
    const std::string root = add_workspace();
    base::Json file = base::Json::object();
    file["on"] = everything_config(true);
    file["off"] = everything_config(false);
    write_text(fs::path(root) / ".agents" / "mcp.json", file.dump());
    return root;
  }
  std::vector<std::string> digests(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& item : ws_mcp_load(TrustStore(rig_.app->mcp_trust_file), root))
      out.push_back(item.digest);
    return out;
  }
};

TEST_F(DispatchTrust, TrustingConnectsTheEnabledConnectorsAndWithdrawingDisconnectsThem) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  const std::string root = workspace_with_connectors();
  EXPECT_EQ(rig_.error(p::WsMcpTrust{"", {}, true}),
            (AppError{AppErrorKind::BadRequest, "目标位置不是已登记的工作空间"}));
  EXPECT_EQ(rig_.ok(p::WsMcpTrust{root, digests(root), true}), (base::Json{{"ok", true}, {"trusted", true}}));
  EXPECT_TRUE(ConnectorsRig::until([&] { return rig_.status_of("on") == "connected"; }))
      << rig_.status_of("on");
  EXPECT_NE(rig_.status_of("off"), "connected");

  EXPECT_EQ(rig_.ok(p::WsMcpTrust{root, digests(root), false}),
            (base::Json{{"ok", true}, {"trusted", false}}));
  EXPECT_TRUE(ConnectorsRig::until([&] { return rig_.status_of("on") != "connected"; }));
  EXPECT_FALSE(rig_.app->hub->ws_connector_root("on"));
}

// A workspace connector named like a user connector: the user entry decides the name, and the
// workspace one's coming, changing and leaving never touch the user connector's record. A trusted
// workspace connector whose entry changes (switched on or off in its file, so its digest and trust
// stay) is restarted or closed by the next refresh of the workspaces.
TEST_F(DispatchTrust, AWorkspaceConnectorNamedLikeAUserConnectorLeavesAndChangesOnItsOwn) {
  const auto idle = [&] { return rig_.app->hub->connector_links().connect_run_count() == 0; };
  const base::Json absent = {{"type", "stdio"}, {"command", (rig_.dir.path() / "no-such-program").string()}};
  rig_.ok(p::AddMcpServer{"shared", absent, std::nullopt});
  ASSERT_TRUE(ConnectorsRig::until([&] { return idle() && rig_.status_of("shared") == "failed"; }));
  const auto user_record = rig_.app->hub->connector_state("shared");
  ASSERT_TRUE(user_record && user_record->error);

  const std::string root = add_workspace();
  const auto declare = [&](bool own_enabled) {
    base::Json file = base::Json::object();
    file["shared"] =
        base::Json{{"type", "stdio"}, {"command", "sleep"}, {"args", {"600"}}, {"enabled", false}};
    file["own"] = absent;
    file["own"]["enabled"] = own_enabled;
    write_text(fs::path(root) / ".agents" / "mcp.json", file.dump());
  };
  declare(false);
  ASSERT_EQ(rig_.ok(p::WsMcpTrust{root, digests(root), true})["trusted"], true);
  ASSERT_TRUE(ConnectorsRig::until(idle));
  EXPECT_TRUE(rig_.app->hub->ws_connector_root("own"));
  EXPECT_NE(rig_.status_of("own"), "failed");

  // Switched on in its file: a refresh that connects nothing itself restarts it from the new entry;
  // switched off again, the next refresh closes it.
  declare(true);
  ASSERT_EQ(rig_.ok(p::WsPluginTrust{root, {}, true})["trusted"], true);
  EXPECT_TRUE(ConnectorsRig::until([&] { return idle() && rig_.status_of("own") == "failed"; }))
      << rig_.status_of("own");
  declare(false);
  ASSERT_EQ(rig_.ok(p::WsPluginTrust{root, {}, true})["trusted"], true);
  EXPECT_TRUE(ConnectorsRig::until([&] { return idle() && rig_.status_of("own") == "disabled"; }))
      << rig_.status_of("own");
  EXPECT_EQ(rig_.app->hub->connector_state("shared")->error, user_record->error);

  // Distrusted, the workspace connectors leave; the user connector keeps its record.
  ASSERT_EQ(rig_.ok(p::WsMcpTrust{root, digests(root), false})["trusted"], false);
  ASSERT_TRUE(ConnectorsRig::until(idle));
  EXPECT_FALSE(rig_.app->hub->ws_connector_root("shared"));
  EXPECT_FALSE(rig_.app->hub->ws_connector_root("own"));
  EXPECT_FALSE(rig_.app->hub->connector_state("own"));
  const auto kept = rig_.app->hub->connector_state("shared");
  ASSERT_TRUE(kept);
  EXPECT_EQ(rig_.status_of("shared"), "failed");
  EXPECT_EQ(kept->error, user_record->error);
}

// A user connector running under the name a workspace's connector file also declares, enabled:
// the workspace connector's trust withdrawn, or its file edited and the scope refreshed, leaves the
// user connector connected, its tool still answering.
TEST_F(DispatchTrust, AUserConnectorRunningUnderAWorkspaceConnectorsNameIsNotDisconnectedWhenThatLeaves) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  const auto idle = [&] { return rig_.app->hub->connector_links().connect_run_count() == 0; };
  // Every disconnection started before it has closed its connector.
  const auto settled = [&] {
    boost::asio::co_spawn(
        rig_.runtime.executor(),
        [lock = rig_.app->hub->connector_links().connector_lock("shared")]() -> boost::asio::awaitable<void> {
          auto held = co_await lock->lock();
        },
        boost::asio::use_future)
        .get();
  };
  const auto echo = [&] {
    const std::shared_ptr<Tool> tool = rig_.app->tools.get_tool("mcp_shared_echo");
    if (!tool) return std::string("not filed");
    ToolCallResult result = boost::asio::co_spawn(rig_.runtime.executor(),
                                                  tool->call(base::Json{{"message", "回声"}}, ToolContext{}),
                                                  boost::asio::use_future)
                                .get();
    return result ? result->value.dump() : result.error();
  };
  rig_.ok(p::AddMcpServer{"shared", everything_config(true), std::nullopt});
  ASSERT_TRUE(ConnectorsRig::until([&] { return idle() && rig_.status_of("shared") == "connected"; }))
      << rig_.status_of("shared");
  const std::string root = add_workspace();
  const fs::path file = fs::path(root) / ".agents" / "mcp.json";
  const auto declare = [&](const char* tag) {
    base::Json config = everything_config(true);
    config["env"] = base::Json{{"TV_TAG", tag}};
    write_text(file, base::Json{{"shared", config}}.dump());
  };
  // A trusted plug-in whose trust is withdrawn below refreshes the workspaces' scope.
  base::Json manifest = base::Json::object();
  manifest["name"] = "kit";
  manifest["mcpServers"] = base::Json::object();
  write_text(fs::path(root) / ".agents" / "plugins" / "kit" / "zel-plugin" / "plugin.json", manifest.dump());
  std::vector<std::string> plugin_digests;
  for (const auto& plugin : scan_plugin_components(root)) plugin_digests.push_back(ws_plugin_digest(plugin));

  struct Leaving {
    const char* name;
    std::function<void()> leave;
  };
  const Leaving ways[] = {
      {"the workspace connector's trust withdrawn",
       [&] {
         ASSERT_EQ(rig_.ok(p::WsMcpTrust{root, digests(root), false})["trusted"], false);
       }},
      {"its file edited, then a plug-in's trust withdrawn",
       [&] {
         declare("edited");
         ASSERT_EQ(rig_.ok(p::WsPluginTrust{root, plugin_digests, false})["trusted"], false);
       }},
  };
  for (const Leaving& way : ways) {
    SCOPED_TRACE(way.name);
    declare("stdio");
    ASSERT_EQ(rig_.ok(p::WsPluginTrust{root, plugin_digests, true})["trusted"], true);
    ASSERT_EQ(rig_.ok(p::WsMcpTrust{root, digests(root), true})["trusted"], true);
    ASSERT_TRUE(rig_.app->hub->ws_connector_root("shared"));
    ASSERT_TRUE(ConnectorsRig::until([&] { return idle() && rig_.status_of("shared") == "connected"; }))
        << rig_.status_of("shared");
    way.leave();
    EXPECT_FALSE(rig_.app->hub->ws_connector_root("shared"));
    settled();
    ASSERT_TRUE(ConnectorsRig::until(idle));
    EXPECT_EQ(rig_.status_of("shared"), "connected");
    EXPECT_EQ(echo(), R"({"text":"Echo: 回声"})");
  }
}

// Two workspaces whose connector files both declare an enabled connector of one name: withdrawing
// the trust of either leaves the other's connector, still in the scope, connected under that name.
TEST_F(DispatchTrust, AConnectorOfTheSameNameFromAnotherWorkspaceStaysConnectedWhenOneLeaves) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  const auto idle = [&] { return rig_.app->hub->connector_links().connect_run_count() == 0; };
  const auto settled = [&] {
    boost::asio::co_spawn(
        rig_.runtime.executor(),
        [lock = rig_.app->hub->connector_links().connector_lock("shared")]() -> boost::asio::awaitable<void> {
          auto held = co_await lock->lock();
        },
        boost::asio::use_future)
        .get();
  };
  std::vector<std::string> roots = {add_workspace(), (rig_.dir.path() / "ws2").string()};
  fs::create_directories(roots[1]);
  rig_.ok(p::AddLocalWorkspace{roots[1], "ws2"});
  for (const auto& root : roots)
    write_text(fs::path(root) / ".agents" / "mcp.json",
               base::Json{{"shared", everything_config(true)}}.dump());
  for (std::size_t leaving = 0; leaving < roots.size(); ++leaving) {
    SCOPED_TRACE(leaving);
    const std::string& other = roots[1 - leaving];
    for (const auto& root : roots)
      ASSERT_EQ(rig_.ok(p::WsMcpTrust{root, digests(root), true})["trusted"], true);
    ASSERT_TRUE(ConnectorsRig::until([&] { return idle() && rig_.status_of("shared") == "connected"; }))
        << rig_.status_of("shared");
    ASSERT_EQ(rig_.ok(p::WsMcpTrust{roots[leaving], digests(roots[leaving]), false})["trusted"], false);
    const auto root = rig_.app->hub->ws_connector_root("shared");
    ASSERT_TRUE(root);
    EXPECT_EQ(fs::path(*root), fs::canonical(other));
    settled();
    ASSERT_TRUE(ConnectorsRig::until(idle));
    EXPECT_EQ(rig_.status_of("shared"), "connected");
  }
}

TEST_F(DispatchTrust, ForeignDigestsMissingFilesAndMissingServicesStillAnswer) {
  const std::string root = add_workspace();
  const TrustStore store(rig_.app->mcp_trust_file);
  // Without a connector file the load gives no names; a foreign digest trusts nothing and is said so,
  // never answered as trusted.
  EXPECT_EQ(rig_.error(p::WsMcpTrust{root, {"foreign"}, true}).text,
            "空间连接器在显示后已被改动（配置或它运行的文件），未予信任——请重新查看后再确认");
  EXPECT_FALSE(trust_store_contains(store, "foreign"));
  EXPECT_EQ(rig_.error(p::WsPluginTrust{root, {"foreign"}, true}).text,
            "空间插件在显示后已被改动（清单或其目录中的文件），未予信任——请重新查看后再确认");
  EXPECT_EQ(rig_.ok(p::WsMcpTrust{root, {}, false}), (base::Json{{"ok", true}, {"trusted", false}}));

  // The plug-in trust goes on without a connector hub; the plug-in listing without a market is empty.
  rig_.app->hub = nullptr;
  EXPECT_EQ(rig_.ok(p::WsPluginTrust{root, {}, true}), (base::Json{{"ok", true}, {"trusted", true}}));
  rig_.app->market = nullptr;
  EXPECT_EQ(rig_.ok(p::ListWsPlugins{}).dump(), R"({"workspaces":[]})");
}

TEST_F(DispatchTrust, WithdrawingPluginTrustDisconnectsOnlyWorkspaceConnectorsThatAreGone) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  const std::string root = workspace_with_connectors();
  base::Json manifest = base::Json::object();
  manifest["name"] = "kit";
  manifest["mcpServers"] = base::Json{{"tool", everything_config(true)}};
  write_text(fs::path(root) / ".agents" / "plugins" / "kit" / "zel-plugin" / "plugin.json", manifest.dump());
  std::vector<std::string> plugin_digests;
  for (const auto& plugin : scan_plugin_components(root)) plugin_digests.push_back(ws_plugin_digest(plugin));
  ASSERT_EQ(plugin_digests.size(), 1u);

  EXPECT_EQ(rig_.ok(p::WsPluginTrust{root, plugin_digests, true}),
            (base::Json{{"ok", true}, {"trusted", true}}));
  rig_.ok(p::WsMcpTrust{root, digests(root), true});
  ASSERT_TRUE(ConnectorsRig::until([&] {
    return rig_.status_of("on") == "connected" && rig_.status_of("kit:tool") == "connected";
  })) << rig_.status_of("on")
      << " " << rig_.status_of("kit:tool");

  // Trusting again stops nothing; withdrawing the plug-in's trust stops its connector alone.
  rig_.ok(p::WsPluginTrust{root, plugin_digests, true});
  EXPECT_EQ(rig_.status_of("kit:tool"), "connected");
  EXPECT_EQ(rig_.ok(p::WsPluginTrust{root, plugin_digests, false}),
            (base::Json{{"ok", true}, {"trusted", false}}));
  EXPECT_TRUE(ConnectorsRig::until([&] { return rig_.status_of("kit:tool") != "connected"; }));
  EXPECT_FALSE(rig_.app->hub->ws_connector_root("kit:tool"));
  // The workspace's own connector keeps its place (trusting it connects it twice: once as new to
  // the layer, once as trusted, so it may still be reconnecting).
  EXPECT_TRUE(rig_.app->hub->ws_connector_root("on"));
  EXPECT_NE(rig_.status_of("on"), "disabled");
  EXPECT_EQ(rig_.error(p::WsPluginTrust{"/not/registered", {}, false}),
            (AppError{AppErrorKind::BadRequest, "目标位置不是已登记的工作空间"}));
}

}  // namespace
}  // namespace agent::app::dispatch_connector_test
