// Through the application as the host builds it, on a small disk under the sessions folder that is
// full: a turn whose context is compacted first goes on as any turn whose record is held. The
// compaction and the turn after it are held in memory, the send says so, and once space returns
// the store's retries write them in order, the user's message once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "agent/app/models/provider_rig.hpp"
#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_held_compaction_test {
namespace {

using base::Json;
using dispatch_held_rig::all_events;
using dispatch_held_rig::file_seqs;
using dispatch_held_rig::FullDisk;
using dispatch_held_rig::log_of;
using dispatch_held_rig::one_to;
using dispatch_held_rig::retry_quickly;
using dispatch_held_rig::send;
using dispatch_held_rig::times_stored;
using dispatch_held_rig::wait_until;
using dispatch_rig::DispatchRig;

// The active provider is the fake chat server's model with a window that leaves nothing usable
// beside the output reserve: every send with something to compact compacts first. No memory is
// extracted after a turn, so that the model is asked nothing else.
void compact_every_turn(DispatchRig& rig) {
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  const std::string provider = provider_rig::provider_json("p1", "压缩", rig.chat->base_url(), "fake",
                                                           R"([{"id":"fake","context_window":16000}])");
  test_support::write_file(rig.root() / "config" / "providers.json",
                           R"({"providers":[)" + provider + R"(],"active":"p1"})");
}

// The kinds of the log's lines on disk, in file order.
std::vector<std::string> file_kinds(DispatchRig& rig) {
  std::vector<std::string> kinds;
  std::istringstream lines(test_support::read_file(log_of(rig, "s1")));
  for (std::string line; std::getline(lines, line);) {
    const Json event = DispatchRig::parse(line);
    kinds.push_back(event.is_object() ? event.value("kind", "") : "");
  }
  return kinds;
}

std::vector<std::string> kinds_of(const Json& events) {
  std::vector<std::string> kinds;
  for (const Json& event : events) kinds.push_back(event.value("kind", ""));
  return kinds;
}

TEST(DispatchHeldCompaction, ACompactingTurnOnAFullDiskRunsAndIsWrittenInOrderOnceSpaceReturns) {
  DispatchRig rig;
  retry_quickly(rig);
  compact_every_turn(rig);
  FullDisk session(rig);
  if (!session.disk.mounted()) GTEST_SKIP() << "mounting a small file system for the sessions needs root";
  ASSERT_EQ(session.first["ok"], true) << session.first.dump();
  const std::size_t first_turn = file_seqs(log_of(rig, "s1")).size();
  ASSERT_EQ(file_kinds(rig).back(), "turn_ended");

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
  EXPECT_EQ(file_kinds(rig), kinds);
  EXPECT_EQ(times_stored(log_of(rig, "s1"), asked), 1u);
  const Json listed = DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"));
  ASSERT_EQ(listed["data"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["sessions"][0]["event_count"], all);

  // A new application reads the same session.
  rig.rebuild();
  EXPECT_EQ(all_events(rig, "s1")["data"]["events"], events);
}

}  // namespace
}  // namespace agent::app::dispatch_held_compaction_test
