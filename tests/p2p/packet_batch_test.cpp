// Batched UDP sends and receives: packets gathered into one system call leave as the
// same datagrams in the same order as when each is sent alone, across the edges of a
// packet and of a batch; a received buffer that the kernel joined splits back into its
// datagrams; and two endpoints move the same bytes whether either side batches or not.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_harness.hpp"
#include "p2p/internal/packet_batch.hpp"

namespace {

using p2p::internal::PacketBatch;
using p2p::internal::RawAddr;

RawAddr addr_of(std::uint16_t port) {
  RawAddr out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out.len = sizeof(sockaddr_in);
  return out;
}

std::uint16_t port_of(const RawAddr& a) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
}

// A sink that records each call and cuts it into the datagrams the kernel would send.
struct RecordingSink : p2p::internal::PacketSink {
  struct Call {
    std::uint16_t port;
    std::size_t len;
    std::size_t segment;
  };
  std::size_t batch = 4;
  std::vector<Call> calls;
  std::vector<std::pair<std::uint16_t, base::Bytes>> datagrams;

  void send_packets(const RawAddr& to, const std::uint8_t* data, std::size_t len,
                    std::size_t segment) override {
    calls.push_back({port_of(to), len, segment});
    EXPECT_LE((len + segment - 1) / segment, batch) << "more packets than one call takes";
    p2p::internal::for_each_datagram(data, len, segment, [&](const std::uint8_t* d, std::size_t n) {
      datagrams.emplace_back(port_of(to), base::Bytes(d, d + n));
    });
  }
  std::size_t max_batch(std::size_t) const override { return batch; }
};

struct Packet {
  std::uint16_t port;
  std::size_t size;
};

TEST(PacketBatch, SendsTheSameDatagramsInOrderAcrossPacketAndBatchEdges) {
  constexpr std::size_t kMaxPacket = 100;
  struct Case {
    const char* name;
    std::size_t batch;
    std::size_t buffer;
    std::vector<Packet> packets;
    std::vector<RecordingSink::Call> calls;
  };
  const Case cases[] = {
      {"a batch of exactly N", 4, 1000, {{1, 100}, {1, 100}, {1, 100}, {1, 100}}, {{1, 400, 100}}},
      {"N + 1", 4, 1000, {{1, 100}, {1, 100}, {1, 100}, {1, 100}, {1, 100}}, {{1, 400, 100}, {1, 100, 100}}},
      {"a short last packet ends the batch",
       4,
       1000,
       {{1, 100}, {1, 100}, {1, 37}, {1, 100}},
       {{1, 237, 100}, {1, 100, 100}}},
      {"a longer packet starts a new batch",
       4,
       1000,
       {{1, 40}, {1, 100}, {1, 100}},
       {{1, 40, 40}, {1, 200, 100}}},
      {"another address starts a new batch",
       4,
       1000,
       {{1, 100}, {2, 100}, {2, 100}, {1, 60}},
       {{1, 100, 100}, {2, 200, 100}, {1, 60, 60}}},
      {"the buffer holds fewer than the kernel takes",
       64,
       350,
       {{1, 100}, {1, 100}, {1, 100}, {1, 100}},
       {{1, 300, 100}, {1, 100, 100}}},
      {"one packet per call",
       1,
       1000,
       {{1, 100}, {1, 100}, {1, 50}},
       {{1, 100, 100}, {1, 100, 100}, {1, 50, 50}}},
      {"a single packet", 4, 1000, {{3, 1}}, {{3, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    sink.batch = c.batch;
    base::Bytes buffer(c.buffer);
    PacketBatch batch(sink, buffer, kMaxPacket);
    std::vector<std::pair<std::uint16_t, base::Bytes>> plain;  // each packet sent alone
    std::uint8_t fill = 1;
    for (const Packet& p : c.packets) {
      base::Bytes packet(p.size);
      for (std::size_t i = 0; i < p.size; ++i) packet[i] = static_cast<std::uint8_t>(fill + i);
      ++fill;
      std::memcpy(batch.next(), packet.data(), packet.size());
      batch.add(addr_of(p.port), p.size);
      plain.emplace_back(p.port, std::move(packet));
    }
    batch.send();
    EXPECT_EQ(sink.datagrams, plain);
    ASSERT_EQ(sink.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(sink.calls[i].port, c.calls[i].port) << "call " << i;
      EXPECT_EQ(sink.calls[i].len, c.calls[i].len) << "call " << i;
      EXPECT_EQ(sink.calls[i].segment, c.calls[i].segment) << "call " << i;
    }
    batch.send();  // nothing left: no empty call
    EXPECT_EQ(sink.calls.size(), c.calls.size());
  }
}

TEST(ReceivedDatagrams, AJoinedBufferSplitsAtTheSegmentSize) {
  struct Case {
    std::size_t total;
    std::size_t segment;  // as the kernel reports it; 0 when it reports none
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {300, 100, {100, 100, 100}},
      {250, 100, {100, 100, 50}},
      {100, 100, {100}},
      {100, 0, {100}},
      {50, 100, {50}},
      {1, 1, {1}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes, segment " + std::to_string(c.segment));
    const base::Bytes buffer = p2p_test::byte_pattern(c.total);
    std::vector<std::size_t> lengths;
    base::Bytes joined;
    p2p::internal::for_each_datagram(buffer.data(), buffer.size(), c.segment,
                                     [&](const std::uint8_t* d, std::size_t n) {
                                       EXPECT_EQ(d, buffer.data() + joined.size());
                                       lengths.push_back(n);
                                       joined.insert(joined.end(), d, d + n);
                                     });
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(joined, buffer);
  }
}

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

TEST(BatchedIo, EndpointsMoveTheSameBytesWithAndWithoutBatchedSocketCalls) {
  // Network-sized packets (1452 bytes at most here), so that a write takes many of them:
  // writes on either side of one packet, of a full batch (44 such packets), a few
  // mebibytes, and a short tail.
  p2p::TransportSettings transport = p2p::mesh_transport_settings();
  transport.loopback_packet_size = 0;
  const std::vector<std::size_t> sizes = {1,         1451,   1452,   1453,           44 * 1452 - 1,
                                          44 * 1452, 63'889, 65'536, (2u << 20) + 3, 7};
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  const base::Bytes sent = byte_pattern(total);

  struct Case {
    const char* name;
    bool client_plain;
    bool server_plain;
  };
  const Case cases[] = {
      {"both batched", false, false},
      {"client plain", true, false},
      {"server plain", false, true},
      {"both plain", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&]() -> asio::awaitable<void> {
      auto server = co_await bind_endpoint(test_config(1, transport));
      auto client = co_await bind_endpoint(test_config(2, transport));
      server.testing_plain_io(c.server_plain);
      client.testing_plain_io(c.client_plain);
      auto [dialled, accepted] =
          co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
      P2P_REQUIRE(dialled.has_value() && accepted.has_value());

      co_await echo_in_pieces(*dialled, *accepted, sent, sizes);

      // The switch took: a plain side never had the kernel cut or join datagrams, and
      // sent its packets several to a call; a batching side used one of the two ways.
      for (const auto* side : {&client, &server}) {
        const bool plain = side == &client ? c.client_plain : c.server_plain;
        const auto counts = side->testing_io_counts();
        SCOPED_TRACE(side == &client ? "client" : "server");
        if (plain) {
          EXPECT_EQ(counts.segmented_sends, 0u);
          EXPECT_EQ(counts.joined_reads, 0u);
          EXPECT_GT(counts.message_sends, 0u);
        } else {
          EXPECT_GT(counts.segmented_sends + counts.message_sends, 0u);
        }
      }
    });
  }
}

}  // namespace
