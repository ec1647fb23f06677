#include "p2p/bind_mode.hpp"

#include <string_view>

#include "p2p/url_check.hpp"

namespace p2p {

namespace bind_mode_detail {

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::expected<DiscoverySettings, TransportError> self_host_settings(const BindMode::SelfHost& mode) {
  DiscoverySettings out;
  // Every comma-separated piece of pkarr_url names a discovery endpoint: one service
  // publishes to it and one resolves through it.
  std::string_view rest = mode.pkarr_url;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim_blanks(rest.substr(0, comma));
    if (!piece.empty()) {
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

std::expected<DiscoverySettings, TransportError> discovery_settings(const BindMode& mode) {
  if (std::holds_alternative<BindMode::Nat>(mode.value)) {
    DiscoverySettings defaults;
    defaults.layer_defaults = true;
    return defaults;
  }
  if (std::holds_alternative<BindMode::Lan>(mode.value)) return DiscoverySettings{};
  return bind_mode_detail::self_host_settings(std::get<BindMode::SelfHost>(mode.value));
}

}  // namespace p2p
