// What the connector hub tells about its connectors: status records and their mcp_status_changed
// events, the connector views with masked secrets and the restoring of masked values, the
// workspace layer with its tool visibility, and the queries over live records.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_secrets.hpp"
#include "agent/app/connectors/connector_view.hpp"
#include "agent/app/core/canonical_path.hpp"
#include "agent/app/workspaces/connector_trust.hpp"
#include "agent/mcp/http_headers.hpp"
#include "base/json_reader.hpp"
#include "base/runtime.hpp"
#include "fakes/scripted_mcp_session.hpp"
#include "mcp_hub_rig.hpp"

namespace agent::app::hub_test {
namespace {

namespace fs = std::filesystem;
using base::Json;

const std::string kMask = "\u2022\u2022\u2022\u2022";

Json parse(std::string_view text) {
  auto value = base::parse_json_text(text, base::decode_json_value);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

std::vector<EventKind::McpStatusChanged> status_events(BusReceiver& receiver) {
  std::vector<EventKind::McpStatusChanged> events;
  while (auto item = receiver.try_receive()) {
    const auto* message = std::get_if<0>(&*item);
    if (!message) continue;
    EXPECT_EQ(message->topic, "mcp");
    EXPECT_EQ(message->session_id, "");
    if (const auto* changed = std::get_if<EventKind::McpStatusChanged>(&message->event.kind))
      events.push_back(*changed);
  }
  return events;
}

TEST(ConnectorStatusEvents, EveryRecordedChangeIsAnnouncedAndNothingElse) {
  HubRig rig;
  auto& hub = *rig.hub;
  base::Runtime runtime(base::Runtime::Options{1, 1});
  EventBus bus(runtime.executor());
  auto receiver = bus.subscribe();

  // Before the bus is set, statuses are recorded but not announced.
  hub.set_connector_status("early", ConnectorStatus::Failed, "x", {}, 0);
  hub.set_event_bus(bus);
  EXPECT_TRUE(status_events(receiver).empty());
  EXPECT_EQ(hub.connector_state("early")->status, ConnectorStatus::Failed);

  // Edits, loads and layer replacements are no status changes.
  ASSERT_TRUE(hub.add_user_connector("gh", stdio_entry("gh")));
  ASSERT_TRUE(hub.load_user_connectors());
  hub.set_workspace_connectors({HubRig::ws("w", stdio_entry("w"), "/w")});
  EXPECT_TRUE(status_events(receiver).empty());

  using S = ConnectorStatus;
  hub.set_connector_status("gh", S::Connecting, std::nullopt, {}, 0);
  hub.set_connector_status("gh", S::Connected, std::nullopt, {"w1", "w2"}, 3);
  hub.set_connector_status("gh", S::Connected, std::nullopt, {}, 4);
  EXPECT_EQ(hub.connector_state("gh")->warnings, (std::vector<std::string>{"w1", "w2"}));  // kept
  hub.set_connector_status("gh", S::Failed, "boom", {}, 0);
  EXPECT_TRUE(hub.connector_state("gh")->warnings.empty());
  hub.set_connector_status("gh", S::NeedsAuth, "login", {}, 0);
  hub.emit_connector_status("gh", S::Disabled, std::nullopt, 0, {});

  using E = EventKind::McpStatusChanged;
  const std::vector<E> expected = {
      {"gh", "connecting", std::nullopt, 0, {}}, {"gh", "connected", std::nullopt, 3, {"w1", "w2"}},
      {"gh", "connected", std::nullopt, 4, {}},  {"gh", "failed", "boom", 0, {}},
      {"gh", "needs_auth", "login", 0, {}},      {"gh", "disabled", std::nullopt, 0, {}},
  };
  EXPECT_EQ(status_events(receiver), expected);
  // emit_connector_status announces without recording.
  EXPECT_EQ(hub.connector_state("gh")->status, S::NeedsAuth);

  // A bus nobody listens to loses the announcement without a failure.
  HubRig quiet;
  EventBus unheard(runtime.executor());
  quiet.hub->set_event_bus(unheard);
  quiet.hub->set_connector_status("q", S::Connected, std::nullopt, {}, 1);
  EXPECT_EQ(quiet.hub->connector_state("q")->tools_count, 1u);
}

TEST(ConnectorViews, GoldenListOfUserPluginAndWorkspaceConnectors) {
  HubRig rig;
  auto& hub = *rig.hub;
  auto web = http_entry("https://mcp.example.com/v1", {{"Authorization", "Bearer secret"}, {"X-Empty", ""}});
  web.description = "Search the web";
  web.timeout_secs = 30;
  web.tools.deny = {"danger*"};
  web.oauth = mcp::OAuthCfg{"client-1", {"read"}};
  ASSERT_TRUE(hub.add_user_connector("web", web));
  auto search =
      with_source(http_entry("https://plug.example.com/mcp", {{"Cookie", "sid=1"}}), "plugin:acme:search");
  search.authorize_url = "https://plug.example.com/login";
  search.approval = "never";
  ASSERT_TRUE(hub.add_user_connector("search", search));
  hub.set_workspace_connectors(
      {HubRig::ws("files", stdio_entry("npx", {"-y", "fs-server"}, {{"TOKEN", "t0k"}}, false), "/ws/a")});
  hub.set_connector_status("web", ConnectorStatus::Connected, std::nullopt, {"tool x refused"}, 2);

  Json views = Json::array();
  for (auto& view : hub.list_connector_views()) views.push_back(std::move(view));
  const std::string golden =
      R"([{"name":"search","transport":"http","detail":"https://plug.example.com/mcp","description":null,)"
      R"("enabled":true,"approval":"never","timeout_secs":null,"tools":{"allow":[],"deny":[]},"oauth":null,)"
      R"("source":"plugin:acme:search","readonly":true,"browser_auth":true,"status":"disabled","error":null,)"
      R"("tools_count":0,"warnings":[],"config":{"enabled":true,"type":"http","url":"https://plug.example.com/mcp",)"
      R"("headers":{"Cookie":"••••"},"approval":"never","tools":{"allow":[],"deny":[]},)"
      R"("authorize_url":"https://plug.example.com/login","source":"plugin:acme:search"}},)"
      R"({"name":"web","transport":"http","detail":"https://mcp.example.com/v1","description":"Search the web",)"
      R"("enabled":true,"approval":"on-request","timeout_secs":30,"tools":{"allow":[],"deny":["danger*"]},)"
      R"("oauth":{"client_id":"client-1","scopes":["read"]},"source":null,"readonly":false,"browser_auth":false,)"
      R"("status":"connected","error":null,"tools_count":2,"warnings":["tool x refused"],)"
      R"("config":{"enabled":true,"type":"http","url":"https://mcp.example.com/v1",)"
      R"("headers":{"Authorization":"••••","X-Empty":""},"approval":"on-request","timeout_secs":30,)"
      R"("tools":{"allow":[],"deny":["danger*"]},"oauth":{"client_id":"client-1","scopes":["read"]},)"
      R"("description":"Search the web"}},)"
      R"({"name":"files","transport":"stdio","detail":"npx -y fs-server","description":null,"enabled":false,)"
      R"("approval":"on-request","timeout_secs":null,"tools":{"allow":[],"deny":[]},"oauth":null,"source":"ws",)"
      R"("readonly":false,"browser_auth":false,"status":"disabled","error":null,"tools_count":0,"warnings":[],)"
      R"("config":{"enabled":false,"type":"stdio","command":"npx","args":["-y","fs-server"],)"
      R"("env":{"TOKEN":"••••"},"approval":"on-request","tools":{"allow":[],"deny":[]},"source":"ws"},)"
      R"("ws":"/ws/a"}])";
  EXPECT_EQ(views.dump(-1, ' ', false), golden);
  // The plug-in connector names its plug-in; the masked view never reaches the file.
  EXPECT_EQ(plugin_of_source(views[0]["source"].get<std::string>()), "acme");
  EXPECT_NE(read_file(rig.config_file).find("Bearer secret"), std::string::npos);
}

TEST(ConnectorViews, SourcesDecideReadOnlyBrowserLogInAndPlugIn) {
  struct Case {
    std::optional<std::string> source;
    bool readonly;
    std::optional<std::string> plugin;
  };
  const std::vector<Case> cases = {
      {"market:abc", true, std::nullopt},  {"market:", true, std::nullopt},
      {"plugin:p:s", true, "p"},           {"plugin:abc", true, "abc"},
      {"plugin:", true, std::nullopt},     {"plugin::x", true, std::nullopt},
      {"Market:abc", false, std::nullopt}, {"plugins:x", false, std::nullopt},
      {"expert:e:c", false, std::nullopt}, {"ws", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.value_or("(none)"));
    auto entry = stdio_entry("npx");
    entry.source = c.source;
    EXPECT_EQ(connector_view("c", entry, nullptr)["readonly"], c.readonly);
    EXPECT_EQ(connector_view("c", entry, nullptr)["browser_auth"], false);
    entry.authorize_url = "https://login.example.com";
    EXPECT_EQ(connector_view("c", entry, nullptr)["browser_auth"], c.readonly);
    EXPECT_EQ(plugin_of_source(c.source), c.plugin);
  }
  EXPECT_EQ(connector_view("c", stdio_entry("npx"), nullptr)["detail"], "npx");
  EXPECT_EQ(connector_view("c", stdio_entry("npx", {"-y", "pkg"}), nullptr)["detail"], "npx -y pkg");
  // A record never given a status shows "disabled".
  ConnectorState fresh;
  fresh.tools_count = 5;
  EXPECT_EQ(connector_view("c", stdio_entry("npx"), &fresh)["status"], "disabled");
}

TEST(ConnectorViews, DetailMasksUnlessRevealedAndShowsNoLiveState) {
  HubRig rig;
  auto& hub = *rig.hub;
  ASSERT_TRUE(hub.add_user_connector("k", stdio_entry("srv", {}, {{"API_KEY", "s3cret"}, {"EMPTY", ""}})));
  hub.set_connector_status("k", ConnectorStatus::Connected, std::nullopt, {}, 7);
  const auto masked = hub.connector_detail("k", false);
  ASSERT_TRUE(masked);
  EXPECT_EQ((*masked)["config"]["env"], parse(R"({"API_KEY":"••••","EMPTY":""})"));
  EXPECT_EQ((*masked)["status"], "disabled");
  EXPECT_EQ((*masked)["tools_count"], 0);
  EXPECT_FALSE(masked->contains("ws"));
  const auto revealed = hub.connector_detail("k", true);
  EXPECT_EQ((*revealed)["config"]["env"]["API_KEY"], "s3cret");
  EXPECT_EQ(revealed->begin().key(), "name");
  EXPECT_EQ((--revealed->end()).key(), "config");  // the member keeps its place
  EXPECT_FALSE(hub.connector_detail("ghost", true));
  // The file keeps the value the view masks.
  EXPECT_NE(read_file(rig.config_file).find("s3cret"), std::string::npos);
}

TEST(ConnectorSecrets, MasksAreExactAndOnlyUnderHeadersAndEnv) {
  Json shown = parse(R"({"url":"https://x","headers":{"A":"Bearer x","B":"","C":3},"env":{"N":7,"S":"v"}})");
  mask_connector_secrets(shown);
  EXPECT_EQ(shown,
            parse(R"({"url":"https://x","headers":{"A":"••••","B":"","C":3},"env":{"N":7,"S":"••••"}})"));

  const Json stored =
      parse(R"({"headers":{"Authorization":"Bearer real","Cookie":"sid=1"},"env":{"PORT":8080}})");
  struct Case {
    std::string name;
    std::string incoming;
    std::string restored;
  };
  const std::vector<Case> cases = {
      {"mask takes the stored value", R"({"type":"http","headers":{"Authorization":"••••","Cookie":"new"}})",
       R"({"type":"http","headers":{"Authorization":"Bearer real","Cookie":"new"}})"},
      {"stored value of another type", R"({"env":{"PORT":"••••"}})", R"({"env":{"PORT":8080}})"},
      {"key the store lacks keeps the mask", R"({"headers":{"X-New":"••••"}})",
       R"({"headers":{"X-New":"••••"}})"},
      {"three bullets or a trailing space are no mask",
       R"({"headers":{"Cookie":"•••","Authorization":"•••• "}})",
       R"({"headers":{"Cookie":"•••","Authorization":"•••• "}})"},
      {"other members and deeper levels stay",
       R"({"url":"••••","args":["••••"],"headers":{"Cookie":{"v":"••••"}}})",
       R"({"url":"••••","args":["••••"],"headers":{"Cookie":{"v":"••••"}}})"},
      {"headers as an array stay", R"({"headers":["••••"]})", R"({"headers":["••••"]})"},
      {"not an object", R"("••••")", R"("••••")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json incoming = parse(c.incoming);
    restore_masked_connector_secrets(stored, incoming);
    EXPECT_EQ(incoming, parse(c.restored));
  }
  // A store without an "env" object leaves env masks alone and still restores headers.
  Json incoming = parse(R"({"headers":{"Cookie":"••••"},"env":{"PORT":"••••"}})");
  restore_masked_connector_secrets(parse(R"({"headers":{"Cookie":"sid=1"},"env":[1]})"), incoming);
  EXPECT_EQ(incoming, parse(R"({"headers":{"Cookie":"sid=1"},"env":{"PORT":"••••"}})"));
}

TEST(ConnectorSecrets, AnEditSendingTheMaskKeepsTheStoredCookie) {
  HubRig rig;
  auto& hub = *rig.hub;
  ASSERT_TRUE(
      hub.add_user_connector("shop", http_entry("https://shop.example.com/mcp", {{"Cookie", "sid=42"}})));

  for (const bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "in transport" : "whole");
    const Json entry = parse(
        R"({"type":"http","url":"https://shop.example.com/v2","headers":{"Cookie":"••••","X-Extra":"••••"}})");
    Json submitted = wrapped ? Json{{"transport", entry}} : entry;
    restore_masked_connector_secrets(hub, "shop", submitted);
    const Json& target = wrapped ? submitted["transport"] : submitted;
    EXPECT_EQ(target["headers"], parse(R"({"Cookie":"sid=42","X-Extra":"••••"})"));
    EXPECT_EQ(target["url"], "https://shop.example.com/v2");
  }

  Json submitted =
      parse(R"({"type":"http","url":"https://shop.example.com/v2","headers":{"Cookie":"••••"}})");
  restore_masked_connector_secrets(hub, "shop", submitted);
  auto decoded = mcp::decode_server_entry_value(submitted);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(hub.update_user_connector("shop", *decoded));
  EXPECT_EQ(std::get<mcp::HttpTransport>(hub.user_connector_config("shop")->transport).headers.at("Cookie"),
            "sid=42");
  EXPECT_EQ(read_file(rig.config_file).find(kMask), std::string::npos);

  // A name that is not configured (a test of a new connector) changes nothing.
  Json fresh = parse(R"({"type":"http","url":"https://x","headers":{"Cookie":"••••"}})");
  const Json before = fresh;
  restore_masked_connector_secrets(hub, "", fresh);
  restore_masked_connector_secrets(hub, "ghost", fresh);
  EXPECT_EQ(fresh, before);
}

TEST(McpHubWorkspace, ReplacingTheLayerAnswersNewEnabledNamesAndKeepsTheirRecords) {
  HubRig rig;
  auto& hub = *rig.hub;
  EXPECT_EQ(hub.set_workspace_connectors({HubRig::ws("a", stdio_entry("a"), "/w1"),
                                          HubRig::ws("off", stdio_entry("o", {}, {}, false), "/w1")}),
            std::vector<std::string>{"a"});
  EXPECT_TRUE(hub.connector_state("off"));  // a disabled newcomer still gets a record
  hub.set_connector_status("a", ConnectorStatus::Connected, std::nullopt, {}, 2);

  // The same list again: nothing new, nothing removed.
  EXPECT_TRUE(hub.set_workspace_connectors({HubRig::ws("a", stdio_entry("a"), "/w1"),
                                            HubRig::ws("off", stdio_entry("o", {}, {}, false), "/w1")})
                  .empty());
  // "a" moves to another workspace: not new, its root changes, its record stays; "off" leaves.
  EXPECT_TRUE(hub.set_workspace_connectors({HubRig::ws("a", stdio_entry("a"), "/w2")}).empty());
  EXPECT_EQ(hub.ws_connector_root("a"), "/w2");
  EXPECT_EQ(hub.connector_state("a")->tools_count, 2u);
  EXPECT_FALSE(hub.connector_state("off"));
  EXPECT_FALSE(hub.ws_connector_root("off"));

  // A name twice, new and enabled both times: listed twice, the second pair kept.
  EXPECT_EQ(hub.set_workspace_connectors({HubRig::ws("a", stdio_entry("a"), "/w2"),
                                          HubRig::ws("d", stdio_entry("1"), "/w1"),
                                          HubRig::ws("d", stdio_entry("2"), "/w3")}),
            (std::vector<std::string>{"d", "d"}));
  EXPECT_EQ(hub.ws_connector_root("d"), "/w3");
  EXPECT_EQ(std::get<mcp::StdioTransport>(hub.resolve_connector_config("d")->transport).command, "2");

  // An empty list empties the layer and drops its records; user records stay.
  ASSERT_TRUE(hub.add_user_connector("u", stdio_entry("u")));
  hub.set_connector_status("u", ConnectorStatus::Failed, "x", {}, 0);
  EXPECT_TRUE(hub.set_workspace_connectors({}).empty());
  EXPECT_FALSE(hub.has_workspace_connectors());
  EXPECT_FALSE(hub.connector_state("a"));
  EXPECT_FALSE(hub.connector_state("d"));
  EXPECT_TRUE(hub.connector_state("u"));
}

TEST(McpHubWorkspace, AWorkspaceConnectorsToolsAreSeenOnlyInItsCanonicalRoot) {
  HubRig rig;
  auto& hub = *rig.hub;
  const fs::path ws = rig.root / "ws";
  const fs::path other = rig.root / "other";
  fs::create_directories(ws);
  fs::create_directories(other);
  fs::create_symlink(ws, rig.root / "ws-link");
  ASSERT_TRUE(hub.add_user_connector("u", stdio_entry("u")));
  hub.set_workspace_connectors({HubRig::ws("w", stdio_entry("w"), canonical_path_string(ws))});
  hub.update_connector_state("w", [](ConnectorState& state) { state.tool_names = {"mcp_w_read"}; });
  hub.update_connector_state("u", [](ConnectorState& state) { state.tool_names = {"mcp_u_read"}; });

  struct Case {
    std::string tool;
    std::optional<std::string> workspace;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"mcp_w_read", ws.string(), true},
      {"mcp_w_read", (rig.root / "ws-link").string(), true},
      {"mcp_w_read", (rig.root / "ws" / ".." / "ws").string(), true},
      {"mcp_w_read", other.string(), false},
      {"mcp_w_read", std::nullopt, false},
      {"mcp_u_read", std::nullopt, true},
      {"mcp_u_read", other.string(), true},
      {"shell", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " in " + c.workspace.value_or("(none)"));
    EXPECT_EQ(hub.tool_visible_in_workspace(c.tool, c.workspace), c.visible);
  }
}

TEST(McpHubLive, ConnectedNamesGoByClientAndSlashPromptsByStatus) {
  HubRig rig;
  auto& hub = *rig.hub;
  auto session = std::make_shared<fakes::ScriptedSession>();
  const auto live = [&](std::string name, std::optional<ConnectorStatus> status, bool client,
                        std::vector<PromptSummary> prompts) {
    hub.update_connector_state(name, [&](ConnectorState& state) {
      state.status = status;
      state.client = client ? session : nullptr;
      state.prompts = std::move(prompts);
    });
  };
  live("zeta", ConnectorStatus::Connected, true, {{"sum", "Sums up"}, {"a:b", ""}});
  live("alpha", ConnectorStatus::Connected, true, {{"plan", "Plans"}});
  live("bare", ConnectorStatus::Connected, true, {});
  live("again", ConnectorStatus::Connecting, false, {{"old", "from before"}});
  live("odd", ConnectorStatus::Failed, true, {{"x", ""}});
  live("unset", std::nullopt, false, {{"y", ""}});

  EXPECT_EQ(hub.connected_connector_names(), (std::vector<std::string>{"alpha", "bare", "odd", "zeta"}));
  EXPECT_EQ(hub.mcp_prompts_for_slash(),
            parse(R"([{"name":"alpha:plan","server":"alpha","prompt":"plan","description":"Plans"},
                             {"name":"zeta:sum","server":"zeta","prompt":"sum","description":"Sums up"},
                             {"name":"zeta:a:b","server":"zeta","prompt":"a:b","description":""}])"));
}

TEST(McpHubLive, HeaderPairsAndTrustableDigests) {
  EXPECT_EQ(mcp::string_map_pairs({{"X-Api-Key", "k"}, {"Authorization", "a"}}),
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "a"}, {"X-Api-Key", "k"}}));
  EXPECT_TRUE(mcp::string_map_pairs({}).empty());

  const std::vector<WorkspaceConnector> declared = {{stdio_entry("a"), "a", "d-a", false},
                                                    {stdio_entry("b"), "b", "d-b", true}};
  EXPECT_EQ(ws_connector_digest_set(declared), (std::set<std::string>{"d-a", "d-b"}));
  EXPECT_EQ(declared_connector_digests(declared, {"d-gone", "d-b", "d-a"}),
            (std::vector<std::string>{"d-b", "d-a"}));
}

}  // namespace
}  // namespace agent::app::hub_test
