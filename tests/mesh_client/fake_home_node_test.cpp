// The fake home node's own behaviour that other tests lean on: pings, forwarding with
// a receipt, silence and restart.
#include "fakes/fake_home_node.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "mesh_client/gram_framing.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "mesh_client/rpc_call.hpp"

namespace fake_home_node_test {

using namespace mesh_client_test;

TEST(FakeHomeNode, AnswersPingsAndForwardsMessagesWithAReceipt) {
  run_async([]() -> asio::awaitable<void> {
    // The node holds key 1, alice key 2 and bob key 3, so the three ids differ.
    auto rig = co_await make_rig(2);
    auto other_endpoint = co_await p2p_test::bind_endpoint(3);
    auto alice = co_await dial(rig);
    auto bob_client = co_await mesh_client::mesh_connect(other_endpoint, rig.node->address());
    P2P_REQUIRE(bob_client.has_value());
    auto& bob = *bob_client;
    // Bob registers so that the node knows his connection and can forward to him. Alice only
    // sends, and her answers come back from send_gram.
    P2P_REQUIRE(co_await mesh_client::rpc_call(bob, "directory.register", mesh::Any(), bob.self_id));

    // Peeking does not use the id up: the ping draws this very id, and the message after it draws
    // first + 1.
    const std::uint64_t first = mesh_client::peek_next_gram_id(alice);
    auto ping = mesh_client::gram_new(mesh::GramKind::Ping, alice.self_id, {}, std::nullopt);
    // The builder gives each such frame id 1, so the drawn id is set over it; the pong's reference
    // can then be traced to this ping.
    ping.set_gram_id(alice.draw_gram_id());
    auto pong = co_await mesh_client::send_gram(alice, ping);
    P2P_REQUIRE(pong.has_value());
    EXPECT_EQ(pong->kind(), mesh::GramKind::Ping);
    EXPECT_EQ(pong->ref_gram_id(), first);

    const auto message =
        mesh_client::gram_new_text(alice.self_id, bob.self_id, "hi bob", alice.draw_gram_id());
    auto receipt = co_await mesh_client::send_gram(alice, message);
    P2P_REQUIRE(receipt.has_value());
    EXPECT_EQ(receipt->kind(), mesh::GramKind::Receipt);
    EXPECT_EQ(receipt->ref_gram_id(), first + 1);
    auto delivered = co_await bob.inbox->next();
    P2P_REQUIRE(delivered.has_value());
    EXPECT_EQ(delivered->payload().value(), "hi bob");
    // This endpoint is not part of the rig, so finish() would leave it open.
    co_await other_endpoint.close();
    co_await rig.finish();
  });
}

TEST(FakeHomeNode, GoesSilentAndRestarts) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    rig.node->go_silent(true);
    // The silent node never answers, so the call would go on waiting; the caller's 300 ms limit
    // ends it.
    auto silent = co_await base::with_timeout(
        mesh_client::rpc_call(client, "directory.register", mesh::Any(), client.self_id),
        std::chrono::milliseconds(300));
    EXPECT_FALSE(silent.has_value());
    rig.node->go_silent(false);

    co_await rig.node->restart();
    // Dials again after the restart, since the earlier client's connection belonged to the node
    // before it.
    auto again = co_await dial(rig);
    EXPECT_TRUE((co_await mesh_client::rpc_call(again, "directory.register", mesh::Any(), again.self_id))
                    .has_value());
    co_await rig.finish();
  });
}

}  // namespace fake_home_node_test
