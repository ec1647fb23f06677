// The hooks at the start of a turn: SessionStart with its source and matcher, UserPromptSubmit on
// every turn, their contexts in row order, and hooks that add nothing.
#include <gtest/gtest.h>

#include "agent/app/turn/turn_rig.hpp"

namespace agent::app::turn_hooks_test {
namespace {

using turn_rig::context_command;
using turn_rig::hook_row;
using turn_rig::session_prompt;
using turn_rig::TurnRig;

TEST(TurnHooks, SessionStartRunsOnAFreshSessionAndAfterACompaction) {
  TurnRig rig;
  const std::string seen = (rig.dir.path() / "seen").string();
  rig.user_rows(hook_row("SessionStart", "cat >> " + seen + "; echo >> " + seen) + "," +
                hook_row("SessionStart", context_command("压缩后"), "compact") + "," +
                hook_row("SessionStart", context_command("两者"), " startup | compact ") + "," +
                hook_row("UserPromptSubmit", context_command("每回合"), "shell") + "," +
                hook_row("UserPromptSubmit", "sleep 5; " + context_command("太迟"), "", 100) + "," +
                hook_row("UserPromptSubmit", context_command(" \n")));
  const std::string prompt = session_prompt();
  rig.save_meta(false, "已命名");  // no title job asks the model

  ASSERT_TRUE(rig.turn("一"));
  EXPECT_EQ(rig.scripted->requests.back().system, prompt + "\n\n两者\n\n每回合");
  ASSERT_TRUE(rig.turn("二"));
  EXPECT_EQ(rig.scripted->requests.back().system, prompt + "\n\n每回合");
  push_event(rig.convo.log, EventKind::Compacted{rig.convo.log.last_seq, "摘要", CompactReason::Manual});
  ASSERT_TRUE(rig.turn("三"));
  EXPECT_EQ(rig.scripted->requests.back().system, prompt + "\n\n压缩后\n\n两者\n\n每回合");
  ASSERT_TRUE(rig.turn("四"));
  EXPECT_EQ(rig.scripted->requests.back().system, prompt + "\n\n每回合");

  EXPECT_EQ(test_support::read_file(rig.dir.path() / "seen"),
            R"({"session_id":"s1","hook_event_name":"SessionStart","source":"startup"})"
            "\n"
            R"({"session_id":"s1","hook_event_name":"SessionStart","source":"compact"})"
            "\n");
}

TEST(TurnHooks, UserPromptSubmitGetsTheInput) {
  TurnRig rig;
  const std::string seen = (rig.dir.path() / "seen").string();
  // Event names are compared byte for byte: the last two rows never run.
  rig.user_rows(hook_row("UserPromptSubmit", "cat > " + seen) + "," +
                hook_row("userpromptsubmit", context_command("小写")) + "," +
                hook_row("UserPromptSubmit ", context_command("尾随空格")));
  rig.save_meta(false, "已命名");
  ASSERT_TRUE(rig.turn("帮我\n看看"));
  EXPECT_EQ(test_support::read_file(rig.dir.path() / "seen"),
            R"({"session_id":"s1","hook_event_name":"UserPromptSubmit","prompt":"帮我\n看看"})");
  EXPECT_EQ(rig.scripted->requests.back().system, session_prompt());
}

}  // namespace
}  // namespace agent::app::turn_hooks_test
