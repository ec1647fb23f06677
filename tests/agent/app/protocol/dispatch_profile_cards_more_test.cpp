// Through the application as the host builds it: the card of a saved expert says what it replaces
// in the head the user reads before 允许, however long the new prompt, and an edit of the stored
// expert while the card waits is never overwritten, wherever in its prompt the edit falls.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/approvals/approval_registry.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"

namespace agent::app::dispatch_profile_cards_more_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
using tool_call_turn::Outcome;
using tool_call_turn::turn_call;

// The id is fixed, so a "create" followed by an "update" meets the same stored expert, the one
// stored_prompt looks up.
Json expert_call(const char* action, const std::string& prompt) {
  return {{"action", action}, {"id", "scout"}, {"name", "侦察员"}, {"prompt", prompt}};
}

// A failed lookup and a missing expert both give "", so a test that expects a non-empty prompt
// fails on either.
std::string stored_prompt(DispatchRig& rig) {
  const auto found = get_user_expert(*rig.app->experts, "scout");
  return found && *found ? (*found)->prompt : std::string();
}

TEST(DispatchProfileCardsMore, TheReplacedExpertIsNamedInTheCardsHeadPastALongPrompt) {
  DispatchRig rig;
  // The update below needs a stored "scout" to replace, so the test stops here if this save raised
  // no card.
  ASSERT_TRUE(
      turn_call(rig, "first", "on-request", "save_expert", expert_call("create", "原来的提示词。"), true)
          .carded);
  // Filled while the card waits and read after the turn; it stays empty when nothing is pending,
  // and the last check then fails.
  std::string head;
  const Outcome out = turn_call(
      rig, "long", "on-request", "save_expert", expert_call("update", std::string(2000, 'a')), false, [&] {
        const auto pending = rig.app->approvals->pending_approvals_for_session("long");
        if (!pending.empty()) head = pending.front().summary;
      });
  EXPECT_TRUE(out.carded);
  // The sentence names the expert by its id, not by its display name 侦察员.
  EXPECT_TRUE(head.contains("将替换现有专家「scout」")) << head;
}

TEST(DispatchProfileCardsMore, AnEditPastThePromptsHeadWhileTheCardWaitsIsNotOverwritten) {
  DispatchRig rig;
  // This prompt and the edited one share their first 300 characters and part only at the 301st,
  // "。" against "，". A comparison of the openings alone would take them for the same text.
  const std::string first = std::string(300, 'x') + "。";
  ASSERT_TRUE(
      turn_call(rig, "first", "on-request", "save_expert", expert_call("create", first), true).carded);
  const std::string edited = std::string(300, 'x') + "，用户刚加的一句。";
  // The callback edits the expert before the answer `true` takes effect, so 允许 is given to a card
  // whose stored prompt has since changed.
  const Outcome late =
      turn_call(rig, "late", "on-request", "save_expert", expert_call("update", "模型的提示词。"), true, [&] {
        // This is the protocol command save_expert, the user's own save, not the model's tool of
        // the same name.
        const Json reply = DispatchRig::parse(rig.request(Json{
            {"cmd", "save_expert"},
            {"profile",
             {{"id", "scout"},
              {"name", "侦察员"},
              {"author", "我"},
              {"version", "1.0.0"},
              {"prompt", edited}}}}.dump()));
        EXPECT_EQ(reply["ok"], true) << reply.dump();
      });
  EXPECT_TRUE(late.carded);
  // Had the allowed update been written, 模型的提示词。 would stand here.
  EXPECT_EQ(stored_prompt(rig), edited) << late.result.dump();
}

TEST(DispatchProfileCardsMore, TheReplacedTeamIsNamedInTheCardsHeadPastALongCharter) {
  DispatchRig rig;
  const auto team = [](const char* action, const std::string& charter) {
    // The extra braces round the member make "members" an array of one object; without them the
    // pairs would become a single object.
    return Json{{"action", action},
                {"id", "crew"},
                {"name", "小队"},
                {"leader", {{"name", "组长"}, {"title", "统筹"}, {"prompt", charter}}},
                {"members", {{{"mode", "inline"}, {"name", "乙"}, {"title", "读"}, {"prompt", "读。"}}}}};
  };
  ASSERT_TRUE(turn_call(rig, "first", "on-request", "save_team", team("create", "原章程。"), true).carded);
  std::string head;
  // The long text is the leader's prompt here, and the card is refused since only its head
  // matters.
  const Outcome out =
      turn_call(rig, "long", "on-request", "save_team", team("update", std::string(2000, 'a')), false, [&] {
        const auto pending = rig.app->approvals->pending_approvals_for_session("long");
        if (!pending.empty()) head = pending.front().summary;
      });
  EXPECT_TRUE(out.carded);
  EXPECT_TRUE(head.contains("将替换现有专家团「crew」")) << head;
}

}  // namespace
}  // namespace agent::app::dispatch_profile_cards_more_test
