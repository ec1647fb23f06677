// Reads that wait while the bytes arrive: arriving bytes go straight into the waiting
// read, and whatever lies beyond it stays, in order, for the reads that follow.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

TEST(StreamRead, ReadsOfEverySizeGetTheStreamInOrder) {
  // Tiny reads, reads smaller and larger than a packet, than a buffer and than the
  // stream's flow-control window, and one across the stream's end.
  constexpr std::size_t kMiB = 1u << 20;
  const std::vector<std::size_t> sizes = {1, 3,        1000,          70'000, 3 * kMiB + 17,
                                          7, 9 * kMiB, 1 * kMiB + 13, 65'536};
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  const base::Bytes sent = byte_pattern(total);

  run_async([&]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());

    auto write = [&]() -> asio::awaitable<void> {
      auto stream = co_await dialled->open_uni();
      P2P_REQUIRE(stream.has_value());
      EXPECT_TRUE((co_await stream->write_all(sent)).has_value());
      EXPECT_TRUE(stream->finish().has_value());
      co_await dialled->closed();  // hold the connection until the reader closes it
    };
    auto read = [&]() -> asio::awaitable<void> {
      auto stream = co_await accepted->accept_uni();
      P2P_REQUIRE(stream.has_value());
      base::Bytes got;
      for (std::size_t n : sizes) {
        auto part = co_await stream->read_exact(n);
        P2P_REQUIRE(part.has_value());
        EXPECT_EQ(part->size(), n);
        got.insert(got.end(), part->begin(), part->end());
      }
      EXPECT_TRUE(got == sent);
      auto beyond = co_await stream->read_exact(1);
      P2P_REQUIRE(!beyond.has_value());
      EXPECT_NE(beyond.error().message.find("finished early"), std::string::npos) << beyond.error().message;
      accepted->close(0, "done");
    };
    co_await (write() && read());
  });
}

}  // namespace
