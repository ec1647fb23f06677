// A peer on the mesh pushes a pairing request nested 100 000 levels deep to a running application
// core (its own data directory, vault, connection and commands) through the fake home node. The
// core drops it, still shows the peer's next, well-formed request, and answers its next command.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>

#include "app/ipc/app_core.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "app/pairing/mesh_pair_transport.hpp"
#include "app/pairing/pair_records.hpp"
#include "app/state/app_state.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/x25519.hpp"

namespace deep_pair_request_e2e_test {
namespace {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

constexpr std::size_t kDeep = 100'000;

class PairingCore : public ipc_test::AppCore {
 public:
  explicit PairingCore(base::Runtime& runtime)
      : AppCore(runtime, ipc_test::CoreOptions{.with_identity = true, .timings = short_gate()}) {
    auto registered =
        app::ipc::register_pairing_commands(dispatcher(), services(), runtime.blocking_executor());
    if (!registered) throw std::runtime_error(registered.error().message);
  }

 private:
  static app::connection::Timings short_gate() {
    app::connection::Timings t;
    t.start_gate = std::chrono::milliseconds(200);
    return t;
  }
};

// A well-formed version-2 request from a new device, as compact JSON.
std::string request_json(const std::string& rid) {
  const auto exchange = crypto::X25519KeyPair::generate();
  const auto device = crypto::Ed25519KeyPair::generate();
  return app::pairing::encode_request(app::pairing::Request{
      2, rid, base::hex_encode(exchange.public_key()), "phone", "ann@example.org",
      static_cast<std::uint64_t>(base::now_unix_millis()), base::hex_encode(device.public_key())});
}

class DeepPairRequest : public ipc_test::CoreOnNodeTest {
 protected:
  void SetUp() override {
    CoreOnNodeTest::SetUp();
    core.reset();  // replaced by a core with the pairing commands
    core = std::make_unique<PairingCore>(runtime);
    const Answer connected = connect();
    ASSERT_TRUE(connected.ok) << connected.error;
    ASSERT_TRUE(call("im_ready").ok);
    peer = std::make_unique<ipc_test::AppCore>(runtime);
    const Answer peer_connected = peer->connect(node->address());
    ASSERT_TRUE(peer_connected.ok) << peer_connected.error;
  }

  void TearDown() override {
    if (peer) (void)peer->call("disconnect");
    CoreOnNodeTest::TearDown();
  }

  // Sends `json` from the peer's identity to the core's as a pairing request; true once the home
  // node has passed it on.
  bool push_from_peer(std::string json) {
    auto target = base::hex_decode(core->user);
    crypto::PublicKey to{};
    if (!target || target->size() != to.size()) return false;
    std::copy(target->begin(), target->end(), to.begin());
    return asio::co_spawn(
               runtime.executor(),
               [this, to, json = std::move(json)]() mutable -> asio::awaitable<bool> {
                 auto client = co_await app::state::require_connection(peer->state);
                 if (!client) co_return false;
                 app::pairing::MeshPairSender sender(*client);
                 auto sent = co_await sender.send_direct(to, std::string(app::pairing::kRequestTypeUrl),
                                                         std::move(json));
                 co_return sent.has_value();
               },
               asio::use_future)
        .get();
  }

  std::unique_ptr<ipc_test::AppCore> peer;
};

TEST_F(DeepPairRequest, CoreDropsItAndAnswersTheNextCommand) {
  const std::string deep_rid(32, 'd');
  std::string deep = request_json(deep_rid);
  deep.pop_back();
  deep += R"(,"a":)" + std::string(kDeep, '[') + std::string(kDeep, ']') + "}";
  ASSERT_GT(deep.size(), 200'000u);
  ASSERT_TRUE(push_from_peer(deep));

  // The node passed the deep frame on before it took the next one; on loopback the core's reader
  // has it complete before the next frame's first packet, and its pump takes frames in order.
  const std::string rid(32, 'e');
  ASSERT_TRUE(push_from_peer(request_json(rid)));
  const Json shown =
      core->wait_event("pair://event", [&](const Json& e) { return e.value("rid", "") == rid; });
  ASSERT_FALSE(shown.is_null());
  EXPECT_EQ(shown.value("type", ""), "request");
  for (const auto& [channel, payload] : core->events()) {
    EXPECT_NE(payload.value("rid", ""), deep_rid) << channel;
  }

  const Answer next = call("pair_reject", {{"rid", rid}});
  EXPECT_TRUE(next.ok) << next.error;
}

}  // namespace
}  // namespace deep_pair_request_e2e_test
