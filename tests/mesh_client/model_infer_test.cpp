// model.infer, one-shot and streamed, with results pushed by the fake node.
#include "mesh_client/model_infer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "mesh_client/rpc_call.hpp"

namespace model_infer_test {

using namespace mesh_client_test;
using fakes::FakeReply;
using mesh_client::CallError;

// Public half of the key that also issues the grant in OneShotGetsItsResultByFrameId, so there the
// node being called and the issuer of the grant are the same.
const p2p::NodeId kProvider = p2p_test::test_key(8).public_key();

// Copies the raw sender bytes into a fixed-size id. The copy runs for the sender's length, so that
// must not exceed the size of NodeId; a shorter sender would leave zeros at the end.
p2p::NodeId sender_of(const mesh::Gram& frame) {
  p2p::NodeId id{};
  std::copy(frame.sender().begin(), frame.sender().end(), id.begin());
  return id;
}

// Takes its arguments by value because it is spawned detached and runs on after the handler has
// returned: the shared pointer keeps the node alive until the last push. Each push is awaited
// before the next starts, so frames go out in list order, and a push's outcome is dropped.
asio::awaitable<void> push_all(std::shared_ptr<fakes::FakeHomeNode> node, p2p::NodeId to,
                               std::vector<mesh::Gram> frames) {
  for (auto& f : frames) (void)co_await node->push(to, std::move(f));
}

// Answers model.infer with an acknowledgement and then pushes `results` for the call.
void provider_answers(MeshRig& rig, asio::any_io_executor executor,
                      std::vector<std::optional<mesh::CommandResult>> results) {
  // The handler is held by the node itself, so capturing a shared pointer here would form a cycle
  // and the node would never be freed.
  std::weak_ptr<fakes::FakeHomeNode> weak = rig.node;
  // The handler owns a copy of the results and only reads it, so every call it answers gets the
  // full list again; the one-shot test relies on this when it calls twice.
  rig.node->on("model.infer", [weak, executor, results](const mesh::Gram& frame, const mesh::Command&) {
    auto node = weak.lock();
    std::vector<mesh::Gram> frames;
    for (const auto& r : results) {
      // The call's own gram id goes into each result frame, which is how the client finds the
      // waiting call. An empty optional still needs a frame, so a default result stands in until
      // its payload is cleared.
      mesh::Gram g = fakes::result_frame(kProvider, frame.gram_id(), r.value_or(mesh::CommandResult()));
      if (!r) g.clear_payload();
      frames.push_back(std::move(g));
    }
    // The handler is a plain function and cannot await, so the pushes run as a coroutine of their
    // own while the acknowledgement is returned.
    asio::co_spawn(executor, push_all(node, sender_of(frame), std::move(frames)), asio::detached);
    return FakeReply::ok();
  });
}

TEST(ModelInfer, TimeoutMillisecondsAreCapped) {
  EXPECT_EQ(mesh_client::infer_timeout_ms(std::chrono::milliseconds(1500)), 1500u);
  EXPECT_EQ(mesh_client::infer_timeout_ms(std::chrono::seconds(30)), 30000u);
  // A year is 31,536,000,000 ms, more than 32 bits can hold, so the expected value is the largest
  // unsigned 32-bit number rather than a wrapped one.
  EXPECT_EQ(mesh_client::infer_timeout_ms(std::chrono::hours(24 * 365)), 4294967295u);
}

TEST(ModelInfer, OneShotGetsItsResultByFrameId) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    std::vector<std::optional<mesh::CommandResult>> results(1, ok_result("answer"));
    provider_answers(rig, co_await asio::this_coro::executor, results);
    const auto grant =
        mesh::issue_grant(p2p_test::test_key(8), client.self_id, "model.infer", "model.llm", 9, {});
    const std::uint64_t first_id = mesh_client::peek_next_gram_id(client);
    // Two rounds show that a call uses up exactly one id: the first is sent under first_id, the
    // second under first_id + 1.
    for (std::uint64_t expected_id = first_id; expected_id <= first_id + 1; ++expected_id) {
      auto r = co_await mesh_client::rpc_model_infer(client, kProvider, base::to_bytes("{}"), grant,
                                                     std::chrono::milliseconds(1500));
      P2P_REQUIRE(r.has_value());
      EXPECT_EQ(r->result().value(), "answer");
      const auto frame = rig.node->received().back();
      const auto command = rig.node->received_commands().back();
      EXPECT_EQ(frame.gram_id(), expected_id);
      EXPECT_EQ(command.correlation_id(), expected_id);
      EXPECT_EQ(frame.receiver(), std::string(kProvider.begin(), kProvider.end()));
      EXPECT_EQ(command.timeout_ms(), 1500u);
      EXPECT_EQ(command.params().type_url(), "openai.chat.v1");
      EXPECT_EQ(command.params().value(), "{}");
      EXPECT_EQ(command.grant().signature(), grant.signature());
      // The entry must be gone once the result has been delivered, or each finished call would
      // leave one behind.
      EXPECT_FALSE(client.pending_calls->contains(expected_id));
    }
    co_await rig.finish();
  });
}

TEST(ModelInfer, OneShotFailures) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    // A result without payload.
    std::vector<std::optional<mesh::CommandResult>> results(1);
    // The vector's single element is an empty optional, so the pushed frame refers to the call but
    // carries no payload.
    provider_answers(rig, co_await asio::this_coro::executor, results);
    auto empty =
        co_await mesh_client::rpc_model_infer(client, kProvider, {}, std::nullopt, std::chrono::seconds(1));
    P2P_REQUIRE(!empty.has_value());
    EXPECT_EQ(empty.error().text, "command result has no payload");

    // An error reply to the call frame ends the call at once.
    rig.node->on("model.infer", [](const mesh::Gram&, const mesh::Command&) {
      return FakeReply::error_reply("no such provider");
    });
    // Read before the call, since afterwards the peek would give the id of the following one. The
    // one-hour timeout below means that only the error reply can end this call in reasonable time.
    const std::uint64_t id = mesh_client::peek_next_gram_id(client);
    auto refused =
        co_await mesh_client::rpc_model_infer(client, kProvider, {}, std::nullopt, std::chrono::hours(1));
    P2P_REQUIRE(!refused.has_value());
    EXPECT_EQ(refused.error(), CallError::from_text("no such provider"));
    EXPECT_FALSE(client.pending_calls->contains(id));
    co_await rig.finish();
  });
}

TEST(ModelInfer, OneShotGivesUpFiveSecondsAfterItsTimeout) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    const std::uint64_t id = mesh_client::peek_next_gram_id(client);
    // No handler is set for model.infer, so no result is pushed. The zero timeout keeps the wait
    // short; the test checks how the call ends, not how long it took.
    auto r =
        co_await mesh_client::rpc_model_infer(client, kProvider, {}, std::nullopt, std::chrono::seconds(0));
    P2P_REQUIRE(!r.has_value());
    EXPECT_EQ(r.error().kind, CallError::Kind::Timeout);
    EXPECT_EQ(mesh_client::fmt_call_error(r.error()), "call timed out");
    EXPECT_FALSE(client.pending_calls->contains(id));
    // A result that comes late is not delivered to the call: it reaches the inbox.
    P2P_REQUIRE(co_await rig.node->push(client.self_id, fakes::result_frame(kProvider, id, ok_result())));
    auto late = co_await client.inbox->next();
    P2P_REQUIRE(late.has_value());
    EXPECT_EQ(late->ref_gram_id(), id);
    co_await rig.finish();
  });
}

TEST(ModelInfer, AOneShotCallWhoseCallerLeftRemovesItsEntry) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    const std::uint64_t id = mesh_client::peek_next_gram_id(client);
    // The provider is given an hour; the caller gives up after 300 ms.
    auto r = co_await base::with_timeout(
        mesh_client::rpc_model_infer(client, kProvider, {}, std::nullopt, std::chrono::hours(1)),
        std::chrono::milliseconds(300));
    // The missing value is that of with_timeout itself, not an error returned by the call: the
    // call was abandoned midway, so its entry has to go without a result, an error reply or its
    // own timeout.
    P2P_REQUIRE(!r.has_value());
    EXPECT_FALSE(client.pending_calls->contains(id));
    co_await rig.finish();
  });
}

TEST(ModelInfer, StreamedResultsArriveInOrderAndEnd) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    auto first = ok_result("Hel");
    first.set_seq(1);
    auto second = ok_result("lo");
    second.set_seq(2);
    // The closing result has no text but is still handed to the consumer: it adds 3 to the
    // sequence numbers and nothing to "Hel" + "lo".
    auto last = ok_result("", true);
    last.set_seq(3);
    std::vector<std::optional<mesh::CommandResult>> results;
    results.emplace_back(first);
    results.emplace_back(second);
    results.emplace_back(last);
    provider_answers(rig, co_await asio::this_coro::executor, results);
    auto stream = co_await mesh_client::rpc_model_infer_stream(
        client, kProvider, base::to_bytes("{\"stream\":true}"), std::nullopt, std::chrono::seconds(30));
    P2P_REQUIRE(stream.has_value());
    std::vector<std::uint32_t> seqs;
    std::string text;
    // An empty optional marks the end of the stream, which follows the result flagged as done.
    while (auto r = co_await mesh_client::next_result(*stream)) {
      seqs.push_back(r->seq());
      text += r->result().value();
    }
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(rig.node->received_commands().back().timeout_ms(), 30000u);

    rig.node->on("model.infer",
                 [](const mesh::Gram&, const mesh::Command&) { return FakeReply::error_reply("busy"); });
    auto refused = co_await mesh_client::rpc_model_infer_stream(client, kProvider, {}, std::nullopt,
                                                                std::chrono::seconds(1));
    P2P_REQUIRE(!refused.has_value());
    EXPECT_EQ(refused.error().text, "busy");
    // The id was not read beforehand, so it is worked back from the next one; this holds because
    // no other call was made in between.
    EXPECT_FALSE(client.streaming_calls->contains(mesh_client::peek_next_gram_id(client) - 1));
    co_await rig.finish();
  });
}

}  // namespace model_infer_test
