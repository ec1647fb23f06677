// The end of a turn: plan-mode notes, a session deleted while its turn ran, the stored metadata and
// provisional title, the title job's inputs, and the memory extraction's switch.
#include <gtest/gtest.h>

#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/turn/turn_rig.hpp"

namespace agent::app::turn_wrap_up_test {
namespace {

using turn_rig::session_prompt;
using turn_rig::TurnRig;
using turn_test::text_reply;

TEST(TurnWrapUp, PlanModeSwitchedOnDuringTheTurnIsNotedAndStored) {
  TurnRig rig;
  // The hook runs while the scripted model is being called, so the flag flips after the turn has
  // begun. The check for call 1 keeps a later model call, such as the title job's, from setting it
  // again.
  rig.scripted->on_call = [&rig](int call) {
    if (call == 1) find_plan_flag(*rig.services.plan_flags, "s1")->store(true);
  };
  const auto outcome = rig.turn("你好");
  ASSERT_TRUE(outcome);
  // The note has to be the last new event, and the stored count below equals the whole log's size,
  // so the note must be in the log before the metadata is written.
  EXPECT_EQ(outcome->new_events.back().kind, EventKind(EventKind::Note{"计划模式已开启", true}));
  EXPECT_TRUE(rig.meta()->plan_mode);
  EXPECT_EQ(rig.meta()->event_count, rig.convo.log.events.size());
}

TEST(TurnWrapUp, ASessionDeletedDuringItsTurnGetsNothingWritten) {
  TurnRig rig;
  // Marks the session as deleted from inside the model call: too late to stop the turn, but before
  // its results are stored.
  rig.scripted->on_call = [&rig](int) { rig.services.pending_deleted->ids.insert("s1"); };
  const auto outcome = rig.turn("你好");
  ASSERT_TRUE(outcome);
  // The caller still gets the reply text, yet no events count as new, no metadata appears, and
  // neither the title job nor the memory extraction is started.
  EXPECT_TRUE(outcome->new_events.empty());
  EXPECT_EQ(outcome->final_text, "done");
  EXPECT_EQ(rig.meta(), std::nullopt);
  EXPECT_EQ(rig.scripted->calls, 1);  // no title job
  EXPECT_TRUE(rig.memory->calls.empty());
  EXPECT_EQ(rig.diagnostics, std::vector<std::string>{"[session] s1 回合期间被删除，放弃落库（防僵尸复活）"});
}

TEST(TurnWrapUp, AFirstTurnGetsTheProvisionalTitleAndStartsTheTitleJob) {
  struct Case {
    std::string input;
    std::string final_text;
    std::string title;
    std::string job_prompt;  // after the fixed opening
  };
  // 600 characters, 100 more than the title job's prompt may quote; the second case expects
  // exactly 500 of them.
  const std::string long_reply(600, 'r');
  // The title is the first non-blank line, trimmed. The second input has 30 characters, so its
  // title keeps 24 and adds an ellipsis; the count is in characters, not bytes, while the job
  // prompt gets the full line. Blank input falls back to a fixed title and an empty job prompt. A
  // skill marker becomes "/report" in the title and a spelled-out call in the prompt. Where the
  // reply is blank or empty, the reply section is left out altogether.
  const Case cases[] = {
      {"  \n 修复登录页\n第二行", "  好的  ", "修复登录页", "修复登录页\n\n助手回复：好的"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", long_reply,
       "一二三四五六七八九十一二三四五六七八九十一二三四…",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十\n\n助手回复：" + std::string(500, 'r')},
      {" \t ", " ", "新会话", ""},
      {"[用户调用技能 report] 本周", "", "/report", "调用技能 report，参数：本周"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TurnRig rig;
    // Replies are used in call order: the first answers the turn, the second the title job.
    rig.scripted->replies = {text_reply(c.final_text), text_reply("模型标题")};
    // Filled by the second callback, which runs once the turn's metadata is stored but before the
    // title job replaces the title. Reading the metadata after the turn would show only the
    // model's title.
    std::optional<SessionMeta> provisional;
    ASSERT_TRUE(rig.turn(
        [&] {
          TurnRequest request;
          request.input = c.input;
          return request;
        }(),
        [&] { provisional = rig.meta(); }));
    ASSERT_TRUE(provisional);
    EXPECT_EQ(provisional->title, c.title);
    EXPECT_EQ(provisional->title_source, "auto");
    // Fatal on purpose of the next line, which indexes request 1, the title job's. Even the blank
    // input, with nothing to summarise, makes that second request.
    ASSERT_EQ(rig.scripted->requests.size(), 2u);
    EXPECT_EQ(std::get<RequestMessage::User>(rig.scripted->requests[1].messages.at(0)).text,
              std::string(kTitlePrompt) + c.job_prompt);
    EXPECT_EQ(rig.meta()->title, "模型标题");
  }
}

TEST(TurnWrapUp, AnInvokedSkillsDisplayNameTitlesTheSession) {
  TurnRig rig;
  const auto user_root = rig.root() / "data" / "skills";
  // The display name differs from the directory and skill name, so the assertions can tell which
  // of them ends up in the title and which in the prompt.
  test_support::write_file(user_root / "report" / "SKILL.md",
                           "---\nname: report\ndescription: 周报\ndisplay: 周报助手\n---\n写周报。\n");
  rig.services.skills = SkillsHub::open(user_root, rig.root() / "config" / "skills.json", std::nullopt);
  // Without its brackets and letter case this reply equals the skill's name, so it must not
  // displace the display name as title.
  rig.scripted->replies = {text_reply("好的"), text_reply("「Report」")};  // only the skill's name again
  // Two skills are named, but the prompt expected below mentions only the first. Of the arguments
  // it keeps the trimmed first line, so the second line is absent too.
  ASSERT_TRUE(rig.turn("[用户调用技能 report、chart]  本周 \n细节"));
  EXPECT_EQ(std::get<RequestMessage::User>(rig.scripted->requests.at(1).messages.at(0)).text,
            std::string(kTitlePrompt) + "调用技能 周报助手（report），参数：本周\n\n助手回复：好的");
  EXPECT_EQ(rig.meta()->title, "周报助手");
  EXPECT_EQ(rig.meta()->title_source, "auto");
}

TEST(TurnWrapUp, AStoredTitleStaysAndStartsNoJob) {
  TurnRig rig;
  // Stored with a title but no title source. The title alone is enough to prevent the job, and the
  // missing source must stay missing instead of turning into "auto".
  rig.save_meta(false, "我的会话", std::nullopt);
  ASSERT_TRUE(rig.turn("你好"));
  EXPECT_EQ(rig.meta()->title, "我的会话");
  EXPECT_EQ(rig.meta()->title_source, std::nullopt);
  EXPECT_EQ(rig.scripted->calls, 1);
}

// Every member of the metadata a turn stores, for a session without metadata and for one with all
// of it; "now" is taken once for both times.
TEST(TurnWrapUp, TheStoredMetadataOfANewAndOfAKnownSession) {
  using namespace std::chrono;
  const auto at = [](int hour) {
    return time_point_cast<base::SystemTime::duration>(sys_days{year{2026} / May / day{3}} + hours{hour});
  };
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known);
    TurnRig rig;
    rig.services.clock = [&] { return at(9); };
    rig.scripted->replies = {text_reply("好的"), text_reply("模型标题")};
    // Each member gets a value that a new session would not receive, so a member that the turn
    // wrongly resets or fails to carry over shows up in the comparison. The event count of 0 is
    // the one that must be replaced, by 4.
    SessionMeta before;
    before.id = "s1";
    before.title = "旧标题";
    before.created_at = StoredTime{at(7)};
    before.updated_at = StoredTime{at(8)};
    before.event_count = 0;
    before.workspace_id = "ws-gone";
    before.plan_mode = true;
    before.policy_override = "full";
    before.title_source = "user";
    before.persona = "expert:writer";
    if (known) {
      ASSERT_TRUE(rig.store->save_meta(before));
    }
    // Captured in the callback, ahead of the title job, because for the new session that job would
    // overwrite the provisional title compared here.
    std::optional<SessionMeta> written;
    TurnRequest request;
    request.input = "  标题行 \n第二行";
    ASSERT_TRUE(rig.turn(std::move(request), [&] { written = rig.meta(); }));

    // Members not set below keep their defaults and are compared as well, so a new session must be
    // stored without, for example, a policy override or a persona.
    SessionMeta want;
    want.id = "s1";
    want.event_count = rig.convo.log.events.size();
    want.updated_at = StoredTime{at(9)};
    if (known) {
      want.title = "旧标题";
      // The stored plan mode of the known session also reaches its system prompt: the plan-mode
      // section follows the session prompt.
      want.system = session_prompt() + std::string(kPlanModeSection);
      want.created_at = StoredTime{at(7)};
      // The known session keeps its workspace id although another workspace is current; only the
      // new session takes the current one.
      want.workspace_id = "ws-gone";
      want.plan_mode = true;
      want.policy_override = "full";
      want.title_source = "user";
      want.persona = "expert:writer";
    } else {
      want.title = "标题行";
      want.system = session_prompt();
      want.created_at = StoredTime{at(9)};
      want.workspace_id = rig.workspaces->current_workspace()->id;
      want.title_source = "auto";
    }
    // The wanted count was read from the log itself, so this literal is what pins the number of
    // events a plain turn leaves.
    EXPECT_EQ(want.event_count, 4u);
    EXPECT_EQ(written, want);
    EXPECT_EQ(rig.scripted->calls, known ? 1 : 2);  // the title job only for the untitled session
  }
}

TEST(TurnWrapUp, MemoryExtractionFollowsItsSwitch) {
  TurnRig rig;
  ASSERT_TRUE(rig.turn("你好"));
  const std::string workspace = rig.workspaces->current_workspace()->id;
  // One call, recorded as session id, workspace id and the event count after the first turn, here
  // 4.
  EXPECT_EQ(rig.memory->calls, std::vector<std::string>{"s1 " + workspace + " 4"});
  EXPECT_EQ(rig.meta()->workspace_id, workspace);
  // Written between two turns of the same rig, so the switch has to be read again for the second
  // turn. The call count then stays at 1.
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  ASSERT_TRUE(rig.turn("再来"));
  EXPECT_EQ(rig.memory->calls.size(), 1u);
}

}  // namespace
}  // namespace agent::app::turn_wrap_up_test
