// Dialling, the request/reply exchange, RPC calls and the session wrappers against the
// fake home node over loopback.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh/social_codec.hpp"
#include "mesh_client/gram_framing.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/session_rpc.hpp"

namespace mesh_rpc_test {

using namespace mesh_client_test;
using fakes::FakeReply;
using mesh_client::CallError;

// Builds a gram whose encoding is exactly body_size bytes. The first try makes the value alone
// that long, so the encoding is too long by the tags, lengths and kind around it; that excess is
// taken off and the size measured again. If the first try is 12 bytes over, the value shrinks by
// 12. The loop measures again because the length fields can themselves change width. body_size
// must be larger than what surrounds the value.
mesh::Gram frame_of_body_size(std::size_t body_size) {
  mesh::Gram gram;
  gram.set_kind(mesh::GramKind::Ping);
  std::size_t value_size = body_size;
  for (;;) {
    gram.mutable_payload()->set_value(std::string(value_size, 'v'));
    const std::size_t got = mesh::encode_gram(gram).size();
    if (got == body_size) return gram;
    value_size -= got - body_size;
  }
}

TEST(MeshDial, GivesAFreshClientAndRefusesTheWrongNode) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    // Without a hello there is no account, so the client speaks under its endpoint's key and both
    // ids are the same.
    EXPECT_EQ(client.self_id, rig.client_endpoint.node_id());
    EXPECT_EQ(client.device_id, rig.client_endpoint.node_id());
    // The counter starts from the clock, past what a client started before it used.
    EXPECT_GT(mesh_client::peek_next_gram_id(client), 1u);
    EXPECT_FALSE(mesh_client::mesh_error_text(client).has_value());

    // The network address stays right and only the expected key changes, so the dial fails on who
    // answers and not on reaching it.
    auto wrong = rig.node->address();
    wrong.node_id = p2p_test::test_key(9).public_key();
    auto failed = co_await mesh_client::mesh_connect(rig.client_endpoint, wrong);
    P2P_REQUIRE(!failed.has_value());
    // A failed dial comes as a text error, not as the timeout kind.
    EXPECT_EQ(failed.error().kind, CallError::Kind::Text);
    EXPECT_TRUE(failed.error().text.starts_with("p2p transport error: ")) << failed.error().text;
    co_await rig.finish();
  });
}

// Receipts and the page's copies are matched by gram id alone: a client dialled after another (the
// application started again, or connected anew) never hands out an id the earlier one took, and
// its ids are the clock's microseconds, which the page's numbers hold exactly.
TEST(GramCounter, AClientDialledLaterStartsPastEveryIdAnEarlierOneTook) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    const auto micros = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    };
    // Taken before the first dial; together with the clock reading after the last draw it brackets
    // the ids of both clients.
    const std::uint64_t before = micros();
    auto earlier = co_await dial(rig);
    std::uint64_t last = 0;
    // A thousand draws in a tight loop take the counter 999 past its start, which makes it harder
    // for the later client to start beyond it by the passing of time alone.
    for (int i = 0; i < 1000; ++i) last = earlier.draw_gram_id();
    auto later = co_await dial(rig);
    const std::uint64_t first = later.draw_gram_id();
    EXPECT_GT(first, last);
    // Ids go up by one, so last - 999 is the first id the earlier client drew, and it is no older
    // than the reading before its dial.
    EXPECT_GE(last - 999, before);
    // The later client starts past the earlier one's ids without running ahead of the clock.
    EXPECT_LE(first, micros());
    // Up to 2^53, about 9.0e15, a double holds each whole number exactly; the clock's microseconds
    // are around 1.7e15.
    EXPECT_LT(first, std::uint64_t{1} << 53);
    // Two first ids asked for at once differ all the same.
    EXPECT_NE(mesh_client::first_gram_id(), mesh_client::first_gram_id());
    co_await rig.finish();
  });
}

TEST(MeshRpc, EveryCallCarriesCorrelationOneAndLeavesTheCounter) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    // Compared again at the end: the calls use a fixed id and must not draw from the counter,
    // whose ids belong to messages and pings.
    const std::uint64_t counter = mesh_client::peek_next_gram_id(client);
    rig.node->on("echo", [](const mesh::Gram&, const mesh::Command& command) {
      return FakeReply::with_result(ok_result(command.params().value()));
    });
    // Calls twice so that the second frame shows the id staying at 1 and not going up.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await mesh_client::rpc_call(client, "echo", any_of("text/plain", "hi"), client.self_id);
      P2P_REQUIRE(r.has_value());
      EXPECT_TRUE(r->ok());
      EXPECT_EQ(r->result().value(), "hi");
    }
    const auto frames = rig.node->received();
    const auto commands = rig.node->received_commands();
    P2P_REQUIRE(frames.size() == 2 && commands.size() == 2);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(frames[i].kind(), mesh::GramKind::RpcRequest);
      // With the same id on each call, a reply cannot be matched by id; it has to be tied to the
      // exchange the call was sent on.
      EXPECT_EQ(frames[i].gram_id(), 1u);
      EXPECT_EQ(frames[i].version(), 1u);
      // An empty receiver goes with a call that the node itself answers.
      EXPECT_TRUE(frames[i].receiver().empty());
      EXPECT_EQ(frames[i].sender(), std::string(client.self_id.begin(), client.self_id.end()));
      EXPECT_EQ(frames[i].payload().type_url(), "quorvel.v1.Command");
      EXPECT_EQ(commands[i].method(), "echo");
      EXPECT_EQ(commands[i].correlation_id(), 1u);
      // This is what the command tells the node. How long the caller waits is a separate matter,
      // which the test of deadlines further down covers.
      EXPECT_EQ(commands[i].timeout_ms(), 10000u);
      EXPECT_FALSE(commands[i].has_grant());
    }
    // The payload holds the command's own encoding, byte for byte: with the parameters, and with no
    // params field at all for a call without them.
    mesh::Command expected;
    expected.set_method("echo");
    *expected.mutable_params() = any_of("text/plain", "hi");
    expected.set_correlation_id(1);
    expected.set_timeout_ms(10000);
    // Compares bytes and not parsed fields, so a different field order or an extra default written
    // out would show up too.
    EXPECT_EQ(frames[0].payload().value(), base::as_text(mesh::encode_command(expected)));
    // An empty Any stands for a call without parameters and must leave the field out; a params
    // field present but empty would add bytes and fail the comparison below.
    auto bare = co_await mesh_client::rpc_call(client, "echo", mesh::Any(), client.self_id);
    P2P_REQUIRE(bare.has_value());
    expected.clear_params();
    EXPECT_EQ(rig.node->received().back().payload().value(), base::as_text(mesh::encode_command(expected)));
    EXPECT_EQ(mesh_client::peek_next_gram_id(client), counter);
    co_await rig.finish();
  });
}

TEST(MeshRpc, RepliesOfEveryShape) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    mesh::Gram no_payload;
    no_payload.set_kind(mesh::GramKind::RpcResponse);
    // The type URL is not checked on a reply: if the bytes decode as a CommandResult, the call
    // succeeds.
    mesh::Gram odd_type;
    *odd_type.mutable_payload() = any_of("anything at all", ok_result("x").SerializeAsString());
    mesh::Gram empty_value;
    *empty_value.mutable_payload() = any_of("quorvel.v1.CommandResult", "");
    // Only the exact error type URL marks an error reply. A different case or one more letter
    // makes it an ordinary result, here one with an empty value.
    mesh::Gram case_differs;
    *case_differs.mutable_payload() = any_of("Quorvel.v1/error", "");
    mesh::Gram longer_type;
    *longer_type.mutable_payload() = any_of("quorvel.v1/errorx", "");
    mesh::Gram undecodable;
    *undecodable.mutable_payload() = any_of("quorvel.v1.CommandResult", "\xff");
    struct Case {
      const char* name;
      FakeReply reply;
      std::optional<std::string> error;  // nothing: a success
      bool prefixed = false;             // the error only starts with `error`
    };
    // A missing error means that rpc_call succeeded, not that the result says ok: an empty value
    // decodes to a result with ok false, and a refusal is a success at this level as well. The
    // reply announcing 0 bytes decodes to an empty gram and so fails like the one without a
    // payload. The announced 4194305 is refused from the length alone, as no body follows.
    const std::vector<Case> cases = {
        {"no payload", FakeReply::with_frame(no_payload), "command result has no payload"},
        {"any type url", FakeReply::with_frame(odd_type), std::nullopt},
        {"empty value", FakeReply::with_frame(empty_value), std::nullopt},
        {"error type in other case", FakeReply::with_frame(case_differs), std::nullopt},
        {"error type one longer", FakeReply::with_frame(longer_type), std::nullopt},
        {"undecodable", FakeReply::with_frame(undecodable), "failed to decode Protobuf message: ", true},
        {"error reply", FakeReply::error_reply("nope"), "nope"},
        {"error reply bad utf8",
         FakeReply::error_reply("a\xff"
                                "b"),
         "a\xEF\xBF\xBD"
         "b"},
        {"announces 4194305", FakeReply::raw_bytes({0x00, 0x40, 0x00, 0x01}),
         "p2p transport error: gram frame too large: 4194305 > 4194304"},
        {"ends after 2 bytes", FakeReply::raw_bytes({0x00, 0x00}), "p2p transport error: ", true},
        {"announces 0 bytes", FakeReply::raw_bytes({0, 0, 0, 0}), "command result has no payload"},
        {"refused", FakeReply::refuse(""), std::nullopt},
    };
    for (const auto& c : cases) {
      // Replaces the handler of the case before. It holds c by reference, which is fine because
      // the list outlives the call awaited next.
      rig.node->on("shape", [&](const mesh::Gram&, const mesh::Command&) { return c.reply; });
      auto r = co_await mesh_client::rpc_call(client, "shape", mesh::Any(), client.self_id);
      if (!c.error) {
        EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text);
        continue;
      }
      if (r.has_value()) {
        // Records the failure and goes on, so one wrong shape does not hide the results of those
        // after it.
        ADD_FAILURE() << c.name << " succeeded";
        continue;
      }
      if (c.prefixed) {
        EXPECT_TRUE(r.error().text.starts_with(*c.error)) << c.name << ": " << r.error().text;
      } else {
        EXPECT_EQ(r.error().text, *c.error) << c.name;
      }
    }
    // None of these closed the connection.
    EXPECT_FALSE(mesh_client::mesh_error_text(client).has_value());
    co_await rig.finish();
  });
}

TEST(MeshRpc, FrameLimitHoldsOnTheWayOut) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    // The limit is inclusive: a body of exactly 4194304 bytes still goes out, and one byte more is
    // refused.
    const mesh::Gram largest = frame_of_body_size(4194304);
    auto sent = co_await mesh_client::send_gram(client, largest);
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().message);
    const mesh::Gram too_large = frame_of_body_size(4194305);
    auto refused = co_await mesh_client::send_gram(client, too_large);
    P2P_REQUIRE(!refused.has_value());
    EXPECT_EQ(refused.error().message, "p2p transport error: gram frame too large: 4194305 > 4194304");
    // Just the first frame arrived, so the larger one was stopped on the client's side before the
    // node saw it.
    EXPECT_EQ(rig.node->received().size(), 1u);

    // And on the way back: a reply of exactly the limit is read whole.
    rig.node->on("largest", [](const mesh::Gram&, const mesh::Command&) {
      return FakeReply::with_frame(frame_of_body_size(4194304));
    });
    // The payload is a Command written by hand: 0x0a opens field 1, the method, 0x07 is its
    // length, and the seven letters of largest follow.
    const auto call = mesh_client::gram_new(mesh::GramKind::RpcRequest, client.self_id, {},
                                            any_of("quorvel.v1.Command", "\x0a\x07largest"));
    // Uses send_gram and not rpc_call because it hands back the frame as it is; the filler in this
    // reply is no CommandResult and would fail to decode.
    auto reply = co_await mesh_client::send_gram(client, call);
    P2P_REQUIRE(reply.has_value());
    // Encoding the reply again and getting the full size shows that nothing was cut off.
    EXPECT_EQ(mesh::encode_gram(*reply).size(), 4194304u);
    co_await rig.finish();
  });
}

TEST(MeshRpc, DeadlinesAreTheCallersAndConcurrentCallsKeepTheirReplies) {
  run_async([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    rig.node->on("hang", [](const mesh::Gram&, const mesh::Command&) { return FakeReply::silent(); });
    rig.node->on("echo", [](const mesh::Gram&, const mesh::Command& command) {
      return FakeReply::with_result(ok_result(command.params().value()));
    });
    // The caller's 200 ms end the wait long before the 10000 ms named in the command.
    auto hung = co_await base::with_timeout(
        mesh_client::rpc_call(client, "hang", mesh::Any(), client.self_id), std::chrono::milliseconds(200));
    P2P_REQUIRE(!hung.has_value());
    // The error is that of with_timeout, a base error kind, and not one reported by the call.
    EXPECT_EQ(hung.error().kind, base::ErrorKind::Timeout);

    // The lambda's captures live in the lambda and not in the coroutine, so it has to stay alive
    // until the calls are done. The argument is taken by value, so each call keeps its own copy
    // while suspended.
    auto call = [&](std::string v) -> asio::awaitable<std::string> {
      auto r = co_await mesh_client::rpc_call(client, "echo", any_of("text/plain", v), client.self_id);
      co_return r ? r->result().value() : "failed";
    };
    // Runs the three calls at the same time and waits for them all. They share id 1, so a mix-up
    // of replies would show as a wrong letter here.
    auto [a, b, c] = co_await (call("a") && call("b") && call("c"));
    EXPECT_EQ(a, "a");
    EXPECT_EQ(b, "b");
    EXPECT_EQ(c, "c");
    co_await rig.finish();
  });
}

TEST(SessionRpc, WrappersPackTheirParametersAndReadResults) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    // The handlers read this variable by reference, so assigning to it changes the answer of each
    // method in the list from the next call on.
    FakeReply next = FakeReply::ok();
    auto answer = [&](const mesh::Gram&, const mesh::Command&) { return next; };
    for (const char* m : {"presence.set", "channel.publish", "read.mark", "blob.get", "blob.put",
                          "group.kick", "group.rename", "channel.sub", "name.login"}) {
      rig.node->on(m, answer);
    }
    // Serves as the id in the channel and read calls; the handlers ignore it, so any value would
    // do.
    p2p::NodeId id{};
    id.fill(7);

    EXPECT_TRUE((co_await mesh_client::rpc_presence_set(client, "")).has_value());
    EXPECT_TRUE((co_await mesh_client::rpc_channel_publish(client, id, "hello")).has_value());
    EXPECT_TRUE((co_await mesh_client::rpc_read_mark(client, id, 99)).has_value());
    EXPECT_TRUE((co_await mesh_client::rpc_group_op(client, "group.kick", mesh::GroupOp())).has_value());
    EXPECT_TRUE((co_await mesh_client::rpc_group_op(client, "group.rename", mesh::GroupOp())).has_value());
    EXPECT_TRUE((co_await mesh_client::rpc_channel_op(client, "channel.sub", mesh::ChannelOp())).has_value());
    auto commands = rig.node->received_commands();
    // One command per wrapper, in the order of the calls above; the indexes below depend on that
    // order.
    P2P_REQUIRE(commands.size() == 6);
    EXPECT_EQ(commands[0].params().type_url(), "quorvel.v1/presence.status");
    // An empty status still sends its parameters with their type URL, only with an empty value.
    EXPECT_TRUE(commands[0].params().value().empty());
    EXPECT_EQ(commands[1].params().type_url(), "quorvel.v1.ChannelPub");
    auto pub = mesh::ChannelPub();
    P2P_REQUIRE(pub.ParseFromString(commands[1].params().value()));
    EXPECT_EQ(pub.body(), "hello");
    EXPECT_EQ(commands[2].params().type_url(), "quorvel.v1.ReadMarker");
    EXPECT_EQ(commands[3].params().type_url(), "quorvel.v1.GroupOp");
    EXPECT_EQ(commands[4].params().type_url(), "quorvel.v1.GroupOp");
    // Both group calls send the same parameter type, so the method name is what tells them apart.
    EXPECT_EQ(commands[4].method(), "group.rename");
    EXPECT_EQ(commands[5].params().type_url(), "quorvel.v1.ChannelOp");

    // ok false becomes the node's text, even an empty one.
    next = FakeReply::refuse("");
    // The session wrappers are stricter than rpc_call, which passes a refusal on as a successful
    // result.
    auto refused = co_await mesh_client::rpc_presence_set(client, "away");
    P2P_REQUIRE(!refused.has_value());
    EXPECT_EQ(refused.error().text, "");

    // A unit call never decodes its result payload.
    mesh::CommandResult junk = ok_result();
    *junk.mutable_result() = any_of("x", "\xff\xff");
    next = FakeReply::with_result(junk);
    EXPECT_TRUE((co_await mesh_client::rpc_read_mark(client, id, 1)).has_value());

    // Blob calls need a payload, whatever its type URL.
    next = FakeReply::ok();
    // The answer says ok but carries no result, which is enough for a unit call and not for one
    // that has to return a blob.
    auto no_blob = co_await mesh_client::rpc_blob_get(client, mesh::BlobRef());
    P2P_REQUIRE(!no_blob.has_value());
    EXPECT_EQ(no_blob.error().text, "no payload");
    mesh::BlobData data;
    data.set_data("bytes");
    mesh::CommandResult with_blob = ok_result();
    *with_blob.mutable_result() = any_of("whatever", data.SerializeAsString());
    next = FakeReply::with_result(with_blob);
    auto blob = co_await mesh_client::rpc_blob_get(client, mesh::BlobRef());
    P2P_REQUIRE(blob.has_value());
    EXPECT_EQ(blob->data(), "bytes");

    // A blob whose call frame is over the limit fails with the frame message.
    auto big =
        co_await mesh_client::rpc_blob_put(client, base::Bytes(4194304, 1), "application/octet-stream");
    // The data alone is 4194304 bytes, exactly the limit, so whatever the call wraps around it
    // takes the frame over.
    P2P_REQUIRE(!big.has_value());
    EXPECT_TRUE(big.error().text.starts_with("p2p transport error: gram frame too large: "))
        << big.error().text;

    // Plain-text calls: no payload is an empty text; invalid UTF-8 is replaced.
    next = FakeReply::ok();
    auto empty = co_await mesh_client::session_call_raw(client, "name.login", "alice");
    // A missing payload is not an error here, in contrast to the blob calls above.
    P2P_REQUIRE(empty.has_value());
    EXPECT_EQ(*empty, "");
    // The byte 0xc3 opens a two-byte character that never ends, so it becomes a single replacement
    // after the intact ok.
    next = FakeReply::with_result(ok_result("ok\xc3"));
    auto replaced = co_await mesh_client::session_call_raw(client, "name.login", "alice");
    P2P_REQUIRE(replaced.has_value());
    EXPECT_EQ(*replaced, "ok\xEF\xBF\xBD");
    // Taken from the second raw call: the text travels as it is under text/plain, with no message
    // around it.
    const auto last = rig.node->received_commands().back();
    EXPECT_EQ(last.params().type_url(), "text/plain");
    EXPECT_EQ(last.params().value(), "alice");
    co_await rig.finish();
  });
}

}  // namespace mesh_rpc_test
