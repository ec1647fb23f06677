// The socket's sending thread: packets leave in the order written whether a batch was
// handed over or sent at once; small sends leave from the caller while nothing waits, so a
// round trip never waits for the thread; a full queue drops, the buffers of a queue that went
// deep go back once a later spell leaves them unused, a stop sends what waits, an endpoint
// closed in the middle of a bulk transfer still tells its peer, and one let go of without
// being closed sends what waits through its socket before that closes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback_harness.hpp"
#include "p2p/internal/endpoint_core.hpp"
#include "p2p/internal/packet_sender.hpp"

namespace {

using p2p::internal::PacketSender;
using p2p::internal::RawAddr;

// A send function that records what it was given and where, and that holds the first
// batch sent off the caller's thread until released: the thread is then "in its system call".
struct HeldSends {
  struct Sent {
    std::uint8_t first = 0;
    std::size_t len = 0;
    std::size_t segment = 0;
    bool on_caller = false;
  };
  std::thread::id caller = std::this_thread::get_id();
  std::mutex sends_mutex;  // guards the fields below it
  std::condition_variable changed;
  std::vector<Sent> sends;
  bool held = false;  // the thread waits in the first batch it sends
  bool released = false;

  PacketSender::SendFn fn() {
    return [this](const RawAddr&, const std::uint8_t* data, std::size_t len, std::size_t segment) {
      std::unique_lock lock(sends_mutex);
      const bool on_caller = std::this_thread::get_id() == caller;
      if (!on_caller && !held) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
      }
      sends.push_back({data[0], len, segment, on_caller});
    };
  }
  void wait_held() {
    std::unique_lock lock(sends_mutex);
    changed.wait(lock, [this] { return held; });
  }
  void release() {
    std::lock_guard lock(sends_mutex);
    released = true;
    changed.notify_all();
  }
  std::vector<Sent> taken() {
    std::lock_guard lock(sends_mutex);
    return sends;
  }
};

RawAddr some_addr() {
  RawAddr out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(9);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out.len = sizeof(sockaddr_in);
  return out;
}

TEST(PacketSender, PacketsLeaveInTheOrderWrittenWhetherHandedOverOrSentAtOnce) {
  HeldSends held;
  PacketSender sender(held.fn());
  const RawAddr to = some_addr();
  constexpr std::size_t kBuffer = 65536;

  // Idle: a small packet leaves at once, from the caller.
  base::Bytes small(100, 'a');
  sender.send(to, small.data(), small.size(), small.size());
  // A large batch is handed over: the caller gets a buffer of its size in exchange.
  base::Bytes batch(kBuffer, 'b');
  const std::uint8_t* handed = batch.data();
  sender.send_batch(to, batch, PacketSender::kHandOverBytes, 1200);
  EXPECT_EQ(batch.size(), kBuffer);
  EXPECT_NE(batch.data(), handed);
  held.wait_held();
  // While the thread sends, small packets wait behind the batch instead of overtaking it;
  // a packet that waits is a copy, whatever its writer does with its bytes afterwards.
  base::Bytes later(50, 'c');
  sender.send(to, later.data(), later.size(), later.size());
  later.assign(later.size(), 'x');
  base::Bytes tail(kBuffer, 'd');
  sender.send_batch(to, tail, 300, 300);
  EXPECT_EQ(held.taken().size(), 1u) << "only the first packet may have left";
  held.release();
  sender.stop();
  // Stopped: what waited went out first, and later packets leave from the caller.
  base::Bytes after(10, 'e');
  sender.send(to, after.data(), after.size(), after.size());

  const auto sends = held.taken();
  ASSERT_EQ(sends.size(), 5u);
  const char order[] = {'a', 'b', 'c', 'd', 'e'};
  const std::size_t lens[] = {100, PacketSender::kHandOverBytes, 50, 300, 10};
  const bool on_caller[] = {true, false, false, false, true};
  for (std::size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sends[i].first, order[i]);
    EXPECT_EQ(sends[i].len, lens[i]);
    EXPECT_EQ(sends[i].on_caller, on_caller[i]);
  }
  EXPECT_EQ(sends[1].segment, 1200u);
  EXPECT_EQ(sender.handed_over(), 3u);
}

TEST(PacketSender, AFullQueueDropsWhatComesNext) {
  HeldSends held;
  PacketSender sender(held.fn());
  const RawAddr to = some_addr();
  base::Bytes batch(65536, 1);
  sender.send_batch(to, batch, PacketSender::kHandOverBytes, 1200);
  held.wait_held();
  // The thread holds the first; the queue takes its bound's worth, and drops the rest.
  for (std::size_t i = 0; i < PacketSender::kMaxQueued + 5; ++i) {
    batch[0] = static_cast<std::uint8_t>(i + 2);
    sender.send_batch(to, batch, 600, 600);
  }
  held.release();
  sender.stop();
  const auto sends = held.taken();
  ASSERT_EQ(sends.size(), 1 + PacketSender::kMaxQueued);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_EQ(sends[i].first, static_cast<std::uint8_t>(i + 1));
}

// Waits until the thread has sent `n` batches: it counts one under the sender's lock once it has
// put the batch's buffer back and, if its queue had emptied, let go of the spares it keeps no more.
void wait_handed_over(const PacketSender& sender, std::uint64_t n) {
  while (sender.handed_over() < n) std::this_thread::yield();
}

TEST(PacketSender, BuffersOfADeepQueueGoBackOnceASpellLeavesThemUnused) {
  HeldSends held;
  PacketSender sender(held.fn());
  const RawAddr to = some_addr();
  base::Bytes batch(65536, 1);
  sender.send_batch(to, batch, PacketSender::kHandOverBytes, 1200);
  held.wait_held();
  // A spell of sending that goes deep (a burst, a thread kept off its processor): every batch
  // that waits holds a buffer of its own, and small packets behind them a copy.
  constexpr std::size_t kWaiting = 40;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    if (i % 4 == 3) {
      const base::Bytes small(50, 2);
      sender.send(to, small.data(), small.size(), small.size());
    } else {
      sender.send_batch(to, batch, 600, 600);
    }
  }
  held.release();
  wait_handed_over(sender, 1 + kWaiting);
  // The spell needed every one of them: a spell as deep would allocate none.
  EXPECT_EQ(sender.spare_buffers(), 1 + kWaiting);
  // A shallow spell after it leaves most of them unused: they go back to the allocator rather
  // than staying for the endpoint's life, but for a few kept for the next spell.
  sender.send_batch(to, batch, PacketSender::kHandOverBytes, 1200);
  wait_handed_over(sender, 2 + kWaiting);
  EXPECT_EQ(sender.spare_buffers(), PacketSender::kIdleSpares);
  sender.stop();
  EXPECT_EQ(held.taken().size(), 2 + kWaiting);
}

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

// Two packets of a network-sized connection: a batch an acknowledgement of two packets lets go.
constexpr std::size_t kTwoPackets = 2048;

p2p::TransportSettings network_packets() {
  p2p::TransportSettings transport = p2p::mesh_transport_settings();
  transport.loopback_packet_size = 0;
  return transport;
}

TEST(HandedOverSends, BulkGoesThroughTheThreadAndRoundTripsNever) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(test_config(1, network_packets()));
    auto client = co_await bind_endpoint(test_config(2, network_packets()));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());

    // Small exchanges, one after the other: every packet leaves from the strand.
    auto echo = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto stream = co_await accepted->accept_bi();
        if (!stream) co_return;
        auto request = co_await stream->recv.read_exact(1024);
        P2P_REQUIRE(request.has_value());
        P2P_REQUIRE((co_await stream->send.write_all(*request)).has_value());
        (void)stream->send.finish();
      }
    };
    auto exchanges = [&]() -> asio::awaitable<void> {
      const base::Bytes request = byte_pattern(1024);
      for (int i = 0; i < 32; ++i) {
        auto stream = co_await dialled->open_bi();
        P2P_REQUIRE(stream.has_value());
        P2P_REQUIRE((co_await stream->send.write_all(request)).has_value());
        (void)stream->send.finish();
        auto reply = co_await stream->recv.read_exact(request.size());
        P2P_REQUIRE(reply.has_value());
        EXPECT_TRUE(*reply == request);
      }
    };
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo(), asio::detached);
    co_await exchanges();
    EXPECT_EQ(client.testing_io_counts().handed_over_sends, 0u);
    EXPECT_EQ(server.testing_io_counts().handed_over_sends, 0u);

    // Bulk: batches go through the thread, and the bytes arrive whole and in order. On busy
    // processors each acknowledgement may free only a packet or two, and no batch of a transfer
    // may reach 16 KiB: batches of two packets are handed over from here on.
    client.testing_hand_over_from(kTwoPackets);
    const base::Bytes sent = byte_pattern((4u << 20) + 17);
    auto writer = [&]() -> asio::awaitable<void> {
      auto stream = co_await dialled->open_uni();
      P2P_REQUIRE(stream.has_value());
      P2P_REQUIRE((co_await stream->write_all(sent)).has_value());
      EXPECT_TRUE(stream->finish().has_value());
    };
    auto reader = [&]() -> asio::awaitable<void> {
      auto stream = co_await accepted->accept_uni();
      P2P_REQUIRE(stream.has_value());
      auto got = co_await stream->read_exact(sent.size());
      P2P_REQUIRE(got.has_value());
      EXPECT_TRUE(*got == sent);
    };
    co_await (writer() && reader());
    EXPECT_GT(client.testing_io_counts().handed_over_sends, 0u);
    dialled->close(0, "done");
    co_await accepted->closed();
    co_await client.close();
    co_await server.close();
  });
}

TEST(HandedOverSends, AnEndpointClosedDuringABulkTransferStillTellsItsPeer) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(test_config(1, network_packets()));
    auto client = co_await bind_endpoint(test_config(2, network_packets()));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());
    client.testing_hand_over_from(kTwoPackets);

    const base::Bytes sent = byte_pattern(32u << 20);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto stream = co_await dialled->open_uni();
          if (!stream) co_return;
          (void)co_await stream->write_all(sent);  // fails once the endpoint closes
        },
        asio::detached);
    // Once the transfer runs, the sending endpoint closes under it.
    auto stream = co_await accepted->accept_uni();
    P2P_REQUIRE(stream.has_value());
    P2P_REQUIRE((co_await stream->read_exact(256 * 1024)).has_value());
    EXPECT_GT(client.testing_io_counts().handed_over_sends, 0u);
    co_await client.close();
    auto reason = co_await accepted->closed();
    P2P_REQUIRE(reason.has_value());
    EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::ClosedByPeer);
    co_await server.close();
  });
}

TEST(HandedOverSends, AnEndpointLetGoOfWithoutClosingSendsWhatWaitsBeforeItsSocketCloses) {
  // A plain UDP socket on loopback receives what the endpoint sends.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int buffer_bytes = 4 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);

  // The endpoint is never started nor closed, as when its runtime ends first: the last
  // reference goes with batches still queued for its sending thread.
  asio::io_context io;
  auto opened = p2p::internal::EndpointCore::open(io.get_executor(), test_config(1, network_packets()));
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<p2p::internal::EndpointCore> core = std::move(*opened);
  const RawAddr to = core->raw_direct(p2p::SocketAddr::v4_addr({127, 0, 0, 1}, ntohs(addr.sin_port)));
  constexpr std::size_t kSegment = 1200;
  constexpr std::size_t kPackets = PacketSender::kHandOverBytes / kSegment + 1;
  constexpr int kBatches = 4;
  base::Bytes buffer(kPackets * kSegment);
  for (int b = 0; b < kBatches; ++b) {
    std::memset(buffer.data(), b, buffer.size());
    core->send_batch(to, buffer, buffer.size(), kSegment);
  }
  core.reset();

  // Every packet left, whole: none was cut short by a socket closed under the thread.
  std::size_t packets = 0;
  std::vector<std::uint8_t> got(65536);
  for (;;) {
    const auto n = ::recv(receiver, got.data(), got.size(), MSG_DONTWAIT);
    if (n < 0) break;
    EXPECT_EQ(static_cast<std::size_t>(n), kSegment);
    ++packets;
  }
  ::close(receiver);
  EXPECT_EQ(packets, kPackets * kBatches);
}

}  // namespace
