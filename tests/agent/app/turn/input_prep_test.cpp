// Input preparation: the built-in commands through the driver (what reaches the log, the metadata
// and the bus), the expansions of custom commands, MCP prompts, skills, plug-in commands and
// sub-agents over fake sources, and the plan-mode switch with and without a live log.
#include <gtest/gtest.h>

#include "agent/app/turn/driver_rig.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "agent/app/turn/turn_plan_flags.hpp"

namespace agent::app::input_prep_test {
namespace {

using driver_rig::bus_events;
using driver_rig::DriverRig;
using driver_rig::kind_of;
using turn_test::text_reply;

// The sources of the expansion cases: one of each kind, some names shared to show precedence.
void fake_sources(InputSources& input) {
  // One default root serves every session, and the fakes below ignore it, so the cases depend on
  // names and session ids alone.
  input.workspace_root = [](std::string_view) { return WorkspaceRoot{}; };
  input.commands = [](const WorkspaceRoot&) {
    UserCommand review;
    review.name = "review";
    // The blanks around the body must disappear: "/review  第三章 " expands to "审阅 第三章", with the
    // argument trimmed as well.
    review.body = "  审阅 $ARGUMENTS  \n";
    // The sessions im-42 and im-assistant get /review back unexpanded. The lint command leaves
    // this flag at its default and is only sent from s1.
    review.disable_noninteractive = true;
    UserCommand shadow;
    // The name is also a known skill; "/lint" must give this body, which shows that custom
    // commands are looked up before skills.
    shadow.name = "lint";
    shadow.body = "命令版 lint";
    return std::vector<UserCommand>{review, shadow};
  };
  input.mcp_prompt = [](std::string connector, std::string prompt,
                        Json arguments) -> boost::asio::awaitable<std::optional<Json>> {
    // The slash name is split at its first colon only: "docs:search:deep" arrives as connector
    // "docs" and prompt "search:deep".
    if (connector == "docs" && prompt == "search:deep") {
      Json messages = Json::array();
      messages.push_back({{"role", "user"}, {"content", {{"type", "text"}, {"text", "A"}}}});
      // The text is a number, not a string, so this message has to be skipped; the expected prompt
      // body is just "A" and "B" on two lines.
      messages.push_back({{"role", "user"}, {"content", {{"type", "text"}, {"text", 5}}}});
      messages.push_back({{"role", "user"}, {"content", {{"type", "text"}, {"text", "B"}}}});
      co_return Json{{"messages", messages}};
    }
    // An empty answer means no such prompt and lets the lookup go on. "/ops:notes" passes through
    // here as connector "ops" before it is found among the plug-in commands.
    if (connector != "docs" || prompt != "outline") co_return std::nullopt;
    Json messages = Json::array();
    messages.push_back({{"role", "user"}, {"content", {{"type", "text"}, {"text", " 第一段"}}}});
    messages.push_back({{"role", "user"}, {"content", {{"type", "image"}}}});
    // Dumping the arguments into the text makes them visible to the test: {"ARGUMENTS":"第三章"} with
    // an argument, {} without one.
    messages.push_back(
        {{"role", "user"}, {"content", {{"type", "text"}, {"text", "第二段 " + arguments.dump()}}}});
    co_return Json{{"messages", messages}};
  };
  // Names match exactly, case included. For "/pdf 合并 /xlsx /pdf /Xlsx /x.y /nope" the skills are
  // pdf and xlsx: the second /pdf is a duplicate and the last three are unknown. The user
  // instruction still keeps everything after the first name.
  input.skill_exists = [](std::string_view name, const WorkspaceRoot&, std::string_view) {
    return name == "lint" || name == "pdf" || name == "xlsx";
  };
  input.plugin_commands = [](const WorkspaceRoot&) {
    // The last field is the name typed after the slash: "deploy" is called bare, while notes
    // answers to "ops:notes".
    PluginCommand deploy{"ops", "deploy", "", "部署 $ARGUMENTS 到 ${user_config.env}，再核对 $ARGUMENTS",
                         "deploy"};
    PluginCommand notes{"ops", "notes", "", "整理笔记  \n", "ops:notes"};
    // This body never shows up in the expected texts, because the skill of the same name wins.
    PluginCommand pdf{"ops", "pdf", "", "插件版 pdf", "pdf"};
    // Two placeholders show that each one is replaced: "/run a b" gives "Run a b now. Again: a b".
    // Without arguments both are deleted, which leaves two blanks after "Run" and trims the one at
    // the end.
    PluginCommand run{"ops", "run", "", "Run $ARGUMENTS now. Again: $ARGUMENTS", "run"};
    // Without a placeholder the arguments follow as a user instruction paragraph, and the trailing
    // newlines of the body are trimmed first.
    PluginCommand summary{"ops", "summary", "", "Summarise the report.\n\n", "summary"};
    PluginCommand lower{"ops", "lower", "", "Use $arguments", "lower"};
    // The placeholder needs no word boundary: with the argument 1 this becomes "1X".
    PluginCommand glued{"ops", "glued", "", "$ARGUMENTSX", "glued"};
    return std::vector<PluginCommand>{deploy, notes, pdf, run, summary, lower, glued};
  };
  // Configuration values go into the template, not into the user's arguments: in "/deploy
  // ${user_config.env}" the typed placeholder stays literal while the one in the body becomes 生产.
  // Only the first occurrence is replaced, which suffices as deploy has a single one.
  input.plugin_body = [](const PluginCommand& command) {
    std::string body = command.body;
    const std::string key = "${user_config.env}";
    if (auto at = body.find(key); at != std::string::npos) body.replace(at, key.size(), "生产");
    return body;
  };
  input.agent_specs = [] {
    AgentSpec writer;
    writer.name = "writer";
    writer.enabled = true;
    AgentSpec tester;
    tester.name = "tester";
    // The title appears in the label of the expansion, whereas subagent_type still carries the
    // name.
    tester.title = "测试员";
    tester.enabled = true;
    return std::vector<AgentSpec>{writer, tester};
  };
  // writer is enabled but not listed here, so "/writer 写稿" stays plain text.
  input.delegable = [](std::string_view) { return std::vector<std::string>{"tester"}; };
}

TEST(InputPrep, SlashLinesExpandByKindInOrder) {
  struct Case {
    std::string name;
    std::string session;
    std::string text;
    std::string expected;  // the turn's text
  };
  // Starts in the middle of a sentence, at the bracket that closes the list of skill names; the
  // two skill cases put their own names in front and the user instruction behind.
  const std::string skills_tail =
      "），然后严格按各自指引执行；用户指令中的参数主要对应最前面那个技能，其余技能按各自正文自行取用。\n\n用"
      "户指令：";
  // A line that matches no source comes back unchanged, its blanks included. Where a name exists
  // in several sources the cases pin the order: custom command before skill, MCP prompt before
  // plug-in command, and skill before plug-in command. The ideographic space in front of /review
  // counts as a blank and does not hide the slash.
  const Case cases[] = {
      {"plain text keeps its blanks", "s1", "  你好 /plan", "  你好 /plan"},
      {"lone slash", "s1", "/", "/"},
      {"slash then blank", "s1", "/ compact", "/ compact"},
      {"unknown name", "s1", "/nothing here", "/nothing here"},
      {"capitals are no built-in", "s1", "/Compact", "/Compact"},
      {"custom command", "s1", "\u3000/review  第三章 ", "[用户调用命令 /review]\n审阅 第三章"},
      {"custom command is literal for im-", "im-42", "/review 第三章", "/review 第三章"},
      {"custom command is literal for the assistant", "im-assistant", "/review", "/review"},
      {"custom command shadows a skill", "s1", "/lint", "[用户调用命令 /lint]\n命令版 lint"},
      {"mcp prompt", "s1", "/docs:outline 第三章",
       "[用户调用 MCP 提示词 docs:outline，请按其模板继续执行]\n<mcp-prompt "
       "name=\"docs:outline\">\n第一段\n第二段 "
       "{\"ARGUMENTS\":\"第三章\"}\n</mcp-prompt>\n\n用户指令：第三章"},
      {"mcp prompt without arguments", "s1", "/docs:outline",
       "[用户调用 MCP 提示词 docs:outline，请按其模板继续执行]\n<mcp-prompt "
       "name=\"docs:outline\">\n第一段\n第二段 "
       "{}\n</mcp-prompt>\n\n用户指令：（无附加参数）"},
      {"unknown prompt goes on as a plug-in command", "s1", "/ops:notes 周报",
       "[用户调用插件命令 /ops:notes]\n整理笔记\n\n用户指令：周报"},
      {"skills", "s1", "/pdf 合并 /xlsx /pdf /Xlsx /x.y /nope",
       "[用户调用技能 pdf、xlsx] 请先调用 load_skill 工具逐一加载技能正文（name=\"pdf\"、name=\"xlsx\"" +
           skills_tail + "合并 /xlsx /pdf /Xlsx /x.y /nope"},
      {"skill without arguments", "s1", "/xlsx",
       "[用户调用技能 xlsx] 请先调用 load_skill 工具逐一加载技能正文（name=\"xlsx\"" + skills_tail +
           "（无附加参数，按技能正文执行）"},
      {"plug-in command with $ARGUMENTS", "s1", "/deploy v2",
       "[用户调用插件命令 /deploy]\n部署 v2 到 生产，再核对 v2"},
      {"plug-in command without arguments", "s1", "/ops:notes", "[用户调用插件命令 /ops:notes]\n整理笔记"},
      // Argument substitution of plug-in commands and the prompt name split.
      {"every placeholder gets the arguments", "s1", "/run a b",
       "[用户调用插件命令 /run]\nRun a b now. Again: a b"},
      {"no arguments delete the placeholders", "s1", "/run", "[用户调用插件命令 /run]\nRun  now. Again:"},
      {"arguments are never searched again", "s1", "/run $ARGUMENTS",
       "[用户调用插件命令 /run]\nRun $ARGUMENTS now. Again: $ARGUMENTS"},
      {"arguments after a template without placeholder", "s1", "/summary Q3",
       "[用户调用插件命令 /summary]\nSummarise the report.\n\n用户指令：Q3"},
      {"template without placeholder nor arguments", "s1", "/summary",
       "[用户调用插件命令 /summary]\nSummarise the report."},
      {"a lower-case placeholder is none", "s1", "/lower x",
       "[用户调用插件命令 /lower]\nUse $arguments\n\n用户指令：x"},
      {"a placeholder followed by a letter", "s1", "/glued 1", "[用户调用插件命令 /glued]\n1X"},
      {"a configuration placeholder in the arguments stays literal", "s1", "/deploy ${user_config.env}",
       "[用户调用插件命令 /deploy]\n部署 ${user_config.env} 到 生产，再核对 ${user_config.env}"},
      {"prompt name keeps its further colons", "s1", "/docs:search:deep",
       "[用户调用 MCP 提示词 docs:search:deep，请按其模板继续执行]\n<mcp-prompt "
       "name=\"docs:search:deep\">\nA\nB\n</mcp-prompt>\n\n用户指令：（无附加参数）"},
      {"empty command name after blanks", "s1", "/   hello", "/   hello"},
      {"sub-agent", "s1", "/tester 跑回归",
       "[用户委派子智能体 测试员] 请使用 task 工具把下方事项委派给该子智能体执行（subagent_type=\"tester\"，"
       "事项原文作为 prompt 传入），完成后向用户汇报结果。\n\n事项：跑回归"},
      {"sub-agent without a task", "s1", "/tester",
       "[用户委派子智能体 测试员] 请使用 task 工具把下方事项委派给该子智能体执行（subagent_type=\"tester\"，"
       "事项原文作为 prompt "
       "传入），完成后向用户汇报结果。\n\n事项：（用户未附具体事项，先向用户确认要做什么）"},
      {"sub-agent the session may not use", "s1", "/writer 写稿", "/writer 写稿"},
  };
  // One rig serves all the cases, since the fakes hold no state; each case gets its own fresh
  // conversation.
  DriverRig rig;
  fake_sources(rig.services->input);
  for (const Case& c : cases) {
    Conversation session(c.session);
    const EventLog& log = session.log;
    std::optional<AppResult<PreparedInput>> out;
    // The captures live in the lambda object, not in the coroutine frame, so body has to outlive
    // the coroutine. It does, because run() below returns only after the coroutine has ended.
    auto body = [&]() -> boost::asio::awaitable<void> {
      AppResult<PreparedInput> prepared =
          co_await prepare_turn_input(rig.services->input, c.session, session, c.text);
      out = std::move(prepared);
    };
    boost::asio::co_spawn(rig.t.io, body(), boost::asio::detached);
    rig.t.io.run();
    // run() leaves the context stopped once it is out of work; without the restart the next case's
    // coroutine would never start and out would stay empty.
    rig.t.io.restart();
    ASSERT_TRUE(out && *out) << c.name;
    // The string alternative holds the text for a turn; a line answered without a turn would fail
    // here.
    const auto* text = std::get_if<std::string>(&**out);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
    // Expansion only computes text. Recording it is left to the turn that follows.
    EXPECT_TRUE(log.events.empty()) << c.name;
  }
}

TEST(InputPrep, CompactAnswersWithoutATurn) {
  DriverRig rig;
  // The stored title keeps a title job from asking the model, so the call count below can be
  // exactly zero.
  rig.stored("s1");
  const auto nothing = rig.send("s1", "/compact");
  ASSERT_TRUE(nothing) << nothing.error().text;
  EXPECT_EQ(nothing->final_text, std::string(kNothingToCompact));
  EXPECT_EQ(nothing->reason, TurnEndReason::Completed);
  EXPECT_EQ(nothing->steps, 0u);
  // The reply carries the number of the next turn without using it up: the question sent later
  // runs as turn 1, and the second /compact then reports 2.
  EXPECT_EQ(nothing->turn, 1u);
  ASSERT_EQ(nothing->new_events.size(), 1u);
  EXPECT_EQ(nothing->new_events[0].kind, EventKind(EventKind::Note{std::string(kNothingToCompact)}));
  // The same note must reach the reply, the stored log and the bus, each exactly once.
  EXPECT_EQ(rig.log("s1"), nothing->new_events);
  EXPECT_EQ(bus_events(rig.bus), nothing->new_events);
  EXPECT_EQ(rig.meta("s1")->event_count, 1u);
  EXPECT_EQ(rig.t.scripted->calls, 0);

  // A real exchange is needed first, as the note left by the first /compact is nothing to
  // summarise.
  rig.t.scripted->replies.push_back(text_reply("答"));
  ASSERT_TRUE(rig.send("s1", "问题"));
  rig.t.scripted->replies.push_back(text_reply("摘要：五个字"));
  const auto focused = rig.send("s1", "/compact  只留决定 ");
  ASSERT_TRUE(focused) << focused.error().text;
  // The length counts characters, not bytes: "摘要：五个字" is six characters including the full-width
  // colon, though 18 bytes in UTF-8.
  EXPECT_EQ(focused->final_text, "🗜 上下文已压缩 · 摘要 6 字");
  ASSERT_EQ(focused->new_events.size(), 1u);
  EXPECT_EQ(kind_of(focused->new_events[0]), "compacted");
  EXPECT_EQ(focused->turn, 2u);
  const ModelRequest& summary_request = rig.t.scripted->requests.back();
  // System text and user messages are joined so that the check does not depend on which of them
  // carries the focus.
  std::string asked = summary_request.system.value_or("");
  for (const RequestMessage& message : summary_request.messages)
    if (const auto* user = std::get_if<RequestMessage::User>(&message)) asked += user->text;
  EXPECT_NE(asked.find("只留决定"), std::string::npos);
  EXPECT_EQ(rig.meta("s1")->event_count, rig.log("s1").size());
}

TEST(InputPrep, PlanSwitchesOnOnceAndRunsATaskInPlanMode) {
  DriverRig rig;
  rig.stored("s1");
  // The second round finds plan mode already on: the reply is the same, but the log must still
  // hold a single note afterwards.
  for (int round = 0; round < 2; ++round) {
    const auto plan = rig.send("s1", "/plan");
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->final_text, std::string(kPlanEnteredReply));
    // Empty even in the first round, although that round writes a note to the log; the switch is
    // not reported as a turn event.
    EXPECT_TRUE(plan->new_events.empty());
  }
  const auto log = rig.log("s1");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, EventKind(EventKind::Note{std::string(kPlanOnNote), true}));
  EXPECT_TRUE(rig.meta("s1")->plan_mode);

  const auto task = rig.send("s1", "  /plan 调研缓存  ");
  ASSERT_TRUE(task) << task.error().text;
  // Plan mode is already on here, so no switch note comes first and the turn start is the front
  // event. Its input is the task without the command and the outer blanks.
  const auto* started = std::get_if<EventKind::TurnStarted>(&task->new_events.front().kind);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->user_input, "调研缓存");
  EXPECT_NE(rig.t.scripted->requests.back().system.value_or("").find("【计划模式】"), std::string::npos);
}

TEST(SessionMethods, CancelReachesApprovalsQuestionsSubtasksAndTheTurn) {
  DriverRig rig;
  SessionMethodServices services;
  services.active_turns = rig.services->active_turns;
  services.questions = PendingQuestions{};
  services.tasks = TaskHub::create(3);
  ActiveSubtask child;
  child.task_id = "subtask-1";
  // The subtask is filed under its parent session, while its questions are filed under its own
  // task id. Cancelling "s1" therefore has to go through the subtask to reach the question of
  // "subtask-1".
  services.tasks->register_subtask("s1", child);
  const auto own =
      services.questions->register_questions("s1", {AskQuestion{"q1", "", "继续？", {}, false, ""}});
  const auto childs =
      services.questions->register_questions("subtask-1", {AskQuestion{"q2", "", "子问？", {}, false, ""}});
  // The result tells only whether a turn was running. It is false here even though the subtask and
  // both questions are cancelled, as the next checks show.
  EXPECT_FALSE(cancel_session(services, "s1"));
  EXPECT_TRUE(child.cancel.is_cancelled());
  EXPECT_FALSE(services.questions->has_pending("s1"));
  EXPECT_FALSE(services.questions->has_pending("subtask-1"));

  const CancelToken token;
  // The map holds a copy of the token, and copies share their state, so the cancel is visible
  // through the local one below.
  services.active_turns->turns.emplace("s1", token);
  EXPECT_TRUE(turn_active(services, "s1"));
  EXPECT_TRUE(cancel_session(services, "s1"));
  EXPECT_TRUE(token.is_cancelled());
}

TEST(PlanSwitch, WithoutALiveLogTheNoteIsStoredAndPublished) {
  DriverRig rig;
  InputSources& input = rig.services->input;
  // The null pointer stands for a session without a live log, which makes the switch work on the
  // store.
  const auto missing = toggle_plan_mode(input, "nobody", nullptr, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (AppError{AppErrorKind::NotFound, "session 'nobody'"}));

  // Two stored events make 3 the next sequence number, which the note of the switch must take.
  rig.stored("s1", {EventKind::Note{"一"}, EventKind::Note{"二"}});
  EXPECT_EQ(toggle_plan_mode(input, "S1", nullptr, true).error(),
            (AppError{AppErrorKind::NotFound, "session 'S1'"}));  // ids are compared byte for byte
  // A flag registered for the session must follow the stored mode; the test keeps its own pointer
  // to watch it.
  const PlanModeFlag flag = std::make_shared<std::atomic<bool>>(false);
  put_plan_flag(*rig.t.services.plan_flags, "s1", flag);
  const auto on = toggle_plan_mode(input, "s1", nullptr, true);
  ASSERT_TRUE(on) << on.error().text;
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(on->dump(), R"({"session_id":"s1","plan_mode":true,"changed":true})");
  EXPECT_TRUE(flag->load());
  const auto log = rig.log("s1");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].seq, 3u);
  EXPECT_EQ(log[2].kind, EventKind(EventKind::Note{std::string(kPlanOnNote), true}));
  EXPECT_EQ(bus_events(rig.bus), std::vector<SessionEvent>{log[2]});

  // Repeating the switch succeeds with changed false and appends no second note.
  const auto again = toggle_plan_mode(input, "s1", nullptr, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"session_id":"s1","plan_mode":true,"changed":false})");
  EXPECT_EQ(rig.log("s1").size(), 3u);

  // The flag is already true at this point; setting it explicitly makes sure that the false read
  // below comes from the switch.
  flag->store(true);
  const auto off = toggle_plan_mode(input, "s1", nullptr, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(rig.log("s1").back().kind, EventKind(EventKind::Note{std::string(kPlanOffNote), false}));
  EXPECT_FALSE(rig.meta("s1")->plan_mode);

  // With no earlier events the note's numbering has to start at 1.
  rig.stored("empty");
  ASSERT_TRUE(toggle_plan_mode(input, "empty", nullptr, true));
  EXPECT_EQ(rig.log("empty").front().seq, 1u);
  // The switch updates a registered flag but does not create one for a session that has none.
  EXPECT_FALSE(find_plan_flag(*rig.t.services.plan_flags, "empty"));
}

}  // namespace
}  // namespace agent::app::input_prep_test
