/*
 * Runs a real dispatcher on a real runtime, with bodies that each test registers itself, and
 * checks which names are accepted, in what order commands start and answer, and what a failure
 * looks like to the caller. A call passes through two stages: `invoke` returns at once whether the
 * name was taken, and the result arrives later through the responder, recorded under its tag.
 * Tests therefore wait for a number of answers before reading them. Ordering is proved with
 * promises that hold a body blocked until the test releases it, so no test depends on sleeps.
 */
#include "app/ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/person_wait.hpp"
#include "base/runtime.hpp"
#include "recording_reply.hpp"

namespace {

using app::ipc::CommandArgs;
using app::ipc::CommandResult;
using app::ipc::Dispatcher;
using ipc_test::RecordingReplies;

// Members are destroyed in reverse order, so the executors in `runtime` outlive the dispatcher
// built from them. Bodies and responders refer to test locals and to `replies`, which is why tests
// wait for the last accepted command's answer before they end.
class DispatcherTest : public ::testing::Test {
 protected:
  base::Runtime runtime{base::Runtime::Options{2, 4}};
  Dispatcher dispatcher{runtime.executor(), runtime.blocking_executor()};
  RecordingReplies replies;
};

// A refusal is the false return alone: the four refused names leave no recorded answer, so one
// answer in total is expected.
TEST_F(DispatcherTest, UnknownAndUnregisteredNamesAreRefused) {
  ASSERT_TRUE(
      dispatcher.register_sync("platform", [](const CommandArgs&) -> CommandResult { return "linux"; }));
  // `Platform` differs from the registered name only in case, and `auth_status` is a name the
  // table knows but which has no body here.
  for (const char* name : {"zel_stop", "loc", "Platform", "auth_status"}) {
    EXPECT_FALSE(dispatcher.invoke(name, "{}", replies.responder(name))) << name;
  }
  EXPECT_TRUE(dispatcher.invoke("platform", "{}", replies.responder("platform")));
  const auto answers = replies.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "linux");
}

TEST_F(DispatcherTest, RegistrationChecksTheTable) {
  const auto sync_body = [](const CommandArgs&) -> CommandResult { return nullptr; };
  // The asynchronous body takes its arguments by value, so they live in the coroutine's frame
  // across suspensions; a reference could dangle.
  const auto async_body = [](CommandArgs) -> boost::asio::awaitable<CommandResult> { co_return nullptr; };
  EXPECT_FALSE(dispatcher.register_sync("no_such_command", sync_body));
  EXPECT_FALSE(dispatcher.register_sync("send_to", sync_body));      // asynchronous in the table
  EXPECT_FALSE(dispatcher.register_async("ui_kv_set", async_body));  // synchronous in the table
  EXPECT_TRUE(dispatcher.register_sync("unlock", sync_body));        // inline runs like synchronous
  EXPECT_FALSE(dispatcher.register_sync("unlock", sync_body));       // once only
  EXPECT_TRUE(dispatcher.register_async("send_to", async_body));
  EXPECT_TRUE(dispatcher.has_body("send_to"));
  EXPECT_FALSE(dispatcher.has_body("send_group"));
}

// A slow synchronous command followed by a fast one: answered in the order sent, and the second
// does not start before the first has finished.
TEST_F(DispatcherTest, SynchronousCommandsRunAndAnswerInOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slow_done{false};
  ASSERT_TRUE(dispatcher.register_sync("ui_kv_set", [&](const CommandArgs&) -> CommandResult {
    released.wait();
    slow_done = true;
    return nullptr;
  }));
  ASSERT_TRUE(dispatcher.register_sync("ui_kv_get_all", [&](const CommandArgs&) -> CommandResult {
    // Read when this body runs, so the text records whether the slow body had already finished,
    // which the order of answers alone would not show.
    return slow_done.load() ? "after" : "overtook";
  }));
  ASSERT_TRUE(dispatcher.invoke("ui_kv_set", R"({"key":"k"})", replies.responder("slow")));
  ASSERT_TRUE(dispatcher.invoke("ui_kv_get_all", "{}", replies.responder("fast")));
  // Released only once both commands are sent, which gives the second its chance to overtake while
  // the first is blocked.
  release.set_value();
  const auto answers = replies.wait_for(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].tag, "slow");
  EXPECT_EQ(answers[1].tag, "fast");
  EXPECT_EQ(answers[1].value, "after");
}

// An asynchronous command starts only after the synchronous ones sent before it, then runs on
// the runtime without holding up the lane.
TEST_F(DispatcherTest, AsynchronousCommandStartsAfterEarlierSynchronousOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> unlocked{false};
  std::promise<void> async_started;
  ASSERT_TRUE(dispatcher.register_sync("unlock", [&](const CommandArgs&) -> CommandResult {
    unlocked = true;
    return nullptr;
  }));
  ASSERT_TRUE(dispatcher.register_async("lock", [&](CommandArgs) -> boost::asio::awaitable<CommandResult> {
    async_started.set_value();
    // Read before blocking, so that it tells the state at the start of the body and not after the
    // release.
    const bool seen = unlocked.load();
    released.wait();  // holds a runtime thread, not the lane
    co_return seen ? "saw unlock" : "ran early";
  }));
  ASSERT_TRUE(
      dispatcher.register_sync("platform", [](const CommandArgs&) -> CommandResult { return "linux"; }));
  // The password is needed: without it the arguments are refused, the body never runs and
  // `unlocked` stays false.
  ASSERT_TRUE(dispatcher.invoke("unlock", R"({"password":"p"})", replies.responder("unlock")));
  ASSERT_TRUE(dispatcher.invoke("lock", "{}", replies.responder("lock")));
  // Makes sure `lock` is already running and blocked when `platform` is sent; otherwise `platform`
  // could answer without proving that the lane is free.
  async_started.get_future().wait();
  ASSERT_TRUE(dispatcher.invoke("platform", "{}", replies.responder("platform")));
  // `lock` cannot answer before the release below, so a lane held by it would leave this wait one
  // answer short.
  const auto before_release = replies.wait_for(2);
  EXPECT_EQ(before_release[0].tag, "unlock");
  EXPECT_EQ(before_release[1].tag, "platform");
  release.set_value();
  const auto answers = replies.wait_for(3);
  EXPECT_EQ(answers[2].tag, "lock");
  EXPECT_EQ(answers[2].value, "saw unlock");
}

// A synchronous command about to wait for the person (the keyring's unlock prompt) lets the lane
// go on: the commands after it answer, in their order, while it waits, and a command that does
// not say so still holds the lane; the waiting one answers once the person has answered.
TEST_F(DispatcherTest, ACommandWaitingForThePersonLetsTheCommandsAfterItAnswer) {
  std::promise<void> person;
  std::shared_future<void> answered = person.get_future().share();
  std::promise<void> slow_release;
  std::shared_future<void> slow_released = slow_release.get_future().share();
  ASSERT_TRUE(dispatcher.register_sync("ensure_device", [&](const CommandArgs&) -> CommandResult {
    base::about_to_wait_for_person();
    base::about_to_wait_for_person();  // once said, nothing more happens
    answered.wait();
    return "opened";
  }));
  ASSERT_TRUE(
      dispatcher.register_sync("auth_status", [](const CommandArgs&) -> CommandResult { return "status"; }));
  ASSERT_TRUE(dispatcher.register_sync("ui_kv_set", [&](const CommandArgs&) -> CommandResult {
    slow_released.wait();
    return "slow";
  }));
  ASSERT_TRUE(
      dispatcher.register_sync("ui_kv_get_all", [](const CommandArgs&) -> CommandResult { return "kv"; }));
  ASSERT_TRUE(dispatcher.invoke("ensure_device", "{}", replies.responder("ensure_device")));
  ASSERT_TRUE(dispatcher.invoke("auth_status", "{}", replies.responder("auth_status")));
  ASSERT_TRUE(dispatcher.invoke("ui_kv_set", R"({"key":"k"})", replies.responder("ui_kv_set")));
  ASSERT_TRUE(dispatcher.invoke("ui_kv_get_all", "{}", replies.responder("ui_kv_get_all")));
  // `ensure_device` and `ui_kv_set` are both still blocked here, so only `auth_status` can come
  // first.
  const auto meanwhile = replies.wait_for(1);
  EXPECT_EQ(meanwhile[0].tag, "auth_status");
  slow_release.set_value();
  const auto before = replies.wait_for(3);
  // `ui_kv_get_all` never blocks, so it would be recorded ahead of `ui_kv_set` if an ordinary slow
  // command let the lane go on.
  EXPECT_EQ(before[1].tag, "ui_kv_set");
  EXPECT_EQ(before[2].tag, "ui_kv_get_all");
  person.set_value();
  const auto answers = replies.wait_for(4);
  // Sent first, answered last: the four commands answer in the order second, third, fourth, first.
  EXPECT_EQ(answers[3].tag, "ensure_device");
  EXPECT_EQ(answers[3].value, "opened");
}

TEST_F(DispatcherTest, BadArgumentsAreAnsweredWithoutRunningTheBody) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(dispatcher.register_sync("unlock", [&](const CommandArgs&) -> CommandResult {
    ++runs;
    return nullptr;
  }));
  ASSERT_TRUE(dispatcher.register_async("send_to", [&](CommandArgs) -> boost::asio::awaitable<CommandResult> {
    ++runs;
    co_return nullptr;
  }));
  // Still true: the name has a body, so the bad arguments come back as a recorded error and not as
  // a refusal.
  EXPECT_TRUE(dispatcher.invoke("unlock", "{}", replies.responder("unlock")));
  EXPECT_TRUE(dispatcher.invoke("send_to", R"({"target":1,"text":"x"})", replies.responder("send_to")));
  const auto answers = replies.wait_for(2);
  EXPECT_EQ(runs.load(), 0);
  // Matched by tag, since one command is synchronous and the other asynchronous and their answers
  // may come in either order.
  for (const auto& a : answers) {
    EXPECT_FALSE(a.ok);
    if (a.tag == "unlock")
      EXPECT_EQ(a.error,
                "invalid args `password` for command `unlock`: command unlock missing required key password");
    else
      EXPECT_EQ(a.error,
                "invalid args `target` for command `send_to`: invalid type: integer `1`, expected a string");
  }
}

// A returned failure keeps its text unchanged, and a thrown exception is answered with its
// `what()`. Both commands are synchronous, so their answers can be read by position.
TEST_F(DispatcherTest, BodyFailuresAndThrowsBecomeErrorTexts) {
  ASSERT_TRUE(dispatcher.register_sync("auth_status", [](const CommandArgs&) -> CommandResult {
    return base::fail("未解锁，请先输入主口令");
  }));
  ASSERT_TRUE(dispatcher.register_sync(
      "read_audit", [](const CommandArgs&) -> CommandResult { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(dispatcher.invoke("auth_status", "{}", replies.responder("a")));
  ASSERT_TRUE(dispatcher.invoke("read_audit", "{}", replies.responder("b")));
  const auto answers = replies.wait_for(2);
  EXPECT_EQ(answers[0].error, "未解锁，请先输入主口令");
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].error, "boom");
}

}  // namespace
