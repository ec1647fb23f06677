// The status-bar ticker's back end: exchange rates, crypto prices, news headlines and city
// weather fetched from four outside HTTPS services and turned into display-ready items. Nothing
// is kept between calls; a feed that cannot be fetched or read contributes no item.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/registry/ticker_settings.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::registry {

// One detail line of an item.
struct TickerRow {
  std::string label;
  std::string value;
  std::string hint;
  std::string url;
};

// One entry of the answer: "fx", "crypto", "news-<n>" or "weather".
struct TickerItem {
  std::string id;
  std::string title;   // the detail page's heading
  std::string label;   // the text in the scrolling line
  std::string source;  // the data source's display name
  std::string url;     // the source of the whole item
  std::string note;    // shown after the source; may be empty
  std::vector<TickerRow> rows;
};

const base::json::RecordSpec& json_spec(std::type_identity<TickerRow>);
const base::json::RecordSpec& json_spec(std::type_identity<TickerItem>);

TickerRow ticker_row(std::string label, std::string value, std::string hint, std::string url);

// The request paths of the four services.
inline constexpr const char* kFxPath = "/v6/latest/USD";
inline constexpr const char* kCryptoPath = "/api/v4/spot/tickers?currency_pair=";
inline constexpr const char* kNewsPath = "/rss/scroll-news.xml";
inline constexpr const char* kWeatherPath =
    "/v1/forecast?latitude=39.90,31.23,35.68,51.51,40.71,1.35&longitude=116.40,121.47,139.69,-0.13,-74.01,"
    "103.82&current=temperature_2m,weather_code,wind_speed_10m";

// The fetchers; each blocks for its requests, one after the other.
std::optional<TickerItem> ticker_fetch_fx(const TickerSettings& settings);
std::optional<TickerItem> ticker_fetch_crypto(const TickerSettings& settings);
std::vector<TickerItem> ticker_fetch_news(const TickerSettings& settings);  // 0 to 8 items
std::optional<TickerItem> ticker_fetch_weather(const TickerSettings& settings);

// The items of the selected feeds in the order rates, crypto, news, weather, as
// {"items": [...]}; reads the feed settings once. Blocking.
base::Json collect_ticker_items(bool fx, bool crypto, bool news, bool weather);

// The ticker_feed command's body: collect_ticker_items on one worker of `blocking`; fails only
// with the text of a worker that ended abnormally.
boost::asio::awaitable<base::Result<base::Json>> ticker_feed(boost::asio::any_io_executor blocking, bool fx,
                                                             bool crypto, bool news, bool weather);

}  // namespace app::registry
