// Direct messages around a stall of the try-out's home node (the tv_fake_node program, stopped with
// SIGSTOP for 8 or 12 s as a starved or stopped node is): each one sent during the stall and 3 to 9
// s after it that the sender was told is sent reaches the receiver, once. The connections run with
// the application's own timings.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/connection/connect_command.hpp"
#include "app/connection/roaming.hpp"
#include "base/process.hpp"
#include "connection_rig.hpp"
#include "p2p/node_address.hpp"

namespace connection_test {
namespace {

using namespace app::connection;
using namespace std::chrono_literals;

struct StallNode {
  test_support::TempDir dir;
  std::optional<base::ChildProcess> program;
  p2p::NodeAddress address;
};

// Starts the try-out's node (holding messages for identities that are away, as it does there) and
// reads the address it prints.
void start_node(StallNode& node) {
  auto log = base::OutputLog::create_new(node.dir.path() / "node.out");
  ASSERT_TRUE(log);
  base::SpawnOptions options;
  options.argv = {TV_FAKE_NODE, "--hold-away"};
  options.stdout_mode = base::StdioMode::Log;
  options.stdout_log = &*log;
  auto child = base::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  node.program.emplace(std::move(*child));
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::ifstream in(node.dir.path() / "node.out");
    std::string line;
    if (std::getline(in, line) && !in.eof()) {
      auto address = p2p::node_address_from_json(line);
      ASSERT_TRUE(address) << line;
      node.address = *address;
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the node printed no address";
    std::this_thread::sleep_for(20ms);
  }
}

asio::awaitable<void> after(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Sent {
  std::string text;
  bool ok = false;
  std::string error;
  bool done = false;
};

// Stops the node for `stall`, sending a message every 2 s of it and 3, 5, 7 and 9 s after it.
void stall_round(std::chrono::seconds stall) {
  StallNode node;
  start_node(node);
  if (::testing::Test::HasFatalFailure()) return;
  const int pid = node.program->pid();
  run_async(
      [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto a = make_peer(executor, Timings{});
        auto b = make_peer(executor, Timings{});
        start_roaming(a->state, a->app, executor);
        start_roaming(b->state, b->app, executor);
        (void)co_await connect_ready(*a, node.address);
        (void)co_await connect_ready(*b, node.address);
        (void)co_await send_ok(*a, *b, "停顿之前");
        EXPECT_TRUE(co_await b->events->wait_for(has_message("停顿之前", a->user)));

        auto sent = std::make_shared<std::vector<Sent>>();
        const auto send_at = [&, sent](std::chrono::steady_clock::time_point at, std::string text) {
          const std::size_t index = sent->size();
          Sent one;
          one.text = text;
          sent->push_back(std::move(one));
          asio::co_spawn(
              executor,
              [&a, &b, sent, index, at, text]() -> asio::awaitable<void> {
                co_await after(at);
                auto ref = co_await send_to(a->state, a->app, b->user, text);
                (*sent)[index].ok = ref.has_value();
                if (!ref) (*sent)[index].error = ref.error().message;
                (*sent)[index].done = true;
              },
              asio::detached);
        };
        const auto stopped = std::chrono::steady_clock::now();
        P2P_REQUIRE(::kill(pid, SIGSTOP) == 0);
        for (std::chrono::seconds s{0}; s < stall; s += 2s)
          send_at(stopped + s, "停顿中 " + std::to_string(s.count()));
        const auto woke = stopped + stall;
        for (int s : {3, 5, 7, 9}) send_at(woke + std::chrono::seconds(s), "醒来后 " + std::to_string(s));
        co_await after(woke);
        EXPECT_EQ(::kill(pid, SIGCONT), 0);

        EXPECT_TRUE(co_await eventually(
            [&] {
              for (const Sent& s : *sent)
                if (!s.done) return false;
              return true;
            },
            120s));
        for (const Sent& s : *sent) {
          EXPECT_TRUE(s.ok) << s.text << ": " << s.error;
          if (!s.ok) continue;
          EXPECT_TRUE(co_await b->events->wait_for(has_message(s.text, a->user), 120s)) << s.text;
          std::set<std::string> ids;
          for (const Event& e : b->events->events())
            if (e.payload.value("type", "") == "message" && e.payload["msg"]["body"] == s.text)
              ids.insert(e.payload["msg"]["id"].get<std::string>());
          EXPECT_EQ(ids.size(), 1u) << s.text;
        }
        co_await close_connection(*a->state);
        co_await close_connection(*b->state);
      },
      std::chrono::seconds(240));
  (void)node.program->kill_group();
  (void)node.program->wait();
}

TEST(NodeStall, DirectMessagesDuringAndAfterAnEightSecondStallReachTheReceiver) { stall_round(8s); }

// Past the link's 10 s of silence: the receiver's side of the link ends while the node sleeps, and
// the node, waking, hands what it has to that link.
TEST(NodeStall, DirectMessagesDuringAndAfterATwelveSecondStallReachTheReceiver) { stall_round(12s); }

}  // namespace
}  // namespace connection_test
