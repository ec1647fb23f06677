/*
 * Turns three texts into the relay, discovery and DNS settings. Each text comes from the
 * environment if its variable is set, otherwise from the build, and both sources pass through the
 * same splitting and trimming.
 */
#include "app/connection/nat_settings.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace app::connection {

namespace nat_settings_detail {

std::string_view trim_blanks_of(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists here, so the last search cannot fail: " ab " gives first 1, last
  // 2, length 2.
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// "a, ,b," yields "a" and "b": the blank entry and the one after the last comma are dropped.
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    const auto entry = trim_blanks_of(text.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view setting(const char* name, std::string_view built_in) {
  // A variable set to an empty text still wins, which lets a user switch a built-in service off.
  if (const char* env = std::getenv(name); env != nullptr) return env;
  return built_in;
}

}  // namespace nat_settings_detail

p2p::NatDefaults nat_defaults_from(std::string_view relay_urls, std::string_view pkarr_urls,
                                   std::string_view dns_origin) {
  using namespace nat_settings_detail;
  p2p::NatDefaults out;
  out.relay_urls = comma_list(relay_urls);
  out.pkarr_urls = comma_list(pkarr_urls);
  if (const auto origin = trim_blanks_of(dns_origin); !origin.empty()) out.dns_origin = std::string(origin);
  return out;
}

p2p::NatDefaults nat_defaults_setting() {
  using namespace nat_settings_detail;
  return nat_defaults_from(setting("TILVARON_NAT_RELAY_URLS", TILVARON_NAT_RELAY_URLS),
                           setting("TILVARON_NAT_PKARR_URLS", TILVARON_NAT_PKARR_URLS),
                           setting("TILVARON_NAT_DNS_ORIGIN", TILVARON_NAT_DNS_ORIGIN));
}

}  // namespace app::connection
