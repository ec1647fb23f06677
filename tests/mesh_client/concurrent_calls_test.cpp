// Many calls in flight on one client at once: each gets its own answer, whatever order the
// answers come in, and a caller that leaves takes only its own call with it.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh_client/async_queue.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "mesh_client/model_infer.hpp"
#include "mesh_client/rpc_call.hpp"

namespace concurrent_calls_test {

using namespace mesh_client_test;
using fakes::FakeReply;

const p2p::NodeId kProvider = p2p_test::test_key(8).public_key();
constexpr int kCalls = 32;

std::string body_of(int i) { return "body-" + std::to_string(i); }

// What one caller got: its answer's text, or why it failed.
struct Outcome {
  bool done = false;
  std::optional<std::string> answer;
};

asio::awaitable<void> infer_into(mesh_client::MeshClient& client, int i, std::shared_ptr<Outcome> out) {
  auto r = co_await mesh_client::rpc_model_infer(client, kProvider, base::to_bytes(body_of(i)), std::nullopt,
                                                 std::chrono::seconds(30));
  if (r && r->ok()) out->answer = r->result().value();
}

TEST(ConcurrentCalls, OneShotCallsGetTheirOwnResultsPushedInReverseAndOneCallerLeaves) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    auto executor = co_await asio::this_coro::executor;
    // The node acknowledges every call and hands its frame to the test, which answers later.
    auto [calls_tx, calls_rx] = mesh_client::make_queue<std::pair<mesh::Gram, mesh::Command>>(executor);
    rig.node->on("model.infer", [tx = calls_tx](const mesh::Gram& frame, const mesh::Command& command) {
      tx.push({frame, command});
      return FakeReply::ok();
    });
    calls_tx.release();

    std::vector<std::shared_ptr<Outcome>> outcomes;
    auto [ended_tx, ended_rx] = mesh_client::make_queue<int>(executor);
    // A cancellation signal is not thread-safe: the caller that leaves runs on a strand of its own,
    // and its signal is emitted there, never while the caller runs on another thread of the pool.
    const auto victim_strand = asio::make_strand(executor);
    asio::cancellation_signal leave;
    constexpr int kVictim = 7;
    for (int i = 0; i < kCalls; ++i) {
      outcomes.push_back(std::make_shared<Outcome>());
      auto on_end = [out = outcomes.back(), tx = ended_tx, i](std::exception_ptr) {
        out->done = true;
        tx.push(i);
      };
      if (i == kVictim) {
        asio::co_spawn(victim_strand, infer_into(client, i, outcomes.back()),
                       asio::bind_cancellation_slot(leave.slot(), on_end));
      } else {
        asio::co_spawn(executor, infer_into(client, i, outcomes.back()), on_end);
      }
    }

    std::vector<std::pair<mesh::Gram, mesh::Command>> arrived;
    while (arrived.size() < kCalls) {
      auto call = co_await calls_rx.next();
      P2P_REQUIRE(call.has_value());
      arrived.push_back(std::move(*call));
    }
    // Every frame went out with an id of its own.
    std::vector<std::uint64_t> ids;
    for (const auto& [frame, command] : arrived) ids.push_back(frame.gram_id());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());

    // One caller leaves while all wait; only its own entry goes.
    std::uint64_t victim_id = 0;
    for (const auto& [frame, command] : arrived) {
      if (command.params().value() == body_of(kVictim)) victim_id = frame.gram_id();
    }
    P2P_REQUIRE(victim_id != 0);
    asio::post(victim_strand, [&leave] { leave.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(co_await ended_rx.next(), kVictim);
    EXPECT_FALSE(client.pending_calls->contains(victim_id));
    for (const auto& [frame, command] : arrived) {
      if (frame.gram_id() != victim_id) {
        EXPECT_TRUE(client.pending_calls->contains(frame.gram_id()));
      }
    }

    // The answers, last call first, each naming its call's body.
    std::reverse(arrived.begin(), arrived.end());
    for (const auto& [frame, command] : arrived) {
      const mesh::Gram result =
          fakes::result_frame(kProvider, frame.gram_id(), ok_result(command.params().value()));
      P2P_REQUIRE(co_await rig.node->push(client.self_id, result));
    }
    for (int ended = 1; ended < kCalls; ++ended) P2P_REQUIRE((co_await ended_rx.next()).has_value());
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_TRUE(outcomes[i]->done) << i;
      if (i == kVictim) {
        EXPECT_FALSE(outcomes[i]->answer.has_value());
      } else {
        EXPECT_EQ(outcomes[i]->answer, body_of(i));
      }
    }
    // The answer to the call whose caller left reaches the inbox.
    auto late = co_await client.inbox->next();
    P2P_REQUIRE(late.has_value());
    EXPECT_EQ(late->ref_gram_id(), victim_id);
    co_await rig.finish();
  });
}

asio::awaitable<void> call_into(const mesh_client::MeshClient& client, int i, std::shared_ptr<Outcome> out) {
  auto r =
      co_await mesh_client::rpc_call(client, "echo.params", any_of("text/plain", body_of(i)), client.self_id);
  if (r && r->ok()) out->answer = r->result().value();
}

TEST(ConcurrentCalls, NodeCallsOnStreamsOfTheirOwnGetTheirOwnReplies) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    auto executor = co_await asio::this_coro::executor;
    rig.node->on("echo.params", [](const mesh::Gram&, const mesh::Command& command) {
      return FakeReply::with_result(ok_result(command.params().value(), true));
    });
    std::vector<std::shared_ptr<Outcome>> outcomes;
    auto [ended_tx, ended_rx] = mesh_client::make_queue<int>(executor);
    for (int i = 0; i < kCalls; ++i) {
      outcomes.push_back(std::make_shared<Outcome>());
      asio::co_spawn(executor, call_into(client, i, outcomes.back()),
                     [tx = ended_tx, i](std::exception_ptr) { tx.push(i); });
    }
    for (int ended = 0; ended < kCalls; ++ended) P2P_REQUIRE((co_await ended_rx.next()).has_value());
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(outcomes[i]->answer, body_of(i)) << i;
    co_await rig.finish();
  });
}

}  // namespace concurrent_calls_test
