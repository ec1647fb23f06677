// A peer on the mesh pushes a pairing request nested 100 000 levels deep to a running application
// core (its own data directory, vault, connection and commands) through the fake home node. The
// core drops it, still shows the peer's next, well-formed request, and answers its next command.
// The home node's answers (roster, presence) and a request handed to the pairing service directly
// come 100 000 levels deep as well: each is refused the way that road refuses unreadable input, and
// the next good call works.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/app_core.hpp"
#include "app/ipc/pairing_bindings.hpp"
#include "app/ipc/roster_bindings.hpp"
#include "app/ipc/social_bindings.hpp"
#include "app/pairing/mesh_pair_transport.hpp"
#include "app/pairing/pair_records.hpp"
#include "app/state/app_state.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/x25519.hpp"
#include "fakes/fake_social_hub.hpp"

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
    social = fakes::FakeSocialHub::install(*node, runtime.executor());
    ASSERT_TRUE(app::ipc::register_roster_commands(core->dispatcher(), {core->state}));
    ASSERT_TRUE(app::ipc::register_social_commands(core->dispatcher(), {core->services()}));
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

  // The peer's identity, as a pushed frame names its sender.
  p2p::NodeId peer_id() const {
    p2p::NodeId id{};
    auto bytes = base::hex_decode(peer->user);
    if (bytes && bytes->size() == id.size()) std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  }

  std::unique_ptr<ipc_test::AppCore> peer;
  std::shared_ptr<fakes::FakeSocialHub> social;
};

// `levels` nested arrays: about 200 KB for kDeep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The same as a value built in the process, without recursion.
Json nested_value(std::size_t levels) {
  Json value = Json::array();
  for (std::size_t i = 1; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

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

TEST_F(DeepPairRequest, DeepOutsideValuesAreRefusedAndTheNextCallWorks) {
  const std::string contact(64, 'b');
  const Json add_args = {{"id", contact}, {"kind", "person"}, {"name", "n"}, {"handle", ""}, {"remark", ""}};
  // A shown answer: the value, or the error text after "error: ".
  auto shown = [](const Answer& a) { return a.ok ? a.value.dump() : "error: " + a.error; };
  auto stored_id = [](const Answer& a) { return a.ok && a.value.is_object() ? a.value.value("id", "") : ""; };

  // presence.query answers deep once, then a word.
  node->on("presence.query", [this, first = std::make_shared<bool>(true)](const mesh::Gram&,
                                                                          const mesh::Command&) {
    mesh::CommandResult result;
    result.set_ok(true);
    result.mutable_result()->set_value(*first ? nested(kDeep) : R"({")" + peer->user + R"(":"online"})");
    *first = false;
    return fakes::FakeReply::with_result(std::move(result));
  });
  const auto service = app::ipc::pairing_service(core->services());
  auto check_directly = [&](const Json& request) {
    return asio::co_spawn(runtime.executor(), service->migration_request_check(request, peer_id()),
                          asio::use_future)
        .get();
  };

  struct Road {
    const char* what;
    std::function<std::string()> deep;  // the deep input's answer
    std::string refused;
    std::function<std::string()> next;  // the next good call's answer
    std::string next_expected;
  };
  const std::vector<Road> roads = {
      // Anything the reader refuses is no JSON to these commands: they answer null.
      {"roster_add answer",
       [&] {
         social->answer_next_roster_with(nested(kDeep));
         return shown(call("roster_add", add_args));
       },
       "null", [&] { return stored_id(call("roster_add", add_args)); }, contact},
      {"roster_update answer",
       [&] {
         social->answer_next_roster_with(nested(kDeep));
         return shown(call("roster_update", {{"id", contact}, {"name", "m"}}));
       },
       "null",
       [&] {
         return stored_id(call("roster_update", {{"id", contact}, {"remark", "r"}}));
       },
       contact},
      // An answer that is no object of texts is no presence at all.
      {"presence_query answer",
       [&] {
         return shown(call("presence_query", {{"ids", {peer->user}}}));
       },
       "{}",
       [&] {
         return shown(call("presence_query", {{"ids", {peer->user}}}));
       },
       R"({")" + peer->user + R"(":"online"})"},
      // A request handed over as a value that no reader bounded: dropped like an unreadable one.
      {"request handed to the pairing service",
       [&] {
         Json request = Json::parse(request_json(std::string(32, 'f')));
         request["a"] = nested_value(kDeep);
         auto checked = check_directly(request);
         return checked ? checked->dump() : std::string("dropped");
       },
       "dropped",
       [&] {
         auto checked = check_directly(Json::parse(request_json(std::string(32, 'g'))));
         return checked ? checked->value("type", "") + " " + checked->value("rid", "") : "dropped";
       },
       "request " + std::string(32, 'g')},
  };
  ASSERT_TRUE(call("roster_add", add_args).ok);
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    EXPECT_EQ(road.deep(), road.refused);
    EXPECT_EQ(road.next(), road.next_expected);
  }
}

}  // namespace
}  // namespace deep_pair_request_e2e_test
