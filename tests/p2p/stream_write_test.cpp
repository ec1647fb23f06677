// Writes that wait for the peer: the caller's bytes are taken in before the call returns,
// even when the call is cancelled while it waits.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>

#include "base/async.hpp"
#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

base::Bytes pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

TEST(StreamWrite, ACancelledWriteHasTakenInItsBytesAndTheyArriveWhole) {
  run_async([]() -> asio::awaitable<void> {
    // Small windows: the peer, not reading yet, soon holds the writer back.
    p2p::TransportSettings narrow = p2p::mesh_transport_settings();
    narrow.stream_receive_window = 64 * 1024;
    narrow.connection_receive_window = 64 * 1024;
    auto server = co_await bind_endpoint(test_config(1, narrow));
    auto client = co_await bind_endpoint(test_config(2, narrow));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());
    auto stream = co_await dialled->open_bi();
    P2P_REQUIRE(stream.has_value());

    // A small write, then one far beyond what the windows let through: it is cancelled
    // while it waits, and its buffer is scribbled over and freed at once.
    const base::Bytes first = pattern(1024, 1);
    const base::Bytes second = pattern(4 * 1024 * 1024, 2);
    EXPECT_TRUE((co_await stream->send.write_all(first)).has_value());
    auto buffer = std::make_unique<base::Bytes>(second);
    auto written =
        co_await base::with_timeout(stream->send.write_all(*buffer), std::chrono::milliseconds(50));
    P2P_REQUIRE(!written.has_value());
    EXPECT_EQ(written.error().kind, base::ErrorKind::Timeout);
    std::fill(buffer->begin(), buffer->end(), std::uint8_t{0});
    buffer.reset();
    EXPECT_TRUE(stream->send.finish().has_value());

    auto incoming = co_await accepted->accept_bi();
    P2P_REQUIRE(incoming.has_value());
    auto head = co_await incoming->recv.read_exact(first.size());
    P2P_REQUIRE(head.has_value());
    EXPECT_EQ(*head, first);
    auto rest = co_await incoming->recv.read_exact(second.size());
    P2P_REQUIRE(rest.has_value());
    EXPECT_EQ(*rest, second);
    // Nothing follows: the stream ends after the cancelled write's bytes.
    auto after = co_await incoming->recv.read_exact(1);
    EXPECT_FALSE(after.has_value());

    co_await client.close();
    co_await server.close();
  });
}

}  // namespace
