// Connecting connectors through the hub: stdio (server-everything and the SDK fixture) and
// streamable HTTP, the tool filter, a changed tool list, the end of a server, disconnects during a
// connection, a connection abandoned part-way, and the server processes after the hub is gone.
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "fakes/fake_mcp_http_server.hpp"
#include "hub_connect_rig.hpp"

namespace agent::app::hub_test {
namespace {

namespace asio = boost::asio;

// Connects connectors through the hub against node child processes or an in-process HTTP server,
// and reads the outcome from the hub's connector state, its tool registry and the status events on
// the bus. A typical test builds a ConnectRig, adds an entry and drives the operation to its end
// with run(), so the state can be read right after it. What happens later in the background is
// awaited with wait_status(), which uses up the events it passes. A test that expects the same
// status word twice must therefore read or drain the first one before it waits for the second.
bool has_tool(const McpHub& hub, std::string_view name) {
  return hub.tool_registry().get_tool(name) != nullptr;
}

TEST(HubConnect, EverythingOverStdioRegistersAdmittedToolsAndFailsWhenTheServerDies) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  ConnectRig rig;
  auto entry = stdio_entry(node_program(), {everything_script(), "stdio"});
  // The filter takes the server's own tool name, while the registry knows the tool as
  // mcp_everything_get-env, the name checked below.
  entry.tools.deny = {"get-env"};
  ASSERT_TRUE(rig.hub->add_user_connector("everything", entry));

  rig.run(connect_connector(rig.hub, "everything"));
  auto state = rig.hub->connector_state("everything");
  ASSERT_TRUE(state);
  ASSERT_EQ(state->status, ConnectorStatus::Connected) << state->error.value_or("");
  EXPECT_TRUE(has_tool(*rig.hub, "mcp_everything_echo"));
  EXPECT_FALSE(has_tool(*rig.hub, "mcp_everything_get-env"));
  EXPECT_EQ(state->tools_count, state->tool_names.size());
  // The npm package decides how many tools it offers, so only a lower bound is asked for.
  EXPECT_GT(state->tools_count, 3u);
  // Both events are queued by the time connect_connector has returned, so they are read without
  // waiting. The exact list also shows that no other status came between them.
  EXPECT_EQ(rig.drained_statuses("everything"), (std::vector<std::string>{"connecting", "connected"}));

  const int pid = server_pid_of(*rig.hub, "everything");
  ASSERT_GT(pid, 0);
  // The state holds a pointer to the client, so it is dropped here and the test keeps no reference
  // to the session that is about to end.
  state.reset();
  // A negative id signals the whole process group, so children of the server die with it. This
  // needs the server to lead a group of its own, with its pid as the group id.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  auto failed = rig.wait_status("everything", "failed");
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->error);
  EXPECT_TRUE(failed->error->starts_with("连接器进程已退出")) << *failed->error;
  EXPECT_EQ(failed->tools_count, 0u);
  state = rig.hub->connector_state("everything");
  EXPECT_EQ(state->status, ConnectorStatus::Failed);
  // The event and the stored state must carry the same error text, so a listener and a later
  // reader see the same reason.
  EXPECT_EQ(state->error, failed->error);
  EXPECT_FALSE(state->client);
  EXPECT_TRUE(state->tool_names.empty());
  EXPECT_FALSE(has_tool(*rig.hub, "mcp_everything_echo"));
}

TEST(HubConnect, ChangedToolListRegistersAgainAndNoServerOutlivesTheHub) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  ConnectRig rig;
  ASSERT_TRUE(rig.hub->add_user_connector("g", stdio_entry(node_program(), {sdk_fixture_script(), "grow"})));
  rig.run(connect_connector(rig.hub, "g"));
  ASSERT_EQ(rig.hub->connector_state("g")->tools_count, 3u)
      << rig.hub->connector_state("g")->error.value_or("");
  // Takes the event of the first connection off the queue. Without this the wait after the grow
  // call would match it at once and see 3 tools instead of 4.
  ASSERT_TRUE(rig.wait_status("g", "connected"));

  auto grow = rig.hub->tool_registry().get_tool("mcp_g_grow");
  ASSERT_TRUE(grow);
  auto called = rig.run(grow->call(base::Json::object(), ToolContext{}));
  // The tool handle is given up before the hub registers the list again, so the test does not keep
  // the old tool object alive.
  grow.reset();
  (void)called;
  // A changed list is announced as another "connected" event. The fixture starts with alpha, beta
  // and grow, and the call adds more3, so the count goes from 3 to 4.
  auto again = rig.wait_status("g", "connected");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tools_count, 4u);
  EXPECT_TRUE(has_tool(*rig.hub, "mcp_g_more3"));
  EXPECT_EQ(rig.hub->connector_state("g")->tool_names,
            (std::vector<std::string>{"mcp_g_alpha", "mcp_g_beta", "mcp_g_grow", "mcp_g_more3"}));

  // The pid has to be read while the hub still exists, because it is reached through the live
  // session.
  const int pid = server_pid_of(*rig.hub, "g");
  ASSERT_GT(pid, 0);
  // This copy shares the hub's table, so it can still be asked once the hub is gone. An empty list
  // then proves that the hub took its tools out, not merely that the hub itself disappeared.
  ToolRegistry registry = rig.hub->tool_registry();
  rig.hub.reset();
  EXPECT_TRUE(registry.list_tool_specs().empty());
  EXPECT_TRUE(group_ends(pid));
}

TEST(HubConnect, ReconnectReplacesTheSessionAndClosesTheOldOne) {
  TV_HUB_REQUIRE_NPM_SERVERS();
  ConnectRig rig;
  ASSERT_TRUE(rig.hub->add_user_connector("g", stdio_entry(node_program(), {sdk_fixture_script(), "grow"})));
  rig.run(connect_connector(rig.hub, "g"));
  const int first = server_pid_of(*rig.hub, "g");
  ASSERT_GT(first, 0);
  // The connector is connected again without a disconnect in between, so the hub itself has to end
  // the first session.
  rig.run(connect_connector(rig.hub, "g"));
  const int second = server_pid_of(*rig.hub, "g");
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_TRUE(group_ends(first));
  auto state = rig.hub->connector_state("g");
  EXPECT_EQ(state->status, ConnectorStatus::Connected);
  // The count stays at 3: the tools of the new session take the place of the old ones and are not
  // refused as names already taken.
  EXPECT_EQ(state->tools_count, 3u);
  EXPECT_TRUE(has_tool(*rig.hub, "mcp_g_alpha"));
  EXPECT_TRUE(rig.hub->connector_links().has_task("g"));

  // A failed reconnect keeps the live session and its tools; only status and error change.
  auto broken = stdio_entry("/nonexistent/tv-mcp-server");
  ASSERT_TRUE(rig.hub->update_user_connector("g", broken));
  // The program path does not exist, so this attempt fails before any new session could replace
  // the live one.
  rig.run(connect_connector(rig.hub, "g"));
  state = rig.hub->connector_state("g");
  EXPECT_EQ(state->status, ConnectorStatus::Failed);
  // The count reads 0 although the tools are still registered. The client pointer and the registry
  // are what show that the old session lives on.
  EXPECT_EQ(state->tools_count, 0u);
  EXPECT_TRUE(state->client);
  EXPECT_TRUE(has_tool(*rig.hub, "mcp_g_alpha"));
}

TEST(HubConnect, HttpConnectorConnectsToTheTrimmedUrl) {
  ConnectRig rig;
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  // Blanks around the address and the slashes at its end must both be cut before the request, or
  // the fake server would not be reached at its own path.
  auto entry = http_entry("  " + server.url() + "///  ", {{"X-Team", "blue"}});
  ASSERT_TRUE(rig.hub->add_user_connector("web", entry));
  rig.run(connect_connector(rig.hub, "web"));
  auto state = rig.hub->connector_state("web");
  ASSERT_EQ(state->status, ConnectorStatus::Connected) << state->error.value_or("");
  EXPECT_EQ(state->tool_names, std::vector<std::string>{"mcp_web_echo"});
  const auto posts = server.requests_of("POST");
  ASSERT_FALSE(posts.empty());
  // The configured header has to be on each POST, the handshake as well as the tool list. No token
  // is stored for "web", so none of them may carry an authorization header.
  for (const auto& post : posts) {
    EXPECT_EQ(post.headers.find("x-team").value_or(""), "blue");
    EXPECT_FALSE(post.headers.find("authorization"));
  }
}

// A tool that holds a name in the registry before any connector comes.
class NameHolder final : public Tool {
 public:
  explicit NameHolder(std::string name) : name_(std::move(name)) {}
  // The description "built in" is the marker by which the test later tells this tool from the
  // server's echo.
  ToolSpec spec() const override { return tool_spec_new(name_, "built in"); }
  asio::awaitable<ToolCallResult> call(Json, const ToolContext&) override {
    co_return ToolOutput{Json("x"), true};
  }

 private:
  std::string name_;
};

TEST(HubConnect, ATakenToolNameOrAFailedToolListLeavesAWarningAndTheConnectorConnected) {
  ConnectRig rig;
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  ASSERT_TRUE(rig.hub->add_user_connector("web", http_entry(server.url())));
  ToolRegistry registry = rig.hub->tool_registry();  // a handle on the hub's table
  // The server's echo becomes mcp_web_echo under the connector "web", so taking that name first
  // forces the clash.
  ASSERT_TRUE(registry.try_register_tool(std::make_shared<NameHolder>("mcp_web_echo")));
  rig.run(connect_connector(rig.hub, "web"));
  auto state = rig.hub->connector_state("web");
  EXPECT_EQ(state->status, ConnectorStatus::Connected);
  EXPECT_EQ(state->tools_count, 0u);
  EXPECT_EQ(
      state->warnings,
      std::vector<std::string>{"工具 echo 跳过：工具「mcp_web_echo」已注册（内置或先装插件），拒绝同名遮蔽"});
  EXPECT_EQ(rig.hub->tool_registry().get_tool("mcp_web_echo")->spec().description, "built in");

  // Only tools/list is made to fail. The handshake still succeeds, which is why the connector ends
  // Connected with a warning and not Failed.
  server.script("tools/list", net::HttpResponse::text(500, "x"));
  rig.run(connect_connector(rig.hub, "web"));
  state = rig.hub->connector_state("web");
  EXPECT_EQ(state->status, ConnectorStatus::Connected);
  EXPECT_EQ(state->tools_count, 0u);
  // Exactly one warning: the one about the skipped echo belonged to the previous connection and
  // must not be carried over.
  ASSERT_EQ(state->warnings.size(), 1u);
  EXPECT_TRUE(state->warnings[0].starts_with("tools/list 失败：")) << state->warnings[0];
}

TEST(HubConnect, DisconnectWhileConnectingLeavesAMarkAndEndsDisabled) {
  ConnectRig rig;
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  ASSERT_TRUE(rig.hub->add_user_connector("web", http_entry(server.url())));
  auto& links = rig.hub->connector_links();

  // The connection waits for the lock held here, as behind a running one.
  auto lock = links.connector_lock("web");
  std::optional<base::AsyncLock> held;
  held.emplace(lock->try_lock());
  ASSERT_TRUE(held->owns_lock());
  auto connected =
      asio::co_spawn(rig.runtime.executor(), connect_connector(rig.hub, "web"), asio::use_future);
  // Run to its end while the lock is held, so a disconnect must not wait for the lock; if it did,
  // this call would never return. The second call shows that repeating it is harmless.
  rig.run(disconnect_connector(rig.hub, "web"));
  rig.run(disconnect_connector(rig.hub, "web"));
  EXPECT_TRUE(links.has_pending_disconnect("web"));
  EXPECT_TRUE(rig.drained_statuses("web").empty());  // nothing changed yet

  // Released on the runtime's thread, as the lock's holder would.
  rig.run([](std::optional<base::AsyncLock>& h) -> asio::awaitable<void> {
    // The optional comes in as a parameter and not as a capture, so the reference sits in the
    // coroutine's own frame. run() blocks until the coroutine has ended, which keeps the
    // referenced object alive.
    h.reset();
    co_return;
  }(held));
  // Waits for the spawned connection, which can go on only after the lock was released above. The
  // state is final from here on.
  connected.get();
  auto state = rig.hub->connector_state("web");
  EXPECT_EQ(state->status, ConnectorStatus::Disabled);
  EXPECT_FALSE(state->client);
  EXPECT_TRUE(state->tool_names.empty());
  EXPECT_FALSE(has_tool(*rig.hub, "mcp_web_echo"));
  EXPECT_FALSE(links.has_pending_disconnect("web"));
  EXPECT_FALSE(links.has_task("web"));
  // There is no "connected" between the two: the connection went ahead, found the mark and closed
  // its session before announcing it.
  EXPECT_EQ(rig.drained_statuses("web"), (std::vector<std::string>{"connecting", "disabled"}));
  EXPECT_FALSE(server.requests_of("DELETE").empty());  // the fresh session was closed

  // A disconnect with the lock free closes at once; one of a never-connected name makes a record.
  rig.run(disconnect_connector(rig.hub, "nobody"));
  EXPECT_EQ(rig.hub->connector_state("nobody")->status, ConnectorStatus::Disabled);
  EXPECT_FALSE(links.has_pending_disconnect("nobody"));
}

TEST(HubConnect, ConnectionAbandonedPartWayReleasesTheLockAndEndsFailed) {
  ConnectRig rig;
  // A server that never answers the handshake.
  auto entry = stdio_entry(node_program(), {"-e", "setInterval(() => {}, 1000)"});
  // Far longer than the 90 s wait in the rig, so the connection's own timeout cannot be what ends
  // it.
  entry.timeout_secs = 600;
  ASSERT_TRUE(rig.hub->add_user_connector("mute", entry));
  {
    // A second runtime carries the connection, so it can be torn down while the rig's own runtime
    // goes on delivering events.
    base::Runtime closing(base::Runtime::Options{1, 1});
    asio::co_spawn(closing.executor(), connect_connector(rig.hub, "mute"), asio::detached);
    // Stopping only after this event makes sure the routine has begun. Otherwise it might be
    // dropped before it had taken the lock or made a record.
    ASSERT_TRUE(rig.wait_status("mute", "connecting"));
    closing.stop();
  }  // the runtime goes down with the connection in its handshake
  auto state = rig.hub->connector_state("mute");
  EXPECT_EQ(state->status, ConnectorStatus::Failed);
  EXPECT_EQ(state->error, std::string(kConnectCancelledText));
  // A free lock is the point here: if the abandoned coroutine kept it, each later connection of
  // this name would wait forever.
  EXPECT_TRUE(rig.hub->connector_links().connector_lock("mute")->try_lock().owns_lock());
  // Its record went with it: the record's handle holds a strand of the runtime that is gone.
  EXPECT_EQ(rig.hub->connector_links().connect_run_count(), 0u);

  // Removed from the configuration meanwhile: it ends "disabled".
  ASSERT_TRUE(rig.hub->remove_user_connector("mute"));
  ASSERT_TRUE(rig.hub->add_user_connector("mute", entry));
  {
    base::Runtime closing(base::Runtime::Options{1, 1});
    asio::co_spawn(closing.executor(), connect_connector(rig.hub, "mute"), asio::detached);
    ASSERT_TRUE(rig.wait_status("mute", "connecting"));
    // The entry is removed during the handshake. With no configuration left for the name, the same
    // teardown gives Disabled where the first round gave Failed.
    ASSERT_TRUE(rig.hub->remove_user_connector("mute"));
    closing.stop();
  }
  EXPECT_EQ(rig.hub->connector_state("mute")->status, ConnectorStatus::Disabled);
  EXPECT_EQ(rig.hub->connector_links().connect_run_count(), 0u);

  // A background run abandoned the same way leaves no record either.
  ASSERT_TRUE(rig.hub->add_user_connector("mute", entry));
  {
    base::Runtime closing(base::Runtime::Options{1, 1});
    // The earlier rounds spawned the routine directly; this one goes through spawn_connect_run,
    // which keeps a record of the run that has to be cleared as well.
    McpHub::spawn_connect_run(rig.hub, closing.executor(), connect_connector(rig.hub, "mute"));
    ASSERT_TRUE(rig.wait_status("mute", "connecting"));
    closing.stop();
  }
  EXPECT_EQ(rig.hub->connector_links().connect_run_count(), 0u);
}

TEST(HubConnect, RequestPathOperationsAddSwitchUpdateAndRemove) {
  ConnectRig rig;
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  auto entry = http_entry(server.url(), {}, false);

  // A disabled connector gets a record without a status and no connection.
  EXPECT_EQ(rig.run(add_connector(rig.hub, "web", entry)), false);
  EXPECT_FALSE(rig.hub->connector_state("web")->status);
  auto taken = rig.run(add_connector(rig.hub, "web", entry));
  // The conversion to bool tells whether there is an answer at all, not what it is. A refusal has
  // only error().
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "同名连接器已存在：「web」，名称不可改，请先删除再新建");

  // Enabling answers once the connection attempt has ended.
  ASSERT_TRUE(rig.run(switch_connector(rig.hub, "web", true)));
  EXPECT_EQ(rig.hub->connector_state("web")->status, ConnectorStatus::Connected);
  EXPECT_TRUE(has_tool(*rig.hub, "mcp_web_echo"));

  // An update of an enabled connector closes it, then connects it again in the background.
  entry.enabled = true;
  entry.tools.deny = {"echo"};
  (void)rig.drained_statuses("web");
  ASSERT_EQ(rig.run(update_connector(rig.hub, "web", entry)), true);
  // The queue was drained before the update, so this event can only come from the reconnect and
  // not from the switch above.
  auto again = rig.wait_status("web", "connected");
  ASSERT_TRUE(again);
  // The server's one tool is now denied, so the connector is connected with 0 tools.
  EXPECT_EQ(again->tools_count, 0u);
  EXPECT_FALSE(has_tool(*rig.hub, "mcp_web_echo"));

  ASSERT_TRUE(rig.run(switch_connector(rig.hub, "web", false)));
  EXPECT_EQ(rig.hub->connector_state("web")->status, ConnectorStatus::Disabled);
  EXPECT_FALSE(rig.hub->connector_state("web")->client);

  // Removal takes the stored token and the live record with it.
  ASSERT_TRUE(rig.hub->token_store().put(
      "web", mcp::StoredToken{"t", "", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(rig.run(remove_connector(rig.hub, "web")));
  EXPECT_FALSE(rig.hub->token_store().get("web"));
  EXPECT_FALSE(rig.hub->connector_state("web"));
  // The name is unknown after the first removal, so a second one is an error and not a silent
  // success.
  EXPECT_FALSE(rig.run(remove_connector(rig.hub, "web")));
}

TEST(HubConnect, StartUpConnectsTheEnabledConnectorsOnly) {
  ConnectRig rig;
  fakes::FakeMcpHttpServer server(rig.runtime.executor());
  ASSERT_TRUE(rig.hub->add_user_connector("on", http_entry(server.url())));
  ASSERT_TRUE(rig.hub->add_user_connector("off", http_entry(server.url(), {}, false)));
  // Has to come before start_background, which takes both the executor and the connect routine
  // from here.
  rig.hub->attach_runtime(rig.runtime.executor(), &connect_connector);
  McpHub::start_background(rig.hub);
  ASSERT_TRUE(rig.wait_status("on", "connected"));
  EXPECT_TRUE(has_tool(*rig.hub, "mcp_on_echo"));
  const auto off = rig.hub->connector_state("off");
  // Both a missing record and one without a status mean that no connection was tried.
  EXPECT_TRUE(!off || !off->status);
}

TEST(HubConnect, HeaderPairsAndEndpoint) {
  const std::map<std::string, std::string> configured{{"AUTHORIZATION", "Basic x"}, {"X-A", "1"}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(connector_header_pairs(configured, std::nullopt),
            (Pairs{{"AUTHORIZATION", "Basic x"}, {"X-A", "1"}}));
  // A token replaces the configured authorization header whatever its letter case, and its own
  // pair goes to the end. Without a token the configured header stays, as in the check above.
  EXPECT_EQ(connector_header_pairs(configured, std::string("t1")),
            (Pairs{{"X-A", "1"}, {"Authorization", "Bearer t1"}}));
  // Outer blanks go first, then all three closing slashes, leaving a path of /a/b. The double
  // slash inside the next path is kept.
  EXPECT_EQ(connector_endpoint(" https://h.example/a/b/// "), "https://h.example/a/b");
  EXPECT_EQ(connector_endpoint("https://h.example/a//b"), "https://h.example/a//b");
}

}  // namespace
}  // namespace agent::app::hub_test
