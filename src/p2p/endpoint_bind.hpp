// Binding the mesh endpoint: the key it runs under, the protocol identifier it offers,
// its relay and discovery choice, and its QUIC keep-alive and idle time-out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "crypto/secret_key.hpp"
#include "p2p/bind_mode.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/transport_error.hpp"
#include "p2p/transport_settings.hpp"

namespace p2p {

// The mesh's application protocol identifier: the only one offered and accepted.
inline constexpr std::string_view kMeshAlpn = "quorvel/0";

inline constexpr std::chrono::milliseconds kMeshKeepAlive = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kMeshIdleTimeout = std::chrono::seconds(10);

// The layer's default transport settings with the mesh's keep-alive and idle time-out.
TransportSettings mesh_transport_settings();

// Binds an endpoint under `secret_key` in `mode`, on all interfaces and a port of the
// system's choice. Cancelling the wait cancels the bind.
boost::asio::awaitable<std::expected<Endpoint, TransportError>> endpoint_bind(
    crypto::Ed25519KeyPair secret_key, BindMode mode);

// endpoint_bind with the key made from `seed` and the Lan mode; a failure comes as the
// transport error's display text.
boost::asio::awaitable<std::expected<Endpoint, std::string>> transport_bind(crypto::SecretKey seed);

}  // namespace p2p
