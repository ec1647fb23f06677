// Installing market entries: every type from a loopback source, plug-in updates and the rollback
// of a failed first install, connectors made by hand left alone, and installs that wait for a
// browser log-in and are finished by it.
#include <gtest/gtest.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/core/http_clients.hpp"
#include "agent/app/market/market_install.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/market/market_sources.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "fakes/fake_market_source.hpp"
#include "market_install_rig.hpp"
#include "net/http_client.hpp"

namespace agent::app::market_install_test {
namespace {

namespace asio = boost::asio;
using namespace install_rig;

// Gives "" for a success, so comparing it with an expected message also fails when an install that
// should be refused goes through.
std::string error_of(const std::expected<Json, std::string>& result) { return result ? "" : result.error(); }

// The pointer goes into the caller's vector, so pass a named vector that outlives its use, not the
// temporary that rig.records() gives. The market is not compared: of two records with the same
// type and name the first one wins. Null means no match.
const InstalledRecord* record_of(const std::vector<InstalledRecord>& records, const std::string& type,
                                 const std::string& name) {
  for (const auto& record : records) {
    if (record.type == type && record.name == name) return &record;
  }
  return nullptr;
}

// Throws when the connector is absent or runs over stdio, which ends the test with a failure. The
// result is a reference into the argument: with a temporary it holds only until the end of the
// full expression, so read from it at once, as in http_of(...).headers.at("Cookie").
const mcp::HttpTransport& http_of(const std::optional<mcp::McpServerEntry>& entry) {
  return std::get<mcp::HttpTransport>(entry.value().transport);
}

// The coroutine does the part that needs the network; what reached the disk, the hub and the
// records is checked after it has ended. "free" is not requested directly: it must arrive as a
// dependency of the expert, which is why it is looked for among the records too.
TEST(MarketInstall, EveryEntryTypeInstallsFromALoopbackSourceAndIsRecorded) {
  InstallRig rig;
  // The dependency list of "analyst" mixes a connector of this index ("free"), a value that is no
  // name (5) and a name that no entry has ("nothere").
  const Json entries = {
      skill_entry("notes"),
      connector_entry("apidesk", {{"transport", http_config("https://api.example/mcp")},
                                  {"auth_inputs", {{{"key", "Authorization"}, {"prefix", "Bearer "}}}}}),
      connector_entry("free", {{"transport", {{"type", "stdio"}, {"command", "free-mcp"}}}}),
      kit_plugin(),
      expert_entry("analyst", {{"mcpServers", {{"db", http_config("https://db.example/mcp")}}},
                               {"dependencies", {{"connectors", {"free", 5, "nothere"}}}}}),
  };
  asio::io_context io;
  // Inside this coroutine only EXPECT checks can be used: a failed ASSERT does a plain return,
  // which a coroutine may not contain. An exception thrown here is kept in the future and comes
  // out again at done.get().
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto source = co_await fakes::FakeMarketSource::start();
        source->set_index("/index.json", Json{{"display_name", "Demo"}, {"entries", entries}}.dump());
        // The requests below name the market only by its id, so the source has to be saved under
        // "demo" before the first of them.
        EXPECT_TRUE(save_market_sources(*rig.market, {{"demo", source->url("/index.json")}}));
        auto client = std::make_shared<net::HttpClient>(co_await asio::this_coro::executor,
                                                        market_http_client_options());
        // The inputs are keyed by what each entry asks for. The blanks around "tok" are
        // deliberate: the stored header is expected to be "Bearer tok", that is, the trimmed value
        // behind the entry's prefix.
        const std::vector<std::tuple<std::string, std::string, InstallInputs>> installs = {
            {"skill", "notes", {}},
            {"connector", "apidesk", {{"Authorization", "  tok  "}}},
            {"plugin", "kit", {{"token", "s3cret"}}},
            {"expert", "analyst", {}},
        };
        for (const auto& [type, name, inputs] : installs) {
          auto reply =
              co_await install_market_entry_request(*rig.market, *client, "demo", type, name, inputs);
          EXPECT_TRUE(reply) << name << ": " << error_of(reply);
          // A failed reply holds no JSON, so the checks that dereference it must be skipped; the
          // remaining installs still run.
          if (!reply) continue;
          EXPECT_EQ((*reply)["type"], type);
          EXPECT_EQ((*reply)["market"], "demo");
          if (type == "expert") {
            // Three listed dependencies give two results: the 5 is passed over without a result of
            // its own, while an unknown name is reported as missing and does not fail the expert's
            // install.
            EXPECT_EQ((*reply)["refs"], Json::parse(R"([{"name":"free","result":"installed"},
                                                        {"name":"nothere","result":"missing"}])"));
          }
          if (type == "plugin") {
            EXPECT_EQ((*reply)["enabled"], true);
          }
        }
        // "notes" does exist, but in "demo". A market id that is not configured gives the same
        // message as an entry that has gone.
        auto gone =
            co_await install_market_entry_request(*rig.market, *client, "other", "skill", "notes", {});
        EXPECT_EQ(error_of(gone), "市场「other」已没有条目「notes」，可能已下架，请刷新目录");
        // Market, type and name are matched exactly: another letter case or a blank finds nothing.
        const std::vector<std::array<std::string, 3>> inexact = {{"Demo", "skill", "notes"},
                                                                 {"demo", "Skill", "notes"},
                                                                 {"demo", "skill", "Notes"},
                                                                 {" demo", "skill", "notes"},
                                                                 {"demo", "skill", "notes "}};
        for (const auto& [market_id, type, name] : inexact) {
          auto looking =
              install_market_entry_request(*rig.market, *client, market_id, type, name, InstallInputs{});
          // An awaitable can only be moved, and the request starts running here, not where it was
          // created.
          auto missed = co_await std::move(looking);
          EXPECT_EQ(error_of(missed),
                    "市场「" + market_id + "」已没有条目「" + name + "」，可能已下架，请刷新目录");
        }
        source->stop();
      },
      asio::use_future);
  // Runs the coroutine on this thread and returns once no work is left. It has to come before
  // done.get(), which would otherwise wait for a result that nothing produces.
  io.run();
  done.get();

  const auto records = rig.records();
  for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{{"skill", "notes"},
                                                                                   {"connector", "apidesk"},
                                                                                   {"plugin", "kit"},
                                                                                   {"connector", "free"},
                                                                                   {"expert", "analyst"}}) {
    const auto* record = record_of(records, type, name);
    // Must be an ASSERT, since the record is dereferenced right after.
    ASSERT_NE(record, nullptr) << type << "/" << name;
    EXPECT_EQ(record->market, "demo");
    EXPECT_TRUE(record->enabled);
  }
  EXPECT_EQ(read_file(rig.dir.path() / "skills" / "notes" / "SKILL.md"), "---\nname: notes\n---\n");

  const auto apidesk = rig.hub->user_connector_config("apidesk");
  // The source tells later installs who owns a connector. It reads "market:<market>:<entry>" for a
  // connector entry, "plugin:<plug-in>:<connector>" for one that a plug-in brought and
  // "expert:<expert>:<connector>" for one from an expert.
  EXPECT_EQ(apidesk.value().source, "market:demo:apidesk");
  EXPECT_EQ(http_of(apidesk).headers.at("Authorization"), "Bearer tok");

  const auto local = rig.hub->user_connector_config("local");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->source, "plugin:kit:local");
  const auto& stdio = std::get<mcp::StdioTransport>(local->transport);
  // The command is expected as an absolute path inside the installed plug-in, with forward slashes
  // on each platform, and the token that the user typed ends up in the arguments.
  EXPECT_EQ(stdio.command, path_to_slash(rig.plugin_dir("kit")) + "/bin/run");
  EXPECT_EQ(stdio.args, std::vector<std::string>{"--token=s3cret"});
  EXPECT_EQ(read_file(rig.plugin_dir("kit") / "README.md"), "v1");
  EXPECT_TRUE(std::filesystem::exists(rig.plugin_dir("kit") / "zel-plugin" / "plugin.json"));

  EXPECT_EQ(rig.hub->user_connector_config("db").value().source, "expert:analyst:db");
  auto expert = get_user_expert(*rig.experts, "analyst");
  // Two layers: the outer one says that the registry could be read, the inner one that it holds
  // the expert.
  ASSERT_TRUE(expert);
  EXPECT_TRUE(expert->has_value());
}

// Each refusal must leave both the hub and the records empty. These calls take an index that is
// already loaded, so no source or network is involved.
TEST(MarketInstall, UnknownTypesAndConnectorEntryRefusals) {
  InstallRig rig;
  MarketEntry theme;
  theme.market = "demo";
  theme.type = "theme";
  theme.name = "dark";
  // The entry is filled in by hand rather than built through index_of, so that a type unknown to
  // the installer reaches it.
  const auto index = std::vector<MarketEntry>{theme};
  EXPECT_EQ(error_of(install_market_entry(*rig.market, index, "demo", "theme", "dark", {})),
            "不支持的条目类型：theme");
  // Expert entries whose payload is no object, or holds no bundle manifest, install nothing.
  for (const auto& [payload, message] : std::vector<std::pair<Json, std::string>>{
           {Json::array({1}), "条目 payload 非对象"},
           {Json("text"), "条目 payload 非对象"},
           {Json{{"files", Json::object()}}, "专家包条目「crew」缺包清单"}}) {
    MarketEntry expert;
    expert.market = "demo";
    expert.type = "expert";
    expert.name = "crew";
    expert.payload = payload;
    EXPECT_EQ(error_of(install_market_entry(*rig.market, {expert}, "demo", "expert", "crew", {})), message)
        << payload.dump();
  }
  EXPECT_TRUE(rig.records().empty());

  // Each entry breaks one rule: a required input that is not given, a log-in whose cookie has no
  // http headers to go into, and an approval word that is not known.
  const auto entries = index_of({
      connector_entry("needs", {{"transport", http_config("https://n.example/mcp")},
                                {"auth_inputs", {{{"key", "token"}}}}}),
      connector_entry("stdio-login", {{"transport", {{"type", "stdio"}, {"command", "x"}}},
                                      {"login_url", "https://login.example/"}}),
      connector_entry("sometimes",
                      {{"transport", http_config("https://s.example/mcp")}, {"approval", "sometimes"}}),
  });
  // "needs" gives its input no label, so the message shows the key "token"; the dependency test
  // below has a labelled input, and there the label is shown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"needs", "需要填写「token」才能安装"},
      {"stdio-login", "条目「stdio-login」声明了登录授权但传输不是 http，无法回写 Cookie——目录数据有误"},
      {"sometimes", "条目「sometimes」approval 非法：sometimes"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(error_of(install_market_entry(*rig.market, entries, "demo", "connector", name, {})), message);
  }
  EXPECT_TRUE(rig.hub->list_connector_views().empty());
  EXPECT_TRUE(rig.records().empty());

  InstallRig without_hub(false);
  // "needs" lacks its token here as well, yet the message is about the connectors not being ready:
  // the hub is checked before the inputs.
  EXPECT_EQ(error_of(install_market_entry(*without_hub.market, entries, "demo", "connector", "needs", {})),
            "连接器功能未就绪，请重启应用");
}

// Installs one version, changes the state that the user and a log-in would change, then installs
// the next version over it. What came from the package must be replaced, and what came from the
// user or the log-in must stay.
TEST(MarketInstall, PluginUpdateDropsStaleFilesAndConnectorsAndKeepsCookieAndDisabledFlag) {
  InstallRig rig;
  const InstallInputs inputs{{"token", "s3cret"}};
  ASSERT_TRUE(install_market_entry(*rig.market, index_of({kit_plugin()}), "demo", "plugin", "kit", inputs));
  // A log-in wrote a cookie into the registered connector; the user switched the plug-in off.
  auto web = rig.hub->user_connector_config("web").value();
  // This changes a copy; the hub learns of the cookie only through update_user_connector.
  std::get<mcp::HttpTransport>(web.transport).headers["Cookie"] = "sid=1";
  ASSERT_TRUE(rig.hub->update_user_connector("web", web));
  auto records = rig.records();
  // The kit is the only thing installed, so its record is the last one. Only the record is
  // switched off here, not the connector, so the disabled "web" found after the update must have
  // taken its state from the record.
  records.back().enabled = false;
  ASSERT_TRUE(save_installed_records(*rig.market, records));

  // The new version has another README and no "local" connector. Files written merely over the old
  // directory would leave old.txt in place, and registering only the new connectors would leave
  // "local" in the hub.
  const auto v2 = index_of({kit_plugin({{"README.md", "v2"}}, false)});
  auto reply = install_market_entry(*rig.market, v2, "demo", "plugin", "kit", {{"token", "n3w"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["enabled"], false);
  EXPECT_EQ(read_file(rig.plugin_dir("kit") / "README.md"), "v2");
  EXPECT_FALSE(std::filesystem::exists(rig.plugin_dir("kit") / "old.txt"));
  EXPECT_FALSE(rig.hub->user_connector_config("local"));
  const auto updated = rig.hub->user_connector_config("web");
  EXPECT_EQ(http_of(updated).headers.at("Cookie"), "sid=1");
  EXPECT_FALSE(updated->enabled);
  EXPECT_FALSE(rig.records().back().enabled);
  // Inputs given with an update replace the stored ones: "s3cret" is gone.
  EXPECT_EQ(read_plugin_config(*rig.market, "kit").at("token"), "n3w");
}

// The kit plug-in's index entry with another payload.
MarketEntry with_payload(Json payload) {
  // Copies the entry out of a temporary index, so market, type, name and version stay those of the
  // kit and only the payload differs.
  MarketEntry entry = index_of({kit_plugin()}).at(0);
  entry.payload = std::move(payload);
  return entry;
}

// Both cases fail on a plug-in that was not installed before, so there is no earlier state to go
// back to and the result must look as if nothing had been tried. Each case gets its own rig, so
// that leftovers of one cannot hide in the other.
TEST(MarketInstall, AFailedFirstPluginInstallLeavesNothingBehind) {
  // An empty message means that the install must fail but the wording is not compared.
  struct Case {
    std::string what;
    Json entry;
    bool break_hub_save = false;
    std::string message;
  };
  // The index refuses such an entry; a package read from a file reaches the install unchecked.
  Json bad_approval = kit_plugin();
  bad_approval["plugin"]["manifest"]["mcpServers"]["web"]["approval"] = "sometimes";
  const std::vector<Case> cases = {
      {"connector check", bad_approval, false, "插件「kit」连接器「web」配置非法：approval 非法：sometimes"},
      {"hub refuses the connector", kit_plugin(), true, ""},
  };
  for (const auto& c : cases) {
    InstallRig rig;
    // A file below mcp.json turns that path into a directory, so the hub cannot save its
    // configuration file there and adding the connector fails.
    if (c.break_hub_save) write_file(rig.config / "mcp.json" / "blocker", "x");
    // Calls the plug-in installer directly, past the lookup and the index that would refuse the
    // bad approval.
    auto reply = install_plugin_entry(*rig.market, with_payload(c.entry["plugin"]), {{"token", "t"}});
    ASSERT_FALSE(reply) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.error(), c.message);
    }
    // The four places an install writes to: the plug-in's directory, its saved inputs (here the
    // token), the installed records and the hub. A step added to the install that writes elsewhere
    // needs its own undo and a check here.
    EXPECT_FALSE(std::filesystem::exists(rig.plugin_dir("kit"))) << c.what;
    EXPECT_FALSE(std::filesystem::exists(plugin_config_path(*rig.market, "kit"))) << c.what;
    EXPECT_TRUE(rig.records().empty()) << c.what;
    EXPECT_TRUE(rig.hub->list_connector_views().empty()) << c.what;
  }
}

// Ownership is decided by the connector's source. One without a source belongs to the user and
// blocks the install; one with a "market:" source may be replaced.
TEST(MarketInstall, ConnectorsMadeByHandAreLeftAlone) {
  InstallRig rig;
  mcp::McpServerEntry mine;
  mine.transport = mcp::HttpTransport{"https://mine.example/mcp", {}};
  ASSERT_TRUE(rig.hub->add_user_connector("apifox", mine));
  // "web" is also the name of a connector inside the kit, so the plug-in collides even though
  // nothing here is called "kit".
  ASSERT_TRUE(rig.hub->add_user_connector("web", mine));

  const auto entries = index_of(
      {connector_entry("apifox", {{"transport", http_config("https://a.example/mcp")}}), kit_plugin()});
  EXPECT_EQ(error_of(install_market_entry(*rig.market, entries, "demo", "connector", "apifox", {})),
            "与本机已有连接器「apifox」同名，市场安装不自动覆盖——请先删除本机同名条目后再安装");
  EXPECT_EQ(error_of(install_market_entry(*rig.market, entries, "demo", "plugin", "kit", {{"token", "t"}})),
            "插件「kit」的连接器「web」与本机已有连接器同名，不自动覆盖——请先删除本机同名连接器后再安装");
  EXPECT_EQ(rig.hub->user_connector_config("apifox"), mine);
  EXPECT_EQ(rig.hub->user_connector_config("web"), mine);
  // A refusal for a name that is taken must leave no plug-in files or records either, not just
  // spare the connector.
  EXPECT_FALSE(std::filesystem::exists(rig.plugin_dir("kit")));
  EXPECT_TRUE(rig.records().empty());

  // A connector an earlier market install made is replaced, its on/off choice kept.
  const auto v1 =
      index_of({connector_entry("tracker", {{"transport", http_config("https://t.example/v1")}})});
  ASSERT_TRUE(install_market_entry(*rig.market, v1, "demo", "connector", "tracker", {}));
  // Switched off in the hub itself, not through the record as in the plug-in update test, so the
  // choice is carried over from the connector being replaced.
  ASSERT_TRUE(rig.hub->set_connector_enabled("tracker", false));
  // The second version comes from another market. That does not count as a collision: the
  // connector is replaced and its source changes from "market:demo:tracker" to
  // "market:other:tracker".
  const auto v2 = index_of(
      {connector_entry("tracker", {{"transport", http_config("https://t.example/v2")}}, "2.0.0")}, "other");
  auto reply = install_market_entry(*rig.market, v2, "other", "connector", "tracker", {});
  ASSERT_TRUE(reply) << reply.error();
  const auto tracker = rig.hub->user_connector_config("tracker");
  EXPECT_EQ(http_of(tracker).url, "https://t.example/v2");
  EXPECT_EQ(tracker->source, "market:other:tracker");
  EXPECT_FALSE(tracker->enabled);
  EXPECT_EQ(rig.records().back().version, "2.0.0");
}

// An entry with an authorize_url is installed in two steps. The first only starts the log-in and
// returns; the second, finish_entry_login, gets the saved context and the connector with its
// cookie, and does the actual registering and recording.
TEST(MarketInstall, AConnectorEntryLogInIsFinishedByItsCompletion) {
  InstallRig rig;
  const auto entries =
      index_of({connector_entry("portal", {{"transport", http_config("https://portal.example/mcp")},
                                           {"authorize_url", "https://portal.example/login"}})});
  auto reply = install_market_entry(*rig.market, entries, "demo", "connector", "portal", {});
  ASSERT_TRUE(reply) << reply.error();
  // "ok" with "auth_pending" means that the log-in was started, not that anything is installed;
  // the two checks that follow hold it to that. The whole object is compared, so a key added to
  // the reply fails here.
  EXPECT_EQ(*reply,
            Json::parse(R"({"ok":true,"type":"connector","name":"portal","version":"1.0.0","market":"demo",
      "auth_pending":true,"authorization_url":"https://login.example/start?server=portal"})"));
  EXPECT_FALSE(rig.hub->find_connector_entry("portal"));
  EXPECT_TRUE(rig.records().empty());
  ASSERT_EQ(rig.logins->size(), 1u);
  const auto login = rig.logins->front();
  EXPECT_EQ(login.kind, "entry");
  // The context is what the completion has to recognise the entry by, so its keys, "ty" among
  // them, must stay the same on both sides.
  EXPECT_EQ(login.context,
            Json::parse(R"({"ty":"connector","name":"portal","version":"1.0.0","market":"demo"})"));

  // The log-in wrote its cookie into the connector it was handed.
  auto logged_in = login.entry;
  std::get<mcp::HttpTransport>(logged_in.transport).headers["Cookie"] = "sid=42";
  // The index is handed in again and the context names the entry in it; without the cookie in
  // logged_in the connector would be registered as if nobody had logged in.
  ASSERT_TRUE(finish_entry_login(*rig.market, entries, login.context, login.name, logged_in));
  const auto portal = rig.hub->user_connector_config("portal");
  EXPECT_EQ(http_of(portal).headers.at("Cookie"), "sid=42");
  EXPECT_EQ(portal->source, "market:demo:portal");
  ASSERT_EQ(rig.records().size(), 1u);
  EXPECT_EQ(rig.records().front().name, "portal");
}

// Here the log-in belongs to the package as a whole: one log-in, made through one of its http
// connectors, has to serve all of them.
TEST(MarketInstall, APackageLogInComesFirstAndItsCompletionInstallsWithTheCookie) {
  InstallRig rig;
  Json manifest{{"authorize_url", "https://kit.example/login"},
                {"mcpServers",
                 {{"api", http_config("https://kit.example/api")},
                  {"run", {{"type", "stdio"}, {"command", "run"}}},
                  {"files", http_config("https://kit.example/files")}}}};
  const auto entries = index_of({plugin_entry("gated", manifest, {{"README.md", "x"}})});
  // The manifest does not ask for "k". The input is there to show that what the user typed travels
  // in the log-in context until the completion needs it.
  auto reply = install_market_entry(*rig.market, entries, "demo", "plugin", "gated", {{"k", "v"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["auth_pending"], true);
  EXPECT_EQ((*reply)["server"], "api");
  EXPECT_FALSE(std::filesystem::exists(rig.plugin_dir("gated")));
  ASSERT_EQ(rig.logins->size(), 1u);
  const auto login = rig.logins->front();
  // "run" is not listed: it is a stdio connector and has no headers that could carry a cookie.
  EXPECT_EQ(login.context["gated_servers"], Json::parse(R"(["api","files"])"));
  EXPECT_EQ(login.context["inputs"], Json::parse(R"({"k":"v"})"));
  // The connector handed to the log-in is switched off, since its package is not installed yet.
  EXPECT_FALSE(login.entry.enabled);
  EXPECT_EQ(login.entry.authorize_url, "https://kit.example/login");

  auto logged_in = login.entry;
  std::get<mcp::HttpTransport>(logged_in.transport).headers["Cookie"] = "sid=7";
  // The cookie was written only into the "api" connector that went through the log-in; the
  // completion must copy it to "files", the other name in gated_servers.
  auto finished = finish_entry_login(*rig.market, entries, login.context, login.name, logged_in);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(http_of(rig.hub->user_connector_config("api")).headers.at("Cookie"), "sid=7");
  EXPECT_EQ(http_of(rig.hub->user_connector_config("files")).headers.at("Cookie"), "sid=7");
  EXPECT_TRUE(std::filesystem::exists(rig.plugin_dir("gated") / "README.md"));
  // One record for three connectors: those that belong to a plug-in get none of their own.
  ASSERT_EQ(rig.records().size(), 1u);

  // Only stdio connectors: nowhere to write the cookie.
  Json stdio_only{{"authorize_url", "https://x.example/"},
                  {"mcpServers", {{"tool", {{"type", "stdio"}, {"command", "r"}}}}}};
  EXPECT_EQ(error_of(install_market_entry(*rig.market,
                                          index_of({plugin_entry("solo", stdio_only, {{"a.md", "a"}})}),
                                          "demo", "plugin", "solo", {})),
            "插件「solo」声明了插件级授权（authorize_url）但没有 http 连接器，Cookie 无处写入——目录数据有误");
}

// Three connectors, three fates: "db" keeps its address, "moved" changes host and "old" is missing
// from the new version.
TEST(MarketInstall, ExpertUpdatesCarryTheLogInCookieToTheSameUrlAndDropConnectorsTheNewVersionLost) {
  InstallRig rig;
  const auto v1 = index_of({expert_entry("analyst", {{"mcpServers",
                                                      {{"db", http_config("https://db.example/mcp")},
                                                       {"moved", http_config("https://a.example/mcp")},
                                                       {"old", http_config("https://old.example/mcp")}}}})});
  ASSERT_TRUE(install_market_entry(*rig.market, v1, "demo", "expert", "analyst", {}));
  // Both pairs have the same type because the literals decay to pointers, which is what lets the
  // list be deduced.
  for (const auto& [name, cookie] : {std::pair{"db", "sid=9"}, std::pair{"moved", "sid=5"}}) {
    auto entry = rig.hub->user_connector_config(name).value();
    auto& headers = std::get<mcp::HttpTransport>(entry.transport).headers;
    headers["Cookie"] = cookie;
    // A header that is not part of the log-in. It must disappear with the update, which shows that
    // the headers are not carried over as a whole.
    headers["X-Team"] = "blue";
    ASSERT_TRUE(rig.hub->update_user_connector(name, entry));
  }
  mcp::McpServerEntry mine;
  mine.transport = mcp::HttpTransport{"https://mine.example/mcp", {}};
  // Belongs to no expert, so dropping the connectors that the new version lost must not touch it.
  ASSERT_TRUE(rig.hub->add_user_connector("mine", mine));

  const auto v2 = index_of({expert_entry("analyst", {{"mcpServers",
                                                      {{"db", http_config("https://db.example/mcp")},
                                                       {"moved", http_config("https://b.example/mcp")}}}})});
  auto reply = install_market_entry(*rig.market, v2, "demo", "expert", "analyst", {});
  ASSERT_TRUE(reply) << reply.error();
  // Without dependencies the reply still has "refs", as an empty array rather than null.
  EXPECT_EQ((*reply)["refs"], Json::array());
  // Only the log-in goes with the connector, and only to the same address.
  EXPECT_EQ(http_of(rig.hub->user_connector_config("db")).headers,
            (std::map<std::string, std::string>{{"Cookie", "sid=9"}}));
  const auto moved = rig.hub->user_connector_config("moved");
  EXPECT_EQ(http_of(moved).url, "https://b.example/mcp");
  // Carrying "sid=5" along would send the cookie issued for a.example to b.example.
  EXPECT_TRUE(http_of(moved).headers.empty());
  EXPECT_FALSE(rig.hub->find_connector_entry("old"));
  EXPECT_TRUE(rig.hub->find_connector_entry("mine"));

  InstallRig no_teams;
  Json team = expert_entry("crew");
  team["expert"]["manifest"]["type"] = "team";
  // The rig's own market is not used, because this case needs one with an expert registry but no
  // team registry. A team bundle arrives under the type "expert", and only its manifest says that
  // it is a team.
  auto lone = std::make_shared<Market>(no_teams.config, no_teams.dir.path() / "s", no_teams.dir.path() / "p",
                                       no_teams.dir.path() / "t");
  lone->attach_registries(no_teams.experts, nullptr);
  MarketEntry crew;
  crew.market = "demo";
  crew.type = "expert";
  crew.name = "crew";
  crew.payload = team["expert"];
  EXPECT_EQ(install_expert_entry(*lone, crew, {}).error(), "专家团功能未就绪，请重启应用");
}

}  // namespace
}  // namespace agent::app::market_install_test

namespace agent::app::market_install_test {
namespace {

// Five dependencies for five outcomes. A failure of one is noted in its result and does not stop
// those after it: "nothere" is still reported after "broken" has failed.
TEST(MarketInstall, DependenciesAreClaimedGatedInstalledOrMissing) {
  InstallRig rig;
  mcp::McpServerEntry mine;
  // A stdio connector made by hand, while the index offers an http one of the same name. "claimed"
  // means that the existing one serves the dependency unchanged, so it also gets no record.
  mine.transport = mcp::StdioTransport{"mine", {}, {}};
  ASSERT_TRUE(rig.hub->add_user_connector("mine", mine));
  const auto index = index_of({
      connector_entry("mine", {{"transport", http_config("https://m.example/mcp")}}),
      connector_entry("gated", {{"transport", http_config("https://g.example/mcp")},
                                {"login_url", "https://g.example/in"}}),
      connector_entry("keyed", {{"transport", http_config("https://k.example/mcp")},
                                {"auth_inputs", {{{"key", "token"}}}}}),
      connector_entry("broken", {{"transport", http_config("https://b.example/mcp")},
                                 {"auth_inputs", {{{"key", "token"}, {"label", "密钥"}}}}}),
  });
  const auto bundle = index_of({expert_entry(
      "analyst", {{"dependencies", {{"connectors", {"mine", "gated", "keyed", "broken", "nothere"}}}}})});
  // Inputs for a dependency are written "<connector>:<key>". "keyed:token" reaches "keyed" as
  // "token"; the bare "token" is not passed on, so "broken", which asks for the same key, still
  // fails for want of it.
  const InstallInputs inputs{{"keyed:token", "k1"}, {"token", "plain"}};
  const Json refs = install_entry_dependencies(*rig.market, bundle.at(0), inputs, index);
  EXPECT_EQ(refs, Json::parse(R"([{"name":"mine","result":"claimed"},{"name":"gated","result":"gate"},
      {"name":"keyed","result":"installed"},{"name":"broken","result":"failed","reason":"需要填写「密钥」才能安装"},
      {"name":"nothere","result":"missing"}])"));
  EXPECT_EQ(http_of(rig.hub->user_connector_config("keyed")).headers.at("token"), "k1");
  EXPECT_EQ(rig.hub->user_connector_config("mine"), mine);
  ASSERT_EQ(rig.records().size(), 1u);
  EXPECT_EQ(rig.records().front().name, "keyed");

  InstallRig without_hub(false);
  // Without the hub the result is an empty list and not an error, unlike a direct connector
  // install, which is refused.
  EXPECT_EQ(install_entry_dependencies(*without_hub.market, bundle.at(0), inputs, index), Json::array());
}

}  // namespace
}  // namespace agent::app::market_install_test
