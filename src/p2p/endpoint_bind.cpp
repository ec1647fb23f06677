/*
 * Turns a key and a mode into one endpoint configuration and awaits the bind on it. The seed
 * variant runs through the same coroutine, so both share one protocol identifier and one set of
 * timings.
 */
#include "p2p/endpoint_bind.hpp"

#include <boost/asio/this_coro.hpp>

namespace p2p {

TransportSettings mesh_transport_settings() {
  TransportSettings settings;
  // Keep-alives at 3, 6 and 9 seconds fall within the 10 second idle time-out, so a quiet but live
  // connection is not dropped.
  settings.keep_alive = kMeshKeepAlive;
  settings.idle_timeout = kMeshIdleTimeout;
  return settings;
}

boost::asio::awaitable<std::expected<Endpoint, TransportError>> endpoint_bind(
    crypto::Ed25519KeyPair secret_key, BindMode mode) {
  // Relays and discovery for the mode; a bad SelfHost URL ends the bind here.
  auto discovery = discovery_settings(mode);
  if (!discovery) co_return std::unexpected(std::move(discovery.error()));
  EndpointConfig config{
      .key = std::move(secret_key),
      .alpns = {std::string(kMeshAlpn)},
      .transport = mesh_transport_settings(),
      .discovery = std::move(*discovery),
  };
  // A cancel that came earlier becomes an error value here; by default, awaiting the bind in that
  // state would throw instead.
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
      boost::asio::cancellation_type::none) {
    co_return std::unexpected(TransportError{"bind cancelled"});
  }
  auto endpoint = co_await Endpoint::bind(std::move(config));
  // Only the message text of the bind's error is carried over.
  if (!endpoint) co_return std::unexpected(TransportError{endpoint.error().message});
  co_return std::move(*endpoint);
}

boost::asio::awaitable<std::expected<Endpoint, std::string>> transport_bind(crypto::SecretKey seed) {
  // Named, not temporaries: g++ 12 destroys brace-initialised temporaries of a
  // co_await expression twice.
  BindMode lan{BindMode::Lan{}};
  auto key = crypto::Ed25519KeyPair::from_seed(seed.view());
  auto endpoint = co_await endpoint_bind(std::move(key), std::move(lan));
  if (!endpoint) co_return std::unexpected(endpoint.error().display());
  co_return std::move(*endpoint);
}

}  // namespace p2p
