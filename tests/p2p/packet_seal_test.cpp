// Packets of a bulk transfer are sealed on the socket's sending thread, just before they
// leave. The peer reads every one of them (the bytes are those the QUIC library would have
// sealed itself), and a key the thread may still be using is let go of only once it is done:
// keys updated again and again in the middle of a transfer keep its bytes whole, and a
// connection closed in the middle of one, whose close packet is sealed on the strand with
// the same keys, still tells its peer why.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cstddef>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kPiece = 1u << 20;
// On busy processors each acknowledgement may free only a packet or two, and no batch of a
// transfer may reach the 16 KiB that are handed over: batches of two packets are, here, while
// single packets are still sealed on the connection's strand.
constexpr std::size_t kTwoPacketBatch = 2048;

base::Bytes piece(std::uint64_t i) { return numbered_piece(i, kPiece); }

TEST(SealedWhereTheyLeave, KeysUpdatedDuringABulkTransferKeepItsBytesWhole) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(test_config(1, network_sized()));
    auto client = co_await bind_endpoint(test_config(2, network_sized()));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());
    client.testing_hand_over_from(kTwoPacketBatch);

    // Pieces go until the reader has seen enough key updates (each allowed only once the
    // last is confirmed), or a bound is reached.
    constexpr int kUpdates = 3;
    constexpr std::uint64_t kMaxPieces = 512;
    int updates = 0;
    const PieceCounts counts =
        co_await numbered_transfer(*dialled, *accepted, kPiece, kMaxPieces, [&]() -> asio::awaitable<bool> {
          if (updates < kUpdates && co_await dialled->testing_update_keys()) ++updates;
          co_return updates >= kUpdates;
        });
    EXPECT_EQ(updates, kUpdates);
    EXPECT_EQ(counts.read, counts.written);
    EXPECT_GT(client.testing_io_counts().handed_over_sends, 0u);
    EXPECT_FALSE(dialled->close_reason().has_value());
    dialled->close(0, "done");
    co_await accepted->closed();
    co_await client.close();
    co_await server.close();
  });
}

TEST(SealedWhereTheyLeave, AConnectionClosedDuringABulkTransferTellsItsPeerWhy) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(test_config(1, network_sized()));
    auto client = co_await bind_endpoint(test_config(2, network_sized()));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());
    client.testing_hand_over_from(kTwoPacketBatch);

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto stream = co_await dialled->open_uni();
          if (!stream) co_return;
          for (std::uint64_t i = 0; i < 64; ++i) {
            if (!co_await stream->write_all(piece(i))) co_return;  // fails once the connection closes
          }
        },
        asio::detached);
    // Once batches go through the sending thread, the connection closes under them.
    auto stream = co_await accepted->accept_uni();
    P2P_REQUIRE(stream.has_value());
    P2P_REQUIRE((co_await stream->read_exact(kPiece)).has_value());
    EXPECT_GT(client.testing_io_counts().handed_over_sends, 0u);
    dialled->close(7, "enough");
    auto reason = co_await accepted->closed();
    P2P_REQUIRE(reason.has_value());
    EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::ClosedByPeer);
    EXPECT_EQ(reason->code, 7u);
    EXPECT_EQ(reason->reason, "enough");
    co_await client.close();
    co_await server.close();
  });
}

}  // namespace
