// Opening a client in the service's modes, with the direct attempt and its fallback;
// and the bye and endpoint close of a connection.
#include "app/connection/open_client.hpp"

#include <gtest/gtest.h>

#include "app/connection/liveness.hpp"
#include "app/connection/text_rules.hpp"
#include "base/encoding.hpp"
#include "connection_rig.hpp"
#include "fakes/fake_home_node.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

// The client's own identity. It comes from test key 9 while the nodes started here use test key 1,
// so the two ends of a connection have different keys.
const crypto::SecretKey kSeed = crypto::SecretKey(p2p_test::test_key(9).seed());

// Opens a client with the fixed seed. The shortened durations of fast_timings() apply unless a
// test passes its own, as the fallback test does with Timings{}.
asio::awaitable<std::expected<OpenedClient, std::string>> open(NodeService service,
                                                               Timings timings = fast_timings()) {
  co_return co_await open_mesh_client(service, kSeed, nullptr, timings);
}

NodeService service_of(std::string mode, std::string node) {
  NodeService service;
  service.mode = std::move(mode);
  service.node = std::move(node);
  return service;
}

// 64 hexadecimal digits that are not an Ed25519 public key.
std::string invalid_key_hex() {
  // Fills the whole id with one repeated byte value and takes the first id the key check refuses.
  // The result therefore has the right length and only hexadecimal digits, and can fail only as a
  // key. The throw after the loop keeps a test from running with a valid key by mistake.
  for (int b = 0; b < 256; ++b) {
    p2p::NodeId id;
    id.fill(static_cast<std::uint8_t>(b));
    if (!p2p::is_valid_public_key(id)) return base::hex_encode(id);
  }
  throw std::runtime_error("no invalid key found");
}

TEST(OpenMeshClient, RefusesNodesItCannotUse) {
  run_async([]() -> asio::awaitable<void> {
    const std::string hex_node = base::hex_encode(p2p_test::test_key(1).public_key());
    struct Case {
      NodeService service;
      std::string prefix;  // the answer starts with it
    };
    std::vector<Case> cases;
    // A bare key carries no address, and in lan mode the attempt ends in a transport error. The
    // blanks and capitals in the mode do not change how it is read.
    cases.push_back(Case{service_of(" LAN ", hex_node), "p2p transport error: "});
    cases.push_back(Case{service_of("nat", "not a key"), kEntityIdLengthText});
    cases.push_back(Case{service_of("selfhost", hex_node), kSelfHostNeedsPkarrText});
    // A pkarr URL of only blanks counts as none and gets the same answer as the case before it,
    // which sets no URL.
    NodeService blank_pkarr = service_of("custom", hex_node);
    blank_pkarr.pkarr_url = " \t";
    cases.push_back(Case{blank_pkarr, kSelfHostNeedsPkarrText});
    // This text passes the length and digit checks, so the refusal is a transport error and not
    // one of the key texts.
    cases.push_back(Case{service_of("nat", invalid_key_hex()), "p2p transport error: "});
    for (const Case& c : cases) {
      auto opened = co_await open(c.service);
      // The check has to come before error(), which may be read only when there is no value. It
      // also stands in for ASSERT_TRUE, whose plain return is not allowed in a coroutine.
      P2P_REQUIRE(!opened);
      EXPECT_TRUE(opened.error().starts_with(c.prefix)) << c.service.mode << ": " << opened.error();
    }
  });
}

TEST(OpenMeshClient, JsonNodeIsDialledDirectlyInEveryMode) {
  run_async([]() -> asio::awaitable<void> {
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    const std::string json = p2p::node_address_to_json(node->address());
    for (const char* mode : {"lan", "nat", "selfhost"}) {
      auto opened = co_await open(service_of(mode, json));
      P2P_REQUIRE(opened);
      EXPECT_EQ(opened->client.connection.remote_node_id(), node->node_id()) << mode;
      EXPECT_EQ(opened->client.self_id, opened->endpoint.node_id()) << mode;
      // The bye goes out while the endpoint is still open, and the endpoint is shut down
      // afterwards. Each round finishes both steps before the next mode opens a client with the
      // same key.
      co_await send_bye(opened->client, std::chrono::milliseconds(800));
      co_await client_shutdown(opened->endpoint, std::chrono::seconds(2));
    }
    co_await node->stop();
  });
}

// With the real durations: the direct attempt at a node that never answers is given
// up after its bound, and the configured mode is dialled by the node's id alone.
TEST(OpenMeshClient, SilentDirectAttemptFallsBackToTheConfiguredMode) {
  run_async([]() -> asio::awaitable<void> {
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    node->go_silent(true);
    // The JSON gives the node's address, so the direct attempt comes first and meets silence. The
    // error expected below belongs to the nat attempt that follows it.
    auto opened = co_await open(service_of("nat", p2p::node_address_to_json(node->address())), Timings{});
    P2P_REQUIRE(!opened);
    EXPECT_NE(opened.error().find("no path to the node"), std::string::npos) << opened.error();
    co_await node->stop();
  });
}

TEST(Bye, ClosesTheConnectionWithByeEvenWhenTheNodeIsSilent) {
  run_async([]() -> asio::awaitable<void> {
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    const std::string json = p2p::node_address_to_json(node->address());
    const Timings real;

    auto heard = co_await open(service_of("lan", json));
    P2P_REQUIRE(heard);
    co_await send_bye(heard->client, real.bye_deadline);
    const p2p::CloseReason seen = co_await node->next_client_close();
    EXPECT_EQ(seen.reason, "bye");
    EXPECT_TRUE(node->received().back().kind() == mesh::GramKind::Bye);
    // Nothing else was asked through this client before the bye, which carries gram id 1.
    EXPECT_EQ(node->received().back().gram_id(), 1u);

    auto unheard = co_await open(service_of("lan", json));
    P2P_REQUIRE(unheard);
    // The node goes silent only now, so that opening succeeds and the bye alone is left without an
    // answer.
    node->go_silent(true);
    co_await send_bye(unheard->client, real.bye_deadline);
    p2p::Connection closing = unheard->client.connection.current();
    // The close is watched from the client's side here. The wait is bounded, and the outer result
    // is empty when the connection has not closed within 90 seconds.
    auto reason = co_await base::with_timeout(closing.closed(), std::chrono::seconds(90));
    P2P_REQUIRE(reason);
    EXPECT_EQ(reason->reason, "bye");

    // Both close reasons have been read by now, so they stem from the byes and not from shutting
    // the endpoints.
    co_await client_shutdown(heard->endpoint, real.close_shutdown);
    co_await client_shutdown(unheard->endpoint, real.close_shutdown);
    EXPECT_TRUE(heard->endpoint.is_closed());
    co_await node->stop();
  });
}

}  // namespace
}  // namespace connection_test
