// The connector, tool and market requests over a connector hub and a market on a scratch data root:
// the missing-service guards, the connector list with plug-in log-in marks, the masked detail, the
// cookie log-in hand-over, the tool list, the plug-in settings, the import previews and the hidden
// market entries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_rig.hpp"
#include "agent/app/market/market_sources.hpp"
#include "agent/app/market/plugin_rig.hpp"
#include "agent/app/workbench/connector_methods.hpp"
#include "agent/turn/turn_fixture.hpp"
#include "base/json_writer.hpp"

namespace agent::app::connector_methods_test {
namespace {

namespace fs = std::filesystem;
using hub_test::http_entry;
using hub_test::stdio_entry;
using hub_test::with_source;

// Comparing the written text, not the values, also pins the order of an object's members.
std::string text(const Json& value) { return base::write_json_value(value); }

AppError bad_request(std::string text) { return AppError{AppErrorKind::BadRequest, std::move(text)}; }

struct ConnectorMethods_ : ::testing::Test {
  plugin_test::PluginRig rig;
  ConnectorServices services;
  std::vector<std::string> started, cancelled;

  void SetUp() override {
    // The directory is made first because the hub's mcp.json lies in it.
    fs::create_directories(rig.data / "config");
    services.hub = std::make_shared<McpHub>(rig.data / "config" / "mcp.json", rig.data, ToolRegistry());
    services.market = rig.market;
    // Records the name before deciding, so refused attempts are recorded too. The name "manual"
    // stands for a refusal; another name comes back in the address, which shows that it was passed
    // through.
    services.cookie_login.start = [this](std::string_view name) -> std::expected<std::string, std::string> {
      started.emplace_back(name);
      if (name == "manual") return std::unexpected(std::string("浏览器授权仅对市场或插件安装的连接器开放"));
      return "https://login.example/?state=" + std::string(name);
    };
    // Returns nothing, so a cancel has no way to report that there was no log-in to cancel.
    services.cookie_login.cancel = [this](std::string_view name) { cancelled.emplace_back(name); };
  }
  // ASSERT_TRUE in a helper returns from the helper only; after a failure here the calling test
  // goes on with the connector missing.
  void add(const std::string& name, mcp::McpServerEntry entry) {
    ASSERT_TRUE(services.hub->add_user_connector(name, entry));
  }
};
using ConnectorMethods = ConnectorMethods_;

TEST_F(ConnectorMethods, WithoutAHubOrAMarketTheirRequestsAreRefused) {
  const AppError no_hub = bad_request("连接器功能未就绪，请重启应用");
  const AppError no_market = bad_request("市场功能未就绪，请重启应用");
  // Default-constructed, so it has no hub and no log-in callbacks. Each request must notice this
  // before it uses them.
  ConnectorServices bare;
  EXPECT_EQ(list_mcp_servers(bare).error(), no_hub);
  EXPECT_EQ(get_mcp_server(bare, "a", false).error(), no_hub);
  EXPECT_EQ(mcp_cookie_login_start(bare, "a").error(), no_hub);
  EXPECT_EQ(mcp_cookie_login_cancel(bare, "a").error(), no_hub);
  EXPECT_EQ(connector_hub_or_err(nullptr).error(), no_hub);
  // A hub whose cookie log-in side is missing cannot start or cancel one either.
  bare.hub = services.hub;
  // The hub is present now but the two callbacks are still empty, and calling an empty
  // std::function throws. The answer has to be the same refusal as without a hub.
  EXPECT_EQ(mcp_cookie_login_start(bare, "a").error(), no_hub);
  EXPECT_EQ(mcp_cookie_login_cancel(bare, "a").error(), no_hub);

  EXPECT_EQ(market_or_err(nullptr).error(), no_market);
  EXPECT_EQ(get_plugin_config(nullptr, "kit").error(), no_market);
  EXPECT_EQ(import_plugin_preview(nullptr, "/x.zip").error(), no_market);
  EXPECT_EQ(import_expert_preview(nullptr, "/x.zip").error(), no_market);
  EXPECT_EQ(set_market_entry_hidden(nullptr, "plugin", "kit", true).error(), no_market);
  // The refused hide request must not have left a list of hidden entries on disk.
  EXPECT_FALSE(fs::exists(rig.market->hidden_path()));
}

TEST_F(ConnectorMethods, TheListCountsAndMarksPluginConnectorsWithALogInPage) {
  // Only "kit" declares a log-in page. "plain" is installed as well, so what separates the two in
  // the list is the page, not the installation.
  rig.install("kit", Json{{"authorize_url", "https://kit.example/login"}});
  rig.install("plain", Json::object());
  // The source decides the mark: "plugin:kit:server" and "plugin:kit" both lead to the plug-in
  // "kit". An empty plug-in name, a market source with the same name and a plug-in without a
  // log-in page lead to none. The name prefixes a to f match the order in which the marks are
  // checked.
  add("a_kit", with_source(stdio_entry("/bin/kit"), "plugin:kit:server"));
  add("b_kit_alone", with_source(stdio_entry("/bin/kit"), "plugin:kit"));
  add("c_empty", with_source(stdio_entry("/bin/x"), "plugin:"));
  add("d_market", with_source(stdio_entry("/bin/x"), "market:kit"));
  add("e_plain", with_source(stdio_entry("/bin/x"), "plugin:plain:s"));
  // Switched off by its last argument and without a source: it counts in the total of 6 but not in
  // the 5 enabled.
  add("f_off", stdio_entry("/bin/x", {}, {}, false));
  services.workspace_groups = [] { return Json::array({Json{{"name", "项目"}}}); };

  const Json list = *list_mcp_servers(services);
  std::vector<std::string> keys;
  for (const auto& [key, value] : list.items()) keys.push_back(key);
  // The expected order is not alphabetical, so it holds only if the object keeps the order in
  // which its members were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"servers", "total", "enabled", "workspaces"}));
  EXPECT_EQ(list["total"], 6);
  EXPECT_EQ(list["enabled"], 5);
  EXPECT_EQ(text(list["workspaces"]), R"([{"name":"项目"}])");
  ASSERT_EQ(list["servers"].size(), 6u);
  // One entry per connector in list order; nullopt means that the member must be absent, not
  // merely empty or null.
  const std::vector<std::optional<std::string>> marks = {"kit",        "kit",        std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const Json& view = list["servers"][i];
    SCOPED_TRACE(view["name"].get<std::string>());
    if (marks[i])
      EXPECT_EQ(view["plugin_auth"], *marks[i]);
    else
      EXPECT_FALSE(view.contains("plugin_auth"));
  }

  // Without a market the list still succeeds, but even the "kit" connector loses its mark because
  // nothing can tell its log-in page. Without the workspace callback the groups are an empty
  // array, so the member is always there.
  ConnectorServices no_market = services;
  no_market.market = nullptr;
  no_market.workspace_groups = nullptr;
  const Json unmarked = *list_mcp_servers(no_market);
  EXPECT_FALSE(unmarked["servers"][0].contains("plugin_auth"));
  EXPECT_EQ(unmarked["workspaces"], Json::array());
}

TEST_F(ConnectorMethods, TheDetailMasksSecretsUnlessRevealed) {
  // One header has a value and one is empty. Masking replaces only the first, so a reader of the
  // masked detail can still see which secrets are set.
  add("api", http_entry("https://api.example/mcp", {{"Authorization", "Bearer t"}, {"X-Empty", ""}}));
  add("local", stdio_entry("/bin/srv", {"-v"}, {{"TOKEN", "s3cret"}, {"BLANK", ""}}));
  const Json masked = *get_mcp_server(services, "api", false);
  ASSERT_TRUE(masked.contains("server"));
  EXPECT_EQ(masked["server"]["name"], "api");
  EXPECT_EQ(masked["server"]["config"]["headers"], (Json{{"Authorization", "••••"}, {"X-Empty", ""}}));
  EXPECT_EQ((*get_mcp_server(services, "api", true))["server"]["config"]["headers"]["Authorization"],
            "Bearer t");
  // A stdio connector's environment follows the same rule as the headers of an HTTP one.
  const Json env = (*get_mcp_server(services, "local", false))["server"]["config"]["env"];
  EXPECT_EQ(env, (Json{{"BLANK", ""}, {"TOKEN", "••••"}}));
  // Asked for with reveal on, an unknown name is still a plain bad request that quotes the name.
  EXPECT_EQ(get_mcp_server(services, "nobody", true).error(), bad_request("未知连接器：「nobody」"));
}

TEST_F(ConnectorMethods, CookieLogInsAreHandedToTheHub) {
  EXPECT_EQ(text(*mcp_cookie_login_start(services, "shop")),
            R"({"authorization_url":"https://login.example/?state=shop"})");
  // The callback's own refusal text must arrive unchanged as a bad request.
  EXPECT_EQ(mcp_cookie_login_start(services, "manual").error(),
            bad_request("浏览器授权仅对市场或插件安装的连接器开放"));
  EXPECT_EQ(text(*mcp_cookie_login_cancel(services, "shop")), R"({"status":"cancelled"})");
  // Nothing was started under this name, yet the cancel answers the same. Cancelling can therefore
  // be repeated, or sent without knowing the state.
  EXPECT_EQ(text(*mcp_cookie_login_cancel(services, "never")), R"({"status":"cancelled"})");
  // "manual" is in the list, so the refusal came from the callback; the request itself did not
  // filter the name.
  EXPECT_EQ(started, (std::vector<std::string>{"shop", "manual"}));
  EXPECT_EQ(cancelled, (std::vector<std::string>{"shop", "never"}));
}

TEST_F(ConnectorMethods, ToolsAreListedByName) {
  ToolRegistry tools;
  EXPECT_EQ(text(list_tools_specs(tools)), R"({"skills":[]})");
  // Registered in reverse of the expected order, to show that the listing sorts by name and does
  // not follow registration. Id and title repeat the name for these tools.
  tools.register_tool(std::make_shared<turn_test::FakeTool>("grep"));
  tools.register_tool(std::make_shared<turn_test::FakeTool>("fs_read"));
  EXPECT_EQ(text(list_tools_specs(tools)),
            R"({"skills":[{"id":"fs_read","name":"fs_read","title":"fs_read","description":"fake"},)"
            R"({"id":"grep","name":"grep","title":"grep","description":"fake"}]})");
}

TEST_F(ConnectorMethods, MarketRequestsAnswerTheMarketsObjects) {
  // A plug-in that is not installed has empty settings; it is not an error.
  EXPECT_EQ(text(*get_plugin_config(rig.market, "absent")), R"({"decl":[],"values":{}})");
  // No such archive exists, so both previews fail while reading it. They must report that as a bad
  // request with some text, and must not have created the plug-in directory.
  const std::string missing = (rig.dir / "missing.zip").string();
  const auto plugin_preview = import_plugin_preview(rig.market, missing);
  ASSERT_FALSE(plugin_preview);
  EXPECT_EQ(plugin_preview.error().kind, AppErrorKind::BadRequest);
  EXPECT_FALSE(plugin_preview.error().text.empty());
  const auto expert_preview = import_expert_preview(rig.market, missing);
  ASSERT_FALSE(expert_preview);
  EXPECT_EQ(expert_preview.error().kind, AppErrorKind::BadRequest);
  EXPECT_FALSE(fs::exists(rig.data / "plugins"));
}

TEST_F(ConnectorMethods, HidingAMarketEntryKeepsOneKey) {
  EXPECT_EQ(text(*set_market_entry_hidden(rig.market, "plugin", "kit", true)),
            R"({"ok":true,"type":"plugin","name":"kit","hidden":true})");
  // Hiding the same entry twice must leave a single "plugin/kit" key, not two.
  ASSERT_TRUE(set_market_entry_hidden(rig.market, "plugin", "kit", true));
  EXPECT_EQ(load_market_hidden(*rig.market), (std::vector<std::string>{"plugin/kit"}));
  // Showing an entry that was never hidden succeeds and leaves the other key alone.
  EXPECT_EQ(text(*set_market_entry_hidden(rig.market, "expert", "other", false)),
            R"({"ok":true,"type":"expert","name":"other","hidden":false})");
  EXPECT_EQ(load_market_hidden(*rig.market), (std::vector<std::string>{"plugin/kit"}));
  // Taking out the last key leaves an empty list, which loads without trouble.
  ASSERT_TRUE(set_market_entry_hidden(rig.market, "plugin", "kit", false));
  EXPECT_TRUE(load_market_hidden(*rig.market).empty());
}

}  // namespace
}  // namespace agent::app::connector_methods_test
