// The reader task: where each pushed frame goes, and what ends it.
#include <gtest/gtest.h>

#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"
#include "mesh_client/mesh_reader.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "mesh_client/rpc_call.hpp"

namespace mesh_reader_test {

using namespace mesh_client_test;
using fakes::FakeReply;

// Leaves out sender, reference and payload, so each test adds just the fields that decide where
// its frame goes.
mesh::Gram pushed(mesh::GramKind kind, std::uint64_t gram_id) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(kind);
  gram.set_gram_id(gram_id);
  return gram;
}

// The calls entered by hand below name this key as their provider, and result_for uses it as the
// sender unless told otherwise.
const p2p::NodeId kProvider = p2p_test::test_key(8).public_key();

// An empty optional leaves the payload out altogether, which is not the same as a result with
// default fields. The gram's own id is 0 because a result is tied to its call by the reference.
mesh::Gram result_for(std::uint64_t ref, std::optional<mesh::CommandResult> result,
                      const p2p::NodeId& from = kProvider) {
  mesh::Gram gram = pushed(mesh::GramKind::RpcResponse, 0);
  gram.set_ref_gram_id(ref);
  // The reader compares this sender with the provider stored in the call's entry; a result from
  // another key is not handed to the call.
  gram.set_sender(std::string(from.begin(), from.end()));
  if (result) *gram.mutable_payload() = any_of("quorvel.v1.CommandResult", result->SerializeAsString());
  return gram;
}

// Makes sure the node knows the client's connection before it pushes.
asio::awaitable<void> register_with(mesh_client::MeshClient& client) {
  // Waiting for the reply, and not just sending, is what puts the registration before any later
  // push.
  auto r = co_await mesh_client::rpc_call(client, "directory.register", mesh::Any(), client.self_id);
  P2P_REQUIRE(r.has_value());
}

TEST(MeshReader, RoutesEachKindOfFrame) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    co_await register_with(client);
    const p2p::NodeId me = client.self_id;
    auto executor = co_await asio::this_coro::executor;
    auto [stream_tx, stream_rx] = mesh_client::make_queue<mesh::Gram>(executor);
    // The calls are entered straight into the client's tables, with no RPC behind them. The move
    // leaves the entry holding the only sender, so stream_rx ends when the reader drops the entry.
    client.streaming_calls->insert(40, {std::move(stream_tx), kProvider});
    auto [slot_tx, slot_rx] = mesh_client::make_queue<mesh::Gram>(executor);
    client.pending_calls->insert(30, {std::move(slot_tx), kProvider});

    mesh::Command command;
    command.set_method("peer.ask");
    mesh::Gram call = pushed(mesh::GramKind::RpcRequest, 7);
    *call.mutable_payload() = any_of("quorvel.v1.Command", command.SerializeAsString());
    // The byte 0xff starts a varint that never finishes, so the payload has the right type URL but
    // cannot be decoded as a Command.
    mesh::Gram bad_call = pushed(mesh::GramKind::RpcRequest, 8);
    *bad_call.mutable_payload() = any_of("quorvel.v1.Command", "\xff");

    // The order matters: the late result must come after the one marked done, and the receipt
    // comes last as a fence. Once it is in the inbox, the reader has dealt with the frames before
    // it, so the incoming call and the pending result can be fetched below without waiting.
    const std::vector<mesh::Gram> frames = {
        pushed(mesh::GramKind::DirectMessage, 1),  // inbox
        call,                                      // incoming call
        bad_call,                                  // dropped
        pushed(mesh::GramKind::RpcRequest, 9),     // no payload: dropped
        pushed(mesh::GramKind::RpcResponse, 2),    // no ref: inbox
        result_for(99, ok_result()),               // unknown ref: inbox
        result_for(30, ok_result("one")),          // the pending call
        result_for(40, ok_result("a")),            // stream, goes on
        result_for(40, ok_result("b", true)),      // stream, last
        result_for(40, ok_result("late")),         // stream gone: inbox
        pushed(mesh::GramKind::Receipt, 3),        // inbox
    };
    for (const auto& f : frames) P2P_REQUIRE(co_await rig.node->push(me, f));

    auto& inbox = *client.inbox;
    std::vector<std::string> seen;
    // Five of the eleven frames belong in the inbox: ids 1 and 2, the results for 99 and for the
    // finished 40, and the receipt. Waiting for a sixth would hang.
    for (int i = 0; i < 5; ++i) {
      auto g = co_await inbox.next();
      P2P_REQUIRE(g.has_value());
      // Written as kind/reference, with 0 for a missing reference. The result for the unknown call
      // 99 becomes 15/99, where 15 is RpcResponse, and the direct message becomes 10/0.
      seen.push_back(std::to_string(g->kind()) + "/" +
                     std::to_string(g->has_ref_gram_id() ? g->ref_gram_id() : 0));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"10/0", "15/0", "15/99", "15/40", "11/0"}));

    auto incoming = client.incoming_calls.try_next();
    P2P_REQUIRE(incoming.has_value());
    EXPECT_EQ(incoming->gram.gram_id(), 7u);
    EXPECT_EQ(incoming->command.method(), "peer.ask");
    // Neither the undecodable request 8 nor request 9 without a payload was queued.
    EXPECT_FALSE(client.incoming_calls.try_next().has_value());

    auto one = slot_rx.try_next();
    P2P_REQUIRE(one.has_value());
    // A pending call takes a single result, so its entry goes with the first one.
    EXPECT_FALSE(client.pending_calls->contains(30));

    auto a = co_await mesh_client::next_result(stream_rx);
    auto b = co_await mesh_client::next_result(stream_rx);
    P2P_REQUIRE(a && b);
    EXPECT_EQ(a->result().value(), "a");
    // The result marked done is itself delivered; the end of the stream comes after it.
    EXPECT_TRUE(b->done());
    EXPECT_FALSE((co_await mesh_client::next_result(stream_rx)).has_value());
    EXPECT_FALSE(client.streaming_calls->contains(40));
    co_await rig.finish();
  });
}

TEST(MeshReader, ResultsFromAnotherSenderAreNotTheCallsOwn) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    co_await register_with(client);
    auto executor = co_await asio::this_coro::executor;
    auto [slot_tx, slot_rx] = mesh_client::make_queue<mesh::Gram>(executor);
    client.pending_calls->insert(30, {std::move(slot_tx), kProvider});
    auto [stream_tx, stream_rx] = mesh_client::make_queue<mesh::Gram>(executor);
    client.streaming_calls->insert(40, {std::move(stream_tx), kProvider});
    // Key 9 differs from the provider's key 8, which is all that sets the first two frames apart
    // from the calls' own results.
    const p2p::NodeId other = p2p_test::test_key(9).public_key();
    // The foreign results go first and carry the right references, the streamed one even marked
    // done. A reader that matched by reference alone would fill the slot and end the stream before
    // the real results came.
    for (const auto& f :
         {result_for(30, ok_result("forged"), other), result_for(40, ok_result("forged", true), other),
          result_for(30, ok_result("real")), result_for(40, ok_result("real", true))}) {
      P2P_REQUIRE(co_await rig.node->push(client.self_id, f));
    }
    // The forged ones went the way of unsolicited frames; the calls kept waiting for theirs.
    for (std::uint64_t ref : {30, 40}) {
      // Reading both from the inbox in push order shows that the reader turned them away from the
      // calls without dropping them.
      auto g = co_await client.inbox->next();
      P2P_REQUIRE(g.has_value());
      EXPECT_EQ(g->ref_gram_id(), ref);
    }
    // Waits with next() because the inbox has only shown that the first two frames were handled;
    // the real results were pushed after those.
    auto one = co_await slot_rx.next();
    P2P_REQUIRE(one.has_value());
    EXPECT_EQ(mesh::decode_command_result(base::as_bytes(one->payload().value()))->result().value(), "real");
    auto streamed = co_await mesh_client::next_result(stream_rx);
    P2P_REQUIRE(streamed.has_value());
    EXPECT_EQ(streamed->result().value(), "real");
    // The result for 40 was pushed after the one for 30, so by now the reader is done with 30 and
    // its entry must be gone.
    EXPECT_FALSE(client.pending_calls->contains(30));
    // The reader drops a finished stream's call after handing over its last result: the
    // queue ends once it has.
    EXPECT_FALSE((co_await stream_rx.next()).has_value());
    EXPECT_FALSE(client.streaming_calls->contains(40));
    co_await rig.finish();
  });
}

TEST(MeshReader, AResultWithoutPayloadEndsItsStream) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    co_await register_with(client);
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = mesh_client::make_queue<mesh::Gram>(executor);
    client.streaming_calls->insert(5, {std::move(tx), kProvider});
    // Without a payload there is no done flag to read, so the reader has to take such a frame as
    // the stream's end, or the consumer would wait for good.
    P2P_REQUIRE(co_await rig.node->push(client.self_id, result_for(5, std::nullopt)));
    // This takes the delivered frame off the queue and finds no result in it; the wait after it
    // sees the queue itself end.
    EXPECT_FALSE((co_await mesh_client::next_result(rx)).has_value());
    // The reader drops the call's sender after delivering the frame: the queue ends.
    EXPECT_FALSE((co_await rx.next()).has_value());
    EXPECT_FALSE(client.streaming_calls->contains(5));
    co_await rig.finish();
  });
}

TEST(MeshReader, AnUnreadablePushClosesTheConnectionWithAReason) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* reason_part;
  };
  // The first four bytes are the body length, highest byte first: 00 40 00 01 is 0x400000 + 1 =
  // 4194305, one over the limit, so no body is needed to refuse it. The second case announces 1
  // byte and brings an undecodable one; the third announces 9 and brings 1.
  const std::vector<Case> cases = {
      {"announces 4194305", {0x00, 0x40, 0x00, 0x01}, "gram frame too large: 4194305 > 4194304"},
      {"not a gram", {0x00, 0x00, 0x00, 0x01, 0xff}, "failed to decode Protobuf message"},
      {"cut short", {0x00, 0x00, 0x00, 0x09, 0x08}, "bad frame from node: "},
  };
  for (const auto& c : cases) {
    run_async([&]() -> asio::awaitable<void> {
      // Each case needs its own rig, since the bad push costs the client its connection.
      auto rig = co_await make_rig();
      auto client = co_await dial(rig);
      co_await register_with(client);
      P2P_REQUIRE(co_await rig.node->push_bytes(client.self_id, c.bytes));
      // The inbox ends with the reader, and by then the connection says why.
      EXPECT_FALSE((co_await client.inbox->next()).has_value()) << c.name;
      auto text = mesh_client::mesh_error_text(client);
      EXPECT_TRUE(text.has_value()) << c.name;
      if (text) {
        EXPECT_NE(text->find(c.reason_part), std::string::npos) << *text;
      }
      const auto seen = co_await rig.node->next_client_close();
      EXPECT_EQ(seen.code, mesh_client::kBadPushCloseCode) << c.name;
      // The reason given to the node is a fixed beginning followed by the same detail that the
      // client reports locally.
      EXPECT_TRUE(seen.reason.starts_with(mesh_client::kBadPushCloseReason)) << seen.reason;
      EXPECT_NE(seen.reason.find(c.reason_part), std::string::npos) << c.name << ": " << seen.reason;
      co_await rig.finish();
    });
  }
}

TEST(MeshReader, AStalledPushHoldsBackLaterPushesOnlyForALimitedTime) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    mesh_client::ReaderOptions options;
    // Short enough to keep the test quick; the limit covers the reading of one push.
    options.push_read_limit = std::chrono::milliseconds(300);
    auto client = co_await dial(rig, options);
    co_await register_with(client);
    // Two bytes are only half of the four-byte length, so the reader cannot even tell how large
    // the frame would be.
    base::Bytes partial(2, 0x00);
    P2P_REQUIRE(co_await rig.node->push_stalled(client.self_id, std::move(partial)));
    // Sent while the stalled push is still being read, so it can reach the inbox only after the
    // reader has given that one up.
    P2P_REQUIRE(co_await rig.node->push(client.self_id, pushed(mesh::GramKind::DirectMessage, 4)));
    auto g = co_await client.inbox->next();
    P2P_REQUIRE(g.has_value());
    EXPECT_EQ(g->gram_id(), 4u);
    // Giving up a stalled push costs only that push. A push that ends too early is different: it
    // closes the connection, as the test above shows.
    EXPECT_FALSE(mesh_client::mesh_error_text(client).has_value());
    co_await rig.finish();
  });
}

TEST(MeshReader, UnconsumedIncomingCallsAreBounded) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    mesh_client::ReaderOptions options;
    options.incoming_call_capacity = 2;
    auto client = co_await dial(rig, options);
    co_await register_with(client);
    mesh::Command command;
    command.set_method("peer.ask");
    // Nobody takes the calls while three arrive for a queue of two, so the last one finds it full.
    for (std::uint64_t id = 1; id <= 3; ++id) {
      mesh::Gram call = pushed(mesh::GramKind::RpcRequest, id);
      *call.mutable_payload() = any_of("quorvel.v1.Command", command.SerializeAsString());
      P2P_REQUIRE(co_await rig.node->push(client.self_id, call));
    }
    // Acts as a fence: its arrival in the inbox shows that the reader got past the third call and
    // did not block on the full queue.
    P2P_REQUIRE(co_await rig.node->push(client.self_id, pushed(mesh::GramKind::DirectMessage, 9)));
    P2P_REQUIRE((co_await client.inbox->next()).has_value());
    EXPECT_EQ(client.incoming_calls.size(), 2u);
    // The oldest call is still at the front, so overflow does not push out what was queued first.
    EXPECT_EQ(client.incoming_calls.try_next()->gram.gram_id(), 1u);
    co_await rig.finish();
  });
}

TEST(MeshReader, TheNodeClosingEndsTheReaderButNotPendingCalls) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    co_await register_with(client);
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = mesh_client::make_queue<mesh::Gram>(executor);
    // Stands for a call in flight when the node goes away; no result for 3 is ever pushed.
    client.pending_calls->insert(3, {std::move(tx), kProvider});
    rig.node->close_all("node going away");
    // The inbox ends with the reader, so once this returns the reason for the close can be read.
    EXPECT_FALSE((co_await client.inbox->next()).has_value());
    auto text = mesh_client::mesh_error_text(client);
    P2P_REQUIRE(text.has_value());
    EXPECT_NE(text->find("node going away"), std::string::npos) << *text;
    // The call's entry stays; its own deadline ends it.
    EXPECT_TRUE(client.pending_calls->contains(3));
    co_await rig.finish();
  });
}

}  // namespace mesh_reader_test
