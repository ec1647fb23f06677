// QUIC settings of an endpoint's connections.
#pragma once

#include <chrono>
#include <cstddef>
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
  // The UDP payload of packets to a peer on this machine (a loopback path), which the
  // loopback interface carries far larger than any network path: a bulk transfer then
  // costs a fraction of the packets to encrypt, send and acknowledge. No more than the
  // interface carries; 0 keeps loopback paths at the network size.
  std::size_t loopback_packet_size = 64 * 1024;
};

}  // namespace p2p
