// The market's small files and rules: source identifiers and URLs, market.json, the hidden keys,
// the index cache, version comparison and the lenient install records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_sources.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::market_sources_test {
namespace {

using base::Json;
using test_support::read_file;
using test_support::write_file;

// Checks the market's small on-disk state by planting raw text at the paths the Market object
// reports and reading it back through the loaders, or by saving and comparing the exact bytes.
// MarketDirs gives a test its own temporary tree, so nothing carries over between tests. Pure
// rules (identifiers, URLs, versions, timestamps) are checked without that tree. Malformed files
// are expected to load as empty or partial lists, while refused saves report failure through their
// result.
struct MarketDirs {
  test_support::TempDir dir;
  // Built from dir.path(), so dir must stay declared above it: members are initialised in
  // declaration order.
  Market market{dir.path() / "config", dir.path() / "data" / "skills", dir.path() / "plugins",
                dir.path() / "tmp"};
  MarketDirs() { std::filesystem::create_directories(dir.path() / "config"); }
};

// The length limit is pinned from both sides: 128 characters pass, 129 fail. A digit may come
// first, but a dot or hyphen may only follow.
TEST(MarketSources, IdentifierRule) {
  for (const std::string& id : std::vector<std::string>{"a", "0.x_y-z", std::string(128, 'a')})
    EXPECT_TRUE(valid_source_name(id)) << id;
  for (const std::string& id :
       std::vector<std::string>{"", "-a", ".a", "A1", "a b", "a/b", std::string(129, 'a'), "é"}) {
    EXPECT_FALSE(valid_source_name(id)) << id;
  }
}

TEST(MarketSources, UrlRule) {
  EXPECT_TRUE(check_market_url("https://market.example.com/index.json"));
  // Blanks around the URL are tolerated, and plain http is accepted because the host is loopback.
  EXPECT_TRUE(check_market_url(" http://localhost:8080/x "));
  EXPECT_TRUE(check_market_url("http://127.0.0.1:9/x"));
  EXPECT_TRUE(check_market_url("http://[::1]/x"));
  // A private LAN address is not loopback, so plain http is refused; the message names the host
  // alone, without the path.
  EXPECT_EQ(check_market_url("http://192.168.1.5/i.json").error(),
            "拒绝对非回环地址使用明文 http（192.168.1.5）——请用 https");
  EXPECT_EQ(check_market_url("ftp://h/x").error(), "不支持的协议「ftp」");
  // Only the start of the message is compared, which leaves the detail inside the brackets free to
  // change.
  const auto bad = check_market_url("not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("URL 非法（")) << bad.error();
}

// The result is true when a is older than b. Parts compare as numbers, so 1.2.0 is older than
// 1.10.0 because 2 < 10, and a missing part counts as zero, so 1.0 is not older than 1.0.0. The
// row with 18446744073709551616 (2^64, one past the unsigned 64-bit range) covers a part that does
// not fit.
TEST(MarketVersions, ComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"1.0", "1.0.0", false},       {"1.2.0", "1.10.0", true},           {"1.10.0", "1.2.0", false},
      {"1.10.0", "1.9.9", false},    {"1.9.9", "1.10.0", true},           {"2", "1.9.9", false},
      {"1.0.0", "1.0.0-beta", true}, {"1.0.0-beta", "1.0.0", false},      {"1.0", "1.0.1", true},
      {"ver1", "1", false},          {"18446744073709551616", "9", true}, {"+2", "10", true},
      {"1.0.0", "1.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

TEST(MarketSources, SourcesFileReadsLenientlyAndWritesPretty) {
  MarketDirs m;
  EXPECT_TRUE(market_sources_list(m.market).empty());
  write_file(m.market.sources_path(), "not json");
  EXPECT_TRUE(market_sources_list(m.market).empty());
  write_file(m.market.sources_path(), R"({"sources":[{"id":"a"}]})");
  EXPECT_TRUE(market_sources_list(m.market).empty());
  // Of five elements three survive: the numeric id and the bare string are dropped. File order and
  // the repeated "b" are kept, so loading neither sorts nor removes duplicates.
  write_file(
      m.market.sources_path(),
      R"({"sources":[{"id":"b","url":"u1"},{"id":5,"url":"x"},"text",{"id":"a","url":"u2"},{"id":"b","url":"u1"}]})");
  const std::vector<MarketSource> expected = {{"b", "u1"}, {"a", "u2"}, {"b", "u1"}};
  EXPECT_EQ(market_sources_list(m.market), expected);

  ASSERT_TRUE(save_market_sources(m.market, {{"a", "u"}}));
  EXPECT_EQ(read_file(m.market.sources_path()),
            "{\n  \"sources\": [\n    {\n      \"id\": \"a\",\n      \"url\": \"u\"\n    }\n  ]\n}");
  // An empty list still writes the "sources" key, and the text ends without a newline.
  ASSERT_TRUE(save_market_sources(m.market, {}));
  EXPECT_EQ(read_file(m.market.sources_path()), "{\n  \"sources\": []\n}");
}

TEST(MarketSources, HiddenKeysAreKeptOncePerEntry) {
  MarketDirs m;
  EXPECT_TRUE(load_market_hidden(m.market).empty());
  // The file is a valid array here, but its element is not a string, so no key results.
  write_file(m.market.hidden_path(), "[1]");
  EXPECT_TRUE(load_market_hidden(m.market).empty());
  set_market_hidden(m.market, "plugin", "abc", true);
  EXPECT_EQ(load_market_hidden(m.market), std::vector<std::string>{"plugin/abc"});
  // Hiding the same entry twice must leave one "plugin/abc"; the file comparison below would show
  // a second copy.
  set_market_hidden(m.market, "plugin", "abc", true);
  set_market_hidden(m.market, "skill", "x", true);
  EXPECT_EQ(read_file(m.market.hidden_path()), "[\n  \"plugin/abc\",\n  \"skill/x\"\n]");
  // A duplicate written by hand: showing the entry again has to remove both copies, or it would
  // stay hidden.
  write_file(m.market.hidden_path(), R"(["skill/x","plugin/abc","skill/x"])");
  set_market_hidden(m.market, "skill", "x", false);
  EXPECT_EQ(load_market_hidden(m.market), std::vector<std::string>{"plugin/abc"});
  set_market_hidden(m.market, "skill", "never", false);
  EXPECT_EQ(read_file(m.market.hidden_path()), "[\n  \"plugin/abc\"\n]");
}

TEST(MarketSources, CacheIsStoredAsReceivedInItsOwnDirectory) {
  MarketDirs m;
  // The leading blanks and the CRLF would vanish if the text were parsed and dumped again, so they
  // prove it is stored byte for byte.
  const std::string text = "  {\"entries\": []}\r\n";
  ASSERT_TRUE(save_market_cache(m.market, "team.src", text));
  EXPECT_EQ(m.market.cache_dir(), m.dir.path() / "tmp" / "market-cache");
  EXPECT_EQ(read_file(m.market.cache_dir() / "team.src.json"), text);
  // An identifier outside the rule (hand-edited into market.json) never names a file elsewhere.
  EXPECT_FALSE(save_market_cache(m.market, "../escaped", text));
  // From tmp/market-cache, "../escaped" would resolve to tmp/escaped.json, which is why that path
  // is checked.
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "tmp" / "escaped.json"));
  // A regular file stands where the temporary root should be, so no cache directory can be created
  // below it and the save must report failure.
  write_file(m.dir.path() / "blocked", "");
  Market blocked(m.dir.path() / "config", m.dir.path() / "s", m.dir.path() / "p", m.dir.path() / "blocked");
  EXPECT_FALSE(save_market_cache(blocked, "a", text));
}

TEST(InstalledRecords, LenientReadingAndLookups) {
  MarketDirs m;
  EXPECT_TRUE(load_installed_records(m.market).empty());
  write_file(m.market.installed_path(), "[]");
  EXPECT_TRUE(load_installed_records(m.market).empty());
  write_file(m.market.installed_path(), R"({"installed":[
      {"type":"plugin","name":"pdf"},
      {"type":"skill","name":"pdf","version":1,"enabled":"false"},
      {"type":"plugin","name":5},
      "plugin",
      {"type":"Plugin","name":"pdf"},
      {"type":"plugin","name":"pdf","version":"2","market":"m","installed_at":"t","enabled":false}]})");
  const auto records = load_installed_records(m.market);
  // Six elements give four records: the numeric name and the bare string are dropped, while
  // "Plugin" with a capital is kept as a type of its own.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (InstalledRecord{"plugin", "pdf", "", "", "", true}));
  // Fields of the wrong type fall back to defaults: version 1 becomes "", and enabled "false",
  // being a string, becomes true.
  EXPECT_EQ(records[1], (InstalledRecord{"skill", "pdf", "", "", "", true}));
  // Two plugin records are called pdf; the lookup returns the first, which is enabled.
  const auto found = find_installed_plugin(records, "pdf");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, records[0]);
  // Both pdf plugin records are listed in order, duplicates included; the skill and the "Plugin"
  // record are left out because the type must match exactly.
  const std::vector<std::pair<std::string, bool>> states = {{"pdf", true}, {"pdf", false}};
  EXPECT_EQ(installed_plugin_states(records), states);
}

TEST(InstalledRecords, TimestampCutsToTheSecond) {
  using namespace std::chrono;
  const sys_days day = year{2025} / March / 7;
  // With 999 ms added, rounding would give second 42; the expected text keeps 41.
  const auto at = day + hours{9} + minutes{5} + seconds{41} + milliseconds{999};
  EXPECT_EQ(install_timestamp_at(time_point_cast<system_clock::duration>(at)), "2025-03-07T09:05:41Z");
  // The current time varies, so only the length is checked: 10 for the date, 1 for T, 8 for the
  // time and 1 for Z.
  EXPECT_EQ(install_timestamp().size(), 20u);
}

}  // namespace
}  // namespace agent::app::market_sources_test
