// Where the status-bar ticker fetches its four feeds: host and port of the exchange-rate, crypto,
// news and weather services, the exchange's trade site and display name, the weather service's
// home page, and the news site's plain-http link prefixes (which open_https also accepts).
// Built-in defaults; the environment variable TILVARON_TICKER_FEEDS may name a JSON file whose
// members take the place of the defaults they name (test runs).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json_fwd.hpp"

namespace app::registry {

inline constexpr const char* kTickerFeedsVariable = "TILVARON_TICKER_FEEDS";

struct TickerSettings {
  std::string fx_host;
  std::uint16_t fx_port = 443;
  std::string crypto_host;
  std::uint16_t crypto_port = 443;
  std::string exchange_site;  // https origin of the trade pages, no trailing slash
  std::string exchange_name;  // shown as the crypto item's source
  std::string news_host;
  std::uint16_t news_port = 443;
  std::vector<std::string> news_link_prefixes;  // "http://…/", each ending in "/"
  std::string weather_host;
  std::uint16_t weather_port = 443;
  std::string weather_home;  // the weather item's link
};

const base::json::RecordSpec& json_spec(std::type_identity<TickerSettings>);

// The built-in settings.
TickerSettings builtin_ticker_settings();

// The built-in settings with the members of the file named by TILVARON_TICKER_FEEDS laid over
// them; the built-in ones alone when the variable is unset or the file cannot be read or parsed.
TickerSettings ticker_settings();

// "https://<host>" with ":<port>" unless the port is 443.
std::string https_origin(const std::string& host, std::uint16_t port);

}  // namespace app::registry
