// The device hello against the fake home node: acceptance, refusal, a node that
// closes instead of answering, and the plain dial.
#include "mesh_client/device_hello.hpp"

#include <gtest/gtest.h>

#include "mesh/signed_payload.hpp"
#include "mesh_client/gram_framing.hpp"
#include "mesh_client/mesh_rig.hpp"

namespace device_hello_test {

using namespace mesh_client_test;
using fakes::FakeReply;

// Signs the certificates below, so its public key is the account an accepted client speaks as. It
// is not the key of the rig's endpoint (2 by default), which lets the tests tell the account from
// the device.
const crypto::Ed25519KeyPair kIdentity = p2p_test::test_key(5);

// The node id is read from the endpoint that will present the certificate, so the two match unless
// a test changes the certificate afterwards.
mesh::DeviceCert cert_for(const p2p::Endpoint& device) {
  return mesh::sign_device_cert(kIdentity, device.node_id(), "pc", "admin", 1);
}

TEST(DeviceHello, AcceptedClientSpeaksAsTheIdentity) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    rig.node->on("device.hello", [](const mesh::Gram&, const mesh::Command&) {
      return FakeReply::with_result(ok_result("anything"));
    });
    const auto cert = cert_for(rig.client_endpoint);
    auto client = co_await mesh_client::device_hello(rig.client_endpoint, rig.node->address(), cert);
    P2P_REQUIRE(client.has_value());
    // The two ids part ways here: self_id is the account from the certificate, device_id the key
    // of the endpoint. After a plain dial they are equal.
    EXPECT_EQ(client->self_id, kIdentity.public_key());
    EXPECT_EQ(client->device_id, rig.client_endpoint.node_id());

    const auto hello = rig.node->received().at(0);
    // The hello itself still goes out under the device id; the account becomes the sender only
    // once the node has accepted.
    EXPECT_EQ(hello.sender(), std::string(client->device_id.begin(), client->device_id.end()));
    const auto command = rig.node->received_commands().at(0);
    EXPECT_EQ(command.method(), "device.hello");
    EXPECT_EQ(command.params().type_url(), "quorvel.v1.DeviceCert");

    // The next message frame carries the identity as its sender.
    const p2p::NodeId peer = p2p_test::test_key(6).public_key();
    const auto message = mesh_client::gram_new_text(client->self_id, peer, "hi", client->draw_gram_id());
    (void)co_await mesh_client::send_gram(*client, message);
    EXPECT_EQ(rig.node->received().back().sender(),
              std::string(kIdentity.public_key().begin(), kIdentity.public_key().end()));
    co_await rig.finish();
  });
}

TEST(DeviceHello, RefusalClosesWithHelloRejectedAndAnswersTheNodeText) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    // The revocation has to be in place before the dial. No handler is set for device.hello yet,
    // so the refusal is the fake node's own.
    rig.node->revoke_device(rig.client_endpoint.node_id());
    const auto cert = cert_for(rig.client_endpoint);
    auto revoked = co_await mesh_client::device_hello(rig.client_endpoint, rig.node->address(), cert);
    P2P_REQUIRE(!revoked.has_value());
    EXPECT_EQ(revoked.error().text, "device_revoked");
    // The close is seen from the node's side, so ClosedByPeer means the client hung up after
    // reading the refusal.
    const auto seen = co_await rig.node->next_client_close();
    EXPECT_EQ(seen.kind, p2p::CloseReason::Kind::ClosedByPeer);
    EXPECT_EQ(seen.code, 0u);
    EXPECT_EQ(seen.reason, "hello rejected");

    // From here the handler answers the hello in place of the node's own check, this time with an
    // empty refusal text.
    rig.node->on("device.hello",
                 [](const mesh::Gram&, const mesh::Command&) { return FakeReply::refuse(""); });
    auto empty = co_await mesh_client::dial_or_hello(rig.client_endpoint, rig.node->address(), &cert);
    P2P_REQUIRE(!empty.has_value());
    // An empty text is still an error, so a caller has to test has_value() and not whether the
    // text is empty.
    EXPECT_EQ(empty.error(), "");
    co_await rig.finish();
  });
}

TEST(DeviceHello, ANodeThatClosesGivesItsReason) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    rig.node->on("device.hello", [](const mesh::Gram&, const mesh::Command&) {
      return FakeReply::close("unknown method: device.hello");
    });
    const auto cert = cert_for(rig.client_endpoint);
    auto closed = co_await mesh_client::dial_or_hello(rig.client_endpoint, rig.node->address(), &cert);
    P2P_REQUIRE(!closed.has_value());
    // Looks for the reason inside the error text, which leaves room for other words around it.
    EXPECT_NE(closed.error().find("unknown method: device.hello"), std::string::npos) << closed.error();
    co_await rig.finish();
  });
}

TEST(DeviceHello, BadAccountDialsNothingAndNoCertOnlyDials) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    // An account is a 32-byte key, so 31 and 33 are the nearest wrong lengths on either side.
    for (std::size_t size : {31u, 33u}) {
      auto cert = cert_for(rig.client_endpoint);
      cert.set_account(std::string(size, 'a'));
      auto r = co_await mesh_client::device_hello(rig.client_endpoint, rig.node->address(), cert);
      P2P_REQUIRE(!r.has_value());
      EXPECT_EQ(r.error().text, "bad cert account");
    }
    // Zero connections show that the length is checked before dialling. This has to stand before
    // the plain dial below, which opens one.
    EXPECT_EQ(co_await rig.client_endpoint.connection_count(), 0u);

    auto plain = co_await mesh_client::dial_or_hello(rig.client_endpoint, rig.node->address(), nullptr);
    P2P_REQUIRE(plain.has_value());
    EXPECT_EQ(plain->self_id, plain->device_id);
    // A null certificate means no hello, so the node has a connection but has received no frame.
    EXPECT_TRUE(rig.node->received().empty());
    co_await rig.finish();
  });
}

}  // namespace device_hello_test
