/*
 * Turns a configured node service into a bound endpoint with a connected client on it. The node
 * text is read as a JSON address or, outside Lan mode, as a bare id. Lan mode makes a single
 * attempt; the other modes first try a JSON address directly, then bind a second endpoint in the
 * service's mode and dial by id alone. An endpoint whose dial fails is shut down before the next
 * step, and a successful one is returned together with its client.
 */
#include "mesh_client/open_client.hpp"

#include <algorithm>
#include <cctype>

#include "base/async.hpp"
#include "crypto/ed25519.hpp"
#include "mesh_client/device_hello.hpp"
#include "mesh_client/link_control.hpp"
#include "mesh_client/text_rules.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p/node_address.hpp"

namespace mesh_client {

namespace open_client_detail {

using DialResult = std::expected<MeshClient, std::string>;

// Decides by the error text whether a second attempt is pointless: "unknown method" ends the
// opening, while "connection refused" lets the fallback run. The match is on case-sensitive
// substrings, so rewording those errors elsewhere changes the path taken here.
bool stops_fallback(const std::string& text) {
  return text.find("device_") != std::string::npos || text.find("unknown method") != std::string::npos ||
         text.find("cert") != std::string::npos;
}

// Holds its own endpoint handle while the dial runs; the caller keeps another, to shut the
// endpoint down or hand it on. cert is a bare pointer and must outlive the dial.
boost::asio::awaitable<DialResult> dial(p2p::Endpoint endpoint, p2p::NodeAddress address,
                                        const mesh::DeviceCert* cert) {
  co_return co_await dial_or_hello(endpoint, std::move(address), cert);
}

// Dials with the configured endpoint, closing it (within `abandon`) when the dial fails.
boost::asio::awaitable<std::expected<OpenedClient, std::string>> dial_on(p2p::Endpoint endpoint,
                                                                         p2p::NodeAddress address,
                                                                         const mesh::DeviceCert* cert,
                                                                         std::chrono::milliseconds abandon) {
  DialResult client = co_await dial(endpoint, std::move(address), cert);
  if (!client) {
    co_await client_shutdown(endpoint, abandon);
    co_return std::unexpected(std::move(client.error()));
  }
  co_return OpenedClient{std::move(endpoint), std::move(*client)};
}

}  // namespace open_client_detail

ServiceMode service_mode(std::string_view mode) {
  std::string lowered(trim_ascii(mode));
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of
  // non-ASCII text can be.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "lan" || lowered == "local") return ServiceMode::Lan;
  if (lowered == "self" || lowered == "custom" || lowered == "selfhost") return ServiceMode::SelfHost;
  return ServiceMode::Nat;
}

boost::asio::awaitable<std::expected<OpenedClient, std::string>> open_mesh_client(
    const NodeService& service, const crypto::SecretKey& secret, const mesh::DeviceCert* cert,
    OpenTimings timings) {
  using namespace open_client_detail;
  const ServiceMode mode = service_mode(service.mode);
  const std::string_view node = trim_ascii(service.node);

  if (mode == ServiceMode::Lan) {
    // Parsed before the bind, so a bad address costs no endpoint. A bare id is an error in this
    // mode.
    auto address = p2p::node_address_from_json(node);
    if (!address) co_return std::unexpected(address.error().display());
    auto endpoint = co_await p2p::transport_bind(secret);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    co_return co_await dial_on(std::move(*endpoint), std::move(*address), cert, timings.abandon_endpoint);
  }

  std::optional<p2p::NodeAddress> json_address;
  p2p::NodeId node_id{};
  if (auto address = p2p::node_address_from_json(node)) {
    node_id = address->node_id;
    json_address = std::move(*address);
  } else {
    // When the text is neither form, the error reported is that of the id parser, even for
    // malformed JSON.
    auto id = parse_entity_id(node);
    if (!id) co_return std::unexpected(id.error().message);
    node_id = *id;
  }

  if (json_address) {
    if (auto direct = co_await p2p::transport_bind(secret)) {
      p2p::Endpoint endpoint = std::move(*direct);
      // The outer result tells whether the dial finished in time, the inner one whether it
      // succeeded. A time-out carries no dial error to judge, so it goes on to the fallback, as
      // does a failed bind above.
      auto attempt = co_await base::with_timeout(dial(endpoint, *json_address, cert), timings.direct_attempt);
      if (attempt && *attempt) co_return OpenedClient{std::move(endpoint), std::move(**attempt)};
      if (attempt && stops_fallback(attempt->error())) {
        co_await client_shutdown(endpoint, timings.abandon_endpoint);
        co_return std::unexpected(std::move(attempt->error()));
      }
      // Both binds use the same secret, so the first endpoint is shut down before the second comes
      // up. With the default timings a silent address can take 3000 ms to dial and up to 3000 ms
      // more to close.
      co_await client_shutdown(endpoint, timings.abandon_direct);
    }
  }

  p2p::BindMode bind_mode{p2p::BindMode::Nat{}};
  if (mode == ServiceMode::SelfHost) {
    // Reached only once no direct attempt has succeeded, so a JSON address that answers needs no
    // pkarr setting.
    if (!service.pkarr_url || trim_unicode(*service.pkarr_url).empty()) {
      co_return std::unexpected(std::string(kSelfHostNeedsPkarrText));
    }
    p2p::BindMode::SelfHost self_host;
    self_host.relay_urls = drop_blank_strings(service.relay_urls);
    self_host.pkarr_url = *service.pkarr_url;
    if (service.dns_origin && !trim_unicode(*service.dns_origin).empty())
      self_host.dns_origin = service.dns_origin;
    bind_mode.value = std::move(self_host);
  }
  auto endpoint =
      co_await p2p::endpoint_bind(crypto::Ed25519KeyPair::from_seed(secret.view()), std::move(bind_mode));
  if (!endpoint) co_return std::unexpected(endpoint.error().display());

  // Built from the id even when JSON was given: the addresses in it have had their direct attempt.
  auto address = p2p::node_address_from_id(node_id);
  if (!address) co_return std::unexpected(address.error().display());
  co_return co_await dial_on(std::move(*endpoint), std::move(*address), cert, timings.abandon_endpoint);
}

}  // namespace mesh_client
