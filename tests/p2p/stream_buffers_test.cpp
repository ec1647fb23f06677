// Stream writes of every size around the edges of packets and of the stream's buffers, in
// both forms (bytes copied in, bytes handed over), read back in pieces that cut across
// the writes: every byte arrives once, in order, whatever the caller does with its buffer
// once a write has returned.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <vector>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kStreamBuffer = 64 * 1024;  // the stream's buffer size
// Around a packet of a network path (1452), the loopback's larger packets, half a buffer
// (the copied and the handed-over forms part there), a buffer, and the write low-water mark.
const std::vector<std::size_t> kWriteSizes = {1,
                                              2,
                                              1199,
                                              1200,
                                              1451,
                                              1452,
                                              1453,
                                              kStreamBuffer / 2 - 1,
                                              kStreamBuffer / 2,
                                              kStreamBuffer - 1,
                                              kStreamBuffer,
                                              kStreamBuffer + 1,
                                              2 * kStreamBuffer + 7,
                                              1 << 20,
                                              (1 << 20) + 1};
// Reads cut across the writes and the packets.
const std::vector<std::size_t> kReadSizes = {1, 1451, 1453, kStreamBuffer - 1, kStreamBuffer + 3, 7, 300'001};

base::Bytes seeded(std::size_t n, std::size_t seed) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + i / 251 + seed * 17);
  return out;
}

// Every size in both forms, each form after each other one; the copied form's buffer is
// overwritten as soon as its write returns.
asio::awaitable<void> write_every_size(p2p::SendStream& send, base::Bytes& sent) {
  std::size_t seed = 0;
  for (int form = 0; form < 2; ++form) {
    for (std::size_t n : kWriteSizes) {
      base::Bytes data = seeded(n, ++seed);
      sent.insert(sent.end(), data.begin(), data.end());
      if ((seed + static_cast<std::size_t>(form)) % 2 == 0) {
        P2P_REQUIRE(co_await send.write_all(data));
        std::fill(data.begin(), data.end(), std::uint8_t{0xee});
      } else {
        P2P_REQUIRE(co_await send.write_all(std::move(data)));
        EXPECT_TRUE(data.empty());  // the stream took the buffer
      }
    }
  }
  P2P_REQUIRE(send.finish());
}

asio::awaitable<void> read_in_pieces(p2p::RecvStream& recv, std::size_t total, base::Bytes& got) {
  for (std::size_t i = 0; got.size() < total; ++i) {
    const std::size_t n = std::min(kReadSizes[i % kReadSizes.size()], total - got.size());
    auto piece = co_await recv.read_exact(n);
    P2P_REQUIRE(piece.has_value());
    got.insert(got.end(), piece->begin(), piece->end());
  }
  // Nothing follows the last write.
  EXPECT_FALSE((co_await recv.read_exact(1)).has_value());
}

std::size_t total_written() {
  std::size_t total = 0;
  for (std::size_t n : kWriteSizes) total += 2 * n;
  return total;
}

struct PathShape {
  const char* name;
  bool network_packets;  // packets of a network path's size, not the loopback's
};

TEST(StreamBuffers, EverySizeInBothFormsArrivesWholeAcrossPacketAndBufferEdges) {
  for (const PathShape shape : {PathShape{"loopback packets", false}, PathShape{"network packets", true}}) {
    SCOPED_TRACE(shape.name);
    run_async([shape]() -> asio::awaitable<void> {
      p2p::TransportSettings t = p2p::mesh_transport_settings();
      if (shape.network_packets) t.loopback_packet_size = 0;
      auto server = co_await bind_endpoint(test_config(1, t));
      auto client = co_await bind_endpoint(test_config(2, t));
      auto [dialled, accepted] =
          co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
      P2P_REQUIRE(dialled.has_value() && accepted.has_value());
      auto out = co_await dialled->open_bi();
      P2P_REQUIRE(out.has_value());
      // The peer sees the stream once its first bytes arrive.
      const std::uint8_t hello = 'h';
      P2P_REQUIRE(co_await out->send.write_all(base::ByteView(&hello, 1)));
      auto in = co_await accepted->accept_bi();
      P2P_REQUIRE(in.has_value());
      P2P_REQUIRE(co_await in->recv.read_exact(1));

      base::Bytes sent, got;
      co_await (write_every_size(out->send, sent) && read_in_pieces(in->recv, total_written(), got));
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent);

      co_await client.close();
      co_await server.close();
    });
  }
}

}  // namespace
