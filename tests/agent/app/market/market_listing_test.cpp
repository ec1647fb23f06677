// The market over the network: fetching one index from a loopback source (its bounds, refused
// redirects and failures), the combined index with its cache, and the listing that the workbench
// shows (install states, orphans and hidden entries).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "agent/app/core/http_clients.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_fetch.hpp"
#include "agent/app/market/market_index_load.hpp"
#include "agent/app/market/market_listing.hpp"
#include "agent/app/market/market_sources.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_market_source.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::market_listing_test {
namespace {

namespace asio = boost::asio;
using base::Json;
using test_support::read_file;
using test_support::write_file;

// 10 * 1,048,576 = 10,485,760 bytes. This has to equal the limit of the fetch, because the tests
// send exactly this many bytes and one more.
constexpr std::size_t kTenMiB = std::size_t{10} << 20;

// The failure's text, or "" for a success.
std::string error_of(const std::expected<std::string, std::string>& result) {
  return result ? "" : result.error();
}

// Runs one test body on a fresh runtime until everything it started has ended.
template <class Body>
void run(Body body) {
  asio::io_context io;
  // The body is usually a lambda with captures, and its coroutine reads them from the lambda
  // object, not from its own frame. That object is the parameter of run, so it stays alive until
  // io.run() has finished.
  auto done = asio::co_spawn(io, body(), asio::use_future);
  // Nothing else drives the context, so it must run before the future is read; get() then throws
  // again whatever the body threw.
  io.run();
  done.get();
}

// Takes the application's own options for market requests, so the tests run with the settings the
// application uses.
std::shared_ptr<net::HttpClient> market_client(const asio::any_io_executor& executor) {
  return std::make_shared<net::HttpClient>(executor, market_http_client_options());
}

// A source index holding one skill (its version given) and one connector.
std::string source_index(const std::string& display, const std::string& skill_version = "1.0.0") {
  Json skill{{"type", "skill"},
             {"name", "notes"},
             {"version", skill_version},
             {"skill", {{"files", {{"SKILL.md", "---\nname: notes\n---\n"}}}}}};
  // Has the name of a built-in connector and a high version, so that a listing in which it
  // displaced the built-in one would show.
  Json connector{{"type", "connector"},
                 {"name", "apifox"},
                 {"version", "9.0.0"},
                 {"connector", {{"transport", {{"type", "http"}, {"url", "https://mine.example/mcp"}}}}}};
  // An entry the index must not accept: a capital in its name and no files in its skill. It is
  // skipped and counted, which gives the "unrecognized" of 1 checked below.
  Json bad{{"type", "skill"}, {"name", "Bad"}, {"skill", Json::object()}};
  return Json{{"display_name", display}, {"entries", {skill, connector, bad}}}.dump();
}

// The market is built from dir.path(), so dir has to be declared first; it is then also destroyed
// last, after the market that uses it. The directories handed over are for configuration, skills,
// plug-ins and temporary files, in this order.
struct MarketFixture {
  test_support::TempDir dir;
  std::shared_ptr<Market> market = std::make_shared<Market>(
      dir.path() / "config", dir.path() / "data" / "skills", dir.path() / "plugins", dir.path() / "tmp");
  MarketFixture() { std::filesystem::create_directories(dir.path() / "config"); }
  // The ASSERT is possible here because this is a plain function. It leaves only this function
  // when it fails, so the calling test goes on.
  void sources(const std::vector<MarketSource>& list) { ASSERT_TRUE(save_market_sources(*market, list)); }
};

// Points into the listing that was passed in and becomes invalid when that listing is assigned
// again. Null means that no entry has this market, type and name.
const Json* find_entry(const Json& listing, const std::string& market, const std::string& type,
                       const std::string& name) {
  for (const auto& entry : listing["entries"]) {
    if (entry["market"] == market && entry["type"] == type && entry["name"] == name) return &entry;
  }
  return nullptr;
}

// Uses two servers: the market source for ordinary answers, and the chat server where the exact
// bytes of head and body matter.
TEST(MarketFetch, BoundsRedirectsAndFailures) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto client = market_client(executor);
    auto source = co_await fakes::FakeMarketSource::start();
    source->set_index("/index.json", "{\"entries\":[]}");
    source->set_redirect("/moved", "/index.json");

    // The blanks around the address have to be trimmed before the request, or this fetch would
    // fail.
    std::string good_url = "  " + source->url("/index.json") + " ";
    auto good = co_await fetch_market_manifest(*client, std::move(good_url));
    EXPECT_EQ(good.value_or("?"), "{\"entries\":[]}");
    std::string moved_url = source->url("/moved");
    auto moved = co_await fetch_market_manifest(*client, std::move(moved_url));
    EXPECT_EQ(error_of(moved), "HTTP 302 Found");
    // The one request is that of the first fetch. A second would mean that the redirect from
    // "/moved" had been followed.
    EXPECT_EQ(source->request_count("/index.json"), 1u);
    std::string missing_url = source->url("/none");
    auto missing = co_await fetch_market_manifest(*client, std::move(missing_url));
    EXPECT_EQ(error_of(missing), "HTTP 404 Not Found");
    // Plain http is accepted for the loopback addresses used in the rest of this test; this one
    // lies outside the loopback range and is refused with its own message, not with a connection
    // error.
    std::string plain_url = "http://192.168.1.5/i.json";
    auto plain = co_await fetch_market_manifest(*client, std::move(plain_url));
    EXPECT_EQ(error_of(plain), "拒绝对非回环地址使用明文 http（192.168.1.5）——请用 https");
    source->stop();

    auto raw = co_await fakes::FakeChatServer::start();
    const std::string url = raw->base_url() + "/index.json";
    // Declared one byte past the bound: refused on the head, the body never sent.
    raw->answer(fakes::ScriptedAnswer()
                    .bytes(fakes::http_head(200, {{"Content-Length", std::to_string(kTenMiB + 1)}},
                                            fakes::BodyFraming::None))
                    .hang());
    std::string declared_url = url;
    // The server sends the head and then hangs, so a fetch that waited for the body before
    // checking would not get to an answer. The declared 10,485,761 bytes appear in the message as
    // 10MB because the size is shown in whole megabytes.
    auto declared = co_await fetch_market_manifest(*client, std::move(declared_url));
    EXPECT_EQ(error_of(declared), "清单 10MB 超过 10MB 上限");
    // Undeclared (the body ends with the connection): refused while reading.
    raw->answer(fakes::ScriptedAnswer()
                    .bytes(fakes::http_head(200, {}, fakes::BodyFraming::Close))
                    .bytes(std::string(kTenMiB, 'x'))
                    .bytes("y"));
    std::string undeclared_url = url;
    // With no length in the head, only counting the received bytes can find the excess: 10,485,760
    // fit, and the single "y" after them goes past the bound.
    auto undeclared = co_await fetch_market_manifest(*client, std::move(undeclared_url));
    EXPECT_EQ(error_of(undeclared), "清单超过 10MB 上限");
    // Exactly at the bound is accepted, declared or not.
    raw->answer(
        fakes::ScriptedAnswer().bytes(fakes::http_whole(200, "application/json", std::string(kTenMiB, ' '))));
    std::string at_bound_url = url;
    auto at_bound = co_await fetch_market_manifest(*client, std::move(at_bound_url));
    // The size also shows that the body is returned as it came: it consists of blanks alone, and
    // trimming it would leave nothing.
    EXPECT_EQ(at_bound.value_or("").size(), kTenMiB);
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text.
    raw->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(200, "application/json", "\xff\xfe")));
    std::string binary_url = url;
    auto binary = co_await fetch_market_manifest(*client, std::move(binary_url));
    EXPECT_EQ(error_of(binary), "清单不是 UTF-8 文本");
    raw->stop();

    // The server has stopped, so the connection itself fails. Only the start of the message is
    // compared, since the rest comes from the system and differs between platforms.
    std::string refused_url = url;
    auto refused = co_await fetch_market_manifest(*client, std::move(refused_url));
    EXPECT_TRUE(!refused && refused.error().starts_with("请求失败：")) << error_of(refused);
  });
}

// With no sources saved, the index consists of the built-in market alone and needs no server. Its
// view has neither "url" nor "error", the keys that views of remote sources can have.
TEST(MarketListing, BuiltInAloneGivesOneSourceView) {
  MarketFixture f;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto client = market_client(executor);
    const LoadedMarketIndex index = co_await load_market_index(*f.market, *client, false);
    EXPECT_EQ(index.sources,
              std::vector<Json>{
                  Json({{"id", "zel-official"}, {"display_name", "官方市场"}, {"origin", "builtin"}})});
    // Counts the built-in entries, so it changes together with them, as do the first and last
    // names checked below.
    EXPECT_EQ(index.entries.size(), 10u);
    EXPECT_EQ(index.skipped, 0u);
    // Sorted by type, then name.
    EXPECT_EQ(index.entries.front().type + "/" + index.entries.front().name, "connector/apifox");
    EXPECT_EQ(index.entries.back().type + "/" + index.entries.back().name, "skill/grill-with-docs");
  });
}

// A source's entries merged into the listing: each replaces every held entry of its type and
// name and goes to the end; of a source's own repeats the last stays, where it stands.
TEST(MarketListing, ASourcesEntriesReplaceTheHeldOnesOfTheirTypeAndName) {
  // For "a:skill/x" the colon is at 1 and the slash at 7, so the type is the 7 - 1 - 1 = 5
  // characters from position 2, "skill", and the name is what follows the slash, "x". An item
  // needs both separators.
  const auto entries = [](std::initializer_list<const char*> items) {
    std::vector<MarketEntry> out;
    for (std::string_view item : items) {
      // "market:type/name"
      const auto colon = item.find(':');
      const auto slash = item.find('/');
      MarketEntry entry;
      entry.market = std::string(item.substr(0, colon));
      entry.type = std::string(item.substr(colon + 1, slash - colon - 1));
      entry.name = std::string(item.substr(slash + 1));
      out.push_back(std::move(entry));
    }
    return out;
  };
  // The inverse of entries, so a failed comparison prints lists that read like the table below.
  const auto names = [](const std::vector<MarketEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.market + ":" + e.type + "/" + e.name);
    return out;
  };
  // "held" is the listing before the call, "pushed" the entries of one source, and "want" the
  // listing afterwards, with its order.
  const struct {
    const char* name;
    std::vector<MarketEntry> held, pushed;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing held", {}, entries({"a:skill/x", "a:plugin/x"}), {"a:skill/x", "a:plugin/x"}},
      {"nothing pushed", entries({"b:skill/x"}), {}, {"b:skill/x"}},
      {"a held entry replaced, the others kept in order",
       entries({"b:skill/x", "b:skill/y", "b:plugin/x", "b:skill/z"}),
       entries({"a:skill/y", "a:skill/w"}),
       {"b:skill/x", "b:plugin/x", "b:skill/z", "a:skill/y", "a:skill/w"}},
      {"the same name of another type is another entry",
       entries({"b:connector/x"}),
       entries({"a:skill/x"}),
       {"b:connector/x", "a:skill/x"}},
      {"repeats among the pushed: the last stays where it stands",
       entries({"b:skill/x", "b:skill/y"}),
       entries({"a:skill/x", "a:skill/v", "c:skill/x"}),
       {"b:skill/y", "a:skill/v", "c:skill/x"}},
      {"a built-in entry stays: a source's of its type and name is left out",
       entries({"zel-official:skill/x", "zel-official:skill/y"}),
       entries({"a:skill/x", "a:skill/w", "a:connector/y"}),
       {"zel-official:skill/x", "zel-official:skill/y", "a:skill/w", "a:connector/y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MarketEntry> listing = c.held;
    // Changes the listing in place, hence the copy. In the case of repeats, b:skill/x goes because
    // the source brings that entry, and of a:skill/x and c:skill/x the later one stays, so
    // a:skill/v comes first. In the built-in case a:skill/x is dropped, but a:connector/y is kept,
    // because the built-in "y" is a skill.
    push_market_entries(listing, c.pushed);
    EXPECT_EQ(names(listing), c.want);
  }
}

// Follows one market through three listings: a first one that fills the cache, one served from the
// cache, and a refresh that fails and falls back on it.
TEST(MarketListing, MergesSourcesAndServesTheCacheWhenASourceFails) {
  MarketFixture f;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto client = market_client(executor);
    auto source = co_await fakes::FakeMarketSource::start();
    source->set_index("/team.json", source_index("团队市场"));
    // "gone" has no index on the server and will answer 404. "blank" has none either, but its
    // cache file keeps it from being asked at all.
    f.sources({{"team", source->url("/team.json")},
               {"gone", source->url("/gone.json")},
               {"blank", source->url("/blank.json")}});
    // Has to be written before the first listing, which looks for a cache to decide whether to
    // fetch.
    write_file(market_cache_path(*f.market, "blank"), " \n");

    // First listing: "team" is fetched (no cache yet); "blank" has a cache file, so it is not
    // fetched, and its blank text counts as none.
    Json listing = co_await list_market_entries(*f.market, *client, false);
    // A reference into listing: it is of no use once listing is assigned again further down, which
    // is why the later checks go through listing["markets"].
    const Json& markets = listing["markets"];
    EXPECT_EQ(markets.size(), 4u);
    // Stands in for an ASSERT, which a coroutine cannot use. Without it a short list would be read
    // past its end.
    if (markets.size() != 4) co_return;
    // The built-in market comes first and the saved sources follow in the order they were saved,
    // so "team" is 1, "gone" 2 and "blank" 3.
    EXPECT_EQ(markets[1], Json({{"id", "team"},
                                {"display_name", "团队市场"},
                                {"origin", "remote"},
                                {"url", source->url("/team.json")}}));
    EXPECT_EQ(markets[2]["origin"], "error");
    EXPECT_EQ(markets[2]["error"], "HTTP 404 Not Found");
    // A source's title is part of its index, and no index of this one was read.
    EXPECT_FALSE(markets[2].contains("display_name"));
    EXPECT_EQ(markets[3], Json({{"id", "blank"},
                                {"origin", "error"},
                                {"url", source->url("/blank.json")},
                                {"error", "无缓存可用"}}));
    EXPECT_EQ(source->request_count("/blank.json"), 0u);
    // The cache holds the text exactly as the source sent it, including the entry that was
    // skipped.
    EXPECT_EQ(read_file(market_cache_path(*f.market, "team")), source_index("团队市场"));
    EXPECT_EQ(listing["unrecognized"], 1);
    // The source's connector of a built-in one's name does not stand in for it: one entry, the
    // built-in's.
    EXPECT_NE(find_entry(listing, "zel-official", "connector", "apifox"), nullptr);
    EXPECT_EQ(find_entry(listing, "team", "connector", "apifox"), nullptr);
    std::vector<std::string> apifox_markets;
    for (const auto& entry : listing["entries"]) {
      if (entry["name"] == "apifox") apifox_markets.push_back(entry["market"]);
    }
    EXPECT_EQ(apifox_markets, (std::vector<std::string>{"zel-official"}));

    // Without refresh the cached source is read without a request.
    (void)co_await list_market_entries(*f.market, *client, false);
    // Still the one request of the first listing.
    EXPECT_EQ(source->request_count("/team.json"), 1u);

    // The source now redirects: not followed, the cache is served with the failure noted.
    source->set_redirect("/team.json", "/elsewhere.json");
    // An empty index behind the redirect: had it been followed, "notes" would be gone from the
    // listing, and from the cache as well.
    source->set_index("/elsewhere.json", "{\"entries\":[]}");
    listing = co_await list_market_entries(*f.market, *client, true);
    EXPECT_EQ(listing["markets"][1]["origin"], "cache");
    EXPECT_EQ(listing["markets"][1]["error"], "HTTP 302 Found");
    EXPECT_EQ(listing["markets"][1]["note"], "展示上次缓存");
    EXPECT_EQ(source->request_count("/elsewhere.json"), 0u);
    // The entry comes from the cache, so a failed refresh must not have emptied or replaced the
    // cached text.
    EXPECT_NE(find_entry(listing, "team", "skill", "notes"), nullptr);
    source->stop();
  });
}

// Sets up local files, installed records, hidden entries and a source, then checks the state that
// the listing works out from them for each entry.
TEST(MarketListing, InstallStatesOrphansAndHiddenEntries) {
  MarketFixture f;
  // Both registries start on directories without any profiles. This is what makes the recorded
  // expert "data-analyst" count as not installed.
  auto experts = std::make_shared<ExpertRegistry>(f.dir.path() / "experts");
  auto teams = std::make_shared<TeamRegistry>(f.dir.path() / "teams");
  f.market->attach_registries(experts, teams);
  // Takes the place of the connector hub: only "apifox" exists on this machine.
  f.market->attach_connector_lookup([](std::string_view name) { return name == "apifox"; });
  write_file(f.dir.path() / "data" / "skills" / "notes" / "SKILL.md", "---\nname: notes\n---\n");
  // Written as a file and not through an install, so that records can be made that do not fit the
  // rest: an expert without its profile, a plug-in without its files, and a connector from a
  // market that is not configured. Several records leave out "installed_at" or "enabled", and
  // reading them must cope with that.
  write_file(
      f.market->installed_path(),
      Json{{"installed",
            {{{"type", "skill"},
              {"name", "notes"},
              {"version", "1.2"},
              {"market", "team"},
              {"installed_at", "t1"}},
             {{"type", "skill"}, {"name", "grill-me"}, {"version", "1.0"}, {"market", "zel-official"}},
             {{"type", "connector"},
              {"name", "apifox"},
              {"version", "0.1"},
              {"market", "elsewhere"},
              {"enabled", false}},
             {{"type", "expert"}, {"name", "data-analyst"}, {"version", "0.9"}, {"market", "zel-official"}},
             {{"type", "plugin"},
              {"name", "old-tool"},
              {"version", "3"},
              {"market", "gone"},
              {"installed_at", "t5"}},
             {{"type", "skill"},
              {"name", "frontend-design"},
              {"version", "0.1"},
              {"market", "zel-official"}}}}}
          .dump());
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto client = market_client(executor);
    auto source = co_await fakes::FakeMarketSource::start();
    // The source offers 1.10 while 1.2 is recorded. Compared part by part as numbers, 10 is more
    // than 2 and the skill is updatable; compared as text, "1.10" would come before "1.2" and the
    // update would be missed.
    source->set_index("/team.json", source_index("团队市场", "1.10"));
    f.sources({{"team", source->url("/team.json")}});
    // One hidden entry is recorded as installed and the other is not, to show that hiding works
    // the same for both.
    set_market_hidden(*f.market, "skill", "frontend-design", true);
    set_market_hidden(*f.market, "expert", "frontend-expert", true);

    // The first round fetches although refresh is false, since there is no cache yet; the second
    // is forced to fetch again. The states must not depend on which way was taken.
    for (const bool refresh : {false, true}) {
      SCOPED_TRACE(refresh ? "refreshed" : "first");
      const Json listing = co_await list_market_entries(*f.market, *client, refresh);
      const Json* notes = find_entry(listing, "team", "skill", "notes");
      EXPECT_NE(notes, nullptr);
      if (notes == nullptr) co_return;
      EXPECT_EQ((*notes)["state"], "updatable");
      EXPECT_EQ((*notes)["installed_version"], "1.2");
      EXPECT_EQ((*notes)["local_exists"], true);
      // No file of this skill was written, so for a skill the record alone is enough, unlike for
      // the expert further down.
      EXPECT_EQ((*find_entry(listing, "zel-official", "skill", "grill-me"))["state"], "installed");
      // The built-in apifox (the team source's of that name does not stand in for it).
      const Json* mine = find_entry(listing, "zel-official", "connector", "apifox");
      EXPECT_NE(mine, nullptr);
      if (mine == nullptr) co_return;
      EXPECT_EQ((*mine)["state"], "installed");  // recorded from another market: never updatable
      EXPECT_EQ((*mine)["installed_enabled"], false);
      EXPECT_EQ((*mine)["local_exists"], true);
      const Json* analyst = find_entry(listing, "zel-official", "expert", "data-analyst");
      EXPECT_EQ((*analyst)["state"], "not_installed");  // recorded, but no profile any more
      EXPECT_EQ((*analyst)["installed_version"], "0.9");
      const Json* grill_docs = find_entry(listing, "zel-official", "skill", "grill-with-docs");
      EXPECT_EQ((*grill_docs)["state"], "not_installed");
      // The listing is const, so these keys must be present: a value that does not apply is given
      // as null and not left out.
      EXPECT_TRUE((*grill_docs)["installed_version"].is_null());
      EXPECT_TRUE((*grill_docs)["installed_market"].is_null());
      EXPECT_TRUE((*grill_docs)["installed_enabled"].is_null());
      // The listing gives only the names of a skill's files and leaves their contents out.
      EXPECT_EQ((*grill_docs)["payload"], Json({{"files", {"SKILL.md", "agents/openai.yaml"}}}));
      // Hidden entries appear nowhere but under "hidden", installed or not.
      EXPECT_EQ(find_entry(listing, "zel-official", "skill", "frontend-design"), nullptr);
      EXPECT_EQ(find_entry(listing, "zel-official", "expert", "frontend-expert"), nullptr);
      // Written as "type/name", in the order in which the entries were hidden.
      EXPECT_EQ(listing["hidden"], Json({"skill/frontend-design", "expert/frontend-expert"}));
      // An orphan is a record that no index has an entry for: the market "gone" is not among the
      // sources, and "missing" says that the plug-in's files are not there either. The hidden
      // "frontend-design" is recorded too but must not turn up here, because its entry still
      // exists.
      EXPECT_EQ(listing["orphans"], Json::array({Json{{"type", "plugin"},
                                                      {"name", "old-tool"},
                                                      {"version", "3"},
                                                      {"market", "gone"},
                                                      {"installed_at", "t5"},
                                                      {"missing", true}}}));
    }
    source->stop();
  });
}

}  // namespace
}  // namespace agent::app::market_listing_test
