// Pairing frames over a real mesh client and the fake home node.
#include <gtest/gtest.h>

#include "app/pairing/mesh_pair_transport.hpp"
#include "app/pairing/pair_records.hpp"
#include "crypto/blake3.hpp"
#include "mesh_client/mesh_rig.hpp"

namespace mesh_pair_transport_test {

using namespace app::pairing;
using namespace mesh_client_test;
using fakes::FakeReply;

// Sends pairing frames through MeshPairSender and MeshTemporaryLink over real client connections
// to a fake node, then checks what arrives at the other end. Each test runs as one coroutine under
// run_async: it builds a rig, dials a client to its node, and finishes the rig last. The first
// test reads the frame from a second endpoint's inbox, the second from the node's own record and
// from the link's inbox. key_of fills a key with one byte, so that an address can be written out
// by hand in an expectation.
crypto::PublicKey key_of(std::uint8_t n) {
  crypto::PublicKey k;
  k.fill(n);
  return k;
}

TEST(MeshPairTransport, SenderWritesDirectFrames) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = std::make_shared<const mesh_client::MeshClient>(co_await dial(rig));
    auto peer_endpoint = co_await p2p_test::bind_endpoint(3);
    auto peer = co_await mesh_client::mesh_connect(peer_endpoint, rig.node->address());
    P2P_REQUIRE(peer.has_value());
    // Moves the inbox out of the peer and leaves an empty optional there, so the test alone owns
    // it and can drop it before the endpoint closes.
    auto peer_inbox = std::exchange(peer->inbox, std::nullopt);
    MeshPairSender sender(client);
    const std::string json = encode_deny(Deny{1, "r"});
    auto sent = co_await sender.send_direct(peer_endpoint.node_id(), std::string(kDenyTypeUrl), json);
    EXPECT_TRUE(sent.has_value()) << sent.error().text;
    auto got = co_await peer_inbox->next();
    P2P_REQUIRE(got.has_value());
    EXPECT_EQ(got->kind(), mesh::GramKind::DirectMessage);
    EXPECT_EQ(got->sender(), std::string(client->self_id.begin(), client->self_id.end()));
    EXPECT_EQ(got->receiver(), std::string(peer_endpoint.node_id().begin(), peer_endpoint.node_id().end()));
    EXPECT_EQ(got->payload().type_url(), "quorvel.v1/pair.deny");
    EXPECT_EQ(got->payload().value(), json);
    // The crc field holds the raw digest bytes of the payload value, not their hex text.
    const auto digest = crypto::blake3_hash(base::as_bytes(json));
    EXPECT_EQ(got->crc(), std::string(digest.begin(), digest.end()));

    // The node's refusal (the receiver is not connected) is the call's error.
    auto offline = co_await sender.send_direct(key_of(7), std::string(kDenyTypeUrl), json);
    P2P_REQUIRE(!offline.has_value());
    EXPECT_EQ(offline.error().text, "peer offline");
    peer_inbox.reset();
    co_await peer_endpoint.close();
    co_await rig.finish();
  });
}

TEST(MeshPairTransport, LinkLogsInSendsAndHandsOverItsInbox) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    // One handler serves both logins: params containing "wrong" anywhere are refused, all others
    // get a result of 64 'a' characters.
    rig.node->on("name.login", [](const mesh::Gram&, const mesh::Command& command) {
      if (command.params().value().find("wrong") != std::string::npos) {
        return FakeReply::refuse("bad_password");
      }
      return FakeReply::with_result(ok_result(std::string(64, 'a')));
    });
    auto link = std::make_shared<MeshTemporaryLink>(co_await dial(rig));
    auto login =
        co_await link->call_text("name.login", R"({"local":"ann","domain":"example.org","password":"pw"})");
    P2P_REQUIRE(login.has_value());
    EXPECT_EQ(*login, std::string(64, 'a'));
    auto refused = co_await link->call_text("name.login", R"({"password":"wrong"})");
    P2P_REQUIRE(!refused.has_value());
    EXPECT_EQ(refused.error().text, "bad_password");

    auto sent = co_await link->send_request(key_of(9), R"({"v":2})");
    P2P_REQUIRE(!sent.has_value());
    EXPECT_EQ(sent.error().text, "peer offline");
    // The node records a frame before refusing it, so the undelivered request can still be
    // inspected here. key_of(9) gives the receiver 32 bytes of 0x09.
    EXPECT_EQ(rig.node->received().back().payload().type_url(), "quorvel.v1/pair.request");
    EXPECT_EQ(rig.node->received().back().receiver(), std::string(32, '\x09'));

    auto inbox = link->take_inbox();
    P2P_REQUIRE(inbox.has_value());
    // The inbox is handed over once; a second call finds nothing.
    EXPECT_FALSE(link->take_inbox().has_value());
    // A frame the node pushes to the temporary identity arrives in the inbox.
    auto offer = pair_direct_gram(key_of(0xA1), rig.client_endpoint.node_id(), kOfferTypeUrl, R"({"v":1})");
    P2P_REQUIRE((co_await rig.node->push(rig.client_endpoint.node_id(), offer)).has_value());
    auto got = co_await inbox->next();
    P2P_REQUIRE(got.has_value());
    EXPECT_EQ(got->payload().type_url(), "quorvel.v1/pair.offer");
    // The link goes before the rig finishes, while the inbox taken from it is still held here.
    link.reset();
    co_await rig.finish();
  });
}

}  // namespace mesh_pair_transport_test
