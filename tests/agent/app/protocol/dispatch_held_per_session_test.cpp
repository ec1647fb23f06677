// Through the application as the host builds it, on a full disk under the sessions folder: the
// bound of what is held counts each session on its own, so that one session's large turns never
// stop the turns of another.

#include <gtest/gtest.h>

#include <string>

#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/full_disk.hpp"

namespace agent::app::dispatch_held_per_session_test {
namespace {

using base::Json;
using dispatch_held_rig::send;
using dispatch_rig::DispatchRig;

// `n` times ten Chinese characters (30 bytes).
std::string question(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "磁盘已满时写下的问题";
  return text;
}

constexpr const char* kHeld = "会话记录暂未写入磁盘（磁盘空间已满）";

std::string cause_of(const Json& reply) {
  return reply["ok"] == false ? reply["error"].value("message", "") : std::string("<ok>");
}

TEST(DispatchHeldPerSession, OneSessionsLargeTurnsDoNotStopAnothersTurn) {
  DispatchRig rig;
  rig.held_events_limit = 64 * 1024;
  rig.rebuild();
  test_support::SmallFileSystem disk(rig.root() / "data" / "sessions", std::size_t{1} << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  rig.chat->script({"已记下"});
  ASSERT_EQ(send(rig, "s1", "第一轮")["ok"], true);
  ASSERT_EQ(send(rig, "s2", "第一轮")["ok"], true);
  disk.fill();
  disk.give_back(16 * 1024);

  // s1 holds close to the bound (each turn keeps its 15 000-byte question twice); s2's turn of
  // 12 000 bytes held twice would pass it were the sessions counted together. A held turn answers
  // that its record waits for disk space; one past the bound, that it stopped.
  for (int turn = 0; turn < 2; ++turn) {
    const Json held = send(rig, "s1", question(500));
    EXPECT_EQ(cause_of(held).find(kHeld), 0u) << held.dump().substr(0, 2000);
  }
  const Json other = send(rig, "s2", question(400));
  EXPECT_EQ(cause_of(other).find(kHeld), 0u) << other.dump().substr(0, 2000);

  // The bound still holds for a session on its own.
  const Json stopped = send(rig, "s1", question(500));
  EXPECT_NE(cause_of(stopped).find("内存中暂存的记录已达上限（64 KiB）"), std::string::npos)
      << stopped.dump().substr(0, 2000);

  // Space back: each session's next turn writes what it held, and is stored.
  disk.free_space();
  for (const char* id : {"s1", "s2"}) {
    const Json next = send(rig, id, "空间回来了");
    ASSERT_EQ(next["ok"], true) << next.dump().substr(0, 2000);
    EXPECT_EQ(next["data"]["reason"], "completed");
  }
}

// Many sessions held at once: each within its own bound, they stop together at the folder's, so
// that what a full disk holds stays within the process's memory however many sessions run.
TEST(DispatchHeldPerSession, ManySessionsTogetherStopAtTheFoldersBound) {
  DispatchRig rig;
  rig.held_events_limit = 64 * 1024;
  rig.rebuild();
  test_support::SmallFileSystem disk(rig.root() / "data" / "sessions", std::size_t{1} << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  rig.chat->script({"已记下"});
  constexpr int kSessions = 20;
  for (int i = 0; i < kSessions; ++i) ASSERT_EQ(send(rig, "m" + std::to_string(i), "第一轮")["ok"], true);
  disk.fill();
  disk.give_back(16 * 1024);

  // A turn of 15 000 bytes held twice keeps each session within its own bound; twenty of them
  // pass eight times that.
  int held = 0;
  std::string stopped;
  for (int i = 0; i < kSessions && stopped.empty(); ++i) {
    const std::string cause = cause_of(send(rig, "m" + std::to_string(i), question(500)));
    if (cause.find(kHeld) == 0) {
      ++held;
    } else {
      stopped = cause;
    }
  }
  EXPECT_GE(held, 12);
  EXPECT_NE(stopped.find("内存中暂存的记录已达上限（512 KiB）"), std::string::npos) << stopped;

  // Space back: a session's next turn writes what it held, and is stored.
  disk.free_space();
  const Json next = send(rig, "m0", "空间回来了");
  ASSERT_EQ(next["ok"], true) << next.dump().substr(0, 2000);
  EXPECT_EQ(next["data"]["reason"], "completed");
}

}  // namespace
}  // namespace agent::app::dispatch_held_per_session_test
