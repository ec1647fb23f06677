// Turn numbers through the application as the host builds it: a turn the application quit in the
// middle of keeps its number and is ended (its calls said cut, never left running), and a log read
// from its tail (past the bound of a read) never gives the next turn an earlier turn's number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_turn_numbers_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// Turns `first`..`last` of the session, each started and ended, from `seq` on; the next seq.
std::uint64_t ended_turns(std::vector<SessionEvent>& log, std::uint64_t seq, std::uint64_t first,
                          std::uint64_t last) {
  for (std::uint64_t turn = first; turn <= last; ++turn) {
    log.push_back(SessionEvent{seq++, base::SystemTime{},
                               EventKind::TurnStarted{turn, "第 " + std::to_string(turn) + " 轮"}});
    log.push_back(SessionEvent{seq++, base::SystemTime{},
                               EventKind::TurnEnded{turn, TurnEndReason::Completed, 1, std::nullopt}});
  }
  return seq;
}

void store(DispatchRig& rig, const std::string& id, const std::vector<SessionEvent>& log) {
  SessionMeta meta;
  meta.id = id;
  meta.title = "编号";
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  ASSERT_TRUE(rig.app->store->append_events(id, log));
}

// The events of the session's log from the first one after `after_seq`.
Json events_after(DispatchRig& rig, const std::string& id, std::uint64_t after_seq) {
  const Json all = rig.data(Json{{"cmd", "get_events"}, {"session_id", id}, {"limit", 100}}.dump())["events"];
  Json out = Json::array();
  for (const Json& event : all)
    if (event["seq"].get<std::uint64_t>() > after_seq) out.push_back(event);
  return out;
}

std::vector<std::uint64_t> started_numbers(const Json& events) {
  std::vector<std::uint64_t> out;
  for (const Json& event : events)
    if (event["kind"] == "turn_started") out.push_back(event["turn"]);
  return out;
}

TEST(DispatchTurnNumbers, ATurnCutByAQuitKeepsItsNumberAndItsCallIsNoLongerRunning) {
  DispatchRig rig;
  std::vector<SessionEvent> log;
  std::uint64_t seq = ended_turns(log, 1, 1, 1);
  log.push_back(SessionEvent{seq++, base::SystemTime{}, EventKind::TurnStarted{2, "几点了"}});
  log.push_back(
      SessionEvent{seq++, base::SystemTime{},
                   EventKind::ModelMessage{std::nullopt, {ToolCall{"c1", "clock", Json::object()}}}});
  log.push_back(SessionEvent{seq++, base::SystemTime{},
                             EventKind::ToolInvoked{ToolCall{"c1", "clock", Json::object()}}});
  store(rig, "cut", log);
  rig.rebuild();  // the application started again over the log the quit left

  rig.chat->script({"好的"});
  ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"cut","text":"继续"})"))["ok"],
            true);
  const Json after = events_after(rig, "cut", seq - 1);
  ASSERT_GE(after.size(), 3u) << after.dump(1);
  EXPECT_EQ(after[0]["kind"], "tool_result") << after.dump(1);
  EXPECT_EQ(after[0]["call_id"], "c1");
  EXPECT_EQ(after[0]["ok"], false);
  EXPECT_EQ(after[0]["output"],
            Json({{"error", "回合被中断：应用在这次调用完成前退出，调用结果未知"}, {"interrupted", true}}));
  EXPECT_EQ(after[1]["kind"], "turn_ended");
  EXPECT_EQ(after[1]["turn"], 2);
  EXPECT_EQ(after[1]["reason"], "stopped");
  EXPECT_EQ(started_numbers(after), (std::vector<std::uint64_t>{3})) << after.dump(1);
  // Ended once: the next turn adds nothing of the kind again.
  const std::uint64_t last = after.back()["seq"];
  rig.chat->script({"好的"});
  ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"cut","text":"再来"})"))["ok"],
            true);
  const Json next = events_after(rig, "cut", last);
  EXPECT_EQ(started_numbers(next), (std::vector<std::uint64_t>{4})) << next.dump(1);
  EXPECT_EQ(next[0]["kind"], "turn_started") << next.dump(1);
}

TEST(DispatchTurnNumbers, ALogReadFromItsTailGivesTheNextTurnANewNumber) {
  DispatchRig rig;
  std::vector<SessionEvent> early;
  std::uint64_t seq = ended_turns(early, 1, 1, 5);
  store(rig, "long", early);
  // Past what one read takes: a hole of zeros (sparse, costing the disk nothing), then turn 6.
  const fs::path file = rig.root() / "data" / "sessions" / "long" / "log.jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(std::uint64_t{96} << 20)), 0);
  ::close(fd);
  std::vector<SessionEvent> late;
  seq = ended_turns(late, seq, 6, 6);
  ASSERT_TRUE(rig.app->store->append_events("long", late));

  rig.chat->script({"好的"});
  ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"long","text":"继续"})"))["ok"],
            true);
  EXPECT_EQ(started_numbers(events_after(rig, "long", seq - 1)), (std::vector<std::uint64_t>{7}));
}

// Numbers written into a log by hand past what the page holds exactly (2^53) are not the log's:
// the next turn's number neither wraps to 0 past the largest nor lands where the page reads two
// turns as one.
TEST(DispatchTurnNumbers, AHandWrittenHugeTurnNumberNeitherWrapsNorLeavesThePagesRange) {
  DispatchRig rig;
  std::vector<SessionEvent> log;
  std::uint64_t seq = ended_turns(log, 1, 1, 1);
  for (const std::uint64_t turn : {std::uint64_t{1} << 63, UINT64_MAX}) {
    log.push_back(SessionEvent{seq++, base::SystemTime{}, EventKind::TurnStarted{turn, "手写的"}});
    log.push_back(SessionEvent{seq++, base::SystemTime{},
                               EventKind::TurnEnded{turn, TurnEndReason::Completed, 1, std::nullopt}});
  }
  store(rig, "huge", log);
  rig.rebuild();

  rig.chat->script({"好的"});
  ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"huge","text":"继续"})"))["ok"],
            true);
  EXPECT_EQ(started_numbers(events_after(rig, "huge", seq - 1)), (std::vector<std::uint64_t>{4}));
}

}  // namespace
}  // namespace agent::app::dispatch_turn_numbers_test
