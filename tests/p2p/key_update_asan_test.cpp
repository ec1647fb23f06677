// Keys updated in the middle of a flush. The QUIC library updates a connection's keys by itself
// once a key has sealed as many packets as AES-GCM allows (about eight million, some 11 GiB of
// a bulk transfer), inside the call that writes the next packet: the packets written before it
// in the same flush still wait in their batch, to be sealed with the old key on the socket's
// sending thread. Built with AddressSanitizer, freed memory filled: a seal that outlives its key
// fails loudly, whichever thread applies it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "loopback_harness.hpp"

// Freed memory is overwritten (up to a few kilobytes of each block) and kept from reuse, so that a
// cipher state let go of cannot go on working by chance.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096"; }

namespace {

using namespace p2p_test;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kPiece = 1u << 20;
// Batches of two packets are handed to the sending thread, whatever the acknowledgements of a busy
// machine leave room for.
constexpr std::size_t kTwoPacketBatch = 2048;
constexpr std::uint64_t kMaxPieces = 1024;

enum class Then { Exchange, Close };

struct UpdateCase {
  const char* name;
  std::uint32_t updates;  // within flushes, each as soon as the QUIC library allows it
  Then then;              // once they are done
};

// Named by its name in test listings.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class KeysUpdatedWithinFlushes : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(KeysUpdatedWithinFlushes, LeaveTheTransferWholeAndTheConnectionWorking) {
  const UpdateCase c = GetParam();
  run_async([c]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(test_config(1, network_sized()));
    auto client = co_await bind_endpoint(test_config(2, network_sized()));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());
    client.testing_hand_over_from(kTwoPacketBatch);
    P2P_REQUIRE(co_await dialled->testing_update_keys_within_flushes(c.updates));

    if (c.then == Then::Exchange) {
      // Pieces go until the keys have been updated as often as asked, or a bound is reached.
      const PieceCounts counts =
          co_await numbered_transfer(*dialled, *accepted, kPiece, kMaxPieces, [&]() -> asio::awaitable<bool> {
            co_return dialled->testing_keys_updated_within_flushes() >= c.updates;
          });
      EXPECT_EQ(dialled->testing_keys_updated_within_flushes(), c.updates);
      EXPECT_EQ(counts.read, counts.written);
      EXPECT_GT(client.testing_io_counts().handed_over_sends, 0u);
      EXPECT_FALSE(dialled->close_reason().has_value());
      // Both ends go on exchanging on the updated keys, each way.
      const base::Bytes sent = byte_pattern(300'000);
      const std::vector<std::size_t> sizes{1, 4096, 100'000, 195'903};
      co_await echo_in_pieces(*dialled, *accepted, sent, sizes);
    } else {
      // The connection closes while batches of the old key's packets may still wait for the
      // sending thread; the peer still learns why.
      auto writes = [&]() -> asio::awaitable<void> {
        auto stream = co_await dialled->open_uni();
        if (!stream) co_return;
        for (std::uint64_t i = 0; i < kMaxPieces; ++i) {
          if (!co_await stream->write_all(numbered_piece(i, kPiece))) co_return;  // once closed
        }
      };
      auto closes = [&]() -> asio::awaitable<void> {
        auto stream = co_await accepted->accept_uni();
        P2P_REQUIRE(stream.has_value());
        // At most the pieces the writer sends: a machine too slow for the updates fails, never hangs.
        for (std::uint64_t i = 0; dialled->testing_keys_updated_within_flushes() < c.updates; ++i) {
          P2P_REQUIRE(i < kMaxPieces);
          P2P_REQUIRE((co_await stream->read_exact(kPiece)).has_value());
        }
        dialled->close(7, "enough");
        auto reason = co_await accepted->closed();
        P2P_REQUIRE(reason.has_value());
        EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::ClosedByPeer);
        EXPECT_EQ(reason->reason, "enough");
      };
      co_await (writes() && closes());
    }
    co_await client.close();
    co_await server.close();
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, KeysUpdatedWithinFlushes,
                         ::testing::Values(UpdateCase{"Once", 1, Then::Exchange},
                                           UpdateCase{"AsOftenAsAllowed", 6, Then::Exchange},
                                           UpdateCase{"ThenClosed", 2, Then::Close}),
                         [](const ::testing::TestParamInfo<UpdateCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
