// What the back end keeps for a page that may die before it stores a message: the pump holds every
// message event, the chat store's append releases it, and im_ready hands the rest to a page that
// started again. Beside it, the ledger of the page's sends that a later page settles from.
#include "app/connection/held_messages.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/connection/connect_command.hpp"
#include "app/connection/inbox_pump.hpp"
#include "app/connection/send_ledger.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "base/json_writer.hpp"
#include "connection_rig.hpp"
#include "support/held_journal.hpp"
#include "support/temp_dir.hpp"

namespace connection_test {
namespace {

using namespace app::connection;

Json message(const std::string& id, const std::string& type_url = "quorvel.v1/text") {
  return Json{{"type", "message"}, {"msg", {{"id", id}, {"typeUrl", type_url}, {"body", id}}}};
}

std::vector<std::string> held_ids(const HeldMessages& held) {
  std::vector<std::string> out;
  for (const auto& event : held.events()) out.push_back(held_message_id(event));
  return out;
}

TEST(HeldMessages, HoldsUntilReleasedOncePerIdWithinItsLimit) {
  HeldMessages held(3);
  held.begin("aa");
  held.hold(message("m1"));
  held.hold(message("m1"));  // the same message again
  held.hold(message("s1", std::string(kAgentDeltaTypeUrl)));
  held.hold(Json{{"type", "receipt"}, {"ref", "5"}});
  held.hold(message("m2"));
  EXPECT_EQ(held_ids(held), (std::vector<std::string>{"m1", "m2"}));

  EXPECT_TRUE(held.release("m1"));
  EXPECT_FALSE(held.release("m1"));
  held.release_all(Json::array({Json{{"id", "m2"}}, Json{{"id", "nope"}}, Json("x")}));
  EXPECT_EQ(held.size(), 0u);

  for (const char* id : {"a", "b", "c", "d"}) held.hold(message(id));
  EXPECT_EQ(held_ids(held), (std::vector<std::string>{"b", "c", "d"})) << "the oldest goes first";

  held.begin("aa");  // the same identity again keeps them
  EXPECT_EQ(held.size(), 3u);
  held.begin("bb");
  EXPECT_EQ(held.size(), 0u) << "another identity's page stores elsewhere";

  // The byte bound: two events of 76 bytes fit in 160, a third pushes the oldest out.
  HeldMessages small(10, 160);
  for (const char* id : {"x1", "x2", "x3"}) small.hold(message(id));
  EXPECT_EQ(held_ids(small), (std::vector<std::string>{"x2", "x3"}));
  small.release("x2");
  small.hold(message("x4"));
  EXPECT_EQ(held_ids(small), (std::vector<std::string>{"x3", "x4"}));
}

mesh::Gram direct(const std::string& body, std::uint64_t id) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(mesh::GramKind::DirectMessage);
  gram.set_gram_id(id);
  gram.set_sender(std::string(32, '\x03'));
  gram.set_receiver(std::string(32, '\x02'));
  gram.set_timestamp_ms(1700000000000 + id);
  gram.mutable_payload()->set_type_url("quorvel.v1/text");
  gram.mutable_payload()->set_value(body);
  return gram;
}

// The page died after the first message reached it and before it stored the second: the page that
// starts next gets the second again at im_ready, and only that one.
TEST(HeldMessages, PumpHoldsAndImReadyHandsTheUnstoredToTheNextPage) {
  asio::io_context io;
  auto events = std::make_shared<RecordingEmitter>(io.get_executor());
  auto state = std::make_shared<ConnectionState>();
  const AppHandle app{events, nullptr, nullptr};
  ASSERT_TRUE(state->app_handle.set(app));
  auto [sender, receiver] = mesh_client::make_queue<mesh::Gram>(io.get_executor());
  (void)sender.push(direct("stored", 1));
  (void)sender.push(direct("lost with the page", 2));
  sender.release();
  p2p::NodeId node{}, self{};
  node.fill(0x01);
  self.fill(0x02);
  PumpInputs inputs{app, std::move(receiver), nullptr, node, self, std::nullopt, {}, state->held_messages};
  asio::co_spawn(io, connection_event_pump(std::move(inputs)), asio::detached);
  io.run();
  io.restart();
  ASSERT_EQ(events->events().size(), 2u);
  ASSERT_EQ(state->held_messages->size(), 2u);

  // The first page stored the first message only.
  EXPECT_TRUE(state->held_messages->release(held_message_id(events->events()[0].payload)));

  asio::co_spawn(io, im_ready(*state), asio::detached);
  io.run();
  const auto all = events->events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].channel, kCoreEvent);
  EXPECT_EQ(all[2].payload, all[1].payload);
  EXPECT_EQ(state->held_messages->size(), 1u) << "held until the new page stores it";
}

// What one run of the application holds, and how each of its sends ended, is there for the next
// run of the same identity after the first ended without a word (a crash), as it stood last:
// what was released stays released, another identity's journal is its own.
TEST(HeldOnDisk, WhatOneRunHeldTheNextRunHoldsAgain) {
  test_support::TempDir dir;
  asio::io_context io;
  const auto on_disk = [&](HeldMessages& held) {
    held.keep_on_disk([&]() -> base::Result<std::filesystem::path> { return dir.path(); }, io.get_executor());
  };
  const std::string owner(64, 'a');
  const std::string friend_id(64, 'C');
  const Json receipt{{"type", "receipt"}, {"ref", "1766900000000007"}, {"from", friend_id}, {"ts", 5}};
  {
    HeldMessages first(3);
    on_disk(first);
    ASSERT_TRUE(first.workers().has_value());
    first.begin(owner);
    for (const char* id : {"m1", "m2", "m3"}) first.hold(message(id));
    first.hold_receipt(receipt);  // over the bound of 3: m1 goes
    first.hold_receipt(receipt);
    EXPECT_TRUE(first.release("m2"));
    first.keep_sent("l1", 1766900000000007);
    first.keep_sent("l2", 0);
    first.keep_sent("l1", 1766900000000009);  // sent again (重试)
  }

  HeldMessages next(3);
  on_disk(next);
  next.begin(owner);
  const auto events = next.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(held_message_id(events[0]), "m3");
  EXPECT_EQ(events[1], receipt);
  EXPECT_TRUE(next.holds_receipt(std::string(64, 'c'), 1766900000000007));
  EXPECT_FALSE(next.holds_receipt(std::string(64, 'c'), 1766900000000008));
  EXPECT_EQ(next.kept_sent("l1"), std::optional<std::uint64_t>(1766900000000009));
  EXPECT_EQ(next.kept_sent("l2"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(next.kept_sent("l3"), std::nullopt);

  next.begin(std::string(64, 'b'));
  EXPECT_EQ(next.size(), 0u) << "another identity's journal";
  EXPECT_EQ(next.kept_sent("l1"), std::nullopt);
  next.begin(owner);
  EXPECT_EQ(next.size(), 2u);
  EXPECT_TRUE(next.release_receipt(friend_id, 1766900000000007));

  HeldMessages third;
  on_disk(third);
  third.begin(owner);
  EXPECT_EQ(held_ids(third), (std::vector<std::string>{"m3"}));

  // Not kept on disk, nothing of a send's outcome is kept.
  HeldMessages in_memory;
  in_memory.begin(owner);
  in_memory.keep_sent("l1", 5);
  EXPECT_EQ(in_memory.kept_sent("l1"), std::nullopt);
  EXPECT_EQ(in_memory.size(), 0u);
}

// A journal that cannot be made (its directory is a file) leaves the holding to memory.
TEST(HeldOnDisk, AJournalThatDoesNotOpenLeavesTheHoldInMemory) {
  test_support::TempDir dir;
  asio::io_context io;
  {
    std::ofstream blocker(dir / "inbox");
    blocker << "not a directory";
  }
  HeldMessages held;
  held.keep_on_disk([&]() -> base::Result<std::filesystem::path> { return dir.path(); }, io.get_executor());
  held.begin(std::string(64, 'a'));
  held.hold(message("m1"));
  EXPECT_EQ(held_ids(held), (std::vector<std::string>{"m1"}));
}

TEST(SendLedger, AnswersWhatBecameOfASendAwaitingOneThatRuns) {
  asio::io_context io;
  SendLedger ledger(2);
  std::vector<std::optional<base::Result<std::uint64_t>>> answers(3);
  std::vector<bool> answered(3, false);
  ledger.start("l1");
  ledger.finish("l1", base::Result<std::uint64_t>(41));
  ledger.start("l2");
  auto ask = [&](std::string id, std::size_t slot) -> asio::awaitable<void> {
    answers[slot] = co_await ledger.outcome(std::move(id));
    answered[slot] = true;
  };
  asio::co_spawn(io, ask("l1", 0), asio::detached);
  asio::co_spawn(io, ask("l2", 1), asio::detached);
  asio::co_spawn(io, ask("never", 2), asio::detached);
  io.poll();
  ASSERT_TRUE(answers[0] && answers[0]->has_value());
  EXPECT_EQ(**answers[0], 41u);
  EXPECT_FALSE(answered[1]) << "still running";
  EXPECT_TRUE(answered[2]);
  EXPECT_FALSE(answers[2].has_value()) << "never seen";

  ledger.finish("l2", base::fail("发送失败"));
  io.run();
  ASSERT_TRUE(answered[1] && answers[1].has_value());
  EXPECT_FALSE(answers[1]->has_value());

  // Beyond its size the oldest outcome is forgotten.
  ledger.start("l3");
  ledger.finish("l3", base::Result<std::uint64_t>(43));
  io.restart();
  answered[0] = false;
  asio::co_spawn(io, ask("l1", 0), asio::detached);
  io.run();
  EXPECT_TRUE(answered[0]);
  EXPECT_FALSE(answers[0].has_value());
}

// A copy sent again (重试) finishes twice under the same id: the later outcome is kept as long as
// any other, counted from its own finish, not pushed out with the earlier one.
TEST(SendLedger, ACopySentAgainKeepsItsLaterOutcome) {
  asio::io_context io;
  SendLedger ledger(2);
  ledger.start("l1");
  ledger.finish("l1", base::fail("发送失败"));
  ledger.start("l1");
  ledger.finish("l1", base::Result<std::uint64_t>(7));
  ledger.start("l2");
  ledger.finish("l2", base::Result<std::uint64_t>(8));
  std::optional<base::Result<std::uint64_t>> answer;
  auto ask = [&](std::string id) -> asio::awaitable<void> {
    answer = co_await ledger.outcome(std::move(id));
  };
  asio::co_spawn(io, ask("l1"), asio::detached);
  io.run();
  ASSERT_TRUE(answer.has_value()) << "the later send of l1 is one of the last two finished";
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, 7u);

  // Two further finishes push it out, as any outcome.
  for (const char* id : {"l3", "l4"}) {
    ledger.start(id);
    ledger.finish(id, base::Result<std::uint64_t>(9));
  }
  io.restart();
  asio::co_spawn(io, ask("l1"), asio::detached);
  io.run();
  EXPECT_FALSE(answer.has_value());
  io.restart();
  asio::co_spawn(io, ask("l3"), asio::detached);
  io.run();
  EXPECT_TRUE(answer.has_value()) << "a stale place of l1 took no other outcome with it";
}

// A journal far beyond the hold's bounds (restored, or made by hand) is taken up no further than
// the bounds: exactly its newest events, in order, and as many of its newest receipts. Its time
// is measured against a journal within the bounds by bench/held_journal_bench.cpp.
TEST(HeldJournalBeyondBounds, IsTakenUpWithinTheBoundsAtOnce) {
  constexpr std::size_t kRows = 100000;
  const std::string owner(64, 'c');
  const std::size_t event_size = base::write_json_value(message("m000000")).size();
  struct Case {
    const char* bound;
    std::size_t limit, bytes;
    std::size_t events;  // taken up
  };
  const Case cases[] = {
      {"messages", kMaxHeldMessages, kMaxHeldBytes, kMaxHeldMessages},
      {"bytes", 20000, 1u << 20, (1u << 20) / event_size},
  };
  test_support::TempDir made;
  ASSERT_TRUE(test_support::fill_held_journal(
      made.path(), owner, kRows, [](const std::string& id) { return base::write_json_value(message(id)); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    test_support::TempDir dir;
    std::filesystem::copy(made.path() / "inbox", dir.path() / "inbox");
    boost::asio::io_context io;
    HeldMessages held(c.limit, c.bytes);
    held.keep_on_disk([&]() -> base::Result<std::filesystem::path> { return dir.path(); }, io.get_executor());
    held.begin(owner);
    ASSERT_EQ(held.size(), c.events);
    std::vector<std::string> newest;
    for (std::size_t i = kRows - c.events; i < kRows; ++i) newest.push_back(test_support::held_row_id(i));
    EXPECT_EQ(held_ids(held), newest);
    const std::size_t receipts = std::min(kRows, c.limit);
    EXPECT_EQ(held.owed(), receipts);
  }
}

}  // namespace
}  // namespace connection_test
