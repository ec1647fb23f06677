// The frames of the one-way sends: kinds, type URLs, checksums and gram ids.
#include "app/connection/message_sends.hpp"

#include <gtest/gtest.h>

#include "app/connection/liveness.hpp"
#include "app/connection/open_client.hpp"
#include "connection_rig.hpp"
#include "crypto/blake3.hpp"
#include "fakes/fake_home_node.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

// Checks the frames that one-way sends produce, using a client opened against an in-process fake
// home node. Two frames are built but not sent, to inspect their fields; a third is sent to the
// client itself, and the id the send returns is compared with what the node received.
std::string text_of(base::ByteView bytes) { return std::string(base::as_text(bytes)); }

TEST(MessageSends, FramesCarryTheirKindPayloadAndChecksum) {
  run_async([]() -> asio::awaitable<void> {
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    NodeService service;
    service.mode = "lan";
    service.node = p2p::node_address_to_json(node->address());
    const crypto::SecretKey seed(p2p_test::test_key(5).seed());
    auto opened = co_await open_mesh_client(service, seed, nullptr, fast_timings());
    P2P_REQUIRE(opened);
    mesh_client::MeshClient& client = opened->client;
    p2p::NodeId to;
    to.fill(0x44);

    // The two builds must stay next to each other: the client numbers its frames in sequence, and
    // the test expects the second id to be exactly one above the first.
    const mesh::Gram empty = build_message_gram(client, mesh::GramKind::DirectMessage, to, kTextTypeUrl, {});
    const mesh::Gram media = build_message_gram(client, mesh::GramKind::GroupMessage, to, kChatTypeUrl,
                                                base::as_bytes(std::string_view("\x01\x02", 2)));
    EXPECT_EQ(empty.kind(), mesh::GramKind::DirectMessage);
    EXPECT_EQ(empty.payload().type_url(), "quorvel.v1/text");
    EXPECT_EQ(empty.payload().value(), "");
    // The crc field holds the BLAKE3 hash of the payload value, and an empty value is hashed as
    // well rather than leaving the field blank.
    EXPECT_EQ(empty.crc(), text_of(crypto::blake3_hash({})));
    EXPECT_EQ(empty.sender(), text_of(client.self_id));
    EXPECT_EQ(empty.receiver(), text_of(to));
    EXPECT_FALSE(empty.has_ref_gram_id());
    EXPECT_EQ(media.kind(), mesh::GramKind::GroupMessage);
    EXPECT_EQ(media.payload().type_url(), "quorvel.v1/chat");
    EXPECT_EQ(media.gram_id(), empty.gram_id() + 1);

    // The node forwards a frame to its addressee (here the client itself) and answers
    // with a reply that names the frame.
    const p2p::NodeId self_id = client.self_id;
    auto ref = co_await send_group_gram(client, self_id, "to myself");
    P2P_REQUIRE(ref);
    EXPECT_EQ(*ref, node->received().back().gram_id());
    // Only a larger id is required here, so ids taken by other frames in between do no harm.
    EXPECT_GT(*ref, media.gram_id());

    // Closing goes from the inside out: the goodbye needs the live connection, the endpoint
    // shutdown ends it, and the node stops last so that it is there for both.
    co_await send_bye(client, std::chrono::milliseconds(800));
    co_await client_shutdown(opened->endpoint, std::chrono::seconds(2));
    co_await node->stop();
  });
}

}  // namespace
}  // namespace connection_test
