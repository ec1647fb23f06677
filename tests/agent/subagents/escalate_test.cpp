// The escalation tool: refused outside a sub-agent, unattended without waiting, and answered,
// dismissed or timed out through the parent session's pending questions.
#include "agent/subagents/subagent_rig.hpp"

namespace subagent_rig {
namespace {

using turn_test::calls_reply;
using turn_test::text_reply;
using turn_test::tool_call;

// Runs the tool in two ways: directly, through EscalateTest::escalate with a hand-made turn scope,
// and inside a whole task call whose scripted sub-agent makes the escalation itself. Both file the
// question under the parent session "s1" named by the scope, and parent_events_ records what that
// session is told. The direct calls have nobody to answer, so they end in a refusal, a note or the
// time-out. The whole run needs a second coroutine on the same executor that polls the registry
// and answers while the task call waits.
Json questions() {
  return Json::parse(
      R"({"questions":[{"id":"q1","question":"用哪种格式？","options":[{"label":"CSV","description":"简单"},{"label":"XLSX","description":"带格式"}]}]})");
}

// Answers the first question filed for "s1" with "XLSX", once it is there.
asio::awaitable<void> answer_when_asked(agent::PendingQuestions registry) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  // Each 1 ms wait suspends this coroutine, which gives the task call on the same executor its
  // turn to file the question.
  while (registry.list("s1").empty()) {
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  // One inner list per question, holding the chosen labels: the single question q1 gets {"XLSX"},
  // which comes back as {"q1":["XLSX"]}.
  std::vector<std::vector<std::string>> answers{std::vector<std::string>{"XLSX"}};
  EXPECT_TRUE(registry.answer(registry.list("s1")[0].request_id, std::move(answers), "s1"));
}

// The arguments are taken by value so that the coroutine frame owns them. The tool receives *ctx
// by reference and needs it alive for as long as the call is suspended.
asio::awaitable<agent::ToolOutput> call_while_answering(std::shared_ptr<agent::TaskTool> task,
                                                        std::shared_ptr<agent::ToolContext> ctx,
                                                        agent::PendingQuestions registry) {
  // Must start before the call is awaited: this coroutine does not go on until the call ends, and
  // the call waits for that answer.
  asio::co_spawn(co_await asio::this_coro::executor, answer_when_asked(registry), asio::detached);
  Json args = Json::object();
  args["prompt"] = "导出";
  auto result = co_await task->call(std::move(args), *ctx);
  co_return *result;
}

// Marks a turn as a sub-agent's at depth 1 below "s1". The lineage lists the agent types from the
// outside in and shows up as the sender of the question: {"general-purpose", "explore"} becomes
// "general-purpose/explore".
agent::TurnScope in_subagent(std::vector<std::string> lineage) {
  return agent::TurnScope{}
      .with_subagent_parent_session("s1")
      .with_subagent_lineage(std::move(lineage))
      .with_in_subtask(true)
      .with_subagent_depth(1);
}

class EscalateTest : public SubagentTest {
 protected:
  // Makes a new tool for each call, so no sink is left over from an earlier one. A failed call is
  // turned into the same JSON error form as a refusal, which lets the tests compare both alike.
  agent::ToolOutput escalate(Json args, agent::TurnScope scope, agent::PendingQuestions registry) {
    agent::EscalateTool tool(std::move(registry));
    tool.escalate_set_sink(parent_events_);
    tool.escalate_set_sink(std::make_shared<RecordingSessionSink>());  // dropped: the first stays
    // The calling session is "sub", not "s1", so events recorded under "s1" show that the parent
    // is taken from the scope.
    const auto ctx = std::make_shared<agent::ToolContext>(context("sub", std::move(scope)));
    auto result = turn_test::run(tool.call(std::move(args), *ctx));
    return result ? *result : agent::json_error(result.error());
  }
};

TEST_F(EscalateTest, RefusedOutsideASubagentAndUnattendedWithoutWaiting) {
  // The questions are well formed, so the refusal can come from nothing but the empty scope.
  EXPECT_EQ(escalate(questions(), {}, rig_.questions).value.dump(),
            R"({"error":"escalate: 仅子代理可用（当前不在子任务上下文）——主会话请直接用 ask_user"})");
  const std::string unattended =
      R"({"unattended":true,"dismissed":true,"note":"无人值守环境，问题未升级（不挂起）。请基于合理假设继续完成任务，并在最终回复中列明所做假设，供用户事后核对。"})";
  // Under these three policies the call gets the unattended note although its arguments hold no
  // questions: the policy is looked at before the arguments are checked.
  for (const auto policy :
       {agent::ApprovalPolicy::Full, agent::ApprovalPolicy::Auto, agent::ApprovalPolicy::Never}) {
    const auto scope =
        in_subagent({"general-purpose"}).with_policy_override(agent::PolicyOverride{std::nullopt, policy});
    EXPECT_EQ(escalate(Json::object(), scope, rig_.questions).value.dump(), unattended);
  }
  // A default-made registry gives the same note without any policy override.
  EXPECT_EQ(
      escalate(Json::object(), in_subagent({"general-purpose"}), agent::PendingQuestions()).value.dump(),
      unattended);
  EXPECT_TRUE(parent_events_->events.empty());
  // With the rig's registry and no override the same empty arguments are now refused as arguments.
  EXPECT_TRUE(escalate(Json::object(), in_subagent({"x"}), rig_.questions)
                  .value["error"]
                  .get<std::string>()
                  .starts_with("escalate: "));
}

TEST_F(EscalateTest, TimeOutAndBusySessionAnswerWithTheirNotes) {
  const auto out = escalate(questions(), in_subagent({"general-purpose", "explore"}), rig_.questions);
  EXPECT_EQ(
      out.value.dump(),
      R"({"dismissed":true,"by":"timeout","note":"用户未在等待窗口内作答。不要反复追问，基于合理假设继续，并在最终回复中列明所做假设"})");
  // The timed-out question has left the registry. Had it stayed, the refusal further down could be
  // due to it and not to the parent's own question.
  EXPECT_TRUE(rig_.questions.list("s1").empty());
  ASSERT_EQ(parent_events_->events.size(), 2u);
  const auto& asked = std::get<agent::EventKind::QuestionAsked>(parent_events_->events[0].second);
  EXPECT_EQ(parent_events_->events[0].first, "s1");
  EXPECT_EQ(asked.questions.at(0).from, "general-purpose/explore");
  const auto& resolved = std::get<agent::EventKind::QuestionResolved>(parent_events_->events[1].second);
  // Both events carry one request id, which is how a listener pairs the end of a question with its
  // start.
  EXPECT_EQ(resolved.request_id, asked.request_id);
  EXPECT_FALSE(resolved.answered);
  EXPECT_EQ(resolved.by, "timeout");

  // The parent already waits for an answer of its own.
  auto own = rig_.questions.register_questions("s1", {agent::AskQuestion{"o", "", "?", {}, false, ""}});
  EXPECT_EQ(escalate(questions(), in_subagent({"general-purpose"}), rig_.questions).value["error"],
            "escalate: 主会话已有待答提问在途，请等待用户处理后再升级（或先用合理假设继续）");
}

TEST_F(EscalateTest, SubagentsQuestionIsAnsweredThroughTheParentSession) {
  // The first reply makes the sub-agent call the tool, the second is its final text once the
  // answer is back.
  sub_->replies = {calls_reply({tool_call("c1", "escalate", questions())}), text_reply("按 XLSX 做了")};
  // A longer wait than the rig's 50 ms, so the answer below arrives in time.
  escalate_ = nullptr;
  auto patient = agent::PendingQuestions::with_timeout(5s);
  auto tool = std::make_shared<agent::EscalateTool>(patient);
  tool->escalate_set_sink(parent_events_);
  // Registered after SetUp has built the main agent. The answering coroutine watches `patient`, so
  // a call that still reached the tool from SetUp would file its question in another registry and
  // go unseen there.
  rig_.tools.register_tool(tool);
  const auto ctx = std::make_shared<agent::ToolContext>(context());
  const auto out = turn_test::run(call_while_answering(task_, ctx, patient));
  EXPECT_EQ(out.value["final"], "按 XLSX 做了");
  // The tool's result is seen by the sub-agent alone, so it is looked up among the relayed events
  // by its call id c1.
  const auto result = std::ranges::find_if(
      sink_events_, [](const SinkEvent& e) { return e.line.starts_with("tool_result c1"); });
  ASSERT_NE(result, sink_events_.end());
  EXPECT_EQ(result->line, R"(tool_result c1 ok {"dismissed":false,"answers":{"q1":["XLSX"]}})");
  ASSERT_EQ(parent_events_->events.size(), 2u);
  EXPECT_EQ(parent_events_->events[0].first, "s1");
  EXPECT_EQ(std::get<agent::EventKind::QuestionAsked>(parent_events_->events[0].second).questions.at(0).from,
            "general-purpose");
  const auto& resolved = std::get<agent::EventKind::QuestionResolved>(parent_events_->events[1].second);
  EXPECT_TRUE(resolved.answered);
  EXPECT_EQ(resolved.by, "user");
  EXPECT_EQ(resolved.answers.dump(), R"({"q1":["XLSX"]})");
}

}  // namespace
}  // namespace subagent_rig
