// Through the application as the host builds it: turns on a full disk under the sessions folder.
// What a session's log cannot take is held in memory and written, in order, before anything later
// of that session, so the log never holds an event without those before it; the page hears once
// a turn that the record waits for disk space; what is held outlives a restart of the workbench,
// is said lost when the process ends with it, and is bounded: past the bound the turn stops with
// its cause.
//
// With TV_HELD_EVENTS_REPLIES set, the replies and notices the page receives on this road are
// recorded in that file for the page's own test (tests/ui/workbench_held_record.test.js).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/sessions/bus_event.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "base/process.hpp"
#include "support/full_disk.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_held_events_test {
namespace {

using base::Json;
using dispatch_held_rig::all_events;
using dispatch_held_rig::bus_json;
using dispatch_held_rig::file_seqs;
using dispatch_held_rig::log_of;
using dispatch_held_rig::notice_text;
using dispatch_held_rig::one_to;
using dispatch_held_rig::send;
using dispatch_held_rig::store_notices;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

constexpr const char* kRepliesVar = "TV_HELD_EVENTS_REPLIES";
constexpr const char* kChildVar = "TV_HELD_EVENTS_CHILD";
constexpr std::size_t kDisk = std::size_t{1} << 20;
// Room enough for a turn's small events, not for its question.
constexpr std::size_t kGivenBack = 16 * 1024;
constexpr auto kChildDeadline = std::chrono::minutes(4);

// Twelve thousand Chinese characters (36 000 bytes): the question and the turn's start that
// repeats it each want more than the room a few pages leave.
std::string long_question() {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "磁盘已满时写下的问题";
  return text;
}

std::vector<std::uint64_t> seqs_of(const Json& events) {
  std::vector<std::uint64_t> seqs;
  for (const Json& event : events) seqs.push_back(event["seq"].get<std::uint64_t>());
  return seqs;
}

// The messages of the model request of the turn whose input was `text`.
Json request_of_turn(DispatchRig& rig, const std::string& text) {
  Json found;
  for (const std::string& body : rig.chat->bodies()) {
    const Json request = DispatchRig::parse(body);
    if (!request.is_object() || !request.contains("messages")) continue;
    const Json& messages = request["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if ((*it)["role"] != "user") continue;
      if ((*it)["content"] == text) found = messages;
      break;
    }
  }
  return found;
}

// Adds `value` under `key` to the recorded replies, when they are recorded.
void record(const std::string& key, const Json& value) {
  dispatch_held_rig::record_reply(kRepliesVar, key, value);
}

// A session whose first turn is stored, on a small disk that then fills, leaving a few pages.
struct FullDiskSession {
  explicit FullDiskSession(DispatchRig& rig) : disk(rig.root() / "data" / "sessions", kDisk) {
    if (!disk.mounted()) return;
    rig.chat->script({"已记下"});
    first = send(rig, "s1", "第一轮");
    disk.fill();
    disk.give_back(kGivenBack);
  }
  test_support::SmallFileSystem disk;
  Json first;
};

TEST(DispatchHeldEvents, ATurnOnAFullDiskStoresNoEventBeforeAnEarlierOneAndWritesTheHeldOnesInOrder) {
  DispatchRig rig;
  BusReceiver receiver = rig.app->bus.subscribe();
  FullDiskSession session(rig);
  if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  ASSERT_EQ(session.first["ok"], true) << session.first.dump();
  const std::size_t first_turn = file_seqs(log_of(rig, "s1")).size();
  ASSERT_EQ(store_notices(receiver, "s1").size(), 0u);

  // The turn goes on with its events held: it answers.
  const std::string question = long_question();
  const Json held = send(rig, "s1", question);
  ASSERT_EQ(held["ok"], true) << held.dump().substr(0, 2000);
  EXPECT_EQ(held["data"]["reason"], "completed");
  // On disk: whatever fitted, from the start, with no later event before an earlier one.
  const std::vector<std::uint64_t> on_disk = file_seqs(log_of(rig, "s1"));
  EXPECT_EQ(on_disk, one_to(on_disk.size()));
  EXPECT_GE(on_disk.size(), first_turn);
  EXPECT_EQ(test_support::read_file(log_of(rig, "s1")).find(question), std::string::npos);
  // The page was told once, in Chinese, that the record waits for disk space.
  std::vector<BusEvent> notices = store_notices(receiver, "s1");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].event.seq, 0u);
  EXPECT_NE(notice_text(notices[0]).find("会话记录暂未写入磁盘（磁盘空间已满"), std::string::npos)
      << notice_text(notices[0]);
  EXPECT_NE(notice_text(notices[0]).find("等待磁盘空间，腾出空间后会自动补写"), std::string::npos);
  record("notice#held", bus_json(notices[0]));
  // The session reads whole, the held events after the stored ones.
  const Json window = all_events(rig, "s1");
  ASSERT_EQ(window["ok"], true);
  const Json& events = window["data"]["events"];
  EXPECT_EQ(seqs_of(events), one_to(events.size()));
  EXPECT_EQ(window["data"]["total"], events.size());
  EXPECT_EQ(events.back()["kind"], "turn_ended");
  std::size_t asked = 0;
  for (const Json& event : events)
    if (event["kind"] == "user_message" && event["text"] == question) ++asked;
  EXPECT_EQ(asked, 1u);
  record("get_events#held", window["data"]);
  record("list_sessions#held", DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"))["data"]);

  // The next turn, the disk still full: its request shows the question before its answer, and the
  // page hears of this turn once more.
  const Json again = send(rig, "s1", "还满着吗");
  ASSERT_EQ(again["ok"], true) << again.dump();
  const Json messages = request_of_turn(rig, "还满着吗");
  ASSERT_TRUE(messages.is_array()) << "no model request of the turn";
  bool question_then_answer = false;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i)
    if (messages[i]["role"] == "user" && messages[i]["content"] == question)
      question_then_answer = messages[i + 1]["role"] == "assistant" && messages[i + 1]["content"] == "已记下";
  EXPECT_TRUE(question_then_answer) << messages.dump().substr(0, 400);
  EXPECT_EQ(store_notices(receiver, "s1").size(), 1u);
  EXPECT_EQ(file_seqs(log_of(rig, "s1")), on_disk);

  // Space comes back: the next turn's first append writes everything held first, in order, and
  // the page hears nothing of it.
  session.disk.free_space();
  const Json back = send(rig, "s1", "空间回来了");
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(store_notices(receiver, "s1").size(), 0u);
  const Json whole = all_events(rig, "s1");
  const std::vector<std::uint64_t> stored = file_seqs(log_of(rig, "s1"));
  EXPECT_EQ(stored, one_to(stored.size()));
  EXPECT_EQ(stored, seqs_of(whole["data"]["events"]));
  EXPECT_EQ(whole["data"]["events"].back()["kind"], "turn_ended");
  EXPECT_NE(test_support::read_file(log_of(rig, "s1")).find(question), std::string::npos);

  // Read again by a new application, the session is the same.
  rig.rebuild();
  EXPECT_EQ(all_events(rig, "s1")["data"]["events"], whole["data"]["events"]);
}

TEST(DispatchHeldEvents, HeldEventsOutliveARestartOfTheWorkbenchAndItsShutdownSaysWhatIsStillHeld) {
  DispatchRig rig;
  FullDiskSession session(rig);
  if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  ASSERT_EQ(session.first["ok"], true) << session.first.dump();
  const std::string question = long_question();
  ASSERT_EQ(send(rig, "s1", question)["ok"], true);
  const Json held = all_events(rig, "s1");

  testing::internal::CaptureStderr();
  rig.rebuild();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[store] 会话 s1 仍有 "), std::string::npos) << said;
  EXPECT_NE(said.find("工作台再次启动后继续补写；应用若就此退出，它们将丢失"), std::string::npos) << said;

  // The new application reads the held events and writes them before its own.
  EXPECT_EQ(all_events(rig, "s1")["data"]["events"], held["data"]["events"]);
  session.disk.free_space();
  ASSERT_EQ(send(rig, "s1", "重启之后")["ok"], true);
  const std::vector<std::uint64_t> stored = file_seqs(log_of(rig, "s1"));
  EXPECT_EQ(stored, one_to(stored.size()));
  EXPECT_GT(stored.size(), held["data"]["events"].size());
  EXPECT_NE(test_support::read_file(log_of(rig, "s1")).find(question), std::string::npos);

  // A session deleted lets go of what it held.
  session.disk.fill();
  session.disk.give_back(kGivenBack);
  ASSERT_EQ(send(rig, "s1", question)["ok"], true);
  ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"delete_session","session_id":"s1"})"))["ok"], true);
  EXPECT_EQ(all_events(rig, "s1")["ok"], false);
  EXPECT_EQ(rig.app->file_store->flush_held().size(), 0u);
}

// The process ends while a session holds events: a line says they are lost. The turn runs in a
// child process with a mount namespace of its own (its small disk goes with it).
TEST(DispatchHeldEvents, WhatIsStillHeldWhenTheProcessEndsIsSaidLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  test_support::TempDir dir;
  const fs::path said = dir.path() / "stderr.txt";
  auto log = base::OutputLog::create_new(said);
  ASSERT_TRUE(log) << log.error().message;
  base::SpawnOptions options;
  options.argv = {fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=DispatchHeldEventsChild.ATurnOnAFullDiskAndTheProcessEnds"};
  options.env = {{kChildVar, "1"}};
  options.stderr_mode = base::StdioMode::Log;
  options.stderr_log = &*log;
  auto child = base::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  auto ended = child->wait_for(kChildDeadline);
  ASSERT_TRUE(ended);
  if (!*ended) {
    (void)child->kill_group();
    FAIL() << "the child did not end by the deadline";
  }
  EXPECT_TRUE((*ended)->success()) << base::exit_status_text(**ended);
  const std::string text = test_support::read_file(said);
  EXPECT_NE(text.find("[store] 会话 s1 有 "), std::string::npos) << text;
  EXPECT_NE(text.find("未能写入磁盘（磁盘空间已满"), std::string::npos) << text;
  EXPECT_NE(text.find("随应用退出而丢失"), std::string::npos) << text;
}

// The child's side of the test above; skipped unless it started it.
TEST(DispatchHeldEventsChild, ATurnOnAFullDiskAndTheProcessEnds) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "run by WhatIsStillHeldWhenTheProcessEndsIsSaidLost";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  DispatchRig rig;
  FullDiskSession session(rig);
  ASSERT_TRUE(session.disk.mounted());
  ASSERT_EQ(session.first["ok"], true);
  ASSERT_EQ(send(rig, "s1", long_question())["ok"], true);
  rig.drop_app();
}

// Past the bound of what may be held, the turn stops before the model is asked, the send answers
// why and the page is told; nothing later than what was refused is stored, then or after.
TEST(DispatchHeldEvents, PastTheBoundTheTurnStopsWithItsCauseAndNothingLaterIsStored) {
  DispatchRig rig;
  rig.held_events_limit = 64 * 1024;
  rig.rebuild();
  BusReceiver receiver = rig.app->bus.subscribe();
  FullDiskSession session(rig);
  if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  ASSERT_EQ(session.first["ok"], true) << session.first.dump();
  (void)store_notices(receiver, "s1");

  // The turn's start is held; its question would pass the bound.
  const Json stopped = send(rig, "s1", long_question());
  ASSERT_EQ(stopped["ok"], false) << stopped.dump().substr(0, 2000);
  const std::string cause = stopped["error"]["message"].get<std::string>();
  EXPECT_NE(cause.find("内存中暂存的记录已达上限（64 KiB）"), std::string::npos) << cause;
  EXPECT_NE(cause.find("本轮已停止"), std::string::npos) << cause;
  // What the turn did not keep it says it did not keep, and it promises nothing held for it.
  EXPECT_EQ(cause.find("会话记录未能写入磁盘（磁盘空间已满）"), 0u) << cause;
  EXPECT_NE(cause.find("本轮此后的记录未能保存"), std::string::npos) << cause;
  EXPECT_EQ(cause.find("自动补写"), std::string::npos) << cause;
  EXPECT_TRUE(request_of_turn(rig, long_question()).is_null());
  const std::vector<BusEvent> notices = store_notices(receiver, "s1");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notice_text(notices[0]).find("会话记录暂未写入磁盘"), std::string::npos);
  EXPECT_EQ(notice_text(notices[1]), cause);
  record("notice#stopped", bus_json(notices[1]));
  record("send#stopped", stopped);

  // Space back, the next turn stores what was held, then its own, with no gap.
  session.disk.free_space();
  const Json next = send(rig, "s1", "空间回来了");
  ASSERT_EQ(next["ok"], true) << next.dump();
  EXPECT_EQ(next["data"]["reason"], "completed");
  const std::vector<std::uint64_t> stored = file_seqs(log_of(rig, "s1"));
  EXPECT_EQ(stored, one_to(stored.size()));
  EXPECT_EQ(stored, seqs_of(all_events(rig, "s1")["data"]["events"]));
}

}  // namespace
}  // namespace agent::app::dispatch_held_events_test
