// A stream reset while its bytes are still unacknowledged: the QUIC layer may send them
// again after the reset, so their buffers stay until it lets go of them.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include "loopback_harness.hpp"

namespace {

using namespace p2p_test;
using namespace asio::experimental::awaitable_operators;

// Looks at the connection's flow again and again until `done` holds; each look is a
// step of the connection's own work, the pause between them only spares the cores.
asio::awaitable<p2p::Connection::FlowSample> flow_once(
    p2p::Connection& conn, const std::function<bool(const p2p::Connection::FlowSample&)>& done) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto flow = co_await conn.testing_flow();
    if (done(flow)) co_return flow;
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

constexpr std::uint64_t kWindow = 64 * 1024;

TEST(StreamReset, UnacknowledgedBytesOfAResetStreamAreKeptUntilTheQuicLayerLetsGo) {
  // Reset by the handle and by letting go of it before its end: the same path inside.
  for (const bool by_release : {false, true}) {
    SCOPED_TRACE(by_release ? "let go of" : "reset");
    run_async([by_release]() -> asio::awaitable<void> {
      // Narrow windows: the peer's credit shows when the stream's bytes were handed over.
      p2p::TransportSettings narrow = p2p::mesh_transport_settings();
      narrow.stream_receive_window = kWindow;
      narrow.connection_receive_window = kWindow;
      auto server = co_await bind_endpoint(test_config(1, narrow));
      auto client = co_await bind_endpoint(test_config(2, narrow));
      auto [dialled, accepted] = co_await (client.connect(loopback_address(server), kAlpn) && server.accept());
      P2P_REQUIRE(dialled.has_value() && accepted.has_value());
      auto stream = co_await dialled->open_uni();
      P2P_REQUIRE(stream.has_value());

      // Nothing reaches the server: what the client sends stays unacknowledged, and its
      // packets are declared lost and rebuilt from the stream's buffers.
      server.testing_drop_packets(true);
      P2P_REQUIRE((co_await stream->write_all(byte_pattern(256 * 1024))).has_value());
      // Stream bytes are in flight once they use up the peer's credit.
      co_await flow_once(*dialled, [](const auto& f) { return f.send_credit < kWindow; });
      if (by_release) {
        auto gone = std::move(*stream);
      } else {
        stream->reset(7);
      }
      // What the QUIC layer holds in flight stays.
      EXPECT_GT((co_await dialled->testing_flow()).held_send_bytes, 0u);

      // Still nothing arrives: the probes that the time-outs send are rebuilt from the
      // stream's buffers (the QUIC layer does so even after the reset).
      co_await flow_once(*dialled, [](const auto& f) { return f.probe_timeouts >= 2; });
      EXPECT_GT((co_await dialled->testing_flow()).held_send_bytes, 0u);

      // Packets flow again: the reset is acknowledged, the stream closes, the buffers go.
      server.testing_drop_packets(false);
      co_await flow_once(*dialled, [](const auto& f) { return f.held_send_bytes == 0; });

      // The connection still carries a stream whole.
      const base::Bytes next = byte_pattern(100 * 1024);
      auto send_next = [&]() -> asio::awaitable<void> {
        auto s = co_await dialled->open_uni();
        P2P_REQUIRE(s.has_value());
        P2P_REQUIRE((co_await s->write_all(next)).has_value());
        EXPECT_TRUE(s->finish().has_value());
      };
      auto read_next = [&]() -> asio::awaitable<void> {
        // The reset stream may come first: it ends in its reset.
        for (;;) {
          auto r = co_await accepted->accept_uni();
          P2P_REQUIRE(r.has_value());
          auto got = co_await r->read_exact(next.size());
          if (!got) continue;
          EXPECT_TRUE(*got == next);
          break;
        }
      };
      co_await (send_next() && read_next());
      dialled->close(0, "done");
      co_await accepted->closed();
    });
  }
}

}  // namespace
