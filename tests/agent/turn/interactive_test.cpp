// User-interactive calls: questions answered, dismissed, timed out, refused while another waits or
// dismissed in a non-interactive turn; a question and an ordinary call of one answer; a plan
// approval that leaves plan mode and saves the plan file; a form card.
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent/core/ask_user.hpp"
#include "agent/core/exit_plan.hpp"
#include "agent/core/form_card.hpp"
#include "support/temp_dir.hpp"
#include "turn_fixture.hpp"

namespace turn_test {
namespace {

// Acts on each question or form as soon as it is announced: the reply waits in its channel.
class Responder final : public agent::EventListener {
 public:
  // `Nothing` leaves the request open, so it ends by its own time-out.
  enum class Act { Answer, Dismiss, Nothing };
  Responder(agent::PendingQuestions questions, agent::PendingForms forms, Act act,
            std::vector<std::string> labels = {"A"})
      : questions_(std::move(questions)), forms_(std::move(forms)), act_(act), labels_(std::move(labels)) {}

  void on_event(const agent::SessionEvent& event) override {
    if (const auto* asked = std::get_if<agent::EventKind::QuestionAsked>(&event.kind)) {
      // One inner list for each question, in question order: `{{"A"}}` answers the single question
      // of `ask_args` and is recorded as `{"pick":["A"]}`.
      if (act_ == Act::Answer) questions_.answer(asked->request_id, {labels_}, "s1");
      if (act_ == Act::Dismiss) questions_.dismiss(asked->request_id, "s1");
    }
    if (const auto* asked = std::get_if<agent::EventKind::FormAsked>(&event.kind)) {
      agent::FormPayload payload;
      payload.values = Json{{"name", "王"}};
      if (act_ == Act::Answer) forms_.submit(asked->request_id, payload, "s1");
      if (act_ == Act::Dismiss) forms_.dismiss(asked->request_id, "s1");
    }
  }

 private:
  // Held by value, yet the tests answer the rig's own questions through it: copies of these
  // registries share their pending entries.
  agent::PendingQuestions questions_;
  agent::PendingForms forms_;
  Act act_;
  std::vector<std::string> labels_;
};

// The id becomes the key of the answer in the result, so tests that use the default look for
// `pick`.
Json ask_args(std::string id = "pick") {
  return Json{{"questions",
               Json::array({Json{{"id", std::move(id)},
                                 {"question", "选哪个?"},
                                 {"options", Json::array({Json{{"label", "A"}}, Json{{"label", "B"}}})}}})}};
}

// Drops the notice flag, which these tests don't look at. Agent, calls and arguments live in the
// coroutine's frame, but the conversation is a reference and must outlive the run.
asio::awaitable<void> step(std::shared_ptr<agent::Agent> made, agent::Conversation& convo,
                           std::vector<agent::ToolCall> calls, agent::ToolStepArgs args) {
  bool notice = false;
  co_await agent::run_tool_step(std::move(made), convo, std::move(calls), args, notice);
}

// The word in the full-width brackets tells why there is no answer: `user` here, `timeout` in the
// cases where nobody replies.
const std::string kDismissedByUser =
    R"(tool_result q ok {"answers":{},"dismissed":true,"note":"用户未回答（user），请自行选择合理默认继续，不要反复追问"})";

// Each way of ending a question is a successful tool result, so the model can go on with a
// default. The `question_resolved` event follows the result, and its flag tells whether there was
// an answer.
TEST(InteractiveCall, QuestionAnsweredDismissedTimedOutAndUnderPolicyNever) {
  struct Case {
    const char* name;
    Responder::Act act;
    agent::ApprovalPolicy policy;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"answered",
       Responder::Act::Answer,
       agent::ApprovalPolicy::OnRequest,
       {"tool_invoked q", "question_asked", R"(tool_result q ok {"answers":{"pick":["A"]}})",
        R"(question_resolved true user {"pick":["A"]})"}},
      {"dismissed",
       Responder::Act::Dismiss,
       agent::ApprovalPolicy::OnRequest,
       {"tool_invoked q", "question_asked", kDismissedByUser, "question_resolved false user {}"}},
      {"timed out",
       Responder::Act::Nothing,
       agent::ApprovalPolicy::OnRequest,
       {"tool_invoked q", "question_asked",
        R"(tool_result q ok {"answers":{},"dismissed":true,"note":"用户未回答（timeout），请自行选择合理默认继续，不要反复追问"})",
        "question_resolved false timeout {}"}},
      {"policy never",
       Responder::Act::Answer,
       agent::ApprovalPolicy::Never,
       {"tool_invoked q",
        R"(tool_result q ok {"answers":{},"dismissed":true,"note":"非交互回合，提问不可用（已自动忽略）"})"}},
  };
  // The last case has a responder that would answer, but policy Never refuses before
  // `question_asked` is recorded, so it has nothing to act on and no resolving event follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tools.register_tool(std::make_shared<agent::AskUserTool>());
    agent::AgentPolicy policy;
    policy.approval = c.policy;
    auto made = rig.build({}, policy);
    auto convo = conversation();
    // Must be in place before the step runs: the reply is given from within the announcement, and
    // an unheard question would time out.
    agent::add_event_listener(convo.log, std::make_shared<Responder>(rig.questions, rig.forms, c.act));
    run(step(made, convo, {tool_call("q", "ask_user", ask_args())}, {}));
    EXPECT_EQ(lines(convo), c.expected);
    // However the question ended, its entry must be gone, or the next question of the session
    // would be refused as busy.
    EXPECT_FALSE(rig.questions.has_pending("s1"));
  }
}

TEST(InteractiveCall, NonInteractiveTurnsAndASecondQuestionWhileOneWaits) {
  Rig rig;
  rig.tools.register_tool(std::make_shared<agent::AskUserTool>());
  auto made = rig.build();
  const std::string dismissed =
      R"(tool_result q ok {"answers":{},"dismissed":true,"note":"非交互回合，提问不可用（已自动忽略）"})";
  // The agent keeps its default policy here; only the scope of the turn differs. Each of the three
  // scopes is enough by itself to make the turn non-interactive.
  const std::vector<std::pair<const char*, agent::TurnScope>> scopes = {
      {"sub-task", agent::TurnScope().with_in_subtask(true)},
      {"unattended origin", agent::TurnScope().with_turn_origin({agent::TurnOrigin::kUnattended})},
      {"override full", agent::TurnScope().with_policy_override({std::nullopt, agent::ApprovalPolicy::Full})},
  };
  for (const auto& [name, scope] : scopes) {
    SCOPED_TRACE(name);
    auto convo = conversation();
    agent::ToolStepArgs args;
    args.scope = scope;
    run(step(made, convo, {tool_call("q", "ask_user", ask_args())}, args));
    // Two events only: the question is neither announced nor resolved, because it was not filed.
    EXPECT_EQ(lines(convo), (std::vector<std::string>{"tool_invoked q", dismissed}));
  }

  // Nobody answers: the first question waits (and times out) while the others are refused.
  auto convo = conversation();
  // The third call has an empty question list on purpose. It shows that the check for a waiting
  // question comes before the check of the arguments: `z` is told that the session is busy, not
  // that its questions are missing.
  run(step(made, convo,
           {tool_call("q", "ask_user", ask_args()), tool_call("r", "ask_user", ask_args("other")),
            tool_call("z", "ask_user", Json{{"questions", Json::array()}})},
           {}));
  const std::string busy =
      R"(tool_result r err {"error":"已有待答提问/待确认表单在途，请等待用户处理后再发起新提问"})";
  // The refusals of `r` and `z` are recorded while `q` is still waiting, so both stand before the
  // result of the earlier call.
  EXPECT_EQ(
      lines(convo),
      (std::vector<std::string>{
          "tool_invoked q", "question_asked", "tool_invoked r", busy, "tool_invoked z",
          R"(tool_result z err {"error":"已有待答提问/待确认表单在途，请等待用户处理后再发起新提问"})",
          R"(tool_result q ok {"answers":{},"dismissed":true,"note":"用户未回答（timeout），请自行选择合理默认继续，不要反复追问"})",
          "question_resolved false timeout {}"}));
  // With the session idle, bad arguments are reported as such.
  auto idle = conversation();
  run(step(made, idle, {tool_call("z", "ask_user", Json{{"questions", Json::array()}})}, {}));
  EXPECT_EQ(lines(idle),
            (std::vector<std::string>{
                "tool_invoked z", R"(tool_result z err {"error":"ask_user 参数无效：questions 不能为空"})"}));
}

TEST(InteractiveCall, AQuestionAndAnInstantCallOfOneAnswerRunTogether) {
  Rig rig;
  // The question's own time-out and the user's waits are hang guards far above a loaded machine's
  // times: the user answers once the question is listed and the instant call has ended, which it
  // does only when it does not wait for the answer.
  rig.questions = agent::PendingQuestions::with_timeout(120s);
  // Atomic because the user thread polls it while the step is running.
  std::atomic<int> done = 0;
  auto echo = std::make_shared<FakeTool>("echo");
  echo->done = &done;
  rig.tools.register_tool(echo);
  rig.tools.register_tool(std::make_shared<agent::AskUserTool>());
  auto made = rig.build();
  auto convo = conversation();
  // Stays -1 if the user thread doesn't get as far as answering. A plain int will do, as it is
  // read only after `join()`.
  int done_before_answer = -1;
  std::thread user([&] {
    // One deadline for both loops, and shorter than the question's 120 s. If the instant call did
    // wait for the answer, the second loop would give up after 90 s, note 0 and still answer, so
    // the test would fail on its expectation and not hang.
    const auto guard = std::chrono::steady_clock::now() + 90s;
    while (rig.questions.list("s1").empty() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(2ms);
    while (done.load() == 0 && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(2ms);
    done_before_answer = done.load();
    const auto asked = rig.questions.list("s1");
    if (!asked.empty()) rig.questions.answer(asked.at(0).request_id, {{"B"}}, "s1");
  });
  run(step(made, convo, {tool_call("q", "ask_user", ask_args()), tool_call("e", "echo")}, {}));
  // Needed before the checks below, and before `rig` and `done` go out of scope, since the thread
  // holds references to them.
  user.join();
  EXPECT_EQ(done_before_answer, 1);  // the instant call did not wait for the question
  // Echo ended first, yet its result comes last: results of calls that ran are recorded in call
  // order once the join is over. The resolving event goes directly behind the result of its
  // question.
  EXPECT_EQ(lines(convo), (std::vector<std::string>{"tool_invoked q", "question_asked", "tool_invoked e",
                                                    R"(tool_result q ok {"answers":{"pick":["B"]}})",
                                                    R"(question_resolved true user {"pick":["B"]})",
                                                    R"(tool_result e ok {"echo":{}})"}));
}

// Four model replies drive one turn: a write refused in plan mode, the plan, the same write again,
// and a closing text. The second write passes only if the approval takes effect within the running
// turn.
TEST(InteractiveCall, ApprovedPlanLeavesPlanModeAndSavesTheFileBeforeTheNextWrite) {
  test_support::TempDir root;
  Rig rig;
  rig.tools.register_tool(std::make_shared<agent::ExitPlanTool>());
  agent::ToolTraits write_traits;
  write_traits.path_params = {"path"};
  write_traits.capability = "fs:write";
  // The fake only echoes its arguments, so no `a.txt` appears. Whether the write was let through
  // is read from the events.
  rig.tools.register_tool(std::make_shared<FakeTool>("write_file", write_traits));
  agent::GuardList guards;
  guards.add(agent::plan_mode_guard());
  auto made = rig.build(std::move(guards));
  rig.model->replies = {calls_reply({tool_call("w1", "write_file", Json{{"path", "a.txt"}})}),
                        calls_reply({tool_call("p", "exit_plan", Json{{"plan", "# 计划\n1. 写 a.txt"}})}),
                        calls_reply({tool_call("w2", "write_file", Json{{"path", "a.txt"}})}),
                        text_reply("完成")};
  auto convo = conversation();
  agent::add_event_listener(convo.log,
                            std::make_shared<Responder>(rig.questions, rig.forms, Responder::Act::Answer,
                                                        std::vector<std::string>{agent::kPlanApproveLabel}));
  // Shared between the test and the turn's scope. Approval clears the flag itself, which is how
  // later steps of the same turn, and the check after the run, see the change.
  auto plan_mode = std::make_shared<std::atomic<bool>>(true);
  agent::TurnLoopArgs args;
  args.input = "做吧";
  // The plan file is saved below this root, in `.zel/plans`.
  args.roots = agent::RootList{root.path()};
  const auto result = run(turn(made, convo, args, agent::TurnScope().with_plan_mode(plan_mode)));
  ASSERT_TRUE(result);
  EXPECT_FALSE(plan_mode->load());

  const auto plans = root.path() / ".zel" / "plans";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(plans)) files.push_back(entry.path());
  // Must stop the test here if nothing was saved, because `files[0]` is read next.
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]+-[0-9]+[.]md"))) << name;
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "# 计划\n1. 写 a.txt");

  const auto all = lines(convo);
  // Fixes the indices used below: 0 and 1 open the turn, 2 to 5 are the refused write (message,
  // invocation, guard, result), 6 to 10 the plan (message, invocation, question, result,
  // resolution), 11 to 13 the second write, 14 the closing message and 15 the end of the turn.
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all[4], "guard_decision w1 pre-execute plan_mode");
  EXPECT_EQ(all[8], "question_asked");
  // The path stands in the result twice, as a field and within the text for the model, and both
  // must name the file found on disk.
  EXPECT_EQ(all[9], R"(tool_result p ok {"approved":true,"plan_saved":true,"plan_path":")" +
                        files[0].string() + R"(","output":"计划已批准，计划存于 )" + files[0].string() +
                        R"(。现在开始按计划实现：先按计划第一步动手，逐步推进并在每步后自我校验。"})");
  // The `j` delimiter is needed because the text contains a closing bracket followed by a quote,
  // which would end a plain raw string after `(Recommended`.
  EXPECT_EQ(all[10], R"j(question_resolved true user {"plan_approval":["批准并开始实现 (Recommended)"]})j");
  EXPECT_EQ(all[12], "tool_invoked w2");
  EXPECT_EQ(all[13], R"(tool_result w2 ok {"echo":{"path":"a.txt"}})");
}

// A form goes the way of a question, with four events: invoked, asked, result, resolved.
TEST(InteractiveCall, FormCardSubmittedAndDismissed) {
  const Json card =
      Json{{"title", "核对"},
           {"fields", Json::array({Json{{"key", "name"}, {"label", "姓名"}, {"type", "text"}}})}};
  for (const auto act : {Responder::Act::Answer, Responder::Act::Dismiss}) {
    // A new rig for each act, so that no pending form or listener of the first run reaches the
    // second.
    Rig rig;
    rig.tools.register_tool(std::make_shared<agent::FormCardTool>());
    auto made = rig.build();
    auto convo = conversation();
    agent::add_event_listener(convo.log, std::make_shared<Responder>(rig.questions, rig.forms, act));
    run(step(made, convo, {tool_call("f", "form_card", card)}, {}));
    const auto all = lines(convo);
    // Guards the indexing below. The message shows the second event, if there is one, since an
    // early refusal would be found there.
    ASSERT_EQ(all.size(), 4u) << (all.size() > 1 ? all[1] : "");
    EXPECT_EQ(all[1], "form_asked");
    if (act == Responder::Act::Answer) {
      // Compared by prefix: the outcome and the submitted values are fixed here, whatever follows
      // them is left open.
      EXPECT_TRUE(all[2].starts_with(R"(tool_result f ok {"outcome":"submitted","values":{"name":"王"})"))
          << all[2];
      EXPECT_TRUE(all[3].starts_with(R"(form_resolved true user {"outcome":"submitted")")) << all[3];
    } else {
      EXPECT_EQ(all[3], "form_resolved false user {}");
    }
    EXPECT_FALSE(rig.forms.has_pending("s1"));
  }
}

}  // namespace
}  // namespace turn_test

namespace turn_test {
namespace {

// Drops the step (cancels its task) once the question is filed.
asio::awaitable<void> drop_when_filed(agent::PendingQuestions questions, asio::cancellation_signal& signal) {
  // The timer yields to the `io_context` that also runs the step. A loop without a wait would
  // block that one thread, and the question would not get filed.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (questions.list("s1").empty()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Terminal cancellation is the kind that a coroutine started by `co_spawn` responds to by
  // default.
  signal.emit(asio::cancellation_type::terminal);
}

// Dropping differs from a user's stop: the step's coroutine is cancelled from outside while one
// call waits for an answer and another is still running.
TEST(InteractiveCall, ADroppedStepReleasesItsEntriesAndRecordsNothingMore) {
  Rig rig;
  // Together with the 30 s tool this keeps both calls unfinished when the signal comes. If
  // cancelling had no effect, they would end by themselves and leave results in the log.
  rig.questions = agent::PendingQuestions::with_timeout(30s);
  rig.tools.register_tool(std::make_shared<agent::AskUserTool>());
  rig.tools.register_tool(std::make_shared<FakeTool>("slow", agent::ToolTraits{}, 30s));
  auto made = rig.build();
  auto convo = conversation();
  // Run by hand instead of through `run()`, because the step must be started with a cancellation
  // slot bound to its completion handler.
  asio::io_context io;
  asio::cancellation_signal signal;
  bool aborted = false;
  bool notice = false;
  const std::vector<agent::ToolCall> calls = {tool_call("q", "ask_user", ask_args()), tool_call("w", "slow")};
  const agent::ToolStepArgs args;
  // An exception in the handler tells that the step was cut short; a step that finished would pass
  // null. Everything it refers to lives in this function until `io.run()` returns.
  asio::co_spawn(
      io, agent::run_tool_step(made, convo, calls, args, notice),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  asio::co_spawn(io, drop_when_filed(rig.questions, signal), asio::detached);
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(rig.questions.has_pending("s1"));
  // The log ends with the invocations. Neither a tool result nor a `question_resolved` may follow,
  // although the pending entry has been released.
  EXPECT_EQ(lines(convo), (std::vector<std::string>{"tool_invoked q", "question_asked", "tool_invoked w"}));
}

// Records the identity that its calls see in their scope.
class WhoAmI final : public agent::Tool {
 public:
  // Collects over both turns of the test, one entry for each call.
  std::vector<std::string> seen;
  agent::ToolSpec spec() const override { return agent::tool_spec_new("whoami", ""); }
  asio::awaitable<agent::ToolCallResult> call(Json, const agent::ToolContext& ctx) override {
    const auto identity = ctx.scope.caller_identity();
    // A dash marks a call without identity, so it can't be mistaken for an inherited one.
    seen.push_back(identity ? identity->user : "-");
    co_return agent::ToolOutput{Json("ok"), true};
  }
};

TEST(SubagentTurn, BindsOnlyTheCallerIdentityAndAsksForNoQueuedInput) {
  Rig rig;
  auto whoami = std::make_shared<WhoAmI>();
  rig.tools.register_tool(whoami);
  auto made = rig.build();
  const agent::TurnScope outer =
      agent::TurnScope().with_caller_identity(agent::CallerIdentity{"t", "parent", {}});
  // The second element spells out its type because a braced list needs one common element type.
  for (const auto& identity :
       {std::optional(agent::CallerIdentity{"t", "child", {}}), std::optional<agent::CallerIdentity>()}) {
    // Two replies give two steps: the first calls the tool, the second ends the turn with text.
    rig.model->replies = {calls_reply({tool_call("a", "whoami")}), text_reply("done")};
    auto convo = conversation("sub");
    const auto result = run(
        agent::run_subagent_turn(made, convo, "task", nullptr, identity, std::nullopt, std::nullopt, outer));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, agent::TurnEndReason::Completed);
    EXPECT_EQ(result->steps, 2u);
  }
  // The second turn has no identity of its own and sees none. The `parent` of the outer scope must
  // not show through, or a sub-task would act under its caller's name.
  EXPECT_EQ(whoami->seen, (std::vector<std::string>{"child", "-"}));
}

}  // namespace
}  // namespace turn_test
