// Through the application as the host builds it, on a small disk under the sessions folder that is
// full: a turn whose context is compacted first goes on as any turn whose record is held. The
// compaction and the turn after it are held in memory, the send says so, and once space returns
// the store's retries write them in order, the user's message once. Likewise when the disk fills
// or gets room back at a later step of such a turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_held_compaction_test {
namespace {

using base::Json;
using dispatch_held_rig::all_events;
using dispatch_held_rig::compact_every_turn;
using dispatch_held_rig::file_kinds;
using dispatch_held_rig::file_seqs;
using dispatch_held_rig::FullDisk;
using dispatch_held_rig::kinds_of;
using dispatch_held_rig::log_of;
using dispatch_held_rig::one_to;
using dispatch_held_rig::retry_quickly;
using dispatch_held_rig::send;
using dispatch_held_rig::times_stored;
using dispatch_held_rig::wait_until;
using dispatch_rig::DispatchRig;

// The application with quick retries and a provider that compacts every turn, for a FullDisk.
DispatchRig& compacting(DispatchRig& rig) {
  retry_quickly(rig);
  compact_every_turn(rig);
  return rig;
}

TEST(DispatchHeldCompaction, ACompactingTurnOnAFullDiskRunsAndIsWrittenInOrderOnceSpaceReturns) {
  DispatchRig rig;
  FullDisk session(compacting(rig));
  if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  ASSERT_EQ(session.first["ok"], true) << session.first.dump();
  const std::size_t first_turn = file_seqs(log_of(rig, "s1")).size();
  ASSERT_EQ(file_kinds(rig, "s1").back(), "turn_ended");

  // The summary and the turn's answer: the model was asked both, the question in the turn's request.
  std::string asked;
  for (int i = 0; i < 300; ++i) asked += "压缩之后照常回答的问题";
  rig.chat->script({"已记下第二个问题"});
  const std::size_t requests_before = rig.chat->bodies().size();
  const Json held = send(rig, "s1", asked);
  ASSERT_EQ(held["ok"], false) << held.dump().substr(0, 2000);
  const std::string answer = held["error"]["message"].get<std::string>();
  EXPECT_EQ(answer.find("会话记录暂未写入磁盘（磁盘空间已满）"), 0u) << held.dump();
  EXPECT_NE(answer.find("本轮的记录已按顺序暂存在内存中"), std::string::npos) << answer;
  const std::vector<std::string> bodies = rig.chat->bodies();
  ASSERT_EQ(bodies.size(), requests_before + 2);  // the summary, then the turn
  EXPECT_NE(bodies.back().find(asked), std::string::npos) << "the turn never asked the model";

  // The session reads whole meanwhile: the compaction, then the turn with the user's message.
  const Json window = all_events(rig, "s1");
  ASSERT_EQ(window["ok"], true);
  const Json& events = window["data"]["events"];
  const std::size_t all = events.size();
  const std::vector<std::string> kinds = kinds_of(events);
  ASSERT_GT(kinds.size(), first_turn);
  EXPECT_EQ(
      std::vector<std::string>(kinds.begin() + static_cast<std::ptrdiff_t>(first_turn), kinds.end()),
      (std::vector<std::string>{"compacted", "turn_started", "user_message", "model_message", "turn_ended"}));
  EXPECT_EQ(events[first_turn + 2]["text"], asked);
  EXPECT_LT(file_seqs(log_of(rig, "s1")).size(), all);

  // Space returns: the retries write the compaction and the turn in order, the message once, and
  // the session's metadata counts every event.
  session.disk.free_space();
  EXPECT_TRUE(wait_until([&] { return rig.app->file_store->held_bytes() == 0; }));
  EXPECT_EQ(file_seqs(log_of(rig, "s1")), one_to(all));
  EXPECT_EQ(file_kinds(rig, "s1"), kinds);
  EXPECT_EQ(times_stored(log_of(rig, "s1"), asked), 1u);
  const Json listed = DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"));
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["sessions"][0]["event_count"], all);

  // A new application reads the same session.
  rig.rebuild();
  EXPECT_EQ(all_events(rig, "s1")["data"]["events"], events);
}

// The disk fills, or gets room back, at each step of a compacting turn (while the summary is
// asked, while the turn's own answer is asked): the send says the record is held only when some of
// it is still in memory as the send ends, and once space is there the log holds the compaction and
// the turn in order, each event once, the user's message once, the metadata counting them.
enum class Disk { Fill, Free, Keep };

struct Case {
  const char* name;
  bool full_at_send;
  Disk at_summary;  // done as the summary is asked
  Disk at_turn;     // done as the turn's own answer is asked
  bool held;        // the send ends with part of its record still in memory
};

TEST(DispatchHeldCompaction, ADiskThatFillsOrGetsRoomAtEachStepKeepsTheTurnWholeAndSaysHeldOnlyWhenItIs) {
  const Case cases[] = {
      {"full throughout", true, Disk::Keep, Disk::Keep, true},
      {"room back while the summary is asked", true, Disk::Free, Disk::Keep, false},
      {"room back while the turn is asked", true, Disk::Keep, Disk::Free, false},
      {"full from the summary on", false, Disk::Fill, Disk::Keep, true},
      {"full from the turn's request on", false, Disk::Keep, Disk::Fill, true},
      {"full for the summary only", false, Disk::Fill, Disk::Free, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig rig;
    FullDisk session(compacting(rig));
    if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
    ASSERT_EQ(session.first["ok"], true) << session.first.dump();
    const std::size_t first_turn = file_seqs(log_of(rig, "s1")).size();
    if (!c.full_at_send) session.disk.free_space();

    const auto act = [&session](Disk what) {
      if (what == Disk::Fill) session.disk.fill();
      if (what == Disk::Free) session.disk.free_space();
    };
    auto asked = std::make_shared<std::atomic<int>>(0);
    const std::size_t requests_before = rig.chat->bodies().size();
    // Answers longer than a page of the disk: a full disk takes none of them in the room left
    // at the end of the log's last page.
    std::string answer;
    for (int i = 0; i < 600; ++i) answer += "已记下第二个问题";
    rig.chat->script({answer});
    rig.chat->respond([&, asked](const auto&) -> std::optional<fakes::ScriptedAnswer> {
      act((*asked)++ == 0 ? c.at_summary : c.at_turn);
      return std::nullopt;
    });
    std::string question;
    for (int i = 0; i < 300; ++i) question += "压缩之后照常回答的问题";
    const Json reply = send(rig, "s1", question);
    EXPECT_EQ(rig.chat->bodies().size(), requests_before + 2) << "the summary, then the turn";
    if (c.held) {
      ASSERT_EQ(reply["ok"], false) << reply.dump().substr(0, 2000);
      EXPECT_NE(reply["error"]["message"].get<std::string>().find("本轮的记录已按顺序暂存在内存中"),
                std::string::npos)
          << reply.dump();
    } else {
      EXPECT_EQ(reply["ok"], true) << reply.dump().substr(0, 2000);
    }

    const Json window = all_events(rig, "s1");
    ASSERT_EQ(window["ok"], true);
    const Json& events = window["data"]["events"];
    const std::vector<std::string> kinds = kinds_of(events);
    ASSERT_GT(kinds.size(), first_turn);
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + static_cast<std::ptrdiff_t>(first_turn), kinds.end()),
              (std::vector<std::string>{"compacted", "turn_started", "user_message", "model_message",
                                        "turn_ended"}));

    session.disk.free_space();
    EXPECT_TRUE(wait_until([&] { return rig.app->file_store->held_bytes() == 0; }));
    EXPECT_EQ(file_seqs(log_of(rig, "s1")), one_to(events.size()));
    EXPECT_EQ(file_kinds(rig, "s1"), kinds);
    EXPECT_EQ(times_stored(log_of(rig, "s1"), question), 1u);
    const Json listed = DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"));
    ASSERT_EQ(listed["data"]["sessions"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["data"]["sessions"][0]["event_count"], events.size());
    EXPECT_EQ(listed["data"]["sessions"][0]["title"], "满盘");
    rig.rebuild();
    EXPECT_EQ(all_events(rig, "s1")["data"]["events"], events);
  }
}

}  // namespace
}  // namespace agent::app::dispatch_held_compaction_test
