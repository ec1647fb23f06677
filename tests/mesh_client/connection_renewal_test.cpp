// A client past its bound of pushed streams moves to a new connection under its users: calls out
// on the old one finish, new ones go out on the new one, the old one says bye, and every pushed
// frame is handed on once, whichever connection it came on.
#include "mesh_client/connection_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <set>

#include "base/async.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "mesh_client/model_infer.hpp"
#include "mesh_client/rpc_call.hpp"
#include "mesh_client/wake_signal.hpp"

namespace connection_renewal_test {

using namespace mesh_client_test;
using mesh_client::MeshClient;

const p2p::NodeId kProvider = p2p_test::test_key(8).public_key();

mesh::Gram message(std::string body) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(mesh::GramKind::DirectMessage);
  gram.set_gram_id(7);
  gram.set_sender(std::string(base::as_text(kProvider)));
  gram.mutable_payload()->set_type_url("text/plain");
  gram.mutable_payload()->set_value(std::move(body));
  return gram;
}

// What the test sees of the client's renewals: sign-ins and moves, each with a wake-up.
struct Watch {
  explicit Watch(asio::any_io_executor executor) : wake(std::move(executor)) {}
  std::atomic<int> sign_ins{0};
  std::atomic<int> moves{0};
  std::atomic<int> calls_seen{0};  // model.infer calls the node acknowledged
  bool refuse = false;
  mesh_client::WakeSignal wake;

  asio::awaitable<void> until(std::function<bool()> done) {
    while (!done()) co_await wake.wait();
  }
};

asio::awaitable<base::Status> count_sign_in(std::shared_ptr<Watch> watch, MeshClient& fresh) {
  // The new connection answers before the client moves to it.
  auto answer = co_await mesh_client::rpc_call(fresh, "directory.register", mesh::Any(), fresh.self_id);
  ++watch->sign_ins;
  watch->wake.notify();
  if (!answer) co_return base::fail(mesh_client::fmt_call_error(answer.error()));
  if (watch->refuse) co_return base::fail("refused for the test");
  co_return base::Status{};
}

// A renewal that dials the rig's node again; its sign-in and move are each test's.
mesh_client::Renewal dial_again(MeshRig& rig) {
  mesh_client::Renewal renewal;
  renewal.dial = [endpoint = rig.client_endpoint, node = rig.node->node_id()] {
    return mesh_client::dial_node_again(endpoint, node);
  };
  return renewal;
}

void renew_with(MeshRig& rig, MeshClient& client, std::shared_ptr<Watch> watch,
                mesh_client::RenewOptions options) {
  mesh_client::Renewal renewal = dial_again(rig);
  renewal.sign_in = [watch](MeshClient& fresh) { return count_sign_in(watch, fresh); };
  renewal.moved = [watch] {
    ++watch->moves;
    watch->wake.notify();
  };
  mesh_client::enable_renewal(client, std::move(renewal), options);
  std::weak_ptr<Watch> weak = watch;
  rig.node->on("model.infer", [weak](const mesh::Gram&, const mesh::Command&) {
    if (auto w = weak.lock()) {
      ++w->calls_seen;
      w->wake.notify();
    }
    return fakes::FakeReply::ok();
  });
}

struct Outcome {
  std::optional<mesh_client::CallResult<mesh::CommandResult>> answer;
};

asio::awaitable<void> call_into(std::shared_ptr<MeshClient> client, std::shared_ptr<Outcome> out,
                                std::shared_ptr<Watch> watch) {
  const std::string body = R"({"messages":[]})";
  out->answer = co_await mesh_client::rpc_model_infer(
      *client, kProvider, base::Bytes(body.begin(), body.end()), std::nullopt, std::chrono::seconds(60));
  watch->wake.notify();
}

// Reads the inbox up to the message `last`, counting each body.
asio::awaitable<std::map<std::string, int>> read_until(mesh_client::QueueReceiver<mesh::Gram>& inbox,
                                                       const std::string& last) {
  std::map<std::string, int> seen;
  for (;;) {
    auto gram = co_await inbox.next();
    P2P_REQUIRE(gram);
    const std::string body = gram->payload().value();
    ++seen[body];
    if (body == last) co_return seen;
  }
}

TEST(ConnectionRenewal, PastItsBoundTheClientMovesCallsFinishAndNothingIsLostOrDoubled) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await make_rig();
    auto client = std::make_shared<MeshClient>(co_await dial(rig));
    auto inbox = std::move(*client->inbox);
    client->inbox.reset();
    auto watch = std::make_shared<Watch>(executor);
    renew_with(rig, *client, watch, {.pushed_streams = 5, .drain = std::chrono::minutes(5)});
    const p2p::NodeId me = rig.client_endpoint.node_id();

    // Three calls wait for their results on the first connection.
    std::vector<std::shared_ptr<Outcome>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(std::make_shared<Outcome>());
      asio::co_spawn(executor, call_into(client, calls.back(), watch), asio::detached);
    }
    co_await watch->until([&] { return watch->calls_seen == 3; });

    // The fifth pushed stream starts the renewal.
    for (int i = 1; i <= 5; ++i) P2P_REQUIRE(co_await rig.node->push(me, message("m" + std::to_string(i))));
    co_await watch->until([&] { return watch->moves == 1; });
    EXPECT_EQ(watch->sign_ins, 1);
    EXPECT_EQ(rig.node->connections_accepted(), 2u);
    EXPECT_EQ(client->connection.renewals(), 1u);
    EXPECT_EQ(client->connection.connections(), 2u) << "the old connection serves its calls";

    // New calls go out on the new connection.
    auto answer = co_await mesh_client::rpc_call(*client, "directory.register", mesh::Any(), client->self_id);
    P2P_REQUIRE(answer);
    EXPECT_EQ(rig.node->received_on().back(), 1u);

    // Frames come on both: the old one still delivers to the calls and the inbox.
    P2P_REQUIRE(co_await rig.node->push_on(0, message("m6")));
    P2P_REQUIRE(co_await rig.node->push(me, message("m7")));
    std::set<std::uint64_t> ids;
    for (const auto& command : rig.node->received_commands()) {
      if (command.method() == "model.infer") ids.insert(command.correlation_id());
    }
    P2P_REQUIRE(ids.size() == 3);
    bool first = true;
    for (std::uint64_t id : ids) {
      mesh::Gram result = fakes::result_frame(kProvider, id, ok_result("answer", true));
      if (first) {
        P2P_REQUIRE(co_await rig.node->push_on(0, std::move(result)));
      } else {
        P2P_REQUIRE(co_await rig.node->push(me, std::move(result)));
      }
      first = false;
    }
    co_await watch->until([&] {
      for (const auto& call : calls)
        if (!call->answer) return false;
      return true;
    });
    for (const auto& call : calls) EXPECT_TRUE(*call->answer && (*call->answer)->ok());

    // Its last call over, the old connection says bye.
    auto closed = co_await rig.node->next_client_close();
    EXPECT_EQ(closed.reason, "bye");
    EXPECT_EQ(client->connection.connections(), 1u);

    P2P_REQUIRE(co_await rig.node->push(me, message("last")));
    auto seen = co_await read_until(inbox, "last");
    EXPECT_EQ(seen.size(), 8u);
    for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
    EXPECT_EQ(client->connection.renewals(), 1u) << "four streams on the new connection stay under the bound";

    client->connection.close(0, "done");
    co_await rig.finish();
  });
}

TEST(ConnectionRenewal, CallsThatOutliveTheDrainFailAsOnALostConnection) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await make_rig();
    auto client = std::make_shared<MeshClient>(co_await dial(rig));
    client->inbox.reset();
    auto watch = std::make_shared<Watch>(executor);
    renew_with(rig, *client, watch, {.pushed_streams = 2, .drain = std::chrono::milliseconds(0)});
    const p2p::NodeId me = rig.client_endpoint.node_id();

    auto waiting = std::make_shared<Outcome>();
    asio::co_spawn(executor, call_into(client, waiting, watch), asio::detached);
    const std::string body = R"({"messages":[]})";
    auto stream = co_await mesh_client::rpc_model_infer_stream(
        *client, kProvider, base::Bytes(body.begin(), body.end()), std::nullopt, std::chrono::seconds(60));
    P2P_REQUIRE(stream);
    co_await watch->until([&] { return watch->calls_seen == 2; });

    for (int i = 1; i <= 2; ++i) P2P_REQUIRE(co_await rig.node->push(me, message("m" + std::to_string(i))));
    auto closed = co_await rig.node->next_client_close();
    EXPECT_EQ(closed.reason, "bye");
    co_await watch->until([&] { return waiting->answer.has_value(); });
    P2P_REQUIRE(!*waiting->answer);
    EXPECT_TRUE(mesh_client::fmt_call_error(waiting->answer->error()).starts_with("connection lost: "))
        << mesh_client::fmt_call_error(waiting->answer->error());
    EXPECT_FALSE(co_await mesh_client::next_result(*stream)) << "the stream ends with its connection";

    // The client goes on, on the new connection. The old one leaves the count once the last of
    // its work (the ended stream's reader) has let it go, which may come after the answers above.
    auto answer = co_await mesh_client::rpc_call(*client, "directory.register", mesh::Any(), client->self_id);
    EXPECT_TRUE(answer);
    while (client->connection.connections() != 1u) co_await asio::post(executor, asio::use_awaitable);

    client->connection.close(0, "done");
    co_await rig.finish();
  });
}

TEST(ConnectionRenewal, ANewConnectionThatFailsItsSignInIsLetGoAndTheOldOneServes) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await make_rig();
    auto client = std::make_shared<MeshClient>(co_await dial(rig));
    client->inbox.reset();
    auto watch = std::make_shared<Watch>(executor);
    watch->refuse = true;
    renew_with(rig, *client, watch, {.pushed_streams = 2});
    const p2p::NodeId me = rig.client_endpoint.node_id();

    for (int i = 1; i <= 2; ++i) P2P_REQUIRE(co_await rig.node->push_on(0, message("m" + std::to_string(i))));
    auto closed = co_await rig.node->next_client_close();
    EXPECT_EQ(closed.reason, "renewal failed");
    EXPECT_EQ(watch->sign_ins, 1);
    EXPECT_EQ(client->connection.renewals(), 0u);

    auto answer = co_await mesh_client::rpc_call(*client, "directory.register", mesh::Any(), client->self_id);
    EXPECT_TRUE(answer);
    EXPECT_EQ(rig.node->received_on().back(), 0u);
    (void)me;

    client->connection.close(0, "done");
    co_await rig.finish();
  });
}

// The client closed while a new connection signs in: the new one is let go once its sign-in is
// over, and the client never moves to it. The sign-in runs on another thread of the pool than the
// test, which lets it go.
asio::awaitable<base::Status> held_sign_in(std::shared_ptr<Watch> watch,
                                           std::shared_ptr<std::atomic<bool>> release, MeshClient& fresh) {
  auto answer = co_await mesh_client::rpc_call(fresh, "directory.register", mesh::Any(), fresh.self_id);
  ++watch->sign_ins;
  watch->wake.notify();
  while (!*release) co_await watch->wake.wait();
  if (!answer) co_return base::fail(mesh_client::fmt_call_error(answer.error()));
  co_return base::Status{};
}

TEST(ConnectionRenewal, AClientClosedDuringASignInLetsTheNewConnectionGo) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await make_rig();
    auto client = std::make_shared<MeshClient>(co_await dial(rig));
    client->inbox.reset();
    auto watch = std::make_shared<Watch>(executor);
    auto release = std::make_shared<std::atomic<bool>>(false);
    mesh_client::Renewal renewal = dial_again(rig);
    renewal.sign_in = [watch, release](MeshClient& fresh) { return held_sign_in(watch, release, fresh); };
    renewal.moved = [watch] {
      ++watch->moves;
      watch->wake.notify();
    };
    mesh_client::enable_renewal(*client, std::move(renewal), {.pushed_streams = 2});
    const p2p::NodeId me = rig.client_endpoint.node_id();

    for (int i = 1; i <= 2; ++i) P2P_REQUIRE(co_await rig.node->push(me, message("m" + std::to_string(i))));
    co_await watch->until([&] { return watch->sign_ins == 1; });
    client->connection.close(0, "done");
    *release = true;
    watch->wake.notify();

    std::multiset<std::string> reasons;
    for (int i = 0; i < 2; ++i) reasons.insert((co_await rig.node->next_client_close()).reason);
    EXPECT_EQ(reasons, (std::multiset<std::string>{"bye", "done"}));
    EXPECT_EQ(watch->moves, 0);
    EXPECT_EQ(client->connection.renewals(), 0u);
    EXPECT_EQ(client->connection.connections(), 1u);
    co_await rig.finish();
  });
}

// A sign-in the node never answers: the renewal gives it up within its bound, lets the new
// connection go and tries again at the next bound; until then the old connection serves.
asio::awaitable<base::Status> unanswered_sign_in(std::shared_ptr<Watch> watch, MeshClient& fresh) {
  ++watch->sign_ins;
  watch->wake.notify();
  auto answer = co_await mesh_client::rpc_call(fresh, "directory.register", mesh::Any(), fresh.self_id);
  if (!answer) co_return base::fail(mesh_client::fmt_call_error(answer.error()));
  co_return base::Status{};
}

TEST(ConnectionRenewal, ASignInTheNodeNeverAnswersIsGivenUpAndTriedAgain) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto rig = co_await make_rig();
    auto client = std::make_shared<MeshClient>(co_await dial(rig));
    client->inbox.reset();
    auto watch = std::make_shared<Watch>(executor);
    rig.node->on("directory.register",
                 [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::silent(); });
    mesh_client::Renewal renewal = dial_again(rig);
    renewal.sign_in = [watch](MeshClient& fresh) { return unanswered_sign_in(watch, fresh); };
    mesh_client::enable_renewal(*client, std::move(renewal),
                                {.pushed_streams = 2, .sign_in = std::chrono::milliseconds(1)});
    const p2p::NodeId me = rig.client_endpoint.node_id();

    for (int round = 1; round <= 2; ++round) {
      for (int i = 1; i <= 2; ++i)
        P2P_REQUIRE(co_await rig.node->push_on(0, message("m" + std::to_string(i))));
      // A watchdog only: without a bound the sign-in waits forever.
      auto closed = co_await base::with_timeout(rig.node->next_client_close(), std::chrono::seconds(90));
      P2P_REQUIRE(closed);
      EXPECT_EQ(closed->reason, "renewal failed");
      EXPECT_EQ(watch->sign_ins, round);
    }
    EXPECT_EQ(client->connection.renewals(), 0u);
    EXPECT_FALSE(client->connection.close_reason()) << "the old connection serves on";
    (void)me;

    client->connection.close(0, "done");
    co_await rig.finish();
  });
}

}  // namespace connection_renewal_test
