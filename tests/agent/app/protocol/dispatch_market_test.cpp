// The market's catalogue, uninstall, hidden-entry and source commands through the request entry:
// what an uninstall removes (and, for plug-ins that share a directory name, what it leaves), the
// source checks with their exact texts, and market.json untouched by every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/app/market/market_sources.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/protocol/dispatch_market_rig.hpp"
#include "agent/app/protocol/market_source_holder.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_market_source.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_market_test {
namespace {

using base::Json;
using dispatch_market_rig::MarketRig;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

// The text goes into the JSON as it stands, without escaping, so it must hold no quote or
// backslash. Callers compare whole replies as strings, which pins the key order and the "bad
// request: " prefix along with the message.
std::string bad_request(const std::string& text) {
  return R"({"ok":false,"error":{"code":"bad_request","message":"bad request: )" + text + R"("}})";
}

// The request carries type and name but no market, so a record is looked up by that pair alone.
std::string uninstall(MarketRig& rig, const std::string& type, const std::string& name) {
  return rig.request(R"({"cmd":"uninstall_market_entry","entry_type":")" + type + R"(","name":")" + name +
                     R"("})");
}

// The outer ok belongs to the reply envelope, the inner one to the command's data, which echoes
// the type and name as they were sent.
std::string uninstalled(const std::string& type, const std::string& name) {
  return R"({"ok":true,"data":{"ok":true,"type":")" + type + R"(","name":")" + name + R"("}})";
}

// Ownership is told apart in three ways here: connectors by their source tag, directories by the
// mapped plug-in name, and the right to uninstall by the record.
TEST(DispatchMarket, UninstallPluginRemovesOnlyItsOwnFilesAndConnectors) {
  MarketRig rig;
  // Connectors are matched by source, not by their own name. "plugin:demo" is also the start of
  // "plugin:demo2:web", so a match that left out the colon after the name would take demo2's
  // connector as well.
  rig.connectors({{"demo_web", MarketRig::tagged("plugin:demo:web")},
                  {"demo2_web", MarketRig::tagged("plugin:demo2:web")},
                  {"mine", MarketRig::tagged("mine")}});
  // "gone" gets a record but no directory, settings file or connector, and "ghost" below gets a
  // directory but no record; the two cases must end in opposite ways.
  rig.records({{"plugin", "demo"}, {"plugin", "demo2"}, {"plugin", "My Plugin"}, {"plugin", "gone"}});
  rig.plugin("demo", {{"name", "demo"}});
  rig.plugin("demo2", {{"name", "demo2"}});
  // Capitals and the blank are mapped one for one: in "My Plugin" the M, the blank and the P each
  // become "-", which gives "-y--lugin". The settings file takes the same mapped name.
  rig.plugin("-y--lugin", {{"name", "My Plugin"}});
  write_file(rig.root() / "plugin-config" / "demo.json", R"({"values":{}})");
  write_file(rig.root() / "plugin-config" / "-y--lugin.json", R"({"values":{}})");

  // A pair without a record is refused and nothing changes, even when its files exist.
  rig.plugin("ghost", {{"name", "ghost"}});
  EXPECT_EQ(uninstall(rig, "plugin", "ghost"),
            bad_request("installed.json 无 plugin「ghost」登记（本机自建内容请在设置中心管理）"));
  // The record is looked up before the type is judged, so an unknown type without a record gets
  // the missing-record text and not the one about unsupported types.
  EXPECT_EQ(uninstall(rig, "widget", "ghost"),
            bad_request("installed.json 无 widget「ghost」登记（本机自建内容请在设置中心管理）"));
  EXPECT_TRUE(fs::exists(rig.plugins() / "ghost"));

  EXPECT_EQ(uninstall(rig, "plugin", "demo"), uninstalled("plugin", "demo"));
  // The optional converts by whether it holds a value, not by the value, so a connector that was
  // still there but disabled would fail this check too.
  EXPECT_FALSE(rig.connector_enabled("demo_web"));
  EXPECT_FALSE(rig.hub->user_connector_config("demo_web"));
  EXPECT_TRUE(rig.hub->user_connector_config("demo2_web"));
  EXPECT_TRUE(rig.hub->user_connector_config("mine"));
  EXPECT_FALSE(fs::exists(rig.plugins() / "demo"));
  EXPECT_FALSE(fs::exists(rig.root() / "plugin-config" / "demo.json"));
  EXPECT_TRUE(fs::exists(rig.plugins() / "demo2"));

  // The directory name maps every other character to "-".
  EXPECT_EQ(uninstall(rig, "plugin", "My Plugin"), uninstalled("plugin", "My Plugin"));
  EXPECT_FALSE(fs::exists(rig.plugins() / "-y--lugin"));
  EXPECT_FALSE(fs::exists(rig.root() / "plugin-config" / "-y--lugin.json"));

  // Files deleted by hand, no connectors left: the record still goes.
  EXPECT_EQ(uninstall(rig, "plugin", "gone"), uninstalled("plugin", "gone"));
  // Three uninstalls took their own records, and the refused "ghost" added none, so demo2 is what
  // remains.
  EXPECT_EQ(rig.record_names(), std::vector<std::string>{"plugin/demo2"});
}

// "a.b" and "a-b" both map to the directory name "a-b", so two records stand for one directory and
// one settings file. Deleting them with the first uninstall would break the plug-in that is still
// recorded.
TEST(DispatchMarket, UninstallKeepsTheFilesOfAPluginSharingTheDirectoryName) {
  MarketRig rig;
  rig.connectors(
      {{"dot_web", MarketRig::tagged("plugin:a.b:web")}, {"dash_web", MarketRig::tagged("plugin:a-b:web")}});
  rig.records({{"plugin", "a.b"}, {"plugin", "a-b"}});
  rig.plugin("a-b", {{"name", "a-b"}});
  write_file(rig.root() / "plugin-config" / "a-b.json", R"({"values":{"k":"v"}})");

  // The connectors can still be told apart, because the source tag holds the plug-in's name
  // unmapped: "plugin:a.b:web" goes and "plugin:a-b:web" stays.
  EXPECT_EQ(uninstall(rig, "plugin", "a.b"), uninstalled("plugin", "a.b"));
  EXPECT_FALSE(rig.hub->user_connector_config("dot_web"));
  EXPECT_TRUE(rig.hub->user_connector_config("dash_web"));
  EXPECT_TRUE(fs::exists(rig.plugins() / "a-b" / "zel-plugin" / "plugin.json"));
  // The content is compared, not just the file's presence, so settings that were reset to empty
  // values would be noticed.
  EXPECT_EQ(read_file(rig.root() / "plugin-config" / "a-b.json"), R"({"values":{"k":"v"}})");

  // Once it is alone, the other one's uninstall deletes them.
  EXPECT_EQ(uninstall(rig, "plugin", "a-b"), uninstalled("plugin", "a-b"));
  EXPECT_FALSE(fs::exists(rig.plugins() / "a-b"));
  EXPECT_FALSE(fs::exists(rig.root() / "plugin-config" / "a-b.json"));
  EXPECT_TRUE(rig.record_names().empty());
}

TEST(DispatchMarket, UninstallSkillExpertAndConnectorEntries) {
  MarketRig rig;
  // Each entry type has its own tag form: "expert:crew:db" names the entry and then the connector,
  // while a connector entry is tagged "market:weather" with no third part. "crewx" guards against
  // matching "crew" as a bare prefix.
  rig.connectors({{"crew_db", MarketRig::tagged("expert:crew:db")},
                  {"crewx_db", MarketRig::tagged("expert:crewx:db")},
                  {"weather", MarketRig::tagged("market:weather")}});
  rig.records({{"expert", "crew"},
               {"expert", "nobody"},
               {"connector", "weather"},
               {"connector", "absent"},
               {"skill", "notes"}});
  write_file(rig.root() / "skills" / "notes" / "SKILL.md", "---\nname: notes\n---\n");
  EXPECT_EQ(uninstall(rig, "skill", "notes"), uninstalled("skill", "notes"));
  EXPECT_FALSE(fs::exists(rig.root() / "skills" / "notes"));
  // "crew" is a team bundle, not an expert.
  write_file(rig.root() / "teams" / "crew" / "team.json", "{}");

  // No expert "crew" was saved, so the uninstall goes on to the team step, which deletes the
  // bundle directory.
  EXPECT_EQ(uninstall(rig, "expert", "crew"), uninstalled("expert", "crew"));
  EXPECT_FALSE(fs::exists(rig.root() / "teams" / "crew"));
  EXPECT_FALSE(rig.hub->user_connector_config("crew_db"));
  EXPECT_TRUE(rig.hub->user_connector_config("crewx_db"));
  // Neither an expert nor a team: the bundle steps raise nothing.
  EXPECT_EQ(uninstall(rig, "expert", "nobody"), uninstalled("expert", "nobody"));

  EXPECT_EQ(uninstall(rig, "connector", "weather"), uninstalled("connector", "weather"));
  EXPECT_FALSE(rig.hub->user_connector_config("weather"));
  // A connector that is already missing does not fail the uninstall; otherwise its record could
  // not be cleared.
  EXPECT_EQ(uninstall(rig, "connector", "absent"), uninstalled("connector", "absent"));
  EXPECT_TRUE(rig.record_names().empty());
}

// The record check comes first and the type check second, and the record is dropped only after the
// type's own steps succeed.
TEST(DispatchMarket, UninstallMatchesTheRecordExactlyAndKeepsItForAnUnknownType) {
  MarketRig rig;
  rig.records({{"plugin", "demo"}, {"widget", "w"}});
  // A skill the user wrote has no record and stays.
  write_file(rig.root() / "skills" / "mine" / "SKILL.md", "---\nname: mine\n---\n");
  EXPECT_EQ(uninstall(rig, "skill", "mine"),
            bad_request("installed.json 无 skill「mine」登记（本机自建内容请在设置中心管理）"));
  EXPECT_TRUE(fs::exists(rig.root() / "skills" / "mine" / "SKILL.md"));
  // The type is compared with its case, so "Plugin" does not find the record of "plugin".
  EXPECT_EQ(uninstall(rig, "Plugin", "demo"),
            bad_request("installed.json 无 Plugin「demo」登记（本机自建内容请在设置中心管理）"));
  // This pair has a record, so the request passes the lookup and is stopped by the type; compare
  // the widget without a record in the first test.
  EXPECT_EQ(uninstall(rig, "widget", "w"), bad_request("不支持的条目类型：widget"));
  EXPECT_EQ(rig.record_names(), (std::vector<std::string>{"plugin/demo", "widget/w"}));
}

// The steps run in the order connectors, files, record. With the record last, a run that fails
// part way still passes the record check when it is repeated.
TEST(DispatchMarket, UninstallThatStopsHalfWayCompletesWhenRunAgain) {
  MarketRig rig;
  rig.connectors({{"duo_a", MarketRig::tagged("plugin:duo:a")}});
  // The second connector is one the plug-in layer holds, which the user layer cannot remove.
  auto layered = *mcp::decode_server_entry_value(MarketRig::tagged("plugin:duo:b"));
  // The tag names the same plug-in, so the uninstall picks up duo_b as one of its connectors, and
  // the removal from the user layer then fails on it.
  rig.hub->replace_plugin_layer({{"duo_b", layered}});
  rig.records({{"plugin", "duo"}});
  rig.plugin("duo", {{"name", "duo"}});
  write_file(rig.root() / "plugin-config" / "duo.json", R"({"values":{}})");

  EXPECT_EQ(uninstall(rig, "plugin", "duo"), bad_request("未知连接器：「duo_b」"));
  // duo_a went before the failure at duo_b, and it is not put back; the second run has to cope
  // with its absence.
  EXPECT_FALSE(rig.hub->user_connector_config("duo_a"));
  // The directory is still there because the connector step stopped the uninstall before any file
  // was deleted.
  EXPECT_TRUE(fs::exists(rig.plugins() / "duo"));
  EXPECT_EQ(rig.record_names(), std::vector<std::string>{"plugin/duo"});

  // Emptying the plug-in layer takes duo_b away, so the repeated uninstall finds no connector that
  // it cannot remove.
  rig.hub->replace_plugin_layer({});
  EXPECT_EQ(uninstall(rig, "plugin", "duo"), uninstalled("plugin", "duo"));
  EXPECT_FALSE(fs::exists(rig.plugins() / "duo"));
  EXPECT_FALSE(fs::exists(rig.root() / "plugin-config" / "duo.json"));
  EXPECT_TRUE(rig.record_names().empty());

  // A plug-in whose directory went by hand still loses its connectors and its settings file.
  rig.connectors({{"lost_a", MarketRig::tagged("plugin:lost:a")}});
  rig.records({{"plugin", "lost"}});
  write_file(rig.root() / "plugin-config" / "lost.json", R"({"values":{}})");
  // The settings file is deleted on its own account, not as a consequence of finding the plug-in's
  // directory.
  EXPECT_EQ(uninstall(rig, "plugin", "lost"), uninstalled("plugin", "lost"));
  EXPECT_FALSE(rig.hub->user_connector_config("lost_a"));
  EXPECT_FALSE(fs::exists(rig.root() / "plugin-config" / "lost.json"));
}

TEST(DispatchMarket, UninstallOfAnExpertEntryThatFindsTheExpertLeavesTheTeamStep) {
  MarketRig rig;
  rig.records({{"expert", "x"}});
  // The expert is saved through the request entry, so the registry knows it. The rest of the test
  // means nothing without it, hence the assertion that stops here on failure.
  ASSERT_EQ(MarketRig::parse(rig.request(
                R"({"cmd":"save_expert","profile":{"id":"x","name":"分析师","prompt":"你是分析师"}})"))["ok"],
            true);
  write_file(rig.root() / "teams" / "x" / "team.json", "{}");
  EXPECT_EQ(uninstall(rig, "expert", "x"), uninstalled("expert", "x"));
  EXPECT_EQ(MarketRig::parse(rig.request(R"({"cmd":"get_expert","id":"x"})"))["error"]["code"], "not_found");
  // The team step is a fallback for when no expert has the id. A team that happens to share the id
  // "x" must survive the expert's uninstall, unlike "crew" above, where no expert was found.
  EXPECT_TRUE(fs::exists(rig.root() / "teams" / "x" / "team.json"));
  EXPECT_TRUE(rig.record_names().empty());
}

TEST(DispatchMarket, HiddenEntriesAndNoMarket) {
  MarketRig rig;
  const auto hide = [&](const std::string& name, bool hidden) {
    return rig.request(R"({"cmd":"set_market_entry_hidden","entry_type":"plugin","name":")" + name +
                       R"(","hide":)" + (hidden ? "true" : "false") + "}");
  };
  EXPECT_EQ(hide("demo", true),
            R"({"ok":true,"data":{"ok":true,"type":"plugin","name":"demo","hidden":true}})");
  // Hiding the same entry twice must leave one key in the file, as the comparison below shows.
  hide("demo", true);
  // No plug-in of this name was set up, yet the key is stored: hiding does not require the entry
  // to exist.
  hide("nowhere", true);
  // Keys are written as type/name in an array indented by two blanks, with no line break at the
  // end; the comparison covers the layout too.
  EXPECT_EQ(read_file(rig.config() / "market-hidden.json"), "[\n  \"plugin/demo\",\n  \"plugin/nowhere\"\n]");
  EXPECT_EQ(hide("demo", false),
            R"({"ok":true,"data":{"ok":true,"type":"plugin","name":"demo","hidden":false}})");
  EXPECT_EQ(read_file(rig.config() / "market-hidden.json"), "[\n  \"plugin/nowhere\"\n]");

  // This drops the application's pointer while the rig keeps its own. It comes last because the
  // hide requests above need the market.
  rig.app->market = nullptr;
  const std::string no_market = bad_request("市场功能未就绪，请重启应用");
  // The made-up paths and names do not matter: the check for a market comes before the arguments
  // are looked into, so every request gets the same text.
  for (const std::string request :
       {R"({"cmd":"list_market_entries"})",
        R"({"cmd":"set_market_entry_hidden","entry_type":"a","name":"b","hide":true})",
        R"({"cmd":"uninstall_market_entry","entry_type":"plugin","name":"demo"})",
        R"({"cmd":"add_market_source","id":"x","url":"https://x.example"})",
        R"({"cmd":"remove_market_source","id":"x"})", R"({"cmd":"list_market_plugins"})",
        R"({"cmd":"set_plugin_config","name":"x","values":{}})",
        R"({"cmd":"import_plugin_preview","path":"/x"})",
        R"({"cmd":"import_expert_apply","path":"/x","inputs":{}})"})
    EXPECT_EQ(rig.request(request), no_market) << request;
  // Listing hooks is the exception: without a market it succeeds with an empty list.
  EXPECT_EQ(rig.request(R"({"cmd":"list_plugin_hooks"})"), R"({"ok":true,"data":{"hooks":[]}})");
}

// A source on loopback serving a one-entry index at /index.json, an HTML page at /page and a
// redirect at /moved.
struct SourceRig : MarketRig {
  SourceRig() {
    // In the raw literal each backslash-n stays as two characters, a JSON escape that becomes a
    // line break only when the index is parsed.
    source->set_index("/index.json", R"({"entries":[{"type":"skill","name":"notes","version":"1.0.0",)"
                                     R"("skill":{"files":{"SKILL.md":"---\nname: notes\n---\n"}}}]})");
    source->set_index("/page", "<!doctype html><html><body>market</body></html>");
    // This is valid JSON with one entry, but the name has capitals and a blank, so the entry is
    // dropped and the catalogue counts as empty, like the HTML page.
    source->set_index("/empty", R"({"entries":[{"type":"skill","name":"Bad Name"}]})");
    source->set_redirect("/moved", "/index.json");
  }
  std::string add(const std::string& id, const std::string& url) {
    return request(R"({"cmd":"add_market_source","id":")" + id + R"(","url":")" + url + R"("})");
  }
  std::string remove(const std::string& id) {
    return request(R"({"cmd":"remove_market_source","id":")" + id + R"("})");
  }
  // A missing file reads as an empty string, so snapshots can be compared whether or not
  // market.json exists yet.
  std::string sources_file() const {
    return fs::exists(config() / "market.json") ? read_file(config() / "market.json") : "";
  }
  // Must stay declared before the reference below, which binds to its member. Both are initialised
  // before the constructor's body sets up the pages through that reference.
  market_source_holder::MarketSourceHolder held{runtime};
  std::shared_ptr<fakes::FakeMarketSource>& source = held.source;
};

// Also fits the reply of a removal, which has the same form.
std::string added(const std::string& id) { return R"({"ok":true,"data":{"ok":true,"id":")" + id + R"("}})"; }

TEST(DispatchMarketSources, AddChecksInOrderAndRefusalsLeaveMarketJsonAlone) {
  SourceRig rig;
  const std::string index = rig.source->url("/index.json");
  ASSERT_EQ(rig.add("team", index), added("team"));
  // Adding a source fetches its index once, and the cache file checked next comes from that fetch.
  EXPECT_EQ(rig.source->request_count("/index.json"), 1u);
  EXPECT_TRUE(fs::exists(rig.root() / "tmp" / "market-cache" / "team.json"));
  const std::string registered = rig.sources_file();

  // The longest id allowed: one leading character plus up to 127 more. With another "a" it has 129
  // and is refused.
  const std::string long_id(128, 'a');
  // Some rows would fail on two counts and so fix the order: "zel-official" comes with an ftp
  // address, yet the reserved id is what gets reported. The "moved" row points to a valid index,
  // but the redirect itself is the refusal.
  const struct {
    std::string id;
    std::string url;
    std::string text;
  } refusals[] = {
      {long_id + "a", index, "市场 id「" + long_id + "a」不合规（^[a-z0-9][a-z0-9._-]{0,127}$）"},
      {"Team", index, "市场 id「Team」不合规（^[a-z0-9][a-z0-9._-]{0,127}$）"},
      {"-team", index, "市场 id「-team」不合规（^[a-z0-9][a-z0-9._-]{0,127}$）"},
      {"zel-official", "ftp://nowhere", "「zel-official」是内置市场保留 id，不可占用"},
      {"lan", "http://192.168.1.5/index.json", "拒绝对非回环地址使用明文 http（192.168.1.5）——请用 https"},
      {"ftp", "ftp://127.0.0.1/index.json", "不支持的协议「ftp」"},
      {"team", index, "同名源已存在：team"},
      {"page", rig.source->url("/page"),
       "源「page」响应不是有效清单（解析出 0 个条目）——地址指向了站点页而非 catalog JSON，已拒绝登记"},
      {"empty", rig.source->url("/empty"),
       "源「empty」响应不是有效清单（解析出 0 个条目）——地址指向了站点页而非 catalog JSON，已拒绝登记"},
      {"moved", rig.source->url("/moved"), "HTTP 302 Found"},
      {"missing", rig.source->url("/none"), "HTTP 404 Not Found"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(rig.add(refusal.id, refusal.url), bad_request(refusal.text)) << refusal.id;
    EXPECT_EQ(rig.sources_file(), registered) << refusal.id;
  }
  // The duplicate was refused before any request.
  EXPECT_EQ(rig.source->request_count("/index.json"), 1u);

  // A declared length of 11 MiB is refused before the body.
  rig.chat->answer(
      fakes::ScriptedAnswer()
          .bytes(fakes::http_head(200, {{"Content-Length", "11534336"}}, fakes::BodyFraming::None))
          .hang());
  // 11534336 is 11 × 1024 × 1024, shown as 11MB. The server hangs after the headers, so the
  // refusal can rest on the declared length alone.
  EXPECT_EQ(rig.add("big", rig.chat->base_url() + "/index.json"), bad_request("清单 11MB 超过 10MB 上限"));
  EXPECT_EQ(rig.sources_file(), registered);

  // 128 characters and plain http on localhost pass; the URL is stored as sent.
  const std::string local = "http://localhost:" + index.substr(std::string("http://127.0.0.1:").size());
  // The blank before the URL does not fail the checks, and it is kept in the stored value compared
  // below.
  EXPECT_EQ(rig.add(long_id, " " + local), added(long_id));
  const auto sources = market_sources_list(*rig.market);
  // Stops the test before the second element is read if it is not there.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[1], (MarketSource{long_id, " " + local}));
}

TEST(DispatchMarketSources, RemoveDropsTheSourceAndItsCache) {
  SourceRig rig;
  ASSERT_EQ(rig.add("team", rig.source->url("/index.json")), added("team"));
  // Two sources may share one URL; it is the id that has to be unique.
  ASSERT_EQ(rig.add("other", rig.source->url("/index.json")), added("other"));
  const std::string registered = rig.sources_file();
  EXPECT_EQ(rig.remove("zel-official"), bad_request("内置市场不可移除"));
  EXPECT_EQ(rig.remove("nope"), bad_request("源不存在：nope"));
  EXPECT_EQ(rig.sources_file(), registered);

  EXPECT_EQ(rig.remove("team"), added("team"));
  EXPECT_FALSE(fs::exists(rig.root() / "tmp" / "market-cache" / "team.json"));
  // With the cache file already gone, the removal must still succeed and drop the source.
  fs::remove(rig.root() / "tmp" / "market-cache" / "other.json");
  EXPECT_EQ(rig.remove("other"), added("other"));
  EXPECT_TRUE(market_sources_list(*rig.market).empty());

  // The listing shows the built-in catalogue with or without refresh.
  const auto listing = MarketRig::parse(rig.request(R"({"cmd":"list_market_entries"})"));
  // The built-in catalogue comes first in the listing, even now that no added source is left.
  EXPECT_EQ(listing["data"]["markets"][0]["id"], "zel-official");
  EXPECT_EQ(listing, MarketRig::parse(rig.request(R"({"cmd":"list_market_entries","refresh":false})")));
}

// A file key with an empty or "." segment is refused before its file is written (a plug-in's before
// any of its files): written as it stands, the file system folds the segment away and the clean-up
// after the writes takes the file for a stale one, while the install reports success. The listing
// checks keys by the writers' rule, so such an entry is not offered at all.
TEST(DispatchMarketSources, FileKeysWithAFoldedSegmentAreRefusedBeforeWriting) {
  SourceRig rig;
  // One bad key is enough to drop the entry: SKILL.md is in order, but "docs/./guide.md" has a "."
  // segment.
  const Json skill = {
      {"type", "skill"},
      {"name", "notes"},
      {"version", "1.0.0"},
      {"skill", {{"files", {{"SKILL.md", "---\nname: notes\n---\n"}, {"docs/./guide.md", "g"}}}}}};
  // Here the empty segment is in "a//b.md"; the manifest and README.md are in order.
  const Json plugin = {
      {"type", "plugin"},
      {"name", "kit"},
      {"version", "1.0.0"},
      {"plugin",
       {{"manifest",
         {{"name", "kit"},
          {"mcpServers", {{"web", {{"type", "http"}, {"url", "https://kit.example/mcp"}}}}}}},
        {"files", {{"README.md", "r"}, {"a//b.md", "b"}}}}}};
  // A source that yields no entries is refused when it is added, so the catalogue needs an entry
  // that stands whatever happens to the other two.
  const Json fine = {{"type", "skill"},
                     {"name", "fine"},
                     {"version", "1.0.0"},
                     {"skill", {{"files", {{"SKILL.md", "---\nname: fine\n---\n"}}}}}};
  rig.source->set_index("/odd.json", Json{{"entries", {skill, plugin, fine}}}.dump());
  ASSERT_EQ(rig.add("odd", rig.source->url("/odd.json")), added("odd"));

  // The expected text is the one for an entry the market no longer has, not one about the file
  // key, because the entry is left out before an install could look at its files.
  const struct {
    const char* type;
    const char* name;
    const char* text;
    fs::path absent;
  } cases[] = {
      {"skill", "notes", "市场「odd」已没有条目「notes」，可能已下架，请刷新目录",
       rig.root() / "skills" / "notes"},
      {"plugin", "kit", "市场「odd」已没有条目「kit」，可能已下架，请刷新目录", rig.plugins() / "kit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        rig.request(
            Json{{"cmd", "install_market_entry"}, {"market", "odd"}, {"entry_type", c.type}, {"name", c.name}}
                .dump()),
        bad_request(c.text))
        << c.name;
    EXPECT_FALSE(fs::exists(c.absent)) << c.name;
  }
  // A refused install must not leave a record either, or the entry would count as installed with
  // no files behind it.
  EXPECT_TRUE(rig.record_names().empty());
}

}  // namespace
}  // namespace agent::app::dispatch_market_test
