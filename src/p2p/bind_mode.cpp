/*
 * Works out which relays and discovery services an endpoint gets from its bind mode.
 * discovery_settings recasts the process-wide Nat defaults as a SelfHost value, so both modes go
 * through self_host_settings and its URL checks; Lan yields empty settings. The defaults are
 * copied in and out under a mutex, so setting them later does not alter settings already made.
 */
#include "p2p/bind_mode.hpp"

#include <mutex>
#include <string_view>

#include "p2p/url_check.hpp"

namespace p2p {

namespace bind_mode_detail {

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  // A piece of nothing but blanks becomes empty, which self_host_settings skips.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::mutex nat_defaults_mutex;  // guards nat_defaults_value
NatDefaults nat_defaults_value;

std::expected<DiscoverySettings, TransportError> self_host_settings(const BindMode::SelfHost& mode) {
  DiscoverySettings out;
  // Every comma-separated piece of pkarr_url names a discovery endpoint: one service
  // publishes to it and one resolves through it.
  std::string_view rest = mode.pkarr_url;
  while (true) {
    const auto comma = rest.find(',');
    // For the last piece comma is npos, and substr then takes all that is left. Thus "a, ,b"
    // yields a and b, and an empty pkarr_url yields no service.
    const std::string_view piece = trim_blanks(rest.substr(0, comma));
    if (!piece.empty()) {
      // The first bad URL fails the whole call; what was collected before it is dropped.
      if (auto bad = absolute_url_error(piece)) return std::unexpected(TransportError{std::move(*bad)});
      out.services.push_back({DiscoveryKind::PkarrPublisher, std::string(piece)});
      out.services.push_back({DiscoveryKind::PkarrResolver, std::string(piece)});
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (mode.dns_origin) out.services.push_back({DiscoveryKind::DnsLookup, *mode.dns_origin});
  // Relay URLs are taken as they are, without trimming.
  for (const auto& url : mode.relay_urls) {
    if (auto bad = absolute_url_error(url)) return std::unexpected(TransportError{std::move(*bad)});
    out.relay_urls.push_back(url);
  }
  return out;
}

}  // namespace bind_mode_detail

void set_nat_defaults(NatDefaults defaults) {
  std::lock_guard lock(bind_mode_detail::nat_defaults_mutex);
  bind_mode_detail::nat_defaults_value = std::move(defaults);
}

NatDefaults nat_defaults() {
  std::lock_guard lock(bind_mode_detail::nat_defaults_mutex);
  return bind_mode_detail::nat_defaults_value;
}

std::expected<DiscoverySettings, TransportError> discovery_settings(const BindMode& mode) {
  if (std::holds_alternative<BindMode::Nat>(mode.value)) {
    // The defaults are read as the self-hosted settings are: the same checks apply.
    const NatDefaults defaults = nat_defaults();
    BindMode::SelfHost as_self_host{defaults.relay_urls, {}, defaults.dns_origin};
    // The comma after the last URL leaves an empty piece, which is skipped. A default URL that
    // itself contains a comma is split there.
    for (const auto& url : defaults.pkarr_urls) as_self_host.pkarr_url += url + ",";
    auto settings = bind_mode_detail::self_host_settings(as_self_host);
    if (settings) settings->layer_defaults = true;
    return settings;
  }
  if (std::holds_alternative<BindMode::Lan>(mode.value)) return DiscoverySettings{};
  return bind_mode_detail::self_host_settings(std::get<BindMode::SelfHost>(mode.value));
}

}  // namespace p2p
