// Through the application as the host builds it, against model servers whose call ids are hostile
// or broken: ids of ten thousand characters, with control characters, quotes or markup, ids that
// repeat the ones the application made up, hundreds of calls under one id, and the same id again
// in later answers. Every call is answered in its own place, an approval is answered under the id
// the application gave its call and never reaches another call or another session's, and a log
// an earlier version wrote (a call cut while it waited, its id then made up again) renders each
// reply after its own call.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_call_ids_rig.hpp"
#include "agent/app/protocol/dispatch_held_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_call_ids_hostile_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using fakes::AskedCall;
using namespace dispatch_call_ids_rig;

// With it set, the events of the logs below as the application answers them are recorded in that
// file for the page's own test (tests/ui/workbench_call_ids_hostile.test.js).
constexpr const char* kRepliesVar = "TV_CALL_IDS_HOSTILE_REPLIES";

// An earlier version made up `call_0`, `call_1`, … for calls without an id, afresh in every
// process. Its log: a call cut by a restart while it waited for approval, then, after the
// restart, a later turn's call under the same made-up id, which ran. The next request answers the
// first call as interrupted and the second with its own output, each right after its call; the
// events are recorded for the page, which draws the output in the second call's box.
TEST(DispatchCallIdsHostile, AnEarlierRunsCutCallKeepsItsReplyWhenItsIdIsMadeUpAgain) {
  DispatchRig rig;
  const ToolCall cut{"call_0", "shell", Json{{"cmd", "echo 等待批准"}}};
  const ToolCall ran{"call_0", "fs_read", Json{{"path", "small.txt"}}};
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(1, EventKind::TurnStarted{1, "跑一下"}), event(2, EventKind::UserMessage{"跑一下", {}, {}}),
       event(3, EventKind::ModelMessage{std::nullopt, {cut}}), event(4, EventKind::ToolInvoked{cut}),
       event(5, EventKind::ApprovalRequested{"call_0", "shell", "needs approval", "echo 等待批准", {}}),
       event(6, EventKind::TurnStarted{2, "读一下"}), event(7, EventKind::UserMessage{"读一下", {}, {}}),
       event(8, EventKind::ModelMessage{std::nullopt, {ran}}), event(9, EventKind::ToolInvoked{ran}),
       event(10, EventKind::ToolResult{"call_0", true, Json{{"text", "读到的内容"}}}),
       event(11, EventKind::ModelMessage{std::string("好了"), {}}),
       event(12, EventKind::TurnEnded{2, TurnEndReason::Completed, 2, std::nullopt})}));
  rig.rebuild();
  dispatch_held_rig::record_reply(
      kRepliesVar, "get_events#cut-then-made-up-again",
      DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":"s1"})")));

  const Json asked = next_turn_request(rig);
  ASSERT_TRUE(asked.is_object());
  std::vector<std::string> after_calls;  // the reply right after each assistant message with calls
  const Json& messages = asked["messages"];
  for (std::size_t i = 0; i + 1 < messages.size(); ++i)
    if (messages[i].value("role", "") == "assistant" && messages[i].contains("tool_calls"))
      after_calls.push_back(messages[i + 1].value("content", ""));
  ASSERT_EQ(after_calls.size(), 2u) << asked.dump();
  EXPECT_NE(after_calls[0].find("interrupted before tool result"), std::string::npos) << after_calls[0];
  EXPECT_NE(after_calls[1].find("读到的内容"), std::string::npos) << after_calls[1];
}

// An earlier version's log, a server's `call_1` in every answer: three turns each read 100 000
// characters under that id. The pruning before the next turn hides the oldest output only: the
// two newer ones, which it keeps, carry the same id, so that id names no output to prune while
// they are before the pruning (it would hide them too, the newest of all with them).
TEST(DispatchCallIdsHostile, TheFirstPruningOverAnEarlierVersionsLogHidesOnlyWhatItChose) {
  DispatchRig rig;
  std::vector<SessionEvent> events;
  std::uint64_t seq = 0;
  for (const char letter : {'a', 'b', 'c'}) {
    const std::uint64_t turn = static_cast<std::uint64_t>(letter - 'a') + 1;
    const std::string text = std::string("读 ") + letter;
    const ToolCall call{"call_1", "fs_read", Json{{"path", std::string(1, letter)}}};
    events.push_back(event(++seq, EventKind::TurnStarted{turn, text}));
    events.push_back(event(++seq, EventKind::UserMessage{text, {}, {}}));
    events.push_back(event(++seq, EventKind::ModelMessage{std::nullopt, {call}}));
    events.push_back(event(++seq, EventKind::ToolInvoked{call}));
    events.push_back(
        event(++seq, EventKind::ToolResult{"call_1", true, Json{{"text", std::string(100000, letter)}}}));
    events.push_back(event(++seq, EventKind::ModelMessage{std::string("好了"), {}}));
    events.push_back(event(++seq, EventKind::TurnEnded{turn, TurnEndReason::Completed, 2, std::nullopt}));
  }
  ASSERT_TRUE(rig.app->store->append_events("s1", events));
  rig.rebuild();

  const Json asked = next_turn_request(rig);
  ASSERT_TRUE(asked.is_object());
  std::vector<std::string> replies;
  for (const Json& m : asked["messages"])
    if (m.value("role", "") == "tool") replies.push_back(m.value("content", ""));
  ASSERT_EQ(replies.size(), 3u) << asked.dump().substr(0, 2000);
  EXPECT_NE(replies[1].find(std::string(1000, 'b')), std::string::npos) << replies[1].substr(0, 200);
  EXPECT_NE(replies[2].find(std::string(1000, 'c')), std::string::npos) << replies[2].substr(0, 200);
}

}  // namespace
}  // namespace agent::app::dispatch_call_ids_hostile_test
