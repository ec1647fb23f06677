// Keep-alive and idle time-out of connections.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

p2p::TransportSettings short_timers(std::chrono::milliseconds idle, std::chrono::milliseconds keep_alive) {
  auto t = p2p::mesh_transport_settings();
  t.idle_timeout = idle;
  t.keep_alive = keep_alive;
  return t;
}

TEST(Idle, ConnectionEndsAboutTenSecondsAfterPacketsStop) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(1);
    auto client = co_await bind_endpoint(2);
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());

    // Nothing gets through any more, in either direction.
    server.testing_drop_packets(true);
    const auto stopped = Clock::now();
    auto reason = co_await dialled->closed();
    const auto waited = Clock::now() - stopped;
    P2P_REQUIRE(reason.has_value());
    EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::TimedOut);
    expect_neutral(reason->display());
    EXPECT_GE(waited, 9s);
    // A hang guard: a connection that is never judged silent stays open.
    EXPECT_LE(waited, 90s);
    auto server_side = co_await accepted->closed();
    P2P_REQUIRE(server_side.has_value());
    EXPECT_EQ(server_side->kind, p2p::CloseReason::Kind::TimedOut);
  });
}

TEST(Idle, KeepAliveHoldsAQuietConnectionAndThePeersShorterLimitWins) {
  run_async([]() -> asio::awaitable<void> {
    // The server would wait two minutes; the client allows only 1 s of silence.
    auto patient = p2p::mesh_transport_settings();
    patient.idle_timeout = 120s;
    auto server = co_await bind_endpoint(test_config(1, patient));
    auto client = co_await bind_endpoint(test_config(2, short_timers(1000ms, 300ms)));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());

    // Three idle periods without application traffic: the keep-alive packets carry
    // the connection through.
    asio::steady_timer quiet(co_await asio::this_coro::executor, 3s);
    co_await quiet.async_wait(asio::use_awaitable);
    EXPECT_FALSE(dialled->close_reason().has_value());
    EXPECT_FALSE(accepted->close_reason().has_value());

    client.testing_drop_packets(true);
    const auto stopped = Clock::now();
    auto reason = co_await accepted->closed();
    const auto waited = Clock::now() - stopped;
    P2P_REQUIRE(reason.has_value());
    EXPECT_EQ(reason->kind, p2p::CloseReason::Kind::TimedOut);
    EXPECT_LT(waited, 90s);  // the client's limit, not the server's two minutes
  });
}

TEST(Idle, PacketsThatWaitToBeHandledCountBeforeTheConnectionIsJudgedSilent) {
  run_async([]() -> asio::awaitable<void> {
    auto server = co_await bind_endpoint(test_config(1, short_timers(1000ms, 300ms)));
    auto client = co_await bind_endpoint(test_config(2, short_timers(1000ms, 300ms)));
    auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
    P2P_REQUIRE(dialled.has_value() && accepted.has_value());

    // The client's keep-alive packets reach the server, which does not get to handle them until
    // its idle time-out has come (a process without the processor for that long: its timer and
    // the receive that woke with it are due at once, the timer served first).
    co_await server.testing_hold_received();
    EXPECT_FALSE(accepted->close_reason().has_value()) << accepted->close_reason()->display();
    // Both ends still exchange.
    const base::Bytes sent = byte_pattern(20'000);
    const std::vector<std::size_t> sizes{1, 19'999};
    co_await echo_in_pieces(*dialled, *accepted, sent, sizes);
  });
}

}  // namespace
