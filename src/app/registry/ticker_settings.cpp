/*
 * Loads the ticker's feed settings from an optional JSON file laid over built-in values. The
 * source is chosen afresh on each call, nothing being cached, and a file that cannot be read or
 * parsed is logged and replaced by the built-in values, so callers have no error to handle. The
 * record description ties JSON names to members and takes defaults from the same built-in
 * function. https_origin turns a host and port into the address that request paths are appended
 * to.
 */
#include "app/registry/ticker_settings.hpp"

#include <cstdlib>

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/stored_file.hpp"

namespace app::registry {

namespace ticker_settings_detail {

constexpr base::Logger kLog{"quorvel_app_lib::registry::ticker"};

namespace json = base::json;

}  // namespace ticker_settings_detail

const base::json::RecordSpec& json_spec(std::type_identity<TickerSettings>) {
  namespace json = ticker_settings_detail::json;
  // `defaulted` is what allows a partial file: {"newsPort": 8443} changes that port and keeps the
  // rest.
  static const json::RecordSpec descriptor =
      json::record<TickerSettings>("TickerSettings",
                                   {
                                       json::field("fxHost", &TickerSettings::fx_host),
                                       json::field("fxPort", &TickerSettings::fx_port),
                                       json::field("cryptoHost", &TickerSettings::crypto_host),
                                       json::field("cryptoPort", &TickerSettings::crypto_port),
                                       json::field("exchangeSite", &TickerSettings::exchange_site),
                                       json::field("exchangeName", &TickerSettings::exchange_name),
                                       json::field("newsHost", &TickerSettings::news_host),
                                       json::field("newsPort", &TickerSettings::news_port),
                                       json::field("newsLinkPrefixes", &TickerSettings::news_link_prefixes),
                                       json::field("weatherHost", &TickerSettings::weather_host),
                                       json::field("weatherPort", &TickerSettings::weather_port),
                                       json::field("weatherHome", &TickerSettings::weather_home),
                                   })
          .defaulted(&builtin_ticker_settings);
  return descriptor;
}

// The ports are not set here; they keep the 443 of the struct's own initialisers.
TickerSettings builtin_ticker_settings() {
  TickerSettings s;
  s.fx_host = "fx.quorvel.io";
  s.crypto_host = "crypto.quorvel.io";
  s.exchange_site = "https://exchange.quorvel.io";
  s.exchange_name = "交易所";
  s.news_host = TILVARON_NEWS_HOST;
  // The closing slash ends the host name, so a prefix match cannot run on into a longer host.
  s.news_link_prefixes = {std::string("http://") + TILVARON_NEWS_HOST + "/",
                          std::string("http://www.") + TILVARON_NEWS_HOST + "/"};
  s.weather_host = "weather.quorvel.io";
  s.weather_home = "https://weather.quorvel.io/";
  return s;
}

TickerSettings ticker_settings() {
  using namespace ticker_settings_detail;
  const char* file = std::getenv(kTickerFeedsVariable);
  // An empty variable counts as unset and, unlike an unreadable file, logs no warning.
  if (file == nullptr || *file == '\0') return builtin_ticker_settings();
  auto text = base::read_stored_file(file);
  // Two layers are tested, the read's result and the text inside it; both must hold before **text
  // is used.
  if (!text || !*text) {
    kLog.warn(std::string("ticker feed settings unreadable, built-in ones used: ") + file);
    return builtin_ticker_settings();
  }
  auto settings = json::parse_text<TickerSettings>(**text);
  if (!settings) {
    kLog.warn("ticker feed settings do not parse, built-in ones used: " + settings.error().display());
    return builtin_ticker_settings();
  }
  return std::move(*settings);
}

std::string https_origin(const std::string& host, std::uint16_t port) {
  std::string origin = "https://" + host;
  if (port != 443) origin += ":" + std::to_string(port);
  return origin;
}

}  // namespace app::registry
