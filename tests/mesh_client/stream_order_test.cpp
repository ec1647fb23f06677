// A streamed call's results reach its consumer in their order whatever order the node's pushes
// come in: on one connection, and across a renewal where two readers hand them on side by side;
// a result that never comes holds the rest only for a bound; a consumer that goes away ends its
// call's entry.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "base/async.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/connection_link.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "mesh_client/model_infer.hpp"
#include "mesh_client/result_order.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/wake_signal.hpp"

namespace stream_order_test {

using namespace mesh_client_test;
using namespace std::chrono_literals;
using mesh_client::MeshClient;

const p2p::NodeId kProvider = p2p_test::test_key(8).public_key();

// Piece `seq` of an answer: its text, or a failure that ends it.
mesh::CommandResult piece(std::uint32_t seq, std::string text, bool done = false, bool ok = true) {
  mesh::CommandResult result = ok_result(std::move(text), done);
  result.set_ok(ok);
  result.set_seq(seq);
  return result;
}

// Starts a streamed call and answers its frame id, as the node saw it.
asio::awaitable<std::pair<mesh_client::ResultStream, std::uint64_t>> start_call(MeshRig& rig,
                                                                                MeshClient& client) {
  auto stream = co_await mesh_client::rpc_model_infer_stream(client, kProvider, base::to_bytes("{}"),
                                                             std::nullopt, std::chrono::seconds(60));
  P2P_REQUIRE(stream);
  const std::uint64_t id = rig.node->received().back().gram_id();
  co_return std::make_pair(std::move(*stream), id);
}

// "seq:text" of each result until the stream ends; a watchdog only bounds a stream that never does.
asio::awaitable<std::vector<std::string>> read_all(mesh_client::ResultStream& stream) {
  std::vector<std::string> seen;
  for (;;) {
    auto next = co_await base::with_timeout(mesh_client::next_result(stream), std::chrono::seconds(90));
    P2P_REQUIRE(next);
    if (!*next) co_return seen;
    const auto& r = **next;
    seen.push_back(std::to_string(r.seq()) + ":" + (r.ok() ? r.result().value() : "!" + r.error()));
  }
}

asio::awaitable<void> register_with(MeshClient& client) {
  auto r = co_await mesh_client::rpc_call(client, "directory.register", mesh::Any(), client.self_id);
  P2P_REQUIRE(r);
}

TEST(StreamOrder, ResultsPushedOutOfOrderReachTheConsumerInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<mesh::CommandResult> pushed;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"in order", {piece(1, "a"), piece(2, "b"), piece(3, "c", true)}, {"1:a", "2:b", "3:c"}},
      {"the last first", {piece(3, "c", true), piece(1, "a"), piece(2, "b")}, {"1:a", "2:b", "3:c"}},
      {"reversed, twice over",
       {piece(4, "d", true), piece(3, "c"), piece(3, "c"), piece(2, "b"), piece(1, "a"), piece(2, "b")},
       {"1:a", "2:b", "3:c", "4:d"}},
      {"a failure numbered after the pieces",
       {piece(1, "a"), piece(3, "", true, false), piece(2, "b")},
       {"1:a", "2:b", "3:!"}},
      // A provider that numbers nothing gets the order of arrival.
      {"unnumbered", {piece(0, "b"), piece(0, "a"), piece(0, "c", true)}, {"0:b", "0:a", "0:c"}},
  };
  for (const Case& c : cases) {
    run_async([&c]() -> asio::awaitable<void> {
      auto rig = co_await make_rig();
      auto client = co_await dial(rig);
      co_await register_with(client);
      auto [stream, id] = co_await start_call(rig, client);
      for (const auto& result : c.pushed)
        P2P_REQUIRE(co_await rig.node->push(client.self_id, fakes::result_frame(kProvider, id, result)));
      EXPECT_EQ(co_await read_all(stream), c.seen) << c.name;
      EXPECT_FALSE(client.streaming_calls->contains(id)) << c.name;
      co_await rig.finish();
    });
  }
}

// The renewal rig: a client that renews past two pushed streams, and waits for its move.
struct Moves {
  explicit Moves(asio::any_io_executor executor) : wake(std::move(executor)) {}
  std::atomic<int> moved{0};
  mesh_client::WakeSignal wake;
};

asio::awaitable<void> renew_now(MeshRig& rig, MeshClient& client, std::shared_ptr<Moves> moves) {
  mesh_client::Renewal renewal;
  renewal.dial = [endpoint = rig.client_endpoint, node = rig.node->node_id()] {
    return mesh_client::dial_node_again(endpoint, node);
  };
  renewal.moved = [moves] {
    ++moves->moved;
    moves->wake.notify();
  };
  mesh_client::enable_renewal(client, std::move(renewal), {.pushed_streams = 2});
  mesh::Gram note;
  note.set_version(1);
  note.set_kind(mesh::GramKind::DirectMessage);
  for (int i = 0; i < 2; ++i) P2P_REQUIRE(co_await rig.node->push_on(0, note));
  while (moves->moved == 0) co_await moves->wake.wait();
  P2P_REQUIRE(client.connection.connections() == 2);
}

// Where the node pushes each piece during the renewal: on the old connection (0) or the new (1),
// in this order; a stalled one is written in part and never ended.
struct Push {
  std::size_t on;
  mesh::CommandResult result;
  bool stalled = false;
};

TEST(StreamOrder, AcrossARenewalTheAnswerKeepsItsOrderAndAMissingPieceHoldsTheRestOnlyForABound) {
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"the new connection first",
       {{1, piece(3, "c")}, {1, piece(4, "d", true)}, {0, piece(1, "a")}, {0, piece(2, "b")}},
       {"1:a", "2:b", "3:c", "4:d"}},
      {"interleaved",
       {{0, piece(1, "a")},
        {1, piece(3, "c")},
        {0, piece(2, "b")},
        {1, piece(5, "e", true)},
        {0, piece(4, "d")}},
       {"1:a", "2:b", "3:c", "4:d", "5:e"}},
      // The old connection's reader gives up the stalled push after its limit; the pieces after it
      // go on once the bound has passed, and the answer ends.
      {"a piece that never comes",
       {{0, piece(1, "a")}, {0, piece(2, "b"), true}, {1, piece(3, "c")}, {1, piece(4, "d", true)}},
       {"1:a", "3:c", "4:d"}},
  };
  for (const Case& c : cases) {
    run_async([&c]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto rig = co_await make_rig();
      auto client = std::make_shared<MeshClient>(co_await dial(rig, {.push_read_limit = 100ms}));
      client->inbox.reset();
      co_await register_with(*client);
      auto [stream, id] = co_await start_call(rig, *client);
      auto moves = std::make_shared<Moves>(executor);
      co_await renew_now(rig, *client, moves);

      for (const Push& p : c.pushes) {
        const base::Bytes bytes = fakes::frame_bytes(fakes::result_frame(kProvider, id, p.result));
        if (p.stalled) {
          P2P_REQUIRE(
              co_await rig.node->push_stalled_on(p.on, base::Bytes(bytes.begin(), bytes.begin() + 6)));
        } else {
          P2P_REQUIRE(co_await rig.node->push_on(p.on, fakes::result_frame(kProvider, id, p.result)));
        }
      }
      EXPECT_EQ(co_await read_all(stream), c.seen) << c.name;
      EXPECT_FALSE(client->streaming_calls->contains(id)) << c.name;
      // Its one call over, the old connection says bye.
      EXPECT_EQ((co_await rig.node->next_client_close()).reason, "bye") << c.name;

      client->connection.close(0, "done");
      co_await rig.finish();
    });
  }
}

// What a call holds while it waits for a missing piece stays within its bound in count and bytes:
// a piece past it passes the gap at once (a provider that never sends piece 1 used to have its
// whole answer held, with nothing shown, until the gap's wait ran out), and once a gap has been
// passed, by the bound or by the wait, later gaps are not waited for again (each one used to
// cost the whole wait anew).
TEST(StreamOrder, HeldPiecesStayWithinTheirBoundAndAPassedGapIsNotWaitedForAgain) {
  using mesh_client::kMaxHeldBytes;
  using mesh_client::kMaxHeldPieces;
  constexpr std::size_t kBig = std::size_t{256} << 10;
  struct Arrival {
    std::uint32_t seq;
    std::size_t size = 1;
    bool done = false;
  };
  // Pieces first..last, each of `size` bytes.
  auto run = [](std::uint32_t first, std::uint32_t last, std::size_t size = 1) {
    std::vector<Arrival> out;
    for (std::uint32_t seq = first; seq <= last; ++seq) out.push_back({seq, size});
    return out;
  };
  auto numbers = [](std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t seq = first; seq <= last; ++seq) out.push_back(seq);
    return out;
  };
  auto then = []<class T>(std::vector<T> a, std::vector<T> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::uint32_t> seen;
    // The gap's wait runs out after this many arrivals (none: never).
    std::optional<std::size_t> waited_out_after;
  };
  constexpr auto kN = static_cast<std::uint32_t>(kMaxHeldPieces);
  const std::vector<Case> cases = {
      // Piece 1 never comes; piece 12 after the bound never comes either, and a late piece 1
      // is one passed over.
      {"more pieces than the bound",
       then(run(2, kN + 11), std::vector<Arrival>{{1}, {kN + 13}, {kN + 14, 1, true}}),
       then(numbers(2, kN + 11), std::vector<std::uint32_t>{kN + 13, kN + 14}), std::nullopt},
      {"more bytes than the bound", then(run(2, 31, kBig), std::vector<Arrival>{{40, kBig}, {41, 1, true}}),
       then(numbers(2, 31), std::vector<std::uint32_t>{40, 41}), std::nullopt},
      {"gaps after one waited out", {{1}, {3}, {5}, {7}, {6}, {9, 1, true}}, {1, 3, 5, 7, 9}, 2},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [results, consumer] = mesh_client::make_queue<mesh::Gram>(io.get_executor());
    mesh_client::PieceOrder order;
    const auto start = std::chrono::steady_clock::now();
    constexpr auto kWait = std::chrono::seconds(20);
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      mesh::Gram gram = fakes::result_frame(kProvider, 7, piece(a.seq, std::string(a.size, 'x'), a.done));
      const auto step = mesh_client::take_piece(order, results, gram, mesh_client::piece_of(gram), start);
      ASSERT_TRUE(step.taken);
      if (order.held) {
        EXPECT_LE(order.held->pieces.size(), kMaxHeldPieces);
        EXPECT_LE(order.held->bytes, kMaxHeldBytes);
      }
      if (order.as_it_comes) {
        EXPECT_FALSE(order.held) << "nothing is held once a gap has been passed";
        EXPECT_FALSE(step.gap_opened);
      }
      if (c.waited_out_after && i + 1 == *c.waited_out_after) {
        EXPECT_EQ(mesh_client::go_past_gap(order, results, start + kWait / 2, kWait), kWait / 2);
        EXPECT_EQ(mesh_client::go_past_gap(order, results, start + kWait, kWait), std::nullopt);
      }
      while (auto delivered = consumer.try_next()) seen.push_back(mesh_client::piece_of(*delivered).seq);
    }
    EXPECT_TRUE(order.ended);
    EXPECT_EQ(seen, c.seen);
  }
}

// A consumer that drops its stream before the last result ends the call's entry at once: nothing
// stays per abandoned call, and a connection replaced meanwhile is let go instead of draining.
TEST(StreamOrder, ADroppedStreamEndsItsCallAndLetsItsReplacedConnectionGo) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await make_rig();
    auto client = std::make_shared<MeshClient>(co_await dial(rig));
    client->inbox.reset();
    co_await register_with(*client);
    std::uint64_t id = 0;
    {
      auto [stream, call] = co_await start_call(rig, *client);
      id = call;
      P2P_REQUIRE(
          co_await rig.node->push(client->self_id, fakes::result_frame(kProvider, id, piece(1, "a"))));
      auto first = co_await mesh_client::next_result(stream);
      P2P_REQUIRE(first && first->seq() == 1);
      auto moves = std::make_shared<Moves>(executor);
      co_await renew_now(rig, *client, moves);
      EXPECT_TRUE(client->streaming_calls->contains(id));
    }
    P2P_REQUIRE(!client->streaming_calls->contains(id));
    EXPECT_EQ((co_await rig.node->next_client_close()).reason, "bye");
    EXPECT_EQ(client->connection.connections(), 1u);

    client->connection.close(0, "done");
    co_await rig.finish();
  });
}

}  // namespace stream_order_test
