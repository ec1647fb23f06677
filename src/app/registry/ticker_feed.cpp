/*
 * Turns four HTTPS feeds into one JSON list of ticker items. A coroutine passes the four choices
 * to a blocking worker, which loads the settings once and runs the chosen fetchers in turn. A
 * fetcher requests, checks the members it needs and formats the texts; on failure it gives nothing
 * or an empty list, so the other feeds still show. Rates, crypto and weather arrive as parsed
 * JSON, while news is cut out of the raw body text. Calls share only constant tables and the
 * record descriptors, which are built on first use.
 */
#include "app/registry/ticker_feed.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "app/registry/registry_http.hpp"
#include "app/registry/ticker_text.hpp"
#include "base/async.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "net/exact_https.hpp"
#include "net/exact_response.hpp"

namespace app::registry {

namespace ticker_feed_detail {

constexpr base::Logger kLog{"quorvel_app_lib::registry::ticker"};

// Bounds the items made, not the pieces looked at: a piece without a headline does not count.
constexpr std::size_t kMaxNewsItems = 8;
constexpr std::chrono::seconds kNewsIoTimeout{12};
constexpr const char* kNewsSource = "中国新闻网";
constexpr const char* kFxSource = "ExchangeRate-API";
constexpr const char* kWeatherSource = "Open-Meteo";

struct CryptoPair {
  const char* symbol;
  const char* pair;
};
// The symbol is shown; the pair goes into both the request's query and the trade page link. Rows
// keep this order, and the first pair that gives a price supplies the whole item's link.
constexpr std::array<CryptoPair, 3> kPairs{{{"BTC", "BTC_USDT"}, {"ETH", "ETH_USDT"}, {"SOL", "SOL_USDT"}}};

// Matched by index to the coordinates in kWeatherPath: index 2, 东京, belongs to 35.68 and 139.69.
// Adding, removing or moving a city means the same change in the latitude list and in the
// longitude list.
constexpr std::array<const char*, 6> kCities{"北京", "上海", "东京", "伦敦", "纽约", "新加坡"};

// The member `key` of an object, or nothing.
const base::Json* member(const base::Json& value, const char* key) {
  // Callers may pass whatever a feed sent: an array, a string or null simply has no members.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  // Points into `value`, so it holds only while that document lives unchanged.
  return it == value.end() ? nullptr : &*it;
}

// The value at a JSON Pointer made of object keys ("/a/b" as {"a", "b"}).
const base::Json* at_pointer(const base::Json& value, std::initializer_list<const char*> keys) {
  const base::Json* at = &value;
  for (const char* key : keys) {
    // A missing key or a non-object on the way ends the walk, so callers need a single null test
    // for the whole path.
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A member that is absent, not numeric or not finite gives nothing in each case, so one test
// covers them.
std::optional<double> lenient_member(const base::Json& value, const char* key) {
  const base::Json* found = member(value, key);
  return found == nullptr ? std::nullopt : json_lenient_number(*found);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Separators stand only between parts: three parts get two, and an empty list gives an empty
    // text.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The description of each weather code; any other code has none.
constexpr std::pair<std::int64_t, const char*> kWeatherCodes[] = {
    {0, "晴"},  {1, "少云"}, {2, "少云"}, {3, "阴"},  {45, "雾"},   {48, "雾"},   {51, "雨"},
    {53, "雨"}, {55, "雨"},  {56, "雨"},  {57, "雨"}, {61, "雨"},   {63, "雨"},   {65, "雨"},
    {66, "雨"}, {67, "雨"},  {80, "雨"},  {81, "雨"}, {82, "雨"},   {71, "雪"},   {73, "雪"},
    {75, "雪"}, {77, "雪"},  {85, "雪"},  {86, "雪"}, {95, "雷雨"}, {96, "雷雨"}, {99, "雷雨"},
};

// An unknown code gives an empty text, which leaves the hint with the wind alone.
std::string weather_description(std::int64_t code) {
  for (const auto& [known, text] : kWeatherCodes) {
    if (known == code) return text;
  }
  return "";
}

// An integer code (unsigned or signed JSON integer); a float or anything else is no code.
std::optional<std::int64_t> integer_code(const base::Json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned values are taken first because is_number_integer is true of them as well. A value
  // above INT64_MAX gives nothing here instead of wrapping to a negative code.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// The news request: its own Accept header and shorter socket waits, on the shared client with its
// bounds of response size and total time; the trust roots' failure to load is left to the
// handshake.
std::optional<std::string> fetch_news_body(const TickerSettings& settings) {
  net::ExactHttpsOptions options;
  options.limits.io_timeout = kNewsIoTimeout;
  options.accept = "*/*";
  options.tolerate_root_failure = true;
  auto raw = net::exact_https_get(https_origin(settings.news_host, settings.news_port) + kNewsPath, options);
  if (!raw) {
    kLog.debug("news feed: " + raw.error().message);
    return std::nullopt;
  }
  // The client's result must first be parsed into status and body; a failure at either stage is
  // logged at debug level and ends as no body.
  auto response = net::registry_parse_response(*raw);
  if (!response) {
    kLog.debug("news feed: " + response.error().message);
    return std::nullopt;
  }
  // Only a 2xx body is passed on, so an error page is not searched for headlines.
  if (response->status < 200 || response->status > 299) {
    kLog.debug("news feed: status " + std::to_string(response->status));
    return std::nullopt;
  }
  // The body is a member, not a local variable, so without the move it would be copied.
  return std::move(response->body);
}

}  // namespace ticker_feed_detail

namespace json = base::json;

// The std::type_identity parameter carries no data; it selects the overload by type. The quoted
// names are the JSON member names, so renaming a C++ member leaves the answer's format alone,
// while changing a string changes it. The static descriptor is built on the first call and stays
// valid for the references handed out.
const json::RecordSpec& json_spec(std::type_identity<TickerRow>) {
  static const json::RecordSpec descriptor =
      json::record<TickerRow>("TickerRow", {
                                               json::field("label", &TickerRow::label),
                                               json::field("value", &TickerRow::value),
                                               json::field("hint", &TickerRow::hint),
                                               json::field("url", &TickerRow::url),
                                           });
  return descriptor;
}

const json::RecordSpec& json_spec(std::type_identity<TickerItem>) {
  static const json::RecordSpec descriptor =
      json::record<TickerItem>("TickerItem", {
                                                 json::field("id", &TickerItem::id),
                                                 json::field("title", &TickerItem::title),
                                                 json::field("label", &TickerItem::label),
                                                 json::field("source", &TickerItem::source),
                                                 json::field("url", &TickerItem::url),
                                                 json::field("note", &TickerItem::note),
                                                 json::field("rows", &TickerItem::rows),
                                             });
  return descriptor;
}

// Takes the texts by value and moves them in. All four are strings, so arguments in the wrong
// order still compile: label, value, hint, url.
TickerRow ticker_row(std::string label, std::string value, std::string hint, std::string url) {
  return TickerRow{std::move(label), std::move(value), std::move(hint), std::move(url)};
}

// One request tells how much of each currency a dollar buys, and the other prices in yuan are
// cross rates through the dollar. All four rates are needed; one missing or unreadable rate costs
// the whole item.
std::optional<TickerItem> ticker_fetch_fx(const TickerSettings& settings) {
  using namespace ticker_feed_detail;
  const std::string url = https_origin(settings.fx_host, settings.fx_port) + kFxPath;
  auto answer = registry_https_request(url);
  if (!answer) {
    kLog.debug("rates feed: " + answer.error().message);
    return std::nullopt;
  }
  const base::Json* rates = member(*answer, "rates");
  if (rates == nullptr) return std::nullopt;
  const auto cny = lenient_member(*rates, "CNY");
  const auto eur = lenient_member(*rates, "EUR");
  const auto gbp = lenient_member(*rates, "GBP");
  const auto jpy = lenient_member(*rates, "JPY");
  if (!cny || !eur || !gbp || !jpy) return std::nullopt;
  // These three are divisors below, so zero and negative rates are turned away first.
  if (!(*eur > 0) || !(*gbp > 0) || !(*jpy > 0)) return std::nullopt;
  // With CNY 7.2, EUR 0.9, GBP 0.8 and JPY 150, a dollar is 7.2 yuan, a euro 7.2 / 0.9 = 8, a
  // pound 9, and a hundred yen 7.2 / 150 * 100 = 4.8.
  const double dollar = *cny;
  const double euro = *cny / *eur;
  const double pound = *cny / *gbp;
  const double hundred_yen = *cny / *jpy * 100;

  TickerItem item;
  item.id = "fx";
  item.title = "汇率";
  // The scrolling line shows two decimals and the rows below four: 7.2 reads 7.20 here and 7.2000
  // there.
  item.label = "汇率  美元/人民币 " + fixed_decimals(dollar, 2) + "  欧元/人民币 " + fixed_decimals(euro, 2) +
               "  英镑/人民币 " + fixed_decimals(pound, 2) + "  100日元/人民币 " +
               fixed_decimals(hundred_yen, 2);
  item.source = kFxSource;
  item.url = url;
  // The time is optional: when it is missing or not a string, the note stays empty and the item is
  // still made.
  if (const base::Json* time = member(*answer, "time_last_update_utc"); time != nullptr && time->is_string())
    item.note = time->get<std::string>();
  item.rows = {ticker_row("美元/人民币", fixed_decimals(dollar, 4), "1 美元", url),
               ticker_row("欧元/人民币", fixed_decimals(euro, 4), "1 欧元", url),
               ticker_row("英镑/人民币", fixed_decimals(pound, 4), "1 英镑", url),
               ticker_row("100日元/人民币", fixed_decimals(hundred_yen, 4), "100 日元", url)};
  return item;
}

// Sends one request per pair. A pair that fails or has no readable price is skipped and the item
// is made from the rest. pair_texts and rows grow together, so the scrolling line and the detail
// rows name the same pairs in the same order.
std::optional<TickerItem> ticker_fetch_crypto(const TickerSettings& settings) {
  using namespace ticker_feed_detail;
  const std::string origin = https_origin(settings.crypto_host, settings.crypto_port);
  std::vector<std::string> pair_texts;
  std::vector<TickerRow> rows;
  for (const auto& [symbol, pair] : kPairs) {
    auto answer = registry_https_request(origin + kCryptoPath + pair);
    if (!answer) {
      kLog.debug(std::string("crypto feed ") + pair + ": " + answer.error().message);
      continue;
    }
    // Checked before indexing: a numeric index throws on an object, and on an empty non-const
    // array it would add a null element.
    if (!answer->is_array() || answer->empty()) continue;
    const base::Json& ticker = (*answer)[0];
    const auto price = lenient_member(ticker, "last");
    if (!price) continue;
    std::string change;
    // The change is kept as the text the feed sent, only trimmed, so its sign and digits stay as
    // they are: "-1.25" is shown as "-1.25%". Anything but a string leaves the change out.
    if (const base::Json* c = member(ticker, "change_percentage"); c != nullptr && c->is_string())
      change = std::string(base::trim_unicode_space(c->get_ref<const std::string&>()));
    std::vector<std::string> hints;
    // High and low are each optional; with one of them missing, join adds no stray separator.
    if (const auto high = lenient_member(ticker, "high_24h"))
      hints.push_back("24h 高 " + fixed_decimals(*high, 2));
    if (const auto low = lenient_member(ticker, "low_24h"))
      hints.push_back("24h 低 " + fixed_decimals(*low, 2));
    // Wrapped so that == compares characters; between two plain pointers it would compare
    // addresses.
    const std::string_view sym = symbol;
    // A BTC price of 64250.4 shows as 64250, a SOL price of 142.5 as 142.50.
    const int decimals = sym == "BTC" || sym == "ETH" ? 0 : 2;
    const std::string price_text = fixed_decimals(*price, decimals) + " 美元";
    const std::string change_text = change.empty() ? std::string() : "  " + change + "%";
    pair_texts.push_back(std::string(symbol) + " " + price_text + change_text);
    rows.push_back(ticker_row(symbol, price_text + change_text, join(hints, "  "),
                              settings.exchange_site + "/trade/" + pair));
  }
  // Past this line rows has a first element, which rows.front() below relies on.
  if (rows.empty()) return std::nullopt;
  TickerItem item;
  item.id = "crypto";
  item.title = "数字货币";
  item.label = "币价  " + join(pair_texts, "  ");
  item.source = settings.exchange_name;
  // Read before rows is moved into the item, since the moved-from vector may have no first
  // element.
  item.url = rows.front().url;
  item.note = "现货最新价";
  item.rows = std::move(rows);
  return item;
}

// Finds items by plain text search for their opening mark, not with an XML parser. What stands
// before the first mark, such as the channel's own title, is not taken for a headline. A failed
// fetch gives an empty list.
std::vector<TickerItem> ticker_fetch_news(const TickerSettings& settings) {
  using namespace ticker_feed_detail;
  std::vector<TickerItem> items;
  const auto body = fetch_news_body(settings);
  if (!body) return items;
  constexpr std::string_view kItemMark = "<item>";
  const std::string_view text = *body;
  std::size_t at = text.find(kItemMark);
  while (at != std::string_view::npos && items.size() < kMaxNewsItems) {
    const std::size_t begin = at + kItemMark.size();
    const std::size_t next = text.find(kItemMark, begin);
    // A piece ends where the next mark starts; the last one runs to the end of the text, as substr
    // takes npos to mean all that is left.
    const std::string_view chunk = text.substr(begin, next == std::string_view::npos ? next : next - begin);
    // Must come before the `continue` below, or a piece without a headline would be read again
    // without end.
    at = next;
    auto headline = xml_text_unescape(chunk, "title");
    if (!headline) continue;
    // Only the headline is required; a missing link or date becomes an empty text.
    const std::string link = xml_text_unescape(chunk, "link").value_or("");
    const std::string date = xml_text_unescape(chunk, "pubDate").value_or("");
    TickerItem item;
    // Numbered by items kept: if the second piece has no headline, the third becomes "news-1" and
    // the ids have no gap.
    item.id = "news-" + std::to_string(items.size());
    item.title = *headline;
    item.label = "要闻  " + *headline;
    item.source = kNewsSource;
    item.url = link;
    item.note = date;
    item.rows = {ticker_row(*headline, date, "", link)};
    items.push_back(std::move(item));
  }
  return items;
}

// One request covers all the cities. A city without a numeric temperature is left out, and the
// item is dropped only when no city remains.
std::optional<TickerItem> ticker_fetch_weather(const TickerSettings& settings) {
  using namespace ticker_feed_detail;
  auto answer =
      registry_https_request(https_origin(settings.weather_host, settings.weather_port) + kWeatherPath);
  if (!answer) {
    kLog.debug("weather feed: " + answer.error().message);
    return std::nullopt;
  }
  // These point into `answer`, which must stay alive and unchanged until the loop below is done.
  std::vector<const base::Json*> readings;
  if (answer->is_array()) {
    // Stops at the shorter of the answer and the city table, which keeps kCities[k] below in
    // range.
    for (std::size_t i = 0; i < answer->size() && i < kCities.size(); ++i) readings.push_back(&(*answer)[i]);
  } else {
    // A lone object is taken as the reading of the first city.
    readings.push_back(&*answer);
  }
  std::vector<std::string> city_texts;
  std::vector<TickerRow> rows;
  // k is the place in the answer, so a skipped reading does not shift the names: with no
  // temperature at index 1, index 2 is still 东京.
  for (std::size_t k = 0; k < readings.size(); ++k) {
    const base::Json& reading = *readings[k];
    const base::Json* temperature = at_pointer(reading, {"current", "temperature_2m"});
    if (temperature == nullptr || !temperature->is_number()) continue;
    const auto code = integer_code(at_pointer(reading, {"current", "weather_code"}));
    const base::Json* wind = at_pointer(reading, {"current", "wind_speed_10m"});
    // Code and wind only fill the hint, so a row does without either. Code 61 with a wind of 12.4
    // gives "雨  风 12 km/h"; without a known code, the wind stands alone with no leading blanks.
    std::string hint = code ? weather_description(*code) : std::string();
    if (wind != nullptr && wind->is_number()) {
      if (!hint.empty()) hint += "  ";
      hint += "风 " + fixed_decimals(wind->get<double>(), 0) + " km/h";
    }
    const std::string degrees = fixed_decimals(temperature->get<double>(), 0) + "°";
    city_texts.push_back(std::string(kCities[k]) + " " + degrees);
    rows.push_back(ticker_row(kCities[k], degrees, hint, ""));
  }
  if (rows.empty()) return std::nullopt;
  TickerItem item;
  item.id = "weather";
  item.title = "天气";
  item.label = "天气  " + join(city_texts, "  ");
  item.source = kWeatherSource;
  item.url = settings.weather_home;
  item.note = "当前气温";
  item.rows = std::move(rows);
  return item;
}

base::Json collect_ticker_items(bool fx, bool crypto, bool news, bool weather) {
  base::Json items = base::Json::array();
  // With no feed chosen, neither the environment nor a settings file is read, and the answer is
  // {"items": []}.
  const TickerSettings settings = fx || crypto || news || weather ? ticker_settings() : TickerSettings{};
  const auto add = [&](const TickerItem& item) { items.push_back(json::to_value(item)); };
  if (fx) {
    if (auto item = ticker_fetch_fx(settings)) add(*item);
  }
  if (crypto) {
    if (auto item = ticker_fetch_crypto(settings)) add(*item);
  }
  if (news) {
    for (const TickerItem& item : ticker_fetch_news(settings)) add(item);
  }
  if (weather) {
    if (auto item = ticker_fetch_weather(settings)) add(*item);
  }
  base::Json answer = base::Json::object();
  // The member is present even when no feed gave an item, so a failed feed looks the same as one
  // not chosen.
  answer["items"] = std::move(items);
  return answer;
}

namespace ticker_feed_detail {

// Carries the choices by value, so the job refers to nothing of its caller while it runs on the
// worker.
struct Collect {
  bool fx, crypto, news, weather;
  base::Json operator()() const { return collect_ticker_items(fx, crypto, news, weather); }
};

}  // namespace ticker_feed_detail

boost::asio::awaitable<base::Result<base::Json>> ticker_feed(boost::asio::any_io_executor blocking, bool fx,
                                                             bool crypto, bool news, bool weather) {
  // Named: g++ 12 frees brace temporaries of a co_await twice.
  ticker_feed_detail::Collect collect{fx, crypto, news, weather};
  // The fetchers have already turned failed requests into missing items, so what is caught here is
  // an exception out of the job, passed on as a failed result.
  try {
    co_return co_await base::run_blocking(std::move(blocking), collect);
  } catch (const std::exception& e) {
    co_return base::fail(e.what());
  }
}

}  // namespace app::registry
