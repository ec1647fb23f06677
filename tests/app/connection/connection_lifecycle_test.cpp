// The connection's lifecycle end to end over loopback with the fake home node: connect,
// send_to with its receipt, healing after silence and restarts, and revocation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <set>

#include "app/connection/connect_command.hpp"
#include "app/connection/reconnect.hpp"
#include "app/connection/roaming.hpp"
#include "app/connection/send_to_command.hpp"
#include "app/connection/text_rules.hpp"
#include "app/vault/audit_log.hpp"
#include "connection_rig.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/udp_forwarder.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

int count_method(const fakes::FakeHomeNode& node, std::string_view method) {
  int n = 0;
  for (const auto& command : node.received_commands()) n += command.method() == method;
  return n;
}

// The fake node and two peers connected to it, and their end.
struct TwoPeers {
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::unique_ptr<Peer> a;
  std::unique_ptr<Peer> b;
  std::string a_id;
};

asio::awaitable<TwoPeers> two_connected_peers() {
  auto executor = co_await asio::this_coro::executor;
  TwoPeers two;
  // Awaited apart: g++ 12 destroys an awaited temporary inside a braced initialiser twice.
  two.node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
  two.a = make_peer(executor);
  two.b = make_peer(executor);
  two.a_id = co_await connect_ready(*two.a, two.node->address());
  (void)co_await connect_ready(*two.b, two.node->address());
  co_return two;
}

asio::awaitable<void> end_two(TwoPeers& two) {
  co_await close_connection(*two.a->state);
  co_await close_connection(*two.b->state);
  co_await two.node->stop();
}

TEST(ConnectionLifecycle, SendToReachesThePeerAndTheReceiptComesBack) {
  run_async([]() -> asio::awaitable<void> {
    TwoPeers two = co_await two_connected_peers();
    auto& [node, a, b, a_id] = two;
    EXPECT_EQ(a_id, a->user);

    const std::uint64_t ref = co_await send_ok(*a, *b, "你好");
    EXPECT_GT(ref, 0u);
    EXPECT_TRUE(co_await b->events->wait_for(has_message("你好", a->user)));
    EXPECT_TRUE(co_await a->events->wait_for([&](const EventList& events) {
      for (const Event& e : events) {
        if (e.payload.value("type", "") == "receipt" && e.payload["ref"] == std::to_string(ref) &&
            e.payload["from"] == b->user) {
          return true;
        }
      }
      return false;
    }));

    // The directory entry is the trimmed display name.
    bool registered_trimmed = false;
    for (const auto& command : node->received_commands()) {
      if (command.method() != "directory.register") continue;
      mesh::Entity entity;
      P2P_REQUIRE(entity.ParseFromString(command.params().value()));
      registered_trimmed = entity.display_name() == "tester" && entity.kind() == "person";
    }
    EXPECT_TRUE(registered_trimmed);

    co_await end_two(two);
  });
}

int count_messages(const EventList& events) {
  int n = 0;
  for (const Event& e : events) n += e.channel == kCoreEvent && e.payload.value("type", "") == "message";
  return n;
}

// The frame of the note to self `text` as the node received it.
std::optional<mesh::Gram> note_sent(const fakes::FakeHomeNode& node, std::string_view text) {
  std::optional<mesh::Gram> sent;
  for (const mesh::Gram& gram : node.received()) {
    if (gram.kind() == mesh::GramKind::DirectMessage && gram.payload().value() == text) sent = gram;
  }
  return sent;
}

// Another device's note to self: the same text under the same gram id, a moment later, pushed by the
// node after whatever it pushed before (the pump takes them in that order); answers when its message
// reached the page.
asio::awaitable<bool> other_device_note(fakes::FakeHomeNode& node, Peer& peer, const mesh::Gram& sent) {
  mesh::Gram other = sent;
  other.set_timestamp_ms(sent.timestamp_ms() + 1);
  if (!co_await node.push(*parse_entity_id(peer.user), other)) co_return false;
  const std::string id =
      peer.user + "-" + std::to_string(other.timestamp_ms()) + "-" + std::to_string(other.gram_id());
  co_return co_await peer.events->wait_for([&](const EventList& events) {
    for (const Event& e : events) {
      if (e.payload.value("type", "") == "message" && e.payload["msg"]["id"] == id) return true;
    }
    return false;
  });
}

// A note to self: the node hands it back to the sending device too, whose page shows its own copy
// already. Another device of the identity may number its frames the same; its note still arrives.
TEST(ConnectionLifecycle, NoteToSelfComesBackOnceOnlyFromAnotherDevice) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    (void)co_await connect_ready(*a, node->address());

    (void)co_await send_ok(*a, *a, "备忘");
    const std::optional<mesh::Gram> sent = note_sent(*node, "备忘");
    P2P_REQUIRE(sent.has_value());
    EXPECT_EQ(sent->receiver(), sent->sender());

    EXPECT_TRUE(co_await other_device_note(*node, *a, *sent));
    EXPECT_EQ(count_messages(a->events->events()), 1);
    // Only the other device's note waits for the page's store; the own copy is the page's already.
    EXPECT_EQ(a->state->held_messages->size(), 1u);

    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

// The node keeps a frame for a device whose connection went down and hands it over on the next one:
// the copy of a note to self sent just before a reconnect comes back on the new connection, and is
// still the page's own copy there.
TEST(ConnectionLifecycle, NoteToSelfComingBackAfterAReconnectIsStillKnownAsOwn) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    (void)co_await connect_ready(*a, node->address());
    (void)co_await send_ok(*a, *a, "备忘");
    const std::optional<mesh::Gram> sent = note_sent(*node, "备忘");
    P2P_REQUIRE(sent.has_value());

    const auto generation = co_await slot_generation(*a->state);
    P2P_REQUIRE(generation);
    P2P_REQUIRE(co_await connection_reconnect(a->state, a->app, *generation));
    P2P_REQUIRE(co_await node->push(*parse_entity_id(a->user), *sent));

    EXPECT_TRUE(co_await other_device_note(*node, *a, *sent));
    EXPECT_EQ(count_messages(a->events->events()), 1);
    EXPECT_EQ(a->state->held_messages->size(), 1u);

    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

// A send on a connection that the node closed reconnects once and goes out again.
int count_bodies(const EventList& events, const std::string& body) {
  int n = 0;
  for (const Event& e : events) {
    if (e.channel == kCoreEvent && e.payload.value("type", "") == "message" &&
        e.payload["msg"]["body"] == body)
      ++n;
  }
  return n;
}

TEST(ConnectionLifecycle, PastItsBoundOfPushedStreamsTheConnectionRenewsUnseen) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    Timings timings = fast_timings();
    timings.renewal.pushed_streams = 5;
    auto a = make_peer(executor, timings);
    auto b = make_peer(executor);
    (void)co_await connect_ready(*a, node->address());
    (void)co_await connect_ready(*b, node->address());
    std::optional<LiveConnection> before;
    {
      auto slot = co_await a->state->connection.lock();
      before = *slot;
    }
    P2P_REQUIRE(before);

    // b's messages reach a on streams the node pushes; the fifth starts the renewal, and the old
    // connection says bye once its receipts are out. The last two come on the new one.
    constexpr int kMessages = 8;
    for (int i = 1; i <= 6; ++i) (void)co_await send_ok(*b, *a, "m" + std::to_string(i));
    auto closed = co_await node->next_client_close();
    EXPECT_EQ(closed.reason, "bye");
    for (int i = 7; i <= kMessages; ++i) (void)co_await send_ok(*b, *a, "m" + std::to_string(i));
    EXPECT_TRUE(co_await a->events->wait_for([](const EventList& events) {
      for (int i = 1; i <= kMessages; ++i)
        if (count_bodies(events, "m" + std::to_string(i)) == 0) return false;
      return true;
    }));
    EXPECT_TRUE(co_await b->events->wait_for([&](const EventList& events) {
      int receipts = 0;
      for (const Event& e : events)
        receipts += e.payload.value("type", "") == "receipt" && e.payload["from"] == a->user;
      return receipts == kMessages;
    }));

    // Signed in again as a reconnect signs in, under the same connection record, unseen by the page.
    EXPECT_EQ(count_method(*node, "device.hello"), 3);
    EXPECT_EQ(count_method(*node, "directory.register"), 3);
    {
      auto slot = co_await a->state->connection.lock();
      P2P_REQUIRE(slot->has_value());
      EXPECT_EQ((*slot)->generation, before->generation);
      EXPECT_EQ((*slot)->client, before->client);
      EXPECT_EQ((*slot)->client->connection.renewals(), 1u);
    }
    for (int i = 1; i <= kMessages; ++i)
      EXPECT_EQ(count_bodies(a->events->events(), "m" + std::to_string(i)), 1);
    for (const char* type : {"reconnecting", "reconnected", "roaming", "reconnect_failed"})
      EXPECT_EQ(index_of_core(a->events->events(), type), -1) << type;

    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

TEST(ConnectionLifecycle, SendOnAClosedConnectionReconnectsAndRetries) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    auto b = make_peer(executor);
    (void)co_await connect_ready(*a, node->address());
    const std::uint64_t before = co_await send_ok(*a, *a, "one");
    node->close_all("maintenance");
    auto client = co_await require_connection(*a->state);
    P2P_REQUIRE(client);
    p2p::Connection closing = (*client)->connection.current();
    (void)co_await closing.closed();
    // The receiver comes after the close, which would end its connection too.
    (void)co_await connect_ready(*b, node->address());

    const std::uint64_t after = co_await send_ok(*a, *b, "two");
    EXPECT_GT(after, before);
    EXPECT_TRUE(co_await b->events->wait_for(has_message("two", a->user)));
    const EventList events = a->events->events();
    EXPECT_GE(index_of_core(events, "reconnecting"), 0);
    EXPECT_GE(index_of_core(events, "reconnected"), 0);
    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

// A direct message whose first attempt the node took but never answered (its answer lost with the
// connection given up) is sent again after the reconnect as the same frame: the peer, handed both,
// has one message under one id.
TEST(ConnectionLifecycle, ADirectMessageSentAgainAfterAReconnectIsOneMessageAtThePeer) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    TwoPeers two = co_await two_connected_peers();
    auto& [node, a, b, a_id] = two;
    const p2p::NodeId b_id = *parse_entity_id(b->user);
    auto answered = std::make_shared<int>(0);
    std::weak_ptr<fakes::FakeHomeNode> weak = node;
    node->on_frame_to(b_id, [weak, b_id, executor, answered](const mesh::Gram& frame) {
      auto held = weak.lock();
      if (!held) return fakes::FakeReply::silent();
      asio::co_spawn(
          executor,
          [held, b_id, frame]() -> asio::awaitable<void> { (void)co_await held->push(b_id, frame); },
          asio::detached);
      if ((*answered)++ == 0) return fakes::FakeReply::silent();
      return fakes::FakeReply::with_frame(fakes::receipt_frame(held->node_id(), frame));
    });

    (void)co_await send_ok(*a, *b, "停顿中");
    const auto copies = [&](const EventList& events) {
      std::set<std::string> ids;
      int n = 0;
      for (const Event& e : events) {
        if (e.payload.value("type", "") != "message" || e.payload["msg"]["body"] != "停顿中") continue;
        ids.insert(e.payload["msg"]["id"].get<std::string>());
        ++n;
      }
      return std::pair{n, ids};
    };
    EXPECT_TRUE(
        co_await b->events->wait_for([&](const EventList& events) { return copies(events).first >= 2; }));
    EXPECT_EQ(copies(b->events->events()).second.size(), 1u) << "both copies under one id";
    EXPECT_GE(index_of_core(a->events->events(), "reconnected"), 0);
    std::vector<mesh::Gram> sent;
    for (const mesh::Gram& gram : node->received()) {
      if (gram.kind() == mesh::GramKind::DirectMessage && gram.payload().value() == "停顿中")
        sent.push_back(gram);
    }
    P2P_REQUIRE(sent.size() == 2u);
    EXPECT_EQ(sent[0].gram_id(), sent[1].gram_id());
    EXPECT_EQ(sent[0].timestamp_ms(), sent[1].timestamp_ms());
    co_await end_two(two);
  });
}

// A node that stops answering is noticed by the probe, healed, and sends made after the heal
// arrive with rising frame ids.
asio::awaitable<void> heal_after_silence(Timings timings) {
  auto executor = co_await asio::this_coro::executor;
  auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
  auto a = make_peer(executor, timings);
  auto b = make_peer(executor, timings);
  start_roaming(a->state, a->app, executor);
  (void)co_await connect_ready(*a, node->address());
  (void)co_await connect_ready(*b, node->address());
  const std::uint64_t before = co_await send_ok(*a, *b, "before");

  node->go_silent(true);
  EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnecting")));
  node->go_silent(false);
  EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnected")));
  const EventList events = a->events->events();
  const int roaming = index_of_core(events, "roaming");
  const int reconnecting = index_of_core(events, "reconnecting");
  EXPECT_GE(roaming, 0);
  EXPECT_LT(roaming, reconnecting);
  EXPECT_LT(reconnecting, index_of_core(events, "reconnected", reconnecting));

  const std::uint64_t after = co_await send_ok(*a, *b, "after");
  EXPECT_GT(after, before);
  EXPECT_TRUE(co_await b->events->wait_for(has_message("after", a->user)));

  co_await close_connection(*a->state);
  co_await close_connection(*b->state);
  co_await node->stop();
}

TEST(ConnectionLifecycle, SilentNodeIsHealedAndLaterSendsArrive) {
  run_async([]() -> asio::awaitable<void> { co_await heal_after_silence(fast_timings()); });
}

// The probe's real ping deadline (a few seconds): a silent node is noticed and healed.
TEST(ConnectionLifecycle, SilentNodeIsNoticedWithTheRealPingDeadline) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    Timings timings = fast_timings();
    timings.ping_deadline = Timings{}.ping_deadline;
    auto a = make_peer(executor, timings);
    start_roaming(a->state, a->app, executor);
    (void)co_await connect_ready(*a, node->address());

    node->go_silent(true);
    EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnecting")));
    node->go_silent(false);
    EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnected")));

    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

TEST(ConnectionLifecycle, RestartedNodeIsReachedAgain) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto forwarder = co_await fakes::UdpForwarder::start(node->address().direct_addresses().front());
    const p2p::NodeAddress via = forwarder->node_address(node->node_id());
    auto a = make_peer(executor);
    auto b = make_peer(executor);
    start_roaming(a->state, a->app, executor);
    start_roaming(b->state, b->app, executor);
    (void)co_await connect_ready(*a, via);
    (void)co_await connect_ready(*b, via);
    const std::uint64_t before = co_await send_ok(*a, *b, "before");

    co_await node->restart();
    forwarder->retarget(node->address().direct_addresses().front());
    EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnected")));
    EXPECT_TRUE(co_await b->events->wait_for(has_core("reconnected")));

    const std::uint64_t after = co_await send_ok(*a, *b, "after restart");
    EXPECT_GT(after, before);
    EXPECT_TRUE(co_await b->events->wait_for(has_message("after restart", a->user)));

    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
    co_await forwarder->stop();
  });
}

TEST(ConnectionLifecycle, RevokedDeviceIsForgottenAndDoesNotComeBack) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    start_roaming(a->state, a->app, executor);
    (void)co_await connect_ready(*a, node->address());
    P2P_REQUIRE(std::filesystem::exists(a->device_file()));

    node->revoke_device(a->device_id());
    node->close_all("device_revoked");
    EXPECT_TRUE(co_await a->events->wait_for([](const EventList& events) {
      for (const Event& e : events) {
        if (e.payload.value("type", "") == "reconnect_failed" && e.payload["error"] == "device_revoked")
          return true;
      }
      return false;
    }));
    EXPECT_TRUE(co_await a->events->wait_for([](const EventList& events) {
      for (const Event& e : events) {
        if (e.channel == kDeviceEvent && e.payload == Json{{"event", "self_revoked"}}) return true;
      }
      return false;
    }));
    EXPECT_FALSE(std::filesystem::exists(a->device_file()));
    const auto audit = app::vault::read_audit_log(a->dir.path(), 10);
    P2P_REQUIRE(!audit.empty());
    EXPECT_TRUE(audit.front().ends_with(" device:revoked")) << audit.front();

    // Nothing brings the device back by itself: the connection is gone, and a late
    // reconnect does not enrol a new device from the identity seed.
    auto slot = co_await require_connection(*a->state);
    EXPECT_FALSE(slot);
    const int hellos = count_method(*node, "device.hello");
    auto late = co_await connection_reconnect(a->state, a->app, 0);
    EXPECT_FALSE(late);
    EXPECT_EQ(count_method(*node, "device.hello"), hellos);
    EXPECT_FALSE(std::filesystem::exists(a->device_file()));

    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

}  // namespace
}  // namespace connection_test

namespace connection_test {
namespace {

using namespace app::connection;

int count_core(const EventList& events, std::string_view type) {
  int n = 0;
  for (int i = index_of_core(events, type); i >= 0; i = index_of_core(events, type, i + 1)) ++n;
  return n;
}

// Failed attempts are reported and retried under the back-off until the node answers.
TEST(Roaming, HealKeepsTryingUntilTheNodeAnswers) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    Timings timings = fast_timings();
    // The real debounce and first pause; short re-login attempts.
    timings.relogin = std::chrono::milliseconds(300);
    timings.roam_debounce = Timings{}.roam_debounce;
    timings.backoff_first = Timings{}.backoff_first;
    auto a = make_peer(executor, timings);
    start_roaming(a->state, a->app, executor);
    ConnectArgs args = a->lan_args(node->address());
    P2P_REQUIRE(co_await connect(a->state, a->app, std::move(args)));

    node->go_silent(true);
    EXPECT_TRUE(co_await a->events->wait_for(
        [](const EventList& events) { return count_core(events, "reconnect_failed") >= 2; }));
    node->go_silent(false);
    EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnected")));
    EXPECT_EQ(count_core(a->events->events(), "roaming"), 1);

    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

// While the vault is locked the supervisor tests the connection but does not heal it;
// once it is unlocked, the next failing test heals it.
TEST(Roaming, LockedVaultStopsTheHealUntilUnlocked) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    start_roaming(a->state, a->app, executor);
    ConnectArgs args = a->lan_args(node->address());
    P2P_REQUIRE(co_await connect(a->state, a->app, std::move(args)));

    const crypto::SecretKey vault_key = *a->slot.copy();
    a->slot.clear();
    node->go_silent(true);
    EXPECT_TRUE(co_await a->events->wait_for(
        [](const EventList& events) { return count_core(events, "roaming") >= 2; }));
    EXPECT_LT(index_of_core(a->events->events(), "reconnecting"), 0);

    a->slot.store(vault_key);
    EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnecting")));
    node->go_silent(false);
    EXPECT_TRUE(co_await a->events->wait_for(has_core("reconnected")));

    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

}  // namespace
}  // namespace connection_test
