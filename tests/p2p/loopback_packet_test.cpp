// Connections to a peer on the same machine send packets of the loopback interface's
// size; with the size set to 0 they send packets of the network's size. Streams must
// come through either way, and between two sides that disagree (a peer that sends only
// network-sized packets still takes large ones).
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

p2p::TransportSettings with_loopback_packets(std::size_t size) {
  p2p::TransportSettings t = p2p::mesh_transport_settings();
  t.loopback_packet_size = size;
  return t;
}

TEST(LoopbackPackets, StreamsComeThroughWithLargeAndNetworkSizedPacketsAlike) {
  constexpr std::size_t kLarge = 64 * 1024;
  // Writes on either side of a network packet, of a loopback packet (the interface's
  // payload is 65488 bytes with IPv6 headers counted), of the stream buffers, and a few
  // mebibytes that need many packets and flow-control credit along the way.
  const std::vector<std::size_t> sizes = {1,      1451,   1452,    1453,     65'487, 65'488,        65'489,
                                          65'536, 16'384, 131'077, 3u << 20, 7,      (1u << 20) + 3};
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  const base::Bytes sent = byte_pattern(total);

  struct Case {
    const char* name;
    std::size_t client;
    std::size_t server;
  };
  const Case cases[] = {
      {"both large", kLarge, kLarge},
      {"both network-sized", 0, 0},
      {"client large, server network-sized", kLarge, 0},
      {"client network-sized, server large", 0, kLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      auto server = co_await bind_endpoint(test_config(1, with_loopback_packets(c.server)));
      auto client = co_await bind_endpoint(test_config(2, with_loopback_packets(c.client)));
      auto [dialled, accepted] =
          co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
      P2P_REQUIRE(dialled.has_value() && accepted.has_value());

      co_await echo_in_pieces(*dialled, *accepted, sent, sizes);
    });
  }
}

}  // namespace
