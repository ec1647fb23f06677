// The status-bar ticker's feeds against four loopback stand-ins (one HTTPS service per feed, each
// with a test CA of its own), named to the application through the feed settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/ipc/app_core.hpp"
#include "app/ipc/shell_bindings.hpp"
#include "app/ipc/ticker_bindings.hpp"
#include "app/registry/ticker_feed.hpp"
#include "app/registry/ticker_settings.hpp"
#include "app/registry/ticker_text.hpp"
#include "fakes/fake_https_server.hpp"
#include "net/exact_https.hpp"
#include "support/temp_dir.hpp"

namespace ticker_feed_test {

using Json = nlohmann::ordered_json;
using app::registry::collect_ticker_items;

// A file that cannot be opened gives an empty string rather than an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// body.size() counts bytes, as Content-Length requires; the Chinese headlines take more bytes than
// characters.
std::string http_response(int status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string rss_item(const std::string& inner) { return "<item>" + inner + "</item>\n"; }

// SetUp starts the four services, puts their CAs into one bundle and writes a settings file with
// their ports. The helpers below set what a service answers, and items() then runs a real
// collection over HTTPS. A path that was given no answer gets a 404, which the tests use to make a
// single feed or pair fail.
class Ticker : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = fakes::FakeHttpsServer::start(dirs[0].path());
    crypto = fakes::FakeHttpsServer::start(dirs[1].path());
    news = fakes::FakeHttpsServer::start(dirs[2].path());
    weather = fakes::FakeHttpsServer::start(dirs[3].path());
    const auto bundle = dirs[4].path() / "roots.pem";
    {
      std::ofstream out(bundle);
      // SSL_CERT_FILE names a single file, so the four CA certificates are joined; OpenSSL reads
      // each certificate in a PEM file. The block closes the file before a request can read it.
      for (const auto* server : {fx.get(), crypto.get(), news.get(), weather.get()})
        out << slurp(server->ca_file());
    }
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    // Written after the services have started, because their ports are taken from the running
    // servers.
    const auto settings = dirs[4].path() / "feeds.json";
    std::ofstream(settings) << Json{
        {"fxHost", "localhost"},
        {"fxPort", fx->port()},
        {"cryptoHost", "localhost"},
        {"cryptoPort", crypto->port()},
        {"exchangeSite", "https://exchange.test"},
        {"exchangeName", "测试交易所"},
        {"newsHost", "localhost"},
        {"newsPort", news->port()},
        {"weatherHost", "localhost"},
        {"weatherPort", weather->port()},
        {"weatherHome",
         "https://weather.test/"}}.dump();
    ::setenv(app::registry::kTickerFeedsVariable, settings.c_str(), 1);
  }
  // Tests without this fixture read the built-in settings; a variable left set would name a file
  // in a removed directory.
  void TearDown() override { ::unsetenv(app::registry::kTickerFeedsVariable); }

  std::string fx_url() const { return fx->base_url() + "/v6/latest/USD"; }
  // The update time sent here becomes the item's note. Calling this again replaces the answer for
  // the path, which the table test below depends on.
  void rates(const Json& rates) {
    fx->answer_json("/v6/latest/USD", 200,
                    Json{{"result", "success"},
                         {"time_last_update_utc", "Thu, 01 Jan 2026 00:00:01 +0000"},
                         {"rates", rates}}
                        .dump());
  }
  // The ticker is wrapped in a list of one, since the collector reads its ticker from a list.
  void pair(const std::string& pair, const Json& ticker) {
    crypto->answer_json("/api/v4/spot/tickers?currency_pair=" + pair, 200, Json::array({ticker}).dump());
  }
  void forecast(const Json& answer) { weather->answer_json(app::registry::kWeatherPath, 200, answer.dump()); }
  // Uses the raw answer so that status and content type can be chosen; true ends the connection
  // with a proper TLS close, without which the client would report a read failure.
  void news_feed(int status, const std::string& body) {
    news->answer("/rss/scroll-news.xml", {http_response(status, "application/rss+xml", body), true});
  }
  // The latitude is filler beside the "current" object that holds the weather values.
  static Json reading(const Json& current) { return Json{{"latitude", 0}, {"current", current}}; }

  // The arguments select exchange rates, crypto, news and weather in that order; the result is the
  // bare list from the "items" member.
  Json items(bool f, bool c, bool n, bool w) { return collect_ticker_items(f, c, n, w)["items"]; }

  // Directories 0 to 3 belong to the services, and 4 holds the CA bundle, the settings file and
  // one test's broken CA file. They are declared before the servers, so they are removed after
  // them.
  test_support::TempDir dirs[5];
  std::unique_ptr<fakes::FakeHttpsServer> fx, crypto, news, weather;
};

TEST_F(Ticker, ExchangeRatesGiveTheLabelAndFourRows) {
  // Rates are per US dollar, so the yuan price of another currency is a quotient: 7.1 / 0.92 =
  // 7.7174 for the euro, 7.1 / 0.79 = 8.9873 for the pound. The yen is quoted per hundred: 100 *
  // 7.1 / 150 = 4.7333. The label keeps two decimals, the rows four.
  rates({{"USD", 1}, {"CNY", 7.1}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", 150}});
  const Json got = items(true, false, false, false);
  ASSERT_EQ(got.size(), 1u) << got.dump();
  const std::string url = fx_url();
  const Json want = {
      {"id", "fx"},
      {"title", "汇率"},
      {"label", "汇率  美元/人民币 7.10  欧元/人民币 7.72  英镑/人民币 8.99  100日元/人民币 4.73"},
      {"source", "ExchangeRate-API"},
      {"url", url},
      {"note", "Thu, 01 Jan 2026 00:00:01 +0000"},
      {"rows",
       {{{"label", "美元/人民币"}, {"value", "7.1000"}, {"hint", "1 美元"}, {"url", url}},
        {{"label", "欧元/人民币"}, {"value", "7.7174"}, {"hint", "1 欧元"}, {"url", url}},
        {{"label", "英镑/人民币"}, {"value", "8.9873"}, {"hint", "1 英镑"}, {"url", url}},
        {{"label", "100日元/人民币"}, {"value", "4.7333"}, {"hint", "100 日元"}, {"url", url}}}}};
  // An ordered_json object compares its members in sequence, so their order is checked here as
  // well as their values.
  EXPECT_EQ(got[0], want);
  const auto seen = fx->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].bytes.starts_with("GET /v6/latest/USD HTTP/1.1\r\n")) << seen[0].bytes;
  EXPECT_NE(seen[0].bytes.find("\r\nAccept: application/json\r\n"), std::string::npos);
}

TEST_F(Ticker, ExchangeRatesAreAllOrNothing) {
  struct Case {
    const char* what;
    Json rates;
    const char* label;  // nullptr: no item
  };
  // One unusable rate removes the whole item. The yuan rate may be 0 because it is only ever
  // divided, which gives 0.00 throughout; the other three are divisors and must be above zero.
  // Numbers written as strings are accepted, so "7.9e-1" counts as 0.79, but "inf", "nan" and the
  // overflowing "1e999" are not.
  const Case cases[] = {
      {"numeric strings",
       {{"CNY", "7.1"}, {"EUR", "0.92"}, {"GBP", "7.9e-1"}, {"JPY", "150"}},
       "汇率  美元/人民币 7.10  欧元/人民币 7.72  英镑/人民币 8.99  100日元/人民币 4.73"},
      {"CNY 0",
       {{"CNY", 0}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", 150}},
       "汇率  美元/人民币 0.00  欧元/人民币 0.00  英镑/人民币 0.00  100日元/人民币 0.00"},
      {"EUR 0", {{"CNY", 7.1}, {"EUR", 0}, {"GBP", 0.79}, {"JPY", 150}}, nullptr},
      {"GBP negative", {{"CNY", 7.1}, {"EUR", 0.92}, {"GBP", -0.79}, {"JPY", 150}}, nullptr},
      {"JPY missing", {{"CNY", 7.1}, {"EUR", 0.92}, {"GBP", 0.79}}, nullptr},
      {"EUR not a number", {{"CNY", 7.1}, {"EUR", "abc"}, {"GBP", 0.79}, {"JPY", 150}}, nullptr},
      {"EUR infinite", {{"CNY", 7.1}, {"EUR", "inf"}, {"GBP", 0.79}, {"JPY", 150}}, nullptr},
      {"CNY not a number", {{"CNY", "nan"}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", 150}}, nullptr},
      {"CNY overflowing", {{"CNY", "1e999"}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", 150}}, nullptr},
      {"JPY null", {{"CNY", 7.1}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    // Replaces the previous case's answer; the collection below then makes a fresh request.
    rates(c.rates);
    const Json got = items(true, false, false, false);
    if (c.label == nullptr) {
      EXPECT_TRUE(got.empty()) << c.what << ": " << got.dump();
    } else {
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0]["label"], c.label) << c.what;
    }
  }
  // Not an object of rates at all.
  fx->answer_json("/v6/latest/USD", 200, R"({"rates":[7.1]})");
  EXPECT_TRUE(items(true, false, false, false).empty());
}

TEST(TickerNumbers, OnlyWholeFiniteDecimalNumbersAreRead) {
  // The accepted text is an optional minus, digits, an optional fraction with digits on both sides
  // of the point, and an optional exponent. Spaces, a plus sign, hexadecimal and named values are
  // refused. Leading zeros are allowed although JSON forbids them in numbers, so "007" is 7. A
  // text that fits the form but overflows, such as "1e999", gives no value.
  const std::pair<Json, std::optional<double>> cases[] = {
      {Json(150), 150.0},
      {Json(-3), -3.0},
      {Json(0.92), 0.92},
      {Json("7.1"), 7.1},
      {Json("-0.5"), -0.5},
      {Json("2E3"), 2000.0},
      {Json("1e-2"), 0.01},
      {Json("007"), 7.0},
      {Json(""), std::nullopt},
      {Json(" 7.1"), std::nullopt},
      {Json("7.1 "), std::nullopt},
      {Json("+7"), std::nullopt},
      {Json("inf"), std::nullopt},
      {Json("-Infinity"), std::nullopt},
      {Json("nan"), std::nullopt},
      {Json("0x10"), std::nullopt},
      {Json(".5"), std::nullopt},
      {Json("5."), std::nullopt},
      {Json("1e"), std::nullopt},
      {Json("1e999"), std::nullopt},
      {Json("7,1"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    // Compared exactly, without a tolerance: the text must give the same double as the C++
    // literal.
    EXPECT_EQ(app::registry::json_lenient_number(value), want) << value.dump();
  }
}

TEST(TickerNumbers, FixedPointRoundsTiesToEvenAndKeepsNegativeZero) {
  using app::registry::fixed_decimals;
  // 0.125 and 0.375 are exact in binary, so both are true ties at two decimals: 0.12 and 0.38 are
  // the neighbours with an even last digit. A rule that rounds ties upward would give 0.13 here.
  EXPECT_EQ(fixed_decimals(0.125, 2), "0.12");
  EXPECT_EQ(fixed_decimals(0.375, 2), "0.38");
  EXPECT_EQ(fixed_decimals(2.5, 0), "2");
  EXPECT_EQ(fixed_decimals(3.5, 0), "4");
  // The sign survives rounding to zero, which is why the weather test expects "-0°" for -0.3
  // degrees.
  EXPECT_EQ(fixed_decimals(-0.3, 0), "-0");
  EXPECT_EQ(fixed_decimals(97123.456, 0), "97123");
  // 1e300 is written out as 301 digits, without an exponent, so the result's length cannot be
  // assumed small.
  EXPECT_EQ(fixed_decimals(1e300, 0).size(), 301u);
}

TEST_F(Ticker, CryptoSkipsAFailingPairAndReadsEachTicker) {
  // BTC is not answered (404); ETH's change is a JSON number and so no change text.
  pair("ETH_USDT", {{"last", "3456.5"}, {"change_percentage", -1.2}, {"high_24h", "3500"}, {"low_24h", "x"}});
  // The price is a number here and a string for ETH; both are read. The change is taken as text:
  // it is trimmed and given a percent sign, so "-0.50" keeps its last zero.
  pair("SOL_USDT", {{"last", 187.456}, {"change_percentage", " -0.50 "}});
  Json got = items(false, true, false, false);
  ASSERT_EQ(got.size(), 1u) << got.dump();
  // With BTC missing, the item's own link is that of the first pair that succeeded, ETH. The large
  // price has no decimals, and 3456.5 is a tie that goes to the even 3456, while 187.456 keeps two
  // decimals. The low value "x" cannot be read, so the hint holds just the high.
  const Json want = {{"id", "crypto"},
                     {"title", "数字货币"},
                     {"label", "币价  ETH 3456 美元  SOL 187.46 美元  -0.50%"},
                     {"source", "测试交易所"},
                     {"url", "https://exchange.test/trade/ETH_USDT"},
                     {"note", "现货最新价"},
                     {"rows",
                      {{{"label", "ETH"},
                        {"value", "3456 美元"},
                        {"hint", "24h 高 3500.00"},
                        {"url", "https://exchange.test/trade/ETH_USDT"}},
                       {{"label", "SOL"},
                        {"value", "187.46 美元  -0.50%"},
                        {"hint", ""},
                        {"url", "https://exchange.test/trade/SOL_USDT"}}}}};
  EXPECT_EQ(got[0], want);
  // The failed first request does not stop the other two pairs from being asked for.
  ASSERT_EQ(crypto->requests().size(), 3u);
  EXPECT_TRUE(crypto->requests()[0].bytes.starts_with(
      "GET /api/v4/spot/tickers?currency_pair=BTC_USDT HTTP/1.1\r\n"));

  pair("BTC_USDT",
       {{"last", 97123.456}, {"change_percentage", "2.35"}, {"high_24h", 98000}, {"low_24h", "95000.5"}});
  // ETH and SOL still have their earlier answers, so this run yields three pairs, with BTC back in
  // front.
  got = items(false, true, false, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["rows"][0], (Json{{"label", "BTC"},
                                     {"value", "97123 美元  2.35%"},
                                     {"hint", "24h 高 98000.00  24h 低 95000.50"},
                                     {"url", "https://exchange.test/trade/BTC_USDT"}}));
  EXPECT_TRUE(got[0]["label"].get<std::string>().starts_with("币价  BTC 97123 美元  2.35%  ETH 3456 美元"));

  // An empty list, a ticker without a readable price and a blank change.
  crypto->answer_json("/api/v4/spot/tickers?currency_pair=BTC_USDT", 200, "[]");
  // The new answer has no readable price, so ETH drops out although it succeeded in the runs
  // before.
  pair("ETH_USDT", {{"last", "inf"}});
  pair("SOL_USDT", {{"last", "1"}, {"change_percentage", "  "}});
  got = items(false, true, false, false);
  // One readable pair is enough for the item. The blank change adds neither text nor a percent
  // sign after the price.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["label"], "币价  SOL 1.00 美元");
  EXPECT_EQ(got[0]["rows"].size(), 1u);
}

TEST_F(Ticker, NewsTakesTheFirstEightHeadlinesInFeedOrder) {
  std::string body = "<?xml version=\"1.0\"?><rss><channel><title>频道</title>";
  // Twelve entries, one of them without a title, leave eleven headlines, so the limit of eight
  // does cut the list.
  for (int i = 0; i < 12; ++i) {
    if (i == 2) {
      body += rss_item("<link>http://x/none</link><description>无标题</description>");
    } else if (i == 0) {
      // The CDATA marks are removed and entities inside them are still decoded, so "&amp;" becomes
      // "&" here although XML would leave CDATA text alone. The link's "&amp;" is decoded in the
      // same way.
      body += rss_item(
          "<title> <![CDATA[甲 &amp; 乙]]> </title><link>http://news.test/a?x=1&amp;y=2</link>"
          "<pubDate>Thu, 01 Jan 2026 08:00:00 +0800</pubDate>");
    } else if (i == 1) {
      // "&amp;lt;" is decoded in two steps: "&amp;" becomes "&", which forms "&lt;", and that
      // becomes "<". The entry has no link, so its url below is empty.
      body += rss_item("<title>1 &amp;lt; 2 &quot;引&quot; &#39;号&apos;</title>");
    } else {
      body += rss_item("<title>标题" + std::to_string(i) + "</title><link>http://news.test/" +
                       std::to_string(i) + "</link>");
    }
  }
  body += "</channel></rss>";
  news_feed(200, body);
  const Json got = items(false, false, true, false);
  ASSERT_EQ(got.size(), 8u) << got.dump();
  // Numbers are given to the headlines that are kept, so the ids have no gap where the entry
  // without a title stood.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["id"], "news-" + std::to_string(i));
  // The publication date appears twice, as the item's note and as the value of its single row, and
  // it is passed on as the feed wrote it.
  EXPECT_EQ(got[0], (Json{{"id", "news-0"},
                          {"title", "甲 & 乙"},
                          {"label", "要闻  甲 & 乙"},
                          {"source", "中国新闻网"},
                          {"url", "http://news.test/a?x=1&y=2"},
                          {"note", "Thu, 01 Jan 2026 08:00:00 +0800"},
                          {"rows",
                           {{{"label", "甲 & 乙"},
                             {"value", "Thu, 01 Jan 2026 08:00:00 +0800"},
                             {"hint", ""},
                             {"url", "http://news.test/a?x=1&y=2"}}}}}));
  EXPECT_EQ(got[1]["title"], "1 < 2 \"引\" '号'");
  EXPECT_EQ(got[1]["url"], "");
  EXPECT_EQ(got[2]["title"], "标题3");  // the title-less chunk takes no index
  // The eight kept entries are 0, 1, 3, 4, 5, 6, 7 and 8, so index 7 holds entry 8.
  EXPECT_EQ(got[7]["title"], "标题8");

  const auto seen = news->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The whole request is compared: unlike the exchange-rate request, this one accepts any content
  // type.
  EXPECT_EQ(seen[0].bytes,
            "GET /rss/scroll-news.xml HTTP/1.1\r\nHost: localhost:" + std::to_string(news->port()) +
                "\r\nConnection: close\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n");
  EXPECT_EQ(seen[0].sni, "localhost");
}

TEST(TickerXml, ElementTextFollowsTheFirstOpeningMark) {
  using app::registry::xml_text_unescape;
  // The element is found by plain text search, not by an XML parser. The text runs from the first
  // exact opening mark to the next opening or closing mark, or to the end of the chunk. Blank text
  // counts as none. In the "&amp;gt;&amp;amp;" case the pass for "&amp;" gives "&gt;&amp;" and a
  // later pass turns "&gt;" into ">"; the remaining "&amp;" stays because its pass is over.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"<title>a</title>", "title", "a"},
      {"<title>a<title>b</title>", "title", "a"},              // a second opening mark ends it
      {"<title>runs to the end", "title", "runs to the end"},  // no closing mark
      {"<title attr=\"1\">a</title>", "title", std::nullopt},  // an opening mark with attributes is none
      {"<title>  </title>", "title", std::nullopt},
      {"<title><![CDATA[<![CDATA[x]]>]]></title>", "title", "x"},
      {"<title><![CDATA[]]></title>", "title", std::nullopt},
      {"<title>&amp;gt;&amp;amp;</title>", "title", ">&amp;"},  // each entity replaced once, in order
      {"<link>l</link><title>t</title>", "title", "t"},
      {"", "title", std::nullopt},
  };
  for (const auto& [chunk, tag, want] : cases) EXPECT_EQ(xml_text_unescape(chunk, tag), want) << chunk;
}

TEST_F(Ticker, AFailingNewsFeedLeavesTheOtherFeeds) {
  rates({{"CNY", 7.1}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", 150}});
  forecast(reading({{"temperature_2m", 1}}));
  // The body holds a usable headline, so if the item is missing, the status must have been the
  // reason.
  const std::string moved = "<rss><item><title>搬走了</title></item></rss>";
  for (const int status : {404, 301}) {
    news_feed(status, moved);
    const Json got = items(true, false, true, true);
    // The news feed leaves no placeholder behind: the two other items move together in their usual
    // order.
    ASSERT_EQ(got.size(), 2u) << status << ": " << got.dump();
    EXPECT_EQ(got[0]["id"], "fx");
    EXPECT_EQ(got[1]["id"], "weather");
  }
  // A body that is not framed as HTTP, and a feed without items.
  news->answer("/rss/scroll-news.xml", {"garbage", true});
  // The collection still returns normally; a response that cannot be read counts as no headlines.
  EXPECT_EQ(items(false, false, true, false).size(), 0u);
  news_feed(200, "<rss><channel><title>t</title></channel></rss>");
  EXPECT_EQ(items(false, false, true, false).size(), 0u);
}

TEST_F(Ticker, TheNewsRequestKeepsTheClientsResponseBound) {
  // A feed larger than the client takes is dropped, however well formed.
  std::string body = rss_item("<title>大</title>");
  // The headline comes first and the padding after it, so a response cut at 8 MiB would still show
  // it. Getting no item proves that the oversized response is refused as a whole.
  body += std::string((std::size_t{8} << 20) + 1024, ' ');
  news_feed(200, body);
  EXPECT_EQ(items(false, false, true, false).size(), 0u);
  // The same kind of feed at a small size is accepted, which leaves size as the cause of the empty
  // result above.
  news_feed(200, rss_item("<title>小</title>"));
  EXPECT_EQ(items(false, false, true, false).size(), 1u);
}

TEST_F(Ticker, TrustRootsThatFailToLoadAreLeftToTheHandshake) {
  // A CA file that is no PEM: the registry's request stops there, the news request's goes on
  // with the roots it has (the test CA through SSL_CERT_FILE).
  const auto broken = dirs[4].path() / "broken.pem";
  // The PEM marks are right but the content is not base64, so the file opens and fails only when
  // it is parsed.
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  news_feed(200, rss_item("<title>一</title>"));
  net::ExactHttpsOptions options;
  options.system_ca_file = broken.string();
  const std::string url = news->base_url() + "/rss/scroll-news.xml";
  auto strict = net::exact_https_get(url, options);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().message.starts_with("无法加载系统证书: ")) << strict.error().message;
  // Nothing else in the options changes, so this flag alone decides whether the failed load ends
  // the request.
  options.tolerate_root_failure = true;
  EXPECT_TRUE(net::exact_https_get(url, options));
}

TEST_F(Ticker, WeatherReadsOneReadingPerCity) {
  // A reading belongs to a city by its position, so leaving out the second does not shift the
  // names after it. Temperature must be a JSON number here: the string "30" drops the sixth city,
  // although rates and prices may be strings.
  forecast(
      Json::array({reading({{"temperature_2m", 21.6}, {"weather_code", 0}, {"wind_speed_10m", 7.5}}),
                   reading({{"weather_code", 3}}),  // no temperature: 上海 is left out
                   reading({{"temperature_2m", -0.3}, {"weather_code", 3.0}, {"wind_speed_10m", 12}}),
                   reading({{"temperature_2m", 9}, {"weather_code", 100}}),
                   reading({{"temperature_2m", 25}, {"weather_code", 95}}),
                   reading({{"temperature_2m", "30"}, {"weather_code", 61}}),  // a string is no temperature
                   reading({{"temperature_2m", 99}})}));                       // a seventh is not read
  const Json got = items(false, false, false, true);
  ASSERT_EQ(got.size(), 1u) << got.dump();
  // Values are rounded to whole numbers with ties to even: 21.6 gives 22 and wind 7.5 gives 8. The
  // code 3.0 is not a JSON integer and adds no description, so that hint holds only the wind; code
  // 100 has no description either, and without wind the hint is empty.
  EXPECT_EQ(got[0], (Json{{"id", "weather"},
                          {"title", "天气"},
                          {"label", "天气  北京 22°  东京 -0°  伦敦 9°  纽约 25°"},
                          {"source", "Open-Meteo"},
                          {"url", "https://weather.test/"},
                          {"note", "当前气温"},
                          {"rows",
                           {{{"label", "北京"}, {"value", "22°"}, {"hint", "晴  风 8 km/h"}, {"url", ""}},
                            {{"label", "东京"}, {"value", "-0°"}, {"hint", "风 12 km/h"}, {"url", ""}},
                            {{"label", "伦敦"}, {"value", "9°"}, {"hint", ""}, {"url", ""}},
                            {{"label", "纽约"}, {"value", "25°"}, {"hint", "雷雨"}, {"url", ""}}}}}));
  EXPECT_TRUE(weather->requests().at(0).bytes.starts_with("GET " + std::string(app::registry::kWeatherPath) +
                                                          " HTTP/1.1\r\n"));

  // A single object is the reading of the first city; a negative code describes nothing.
  forecast(reading({{"temperature_2m", 3}, {"weather_code", -1}, {"wind_speed_10m", 0.5}}));
  const Json one = items(false, false, false, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["label"], "天气  北京 3°");
  EXPECT_EQ(one[0]["rows"], (Json{{{"label", "北京"}, {"value", "3°"}, {"hint", "风 0 km/h"}, {"url", ""}}}));

  // A reading without a temperature leaves no city, and then the whole weather item is left out
  // rather than shown empty.
  forecast(Json::array({reading({{"weather_code", 1}})}));
  EXPECT_TRUE(items(false, false, false, true).empty());
}

TEST_F(Ticker, NothingSelectedMakesNoRequestAndFeedsKeepTheirOrder) {
  // With nothing selected the answer still has its "items" member, as an empty list, so callers
  // can read it without a check.
  EXPECT_EQ(collect_ticker_items(false, false, false, false), (Json{{"items", Json::array()}}));
  for (const auto* server : {fx.get(), crypto.get(), news.get(), weather.get()})
    EXPECT_TRUE(server->requests().empty());

  rates({{"CNY", 7.1}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", 150}});
  // BTC and ETH have no answer and fail; the crypto item exists through SOL alone.
  pair("SOL_USDT", {{"last", 1}});
  news_feed(200, rss_item("<title>一</title>") + rss_item("<title>二</title>"));
  forecast(reading({{"temperature_2m", 1}}));
  std::vector<std::string> ids;
  for (const auto& item : items(true, true, true, true)) ids.push_back(item["id"]);
  // The order is fixed as rates, crypto, news, weather, with the headlines in sequence between
  // their neighbours.
  EXPECT_EQ(ids, (std::vector<std::string>{"fx", "crypto", "news-0", "news-1", "weather"}));
}

TEST_F(Ticker, TheCommandChecksItsArgumentsBeforeFetching) {
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  {
    // The core lives in an inner block so that it is destroyed before the runtime stops; its
    // commands were registered with the runtime's executor.
    ipc_test::AppCore core(runtime, {.with_identity = false});
    ASSERT_TRUE(app::ipc::register_ticker_commands(core.dispatcher(), runtime.blocking_executor()));
    // The rates service is ready to answer, so the check that it saw no request is about the
    // arguments and not about a missing answer.
    rates({{"CNY", 7.1}, {"EUR", 0.92}, {"GBP", 0.79}, {"JPY", 150}});
    // The weather flag is absent; it is not taken as false, and the call fails.
    const auto missing = core.call("ticker_feed", {{"fx", true}, {"crypto", false}, {"news", false}});
    EXPECT_FALSE(missing.ok);
    // "false" as a string is refused, not converted to a boolean.
    const auto text =
        core.call("ticker_feed", {{"fx", true}, {"crypto", "false"}, {"news", false}, {"weather", false}});
    EXPECT_FALSE(text.ok);
    EXPECT_TRUE(fx->requests().empty());
    const auto answered =
        core.call("ticker_feed", {{"fx", true}, {"crypto", false}, {"news", false}, {"weather", true}});
    ASSERT_TRUE(answered.ok) << answered.error;
    // A feed that fails leaves the command successful: it just adds no item.
    ASSERT_EQ(answered.value["items"].size(), 1u);  // the weather service answers 404
    EXPECT_EQ(answered.value["items"][0]["id"], "fx");
  }
  // Stop has to come before join, which waits for the runtime's threads to finish.
  runtime.stop();
  runtime.join();
}

TEST(TickerSettingsFile, LaysItsMembersOverTheBuiltInOnes) {
  test_support::TempDir dir;
  const auto file = dir.path() / "feeds.json";
  const auto builtin = app::registry::builtin_ticker_settings();
  EXPECT_EQ(builtin.news_port, 443);
  ASSERT_EQ(builtin.news_link_prefixes.size(), 2u);

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // settings are read.
  std::ofstream(file) << R"({"newsHost":"n.test","newsPort":8443,"newsLinkPrefixes":["http://n.test/"]})";
  ::setenv(app::registry::kTickerFeedsVariable, file.c_str(), 1);
  // The file is read again on each call, not kept from the first: the test rewrites it further
  // down and expects the next call to notice.
  auto read = app::registry::ticker_settings();
  EXPECT_EQ(read.news_host, "n.test");
  EXPECT_EQ(read.news_port, 8443);
  // Members that the file does not name keep their built-in values.
  EXPECT_EQ(read.fx_host, builtin.fx_host);
  EXPECT_EQ(read.weather_home, builtin.weather_home);
  // The browser opener takes the news site's plain links from the same settings.
  EXPECT_TRUE(app::ipc::https_link_for_browser("http://n.test/story"));
  // The file's prefix list replaces the built-in list rather than adding to it, so a link that was
  // accepted by default is now refused.
  EXPECT_FALSE(app::ipc::https_link_for_browser(builtin.news_link_prefixes[0] + "story"));

  // Opening the file this way truncates it, so the earlier members are gone. Text that is not JSON
  // gives the built-in settings instead of an error, and so does the missing file below.
  std::ofstream(file) << "{not json";
  EXPECT_EQ(app::registry::ticker_settings().news_host, builtin.news_host);
  ::setenv(app::registry::kTickerFeedsVariable, (dir.path() / "absent.json").c_str(), 1);
  EXPECT_EQ(app::registry::ticker_settings().fx_port, builtin.fx_port);
  ::unsetenv(app::registry::kTickerFeedsVariable);
  EXPECT_EQ(app::registry::ticker_settings().news_link_prefixes, builtin.news_link_prefixes);
}

}  // namespace ticker_feed_test
