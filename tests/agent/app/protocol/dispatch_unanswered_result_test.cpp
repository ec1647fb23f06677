// A stored result that answers no call (a second result of an answered call, one whose id no call
// carries) reaches the model as a note, never as a tool message without its call: servers that
// check the order of messages would refuse every later turn of the session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_call_ids_rig.hpp"

namespace agent::app::dispatch_unanswered_result_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using namespace dispatch_call_ids_rig;

// Tool messages that do not answer a call of the assistant message right before them.
std::vector<std::string> replies_without_their_call(const Json& body) {
  std::vector<std::string> faults;
  std::vector<std::string> open;
  for (const Json& m : body["messages"]) {
    const std::string role = m.value("role", "");
    if (role == "tool") {
      const std::string id = m.value("tool_call_id", "");
      const auto it = std::find(open.begin(), open.end(), id);
      if (it == open.end()) {
        faults.push_back(id);
      } else {
        open.erase(it);
      }
      continue;
    }
    open.clear();
    if (role == "assistant" && m.contains("tool_calls")) {
      for (const Json& call : m["tool_calls"]) open.push_back(call.value("id", ""));
    }
  }
  return faults;
}

TEST(DispatchUnansweredResult, AResultThatAnswersNoCallIsANoteForTheModel) {
  DispatchRig rig;
  const ToolCall shell{"call_a", "shell", Json{{"cmd", "echo 一"}}};
  ASSERT_TRUE(rig.app->store->append_events(
      "s1",
      {event(1, EventKind::TurnStarted{1, "跑"}), event(2, EventKind::UserMessage{"跑", {}, {}}),
       event(3, EventKind::ModelMessage{std::nullopt, {shell}}), event(4, EventKind::ToolInvoked{shell}),
       event(5, EventKind::ToolResult{"call_a", true, Json("一")}),
       event(6, EventKind::ToolResult{"call_a", true, Json("又一次")}),
       event(7, EventKind::ToolResult{"call_lost", false, Json{{"error", "没了"}}}),
       event(8, EventKind::ModelMessage{std::string("好了"), {}}),
       event(9, EventKind::TurnEnded{1, TurnEndReason::Completed, 1, std::nullopt})}));

  const Json asked = next_turn_request(rig);
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(replies_without_their_call(asked), std::vector<std::string>{}) << asked.dump();
  EXPECT_EQ(replies_out_of_place(asked), std::vector<std::string>{}) << asked.dump();
  std::vector<std::string> users;
  for (const Json& m : asked["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) users.push_back(m["content"]);
  }
  ASSERT_GE(users.size(), 3u) << asked.dump();
  EXPECT_EQ(users[1], "[工具输出（调用 call_a）没有对应的调用，作为备注附上]\n又一次");
  EXPECT_EQ(users[2], "[工具输出（调用 call_lost）没有对应的调用，作为备注附上]\n{\"error\":\"没了\"}");
}

}  // namespace
}  // namespace agent::app::dispatch_unanswered_result_test
