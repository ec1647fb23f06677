// The sub-task registry on its own: listing and cancelling per parent, the running-slot cap, the
// set-once slots and the length cut of sub-agent texts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/tools/task_hub.hpp"

namespace agent {
namespace {

// Drives a TaskHub directly, with hand-made entries and no agent behind it. Listings, cancelling
// and running slots are all kept per parent session, so the tests use "s1" for the changes and
// "s2" to show that another parent is left alone. Registering an entry and taking a slot are
// separate steps here, as they are in the hub. The sink, the injector and the agent are bound
// after creation, and the getters give null until then.
ActiveSubtask subtask(std::string id, bool background, CancelToken token = {}) {
  // The flag becomes part of the description, "d-0" for foreground and "d-1" for background.
  return ActiveSubtask{std::move(id), "d-" + std::to_string(background), "explore", 7, background, token};
}

TEST(TaskHub, ListsCancelsAndUnregistersPerParent) {
  auto hub = TaskHub::create(2);
  EXPECT_EQ(subtask_listing_json(hub->list("s1")).dump(), "[]");
  CancelToken a, b, other;
  hub->register_subtask("s1", subtask("t1", false, a));
  hub->register_subtask("s1", subtask("t2", true, b));
  hub->register_subtask("s2", subtask("t3", false, other));
  EXPECT_EQ(
      subtask_listing_json(hub->list("s1")).dump(),
      R"([{"task_id":"t1","description":"d-0","subagent_type":"explore","background":false,"started_at_ms":7},)"
      R"({"task_id":"t2","description":"d-1","subagent_type":"explore","background":true,"started_at_ms":7}])");
  // An unknown id is ignored and removes nothing.
  hub->unregister("s1", "nope");
  EXPECT_EQ(hub->list("s1").size(), 2u);
  hub->unregister("s1", "t1");
  EXPECT_FALSE(a.is_cancelled());  // unregistering leaves the token alone
  hub->register_subtask("s1", subtask("t4", false));
  // Takes background t2 and foreground t4 alike, in the order they were registered; t1 has already
  // left and is not reported.
  EXPECT_EQ(hub->cancel_all("s1"), (std::vector<std::string>{"t2", "t4"}));
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(hub->list("s1").empty());
  EXPECT_TRUE(hub->cancel_all("s1").empty());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_EQ(hub->list("s2").size(), 1u);
}

TEST(TaskHub, CapsRunningSlotsPerParentAndForgetsAnEmptyParent) {
  // The 2 is the depth limit, not the cap on running slots, which is 4.
  auto hub = TaskHub::create(2);
  std::vector<ChildSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = hub->acquire_child_slot("s1");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(hub->acquire_child_slot("s1"));
  EXPECT_EQ(hub->children("s1"), 4u);
  // The slot is a temporary that dies at the end of this statement, so the count for "s2" is back
  // at 0 on the next line.
  EXPECT_TRUE(hub->acquire_child_slot("s2"));  // released at once
  EXPECT_EQ(hub->children("s2"), 0u);
  held[0].release();
  held[0].release();  // a second release changes nothing
  EXPECT_EQ(hub->children("s1"), 3u);
  // Three slots are in use after the release, so this one is the fourth and fits again.
  auto again = hub->acquire_child_slot("s1");
  EXPECT_TRUE(again);
  // Destroys the three live slots and the one already released, which must not be counted off
  // twice: 4 goes to 1 here and to 0 with the reset below.
  held.clear();
  again.reset();
  EXPECT_EQ(hub->children("s1"), 0u);
}

TEST(TaskHub, LateBoundSlotsKeepTheirFirstValue) {
  auto hub = TaskHub::create(2);
  EXPECT_EQ(hub->agent(), nullptr);
  EXPECT_EQ(hub->completion_injector(), nullptr);
  // Without a sink there is nothing to relay to, so no listener is made.
  EXPECT_EQ(hub->event_context("t", "s"), nullptr);
  std::vector<std::string> seen;
  hub->set_event_sink([&](const std::string& t, const std::string& p, const SessionEvent&) {
    seen.push_back("first " + t + " " + p);
  });
  hub->set_event_sink(
      [&](const std::string&, const std::string&, const SessionEvent&) { seen.push_back("second"); });
  hub->set_completion_injector([&](std::string, std::string) -> boost::asio::awaitable<void> {
    seen.push_back("inject first");
    co_return;
  });
  hub->set_completion_injector([&](std::string, std::string) -> boost::asio::awaitable<void> {
    seen.push_back("inject second");
    co_return;
  });
  Conversation log("t1");
  // The listener carries both ids, so the sink learns whose event it is although the event itself
  // does not say.
  add_event_listener(log.log, hub->event_context("t1", "s1"));
  push_event(log.log, EventKind::Note{"n"});
  boost::asio::io_context io;
  boost::asio::co_spawn(io, (*hub->completion_injector())("s1", "r"), boost::asio::detached);
  io.run();
  // One entry from each pair: the later sink and injector were both dropped.
  EXPECT_EQ(seen, (std::vector<std::string>{"first t1 s1", "inject first"}));
}

TEST(TaskHub, CutsSubagentTextsAfterTwentyThousandCharacters) {
  EXPECT_EQ(truncate_subagent_text(std::string(20000, 'a')), std::string(20000, 'a'));
  EXPECT_EQ(truncate_subagent_text(std::string(20001, 'a')), std::string(20000, 'a') + "（已截断）");
  std::string chinese;
  for (int i = 0; i < 20001; ++i) chinese += "字";
  // The limit counts characters, not bytes: 20001 characters of 3 bytes make 60003 bytes, and the
  // cut keeps 20000 of them, 60000 bytes.
  ASSERT_EQ(chinese.size(), 60003u);
  EXPECT_EQ(truncate_subagent_text(chinese), chinese.substr(0, 60000) + "（已截断）");
  EXPECT_EQ(task_result_receipt("subtask-1-2", "completed", "a\n\"<b>\""),
            "<task_result id=\"subtask-1-2\" state=\"completed\">a\n\"<b>\"</task_result>");
  EXPECT_EQ(task_result_receipt("t", "completed", ""),
            "<task_result id=\"t\" state=\"completed\"></task_result>");
}

}  // namespace
}  // namespace agent
