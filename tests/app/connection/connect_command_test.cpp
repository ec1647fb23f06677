// The connect command, close_connection, reconnect and send_to against the fake node.
#include <gtest/gtest.h>

#include "app/connection/connect_command.hpp"
#include "app/connection/reconnect.hpp"
#include "app/connection/send_to_command.hpp"
#include "app/connection/text_rules.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/identity_store.hpp"
#include "connection_rig.hpp"
#include "fakes/fake_home_node.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

// Copies the stored context while its lock is held, so callers can inspect it afterwards without
// the lock. An empty result means that none is stored.
asio::awaitable<std::optional<ConnectParams>> context_of(ConnectionState& state) {
  auto context = co_await state.reconnect_context.lock();
  co_return *context;
}

asio::awaitable<base::Result<std::string>> connect_lan(Peer& peer, const p2p::NodeAddress& node) {
  ConnectArgs args = peer.lan_args(node);
  co_return co_await connect(peer.state, peer.app, std::move(args));
}

// Three refusals run in turn against one live connection. The blank user and the locked vault
// leave it in place; the unknown identity is refused only after the old connection is gone.
TEST(ConnectCommand, RefusalsBeforeConnectingLeaveTheOldConnection) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    auto id = co_await connect_lan(*a, node->address());
    P2P_REQUIRE(id);
    EXPECT_EQ(*id, a->user);
    EXPECT_EQ(id->size(), 64u);

    ConnectArgs blank = a->lan_args(node->address());
    // U+3000 is the ideographic space, so the check for a blank user has to cover more than ASCII
    // white space.
    blank.user = " \t\u3000";
    auto refused = co_await connect(a->state, a->app, std::move(blank));
    P2P_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, kNoUserText);

    // The key is copied out before the slot is cleared so that it can be put back. Otherwise the
    // last case would fail on the locked vault and never reach the identity check.
    const crypto::SecretKey vault_key = *a->slot.copy();
    a->slot.clear();
    ConnectArgs locked = a->lan_args(node->address());
    refused = co_await connect(a->state, a->app, std::move(locked));
    P2P_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, "未解锁，请先输入主口令");
    a->slot.store(vault_key);

    // This has to be checked here, before the third refusal, which does drop the connection.
    auto still = co_await require_connection(*a->state);
    EXPECT_TRUE(still);

    // An identity this machine has neither a seed nor a device key for.
    ConnectArgs stranger = a->lan_args(node->address());
    // Sixty-four hex digits make a well-formed id, so the refusal comes from the missing keys and
    // not from its shape.
    stranger.user = std::string(64, 'c');
    refused = co_await connect(a->state, a->app, std::move(stranger));
    P2P_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, kIdentityGoneText);
    auto gone = co_await require_connection(*a->state);
    P2P_REQUIRE(!gone);
    EXPECT_EQ(gone.error().message, kNotConnectedText);
    auto context = co_await context_of(*a->state);
    P2P_REQUIRE(context.has_value());
    // The refused attempt has not replaced the context: it still names the user of the last
    // connect that succeeded.
    EXPECT_EQ(context->user, a->user);

    co_await node->stop();
  });
}

TEST(ConnectCommand, NodeWithoutDeviceHelloAdmitsTheIdentityItself) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    // The refusal stands for a node that does not know this method. Connect must then go on with
    // the identity itself instead of giving up, and still answer with the user's id.
    node->on("device.hello", [](const mesh::Gram&, const mesh::Command&) {
      return fakes::FakeReply::refuse("unknown method");
    });
    auto a = make_peer(executor);
    auto id = co_await connect_lan(*a, node->address());
    P2P_REQUIRE(id);
    EXPECT_EQ(*id, a->user);
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

// A device the node refuses as revoked is forgotten and audited. A machine that holds the
// identity's key logs in at once as a new device of it (as its next start would); a device that
// holds only its own key is refused.
TEST(ConnectCommand, RevokedDeviceIsRemovedAndAudited) {
  struct Case {
    const char* name;
    bool holds_seed;
  };
  for (const Case c : {Case{"the key holder", true}, Case{"a device without the identity's key", false}}) {
    SCOPED_TRACE(c.name);
    run_async([c]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
      auto a = make_peer(executor);
      // The first connect registers the device that is revoked below, so it has to succeed in both
      // cases.
      P2P_REQUIRE(co_await connect_lan(*a, node->address()));
      co_await close_connection(*a->state);
      // The id is read now because a successful second connect replaces the device, after which
      // device_id() gives the new one.
      const p2p::NodeId revoked = a->device_id();
      node->revoke_device(revoked);
      if (!c.holds_seed) {
        // Deleting the identity file leaves the machine with its device key alone, so it has no
        // means of registering a new device once that one is refused.
        std::filesystem::remove(*app::vault::identities_dir(a->dir.path()) /
                                (a->user + std::string(app::vault::kIdentityFileSuffix)));
      }

      ConnectArgs again = a->lan_args(node->address());
      // The changed name reveals which connect wrote the context: "second" if this one succeeded,
      // or the first name, kept with its blanks, if it did not.
      again.display_name = "second";
      auto answer = co_await connect(a->state, a->app, std::move(again));
      const auto audit = app::vault::read_audit_log(a->dir.path(), 10);
      // The checks below index the first two entries. The log is read newest first, so "created"
      // at 0 and "revoked" at 1 mean that the old device was dropped before the new one was made.
      P2P_REQUIRE(audit.size() >= 2u);
      auto context = co_await context_of(*a->state);
      P2P_REQUIRE(context.has_value());
      if (c.holds_seed) {
        P2P_REQUIRE(answer);
        EXPECT_EQ(*answer, a->user);
        EXPECT_NE(a->device_id(), revoked);
        EXPECT_TRUE(audit[0].ends_with(" device:created")) << audit[0];
        EXPECT_TRUE(audit[1].ends_with(" device:revoked")) << audit[1];
        EXPECT_TRUE(co_await slot_generation(*a->state));
        EXPECT_EQ(context->display_name, "second");
        co_await close_connection(*a->state);
      } else {
        P2P_REQUIRE(!answer);
        EXPECT_EQ(answer.error().message, "device_revoked");
        // The revoked device's key file is deleted even though no new device takes its place.
        EXPECT_FALSE(std::filesystem::exists(a->device_file()));
        EXPECT_TRUE(audit.front().ends_with(" device:revoked")) << audit.front();
        EXPECT_FALSE(co_await slot_generation(*a->state));
        EXPECT_EQ(context->display_name, "  tester  ");
      }
      co_await node->stop();
    });
  }
}

TEST(ConnectCommand, RefusedDirectoryRegistrationFailsWithTheNodesText) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    // The node accepts the connection and refuses only the registration that follows, so connect
    // has an open client to dispose of. The node's text must reach the caller unchanged.
    node->on("directory.register",
             [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::refuse("目录已满"); });
    auto a = make_peer(executor);
    auto refused = co_await connect_lan(*a, node->address());
    P2P_REQUIRE(!refused);
    EXPECT_EQ(refused.error().message, "目录已满");
    // The client that was given up does not linger at the node.
    const p2p::CloseReason seen = co_await node->next_client_close();
    EXPECT_EQ(seen.reason, "registration failed");
    // A first connect that fails at this point stores neither a connection nor a context, so a
    // later reconnect would have nothing to work from.
    EXPECT_FALSE(co_await slot_generation(*a->state));
    EXPECT_FALSE(co_await context_of(*a->state));
    co_await node->stop();
  });
}

TEST(Reconnect, WithoutContextOrConnectionItFailsWithItsTexts) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    // With no context the reconnect fails before it announces anything, which is why the event
    // list is still empty.
    auto early = co_await connection_reconnect(a->state, a->app, 0);
    P2P_REQUIRE(!early);
    EXPECT_EQ(early.error().message, kNoReconnectContextText);
    EXPECT_TRUE(a->events->events().empty());

    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    co_await close_connection(*a->state);
    // Closing empties the slot but keeps the context, so this attempt gets further than the first:
    // it announces "reconnecting" and then finds no connection to reuse.
    auto after = co_await connection_reconnect(a->state, a->app, 0);
    P2P_REQUIRE(!after);
    EXPECT_EQ(after.error().message, kNoConnectionToReuseText);
    const EventList events = a->events->events();
    // index_of_core gives the position of an event, or a negative number when it is absent, so
    // these two checks mean "was sent" and "was not sent".
    EXPECT_GE(index_of_core(events, "reconnecting"), 0);
    EXPECT_LT(index_of_core(events, "reconnected"), 0);
    co_await node->stop();
  });
}

// A reconnect that saw an older connection returns at once instead of replacing the
// connection that a newer connect stored.
TEST(Reconnect, LateCallerDoesNotReplaceANewerConnection) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    // Each stored connection gets its own generation, and the second connect makes this value
    // stale. A reconnect is told which generation its caller saw fail.
    const auto first = co_await slot_generation(*a->state);
    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    const auto second = co_await slot_generation(*a->state);
    P2P_REQUIRE(first && second);
    EXPECT_NE(*first, *second);
    auto client = co_await require_connection(*a->state);
    P2P_REQUIRE(client);

    // The stale generation counts as success, since a newer connection is already there. The same
    // client pointer and the absence of a "reconnecting" event show that nothing was redone.
    auto late = co_await connection_reconnect(a->state, a->app, *first);
    EXPECT_TRUE(late);
    auto same = co_await require_connection(*a->state);
    P2P_REQUIRE(same);
    EXPECT_EQ(same->get(), client->get());
    EXPECT_LT(index_of_core(a->events->events(), "reconnecting"), 0);

    // The caller that saw the live generation does reconnect, to a new generation.
    P2P_REQUIRE(co_await connection_reconnect(a->state, a->app, *second));
    // A real reconnect changes the generation too, so anyone still holding the second one would
    // now be a late caller.
    const auto third = co_await slot_generation(*a->state);
    P2P_REQUIRE(third);
    EXPECT_NE(*third, *second);
    EXPECT_GE(index_of_core(a->events->events(), "reconnected"), 0);
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

// A reconnect whose inbox registration fails keeps the dead connection in the slot,
// so that the next attempt can still heal it, and tells the page.
TEST(Reconnect, FailedRegistrationKeepsTheSlotAndIsReported) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    const auto generation = co_await slot_generation(*a->state);
    P2P_REQUIRE(generation);

    // The handler is replaced only after the first connect has registered, so it is the
    // registration during the reconnect that fails.
    node->on("directory.register", [](const mesh::Gram&, const mesh::Command&) {
      return fakes::FakeReply::refuse("目录暂不可用");
    });
    auto failed = co_await connection_reconnect(a->state, a->app, *generation);
    P2P_REQUIRE(!failed);
    EXPECT_EQ(failed.error().message, "目录暂不可用");
    // The generation must stay the same, because a caller that tries again passes the value it
    // already holds; a changed one would make it look late, and nothing would be healed.
    EXPECT_EQ(co_await slot_generation(*a->state), generation);
    const EventList events = a->events->events();
    // The index is checked before it is used, since a negative value would turn into a huge one in
    // the cast below.
    const int failure = index_of_core(events, "reconnect_failed");
    P2P_REQUIRE(failure >= 0);
    EXPECT_EQ(events[static_cast<std::size_t>(failure)].payload["error"], "目录暂不可用");

    node->on("directory.register",
             [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::ok(); });
    // The retry uses the generation from before the failure and succeeds, which shows that the
    // slot was left in a state that can be repaired.
    EXPECT_TRUE(co_await connection_reconnect(a->state, a->app, *generation));
    EXPECT_NE(co_await slot_generation(*a->state), generation);
    EXPECT_GE(index_of_core(a->events->events(), "reconnected"), 0);
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

TEST(SendTo, AnswersItsErrorsWithoutReconnecting) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    // The target is a well-formed id, so the only thing left to fail is the missing connection.
    auto unconnected = co_await send_to(a->state, a->app, std::string(64, 'a'), "x");
    P2P_REQUIRE(!unconnected);
    EXPECT_EQ(unconnected.error().message, kNotConnectedText);

    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    struct Case {
      std::string target;
      std::string error;
    };
    std::vector<Case> cases;
    // Length is checked before the digits: 63 characters get the length text, while 63 plus a "z"
    // have the right length and get the hex text.
    cases.push_back(Case{std::string(63, 'a'), kEntityIdLengthText});
    cases.push_back(Case{std::string(63, 'a') + "z", kEntityIdHexText});
    // Nobody is connected under this id: the node's error reply, on an open connection.
    cases.push_back(Case{std::string(64, 'b'), "peer offline"});
    for (const Case& c : cases) {
      auto refused = co_await send_to(a->state, a->app, c.target, "x");
      P2P_REQUIRE(!refused);
      EXPECT_EQ(refused.error().message, c.error) << c.target;
    }
    // None of these errors means that the link is lost, so none of them may start a reconnect.
    // That includes the node's own reply for an absent peer.
    EXPECT_LT(index_of_core(a->events->events(), "reconnecting"), 0);
    co_await close_connection(*a->state);
    co_await node->stop();
  });
}

TEST(SendTo, TargetInUpperCaseWithBlanksAddressesThePeer) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto node = co_await fakes::FakeHomeNode::start(p2p_test::test_key(1));
    auto a = make_peer(executor);
    auto b = make_peer(executor);
    P2P_REQUIRE(co_await connect_lan(*a, node->address()));
    P2P_REQUIRE(co_await connect_lan(*b, node->address()));
    // The receiver must be ready before the message goes out, or the send could come too early for
    // it.
    co_await im_ready(*b->state);
    std::string upper = b->user;
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The blanks and the newline are stripped and the case is folded before the id is checked and
    // used. An empty text is a valid message and is delivered as such.
    auto sent = co_await send_to(a->state, a->app, "  " + upper + "\n", "");
    P2P_REQUIRE(sent);
    EXPECT_TRUE(co_await b->events->wait_for(has_message("", a->user)));
    co_await close_connection(*a->state);
    co_await close_connection(*b->state);
    co_await node->stop();
  });
}

}  // namespace
}  // namespace connection_test
