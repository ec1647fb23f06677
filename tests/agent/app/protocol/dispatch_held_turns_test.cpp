// Through the application as the host builds it, on a small disk that fills: a turn whose record
// is held answers that it is kept in memory and written once there is room (the same sentence as
// the page's notice), and it is written by the store's own retries once space returns, with no
// later event of the session; a held record larger than the room is written as far as it fits, in
// order; no turn is stored twice. Beside it, a link at a session's log is not read.
//
// With TV_HELD_TURNS_REPLIES set, the replies and notices of the held turn are recorded in that file
// for the page's own test (tests/ui/workbench_held_record.test.js).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/sessions/bus_event.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "support/full_disk.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_held_turns_test {
namespace {

using base::Json;
using dispatch_held_rig::all_events;
using dispatch_held_rig::bus_json;
using dispatch_held_rig::file_seqs;
using dispatch_held_rig::FullDisk;
using dispatch_held_rig::log_of;
using dispatch_held_rig::notice_text;
using dispatch_held_rig::one_to;
using dispatch_held_rig::retry_quickly;
using dispatch_held_rig::send;
using dispatch_held_rig::store_notices;
using dispatch_held_rig::times_stored;
using dispatch_held_rig::wait_until;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

constexpr const char* kRepliesVar = "TV_HELD_TURNS_REPLIES";
// Room for some of the held turns below, not for all of them.
constexpr std::size_t kRoom = 600 * 1024;

// `repeat` times a ten-character Chinese phrase (30 bytes each): more than a full disk's last page
// takes.
std::string question(int repeat, std::string_view phrase = "磁盘已满时写下的问题") {
  std::string text;
  for (int i = 0; i < repeat; ++i) text += phrase;
  return text;
}

// Adds `value` under `key` to the recorded replies, when they are recorded.
void record(const std::string& key, const Json& value) {
  dispatch_held_rig::record_reply(kRepliesVar, key, value);
}

// The real interval of the retries: the answer says the turn is kept, and it is written once space
// returns, with no later event.
TEST(DispatchHeldTurns, AHeldTurnAnswersThatItIsKeptAndIsWrittenOnceSpaceReturnsWithoutALaterEvent) {
  DispatchRig rig;
  ASSERT_EQ(rig.held_retry_interval, kHeldRetryInterval);
  ASSERT_LE(kHeldRetryInterval, std::chrono::seconds(5));
  BusReceiver receiver = rig.app->bus.subscribe();
  FullDisk session(rig);
  if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  ASSERT_EQ(session.first["ok"], true) << session.first.dump();
  const std::size_t first_turn = file_seqs(log_of(rig, "s1")).size();
  (void)store_notices(receiver, "s1");

  // The turn runs on; its metadata cannot be written either, and the send answers what became of
  // the turn: held, written once there is room, lost if the application ends first.
  const std::string asked = question(1200);
  rig.chat->script({"已记下第二个问题"});
  const Json held = send(rig, "s1", asked);
  ASSERT_EQ(held["ok"], false) << held.dump().substr(0, 2000);
  const std::string answer = held["error"]["message"].get<std::string>();
  EXPECT_EQ(answer.find("会话记录暂未写入磁盘（磁盘空间已满）"), 0u) << answer;
  for (const char* says : {"本轮的记录已按顺序暂存在内存中", "腾出空间后会自动补写", "无需重新发送",
                           "应用若在补写之前退出，这些记录将丢失"})
    EXPECT_NE(answer.find(says), std::string::npos) << says << " in " << answer;
  EXPECT_EQ(answer.find("重试"), std::string::npos) << answer;
  // One thing said: the page's notice is the same sentence.
  const std::vector<BusEvent> notices = store_notices(receiver, "s1");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notice_text(notices[0]), answer);
  record("send#held", held);
  record("notice#held_full", bus_json(notices[0]));
  const Json window = all_events(rig, "s1");
  ASSERT_EQ(window["ok"], true);
  const std::size_t all = window["data"]["events"].size();
  EXPECT_EQ(window["data"]["events"].back()["kind"], "turn_ended");
  record("get_events#held_full", window["data"]);
  record("list_sessions#held_full", DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"))["data"]);
  EXPECT_LT(file_seqs(log_of(rig, "s1")).size(), all);

  // Space returns: the retries write everything held, in order, and nothing else happens.
  session.disk.free_space();
  EXPECT_TRUE(wait_until([&] { return rig.app->file_store->held_bytes() == 0; }));
  EXPECT_EQ(file_seqs(log_of(rig, "s1")), one_to(all));
  EXPECT_GT(all, first_turn);
  EXPECT_EQ(times_stored(log_of(rig, "s1"), asked), 1u);
  EXPECT_EQ(store_notices(receiver, "s1").size(), 0u);
  // A new application reads the same session.
  rig.rebuild();
  EXPECT_EQ(all_events(rig, "s1")["data"]["events"], window["data"]["events"]);
}

// A shorter interval: several turns held together need more than the disk has free. The retries
// write them as far as they fit, in order, each event whole, and the rest once there is room.
TEST(DispatchHeldTurns, HeldTurnsLargerThanTheRoomAreWrittenAsFarAsTheyFitInOrder) {
  DispatchRig rig;
  retry_quickly(rig);
  FullDisk session(rig, 2 * dispatch_held_rig::kSmallDisk);
  if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  ASSERT_EQ(session.first["ok"], true) << session.first.dump();
  // Three turns of 180 KB questions, each stored twice (the turn's start repeats it): about 1.1 MB
  // held, more than the room given back below.
  std::vector<std::string> asked;
  for (const char* phrase : {"第一个很长的问题", "第二个很长的问题", "第三个很长的问题"}) {
    asked.push_back(question(7500, phrase));
    rig.chat->script({"收到"});
    (void)send(rig, "s1", asked.back());
  }
  const Json window = all_events(rig, "s1");
  const std::size_t all = window["data"]["events"].size();
  const std::size_t before = file_seqs(log_of(rig, "s1")).size();

  const std::size_t held = rig.app->file_store->held_bytes();
  ASSERT_GT(held, dispatch_held_rig::kSmallDisk);
  EXPECT_LT(before, all);

  // Room for part of it: what fits is written, from the start, and the rest stays held. A read of
  // the session waits for a write of its held events under way.
  session.disk.give_back(kRoom);
  EXPECT_TRUE(wait_until([&] { return rig.app->file_store->held_bytes() < held; }));
  ASSERT_EQ(all_events(rig, "s1")["data"]["events"], window["data"]["events"]);
  const std::vector<std::uint64_t> part = file_seqs(log_of(rig, "s1"));
  EXPECT_GT(part.size(), before);
  EXPECT_LT(part.size(), all);
  EXPECT_EQ(part, one_to(part.size()));
  EXPECT_GT(rig.app->file_store->held_bytes(), 0u);

  // Then the rest, once there is room for it.
  session.disk.free_space();
  EXPECT_TRUE(wait_until([&] { return rig.app->file_store->held_bytes() == 0; }));
  EXPECT_EQ(file_seqs(log_of(rig, "s1")), one_to(all));
  for (const std::string& text : asked) EXPECT_EQ(times_stored(log_of(rig, "s1"), text), 1u);
}

// A link at a session's log is neither read nor written: the session's reads and sends are
// refused in the words a folder there gets, and the file it leads to stays as it was.
TEST(DispatchHeldTurns, ALinkAtASessionsLogIsNotRead) {
  DispatchRig rig;
  rig.chat->script({"已记下"});
  ASSERT_EQ(send(rig, "s1", "第一轮")["ok"], true);
  const fs::path elsewhere = rig.root() / "elsewhere.jsonl";
  fs::rename(log_of(rig, "s1"), elsewhere);
  fs::create_symlink(elsewhere, log_of(rig, "s1"));
  const std::string kept = test_support::read_file(elsewhere);

  const Json window = all_events(rig, "s1");
  ASSERT_EQ(window["ok"], false) << window.dump().substr(0, 400);
  EXPECT_EQ(window["error"]["message"], "不是普通文件：log.jsonl");
  const Json sent = send(rig, "s1", "第二轮");
  ASSERT_EQ(sent["ok"], false) << sent.dump().substr(0, 400);
  EXPECT_EQ(sent["error"]["message"], "不是普通文件：log.jsonl");
  EXPECT_EQ(test_support::read_file(elsewhere), kept);
  EXPECT_TRUE(fs::is_symlink(log_of(rig, "s1")));
}

}  // namespace
}  // namespace agent::app::dispatch_held_turns_test
