// QUIC settings of an endpoint's connections.
#pragma once

#include <chrono>
#include <cstdint>

namespace p2p {

// The layer's defaults; the mesh binds with shorter ones (endpoint_bind.hpp).
inline constexpr std::chrono::milliseconds kDefaultKeepAlive = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::seconds(30);

struct TransportSettings {
  // A packet goes out after this long without traffic, so that the path stays open.
  std::chrono::milliseconds keep_alive = kDefaultKeepAlive;
  // A connection from which nothing arrives for this long ends (the peer's shorter
  // limit wins).
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  // Flow-control credit granted to the peer: per stream and per connection. More is
  // granted as the application consumes what arrived.
  std::uint64_t stream_receive_window = 8u << 20;
  std::uint64_t connection_receive_window = 32u << 20;
  // Streams the peer may have open at once; each consumed stream grants one more.
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
};

}  // namespace p2p
