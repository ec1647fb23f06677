// A receiver's link that its transport gave up while the node still hands frames to it: the
// receiver replaces it at once, and the sender sends a direct message whose receipt never came
// again, as the same frame, a bounded number of times; the receiver keeps one copy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <set>

#include "app/connection/connect_command.hpp"
#include "app/connection/roaming.hpp"
#include "app/connection/text_rules.hpp"
#include "connection_rig.hpp"
#include "fakes/fake_home_node.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

// The first probe comes later than the heal is waited for: only the end of the link itself can
// start it.
constexpr std::chrono::milliseconds kHealWithin{15000};
Timings late_probe_timings() {
  Timings t = fast_timings();
  t.probe_interval = Timings{}.probe_interval;
  return t;
}

Timings quick_resend_timings() {
  Timings t = fast_timings();
  t.resend_first = std::chrono::milliseconds(150);
  t.resend_tries = 3;
  return t;
}

// The direct messages of `body` the node took from clients.
std::vector<mesh::Gram> taken(const fakes::FakeHomeNode& node, std::string_view body) {
  std::vector<mesh::Gram> out;
  for (const mesh::Gram& gram : node.received())
    if (gram.kind() == mesh::GramKind::DirectMessage && gram.payload().value() == body) out.push_back(gram);
  return out;
}

// The ids of the message events of `body`, and how many events there were.
std::pair<int, std::set<std::string>> copies(const EventList& events, std::string_view body) {
  std::set<std::string> ids;
  int n = 0;
  for (const Event& e : events) {
    if (e.payload.value("type", "") != "message" || e.payload["msg"]["body"] != body) continue;
    ids.insert(e.payload["msg"]["id"].get<std::string>());
    ++n;
  }
  return {n, ids};
}

EventCheck has_receipt(std::uint64_t gram_id) {
  return [gram_id](const EventList& events) {
    for (const Event& e : events)
      if (e.payload.value("type", "") == "receipt" && e.payload.value("ref", "") == std::to_string(gram_id))
        return true;
    return false;
  };
}

TEST(LostLink, ALinkTheTransportEndedIsReplacedWithoutWaitingForTheProbe) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    auto b = make_peer(executor, late_probe_timings());
    start_roaming(b->state, b->app, executor);
    (void)co_await connect_ready(*a, node->address());
    (void)co_await connect_ready(*b, node->address());
    const auto before = co_await slot_generation(*b->state);

    std::shared_ptr<mesh_client::MeshClient> client;
    {
      auto slot = co_await b->state->connection.lock();
      client = (*slot)->client;
    }
    client->connection.close(0, "idle timeout");
    client.reset();
    EXPECT_TRUE(co_await b->events->wait_for(has_core("reconnected"), kHealWithin));
    EXPECT_NE(co_await slot_generation(*b->state), before);

    (void)co_await send_ok(*a, *b, "重连之后");
    EXPECT_TRUE(co_await b->events->wait_for(has_message("重连之后", a->user)));
    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

// The node takes the message (the sender's ✓) and hands it to a link the receiver no longer
// reads: it is lost there. The copy sent again reaches the receiver, which sends its receipt.
TEST(LostLink, AMessageLostOnADeadLinkIsSentAgainUntilItsReceiptComes) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor, quick_resend_timings());
    auto b = make_peer(executor);
    (void)co_await connect_ready(*a, node->address());
    (void)co_await connect_ready(*b, node->address());
    const p2p::NodeId b_id = *parse_entity_id(b->user);
    auto handed = std::make_shared<int>(0);
    std::weak_ptr<fakes::FakeHomeNode> weak = node;
    node->on_frame_to(b_id, [weak, b_id, executor, handed](const mesh::Gram& frame) {
      auto held = weak.lock();
      if (!held) return fakes::FakeReply::silent();
      if ((*handed)++ > 0) {
        asio::co_spawn(
            executor,
            [held, b_id, frame]() -> asio::awaitable<void> { (void)co_await held->push(b_id, frame); },
            asio::detached);
      }
      return fakes::FakeReply::with_frame(fakes::receipt_frame(held->node_id(), frame));
    });

    (void)co_await send_ok(*a, *b, "停顿里发的");
    EXPECT_TRUE(co_await b->events->wait_for(has_message("停顿里发的", a->user)));
    const std::vector<mesh::Gram> sent = taken(*node, "停顿里发的");
    P2P_REQUIRE(sent.size() >= 2u);
    for (const mesh::Gram& gram : sent) {
      EXPECT_EQ(gram.gram_id(), sent[0].gram_id()) << "the same frame";
      EXPECT_EQ(gram.timestamp_ms(), sent[0].timestamp_ms());
    }
    EXPECT_TRUE(co_await a->events->wait_for(has_receipt(sent[0].gram_id())));
    EXPECT_TRUE(co_await eventually([&] { return a->state->unanswered->size() == 0; }));
    EXPECT_EQ(copies(b->events->events(), "停顿里发的").second.size(), 1u);

    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

// Receipts that never come (the receiver's are lost): the message is sent again the bounded number
// of times and then let go; every copy the receiver is handed is the one message, held once.
TEST(LostLink, CopiesSentAgainAreBoundedAndOneMessageAtTheReceiver) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    const Timings timings = quick_resend_timings();
    auto a = make_peer(executor, timings);
    auto b = make_peer(executor);
    (void)co_await connect_ready(*a, node->address());
    (void)co_await connect_ready(*b, node->address());
    std::weak_ptr<fakes::FakeHomeNode> weak = node;
    node->on_frame(mesh::GramKind::Receipt, [weak](const mesh::Gram& frame) {
      auto held = weak.lock();
      if (!held) return fakes::FakeReply::silent();
      return fakes::FakeReply::with_frame(fakes::receipt_frame(held->node_id(), frame));
    });

    (void)co_await send_ok(*a, *b, "回执丢了");
    EXPECT_TRUE(co_await eventually([&] {
      return a->state->unanswered->size() == 0 &&
             copies(b->events->events(), "回执丢了").first >= 1 + timings.resend_tries;
    }));
    EXPECT_EQ(taken(*node, "回执丢了").size(), static_cast<std::size_t>(1 + timings.resend_tries));
    const auto [events, ids] = copies(b->events->events(), "回执丢了");
    EXPECT_EQ(events, 1 + timings.resend_tries);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(b->state->held_messages->size(), 1u) << "held once until the page stores it";

    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

// The sender logs out and in as another identity of the same vault while a message waits for its
// receipt: the frame, signed and addressed as the first identity, never goes over the other
// identity's link (the node would learn the two are one person).
TEST(LostLink, AMessageWaitingForItsReceiptIsNeverSentOverAnotherIdentitysLink) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    Timings timings = fast_timings();
    timings.resend_first = std::chrono::milliseconds(400);
    timings.resend_tries = 4;
    auto a = make_peer(executor, timings);
    auto b = make_peer(executor);
    auto other = app::vault::vault_create_identity(a->dir.path(), a->slot);
    P2P_REQUIRE(other.has_value());
    (void)co_await connect_ready(*a, node->address());
    (void)co_await connect_ready(*b, node->address());
    const p2p::NodeId b_id = *parse_entity_id(b->user);
    std::weak_ptr<fakes::FakeHomeNode> weak = node;
    // Taken by the node, never handed on: no receipt comes.
    node->on_frame_to(b_id, [weak](const mesh::Gram& frame) {
      auto held = weak.lock();
      if (!held) return fakes::FakeReply::silent();
      return fakes::FakeReply::with_frame(fakes::receipt_frame(held->node_id(), frame));
    });

    (void)co_await send_ok(*a, *b, "换身份之前");
    const std::size_t first_link = node->received_on().back();
    co_await close_connection(*a->state);
    app::connection::ConnectArgs as_other = a->lan_args(node->address());
    as_other.user = *other;
    P2P_REQUIRE((co_await connect(a->state, a->app, std::move(as_other))).has_value());
    const std::size_t other_link = node->connections_accepted() - 1;
    EXPECT_TRUE(co_await eventually([&] { return a->state->unanswered->size() == 0; }));
    const std::vector<mesh::Gram> all = node->received();
    const std::vector<std::size_t> on = node->received_on();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].kind() != mesh::GramKind::DirectMessage || all[i].payload().value() != "换身份之前")
        continue;
      EXPECT_NE(on[i], other_link) << "sent over the other identity's link";
      EXPECT_EQ(on[i], first_link);
    }

    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

}  // namespace
}  // namespace connection_test
