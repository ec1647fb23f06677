/*
 * Builds the account side's default addresses from build-time macros; the environment can replace
 * the registry's, and the news prefixes come from the ticker settings on each call.
 */
#include "app/registry/registry_settings.hpp"

#include "app/registry/ticker_settings.hpp"

#include <cstdlib>
#include <string_view>

namespace app::registry {

std::string default_registry_url() {
  if (const char* env = std::getenv("TILVARON_REGISTRY_URL"); env != nullptr) {
    const std::string_view value(env);
    // Returned untrimmed; only an all-blank value falls through to the built-in address.
    if (value.find_first_not_of(" \t\r\n") != std::string_view::npos) return std::string(value);
  }
  return TILVARON_REGISTRY_URL;
}

std::string default_relay_url() { return std::string("https://") + TILVARON_RELAY_HOST + ":8443"; }

std::string default_pkarr_url() { return std::string("https://") + TILVARON_RELAY_HOST + ":8444/pkarr"; }

std::vector<std::string> news_link_prefixes() { return ticker_settings().news_link_prefixes; }

}  // namespace app::registry
