// Which relay servers and discovery services an endpoint uses, in its three modes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/transport_error.hpp"

namespace p2p {

struct BindMode {
  // The layer's default relay servers and discovery services.
  struct Nat {};
  // No relay server and no discovery service: direct addresses only.
  struct Lan {};
  // The user's own infrastructure.
  struct SelfHost {
    std::vector<std::string> relay_urls;
    // One or more signed-record discovery endpoints, separated by commas.
    std::string pkarr_url;
    std::optional<std::string> dns_origin;
  };

  std::variant<Nat, Lan, SelfHost> value;
};

enum class DiscoveryKind {
  PkarrPublisher,  // publishes this endpoint's signed address record
  PkarrResolver,   // resolves other endpoints' records
  DnsLookup,       // looks node addresses up under a DNS origin
};

struct DiscoveryService {
  DiscoveryKind kind;
  std::string target;  // the URL, or the DNS origin
  bool operator==(const DiscoveryService&) const = default;
};

// What an endpoint is configured with beyond its direct paths.
struct DiscoverySettings {
  bool layer_defaults = false;  // the Nat mode: the layer's own relays and discovery
  std::vector<std::string> relay_urls;
  std::vector<DiscoveryService> services;
  // Where DNS look-ups go, as "ip:port" texts; empty: the system's resolvers.
  std::vector<std::string> dns_servers;
};

// The relay servers and discovery services that the Nat mode uses. They are settings:
// nothing is built in (no service that this project does not run is named here), so
// until they are set Nat reaches nodes as Lan does.
struct NatDefaults {
  std::vector<std::string> relay_urls;
  std::vector<std::string> pkarr_urls;
  std::optional<std::string> dns_origin;
};
// Process-wide; endpoints bound afterwards use them. Any thread.
void set_nat_defaults(NatDefaults defaults);
NatDefaults nat_defaults();

// The settings of `mode`. A SelfHost discovery URL or relay URL that does not parse
// ends it with the URL parser's message.
std::expected<DiscoverySettings, TransportError> discovery_settings(const BindMode& mode);

}  // namespace p2p
