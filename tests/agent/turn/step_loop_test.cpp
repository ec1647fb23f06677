// The agent, its policy and the step loop: the builder and its defaults, the turn's end reasons,
// usage and final text, queued input, reasoning, model failures and the turn-end hook.
#include "turn_fixture.hpp"

namespace turn_test {
namespace {

// The model is the one part that must be supplied. Without a gate of its own the agent still
// builds, but allows nothing for a session and refuses each request put to it.
TEST(Agent, BuildNeedsAModelAndDefaultsToARefusingGate) {
  auto failed = agent::AgentBuilder{}.build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "agent not configured: model seam is required");
  EXPECT_EQ(agent::AgentError::model("boom").display(), "model error: boom");
  EXPECT_EQ(agent::AgentError::other("plain").display(), "plain");

  auto built = agent::AgentBuilder{}.with_model(std::make_shared<ScriptedModel>()).build();
  ASSERT_TRUE(built);
  // The first star unwraps the expected value, the second the pointer to the agent.
  const auto& made = **built;
  EXPECT_FALSE(made.approvals().allows_all("s1"));
  EXPECT_FALSE(made.approvals().allows_group("s1", "g"));
  const auto answer = run(made.approvals().request_approval("s1", tool_call("a", "A"), "why", std::nullopt));
  // `auto` as the source tells this refusal from one given by a user.
  EXPECT_EQ(answer, (agent::ApprovalAnswer{"auto", false, std::nullopt}));

  const agent::AgentPolicy policy = made.policy_snapshot();
  EXPECT_EQ(policy.max_steps, 500u);
  EXPECT_EQ(policy.approval, agent::ApprovalPolicy::OnRequest);
  EXPECT_EQ(policy.identity, (agent::CallerIdentity{"default", "anon", {}}));
}

TEST(Agent, PolicySnapshotsOverridesAndSetOnceSlots) {
  auto made = *agent::AgentBuilder{}.with_model(std::make_shared<ScriptedModel>()).build();
  // A snapshot is a copy: it keeps 500 steps after the update below sets 7, so a holder isn't
  // affected by later changes.
  const agent::AgentPolicy before = made->policy_snapshot();
  agent::AgentPolicy changed = before;
  changed.max_steps = 7;
  made->policy_update(changed);
  EXPECT_EQ(before.max_steps, 500u);
  EXPECT_EQ(made->policy_snapshot().max_steps, 7u);

  const agent::TurnScope plain;
  // Without an override the scope yields the agent's current policy, here with the updated limit.
  EXPECT_EQ(made->turn_policy_snapshot(plain), changed);
  // Each half of an override counts separately: the empty limit leaves the agent's 7 in force
  // while the approval policy is replaced. With `2u` given, the limit becomes 2.
  const auto only_policy = plain.with_policy_override({std::nullopt, agent::ApprovalPolicy::Full});
  EXPECT_EQ(made->turn_policy_snapshot(only_policy).approval, agent::ApprovalPolicy::Full);
  EXPECT_EQ(made->turn_policy_snapshot(only_policy).max_steps, 7u);
  const auto both = plain.with_policy_override({2u, agent::ApprovalPolicy::Never});
  EXPECT_EQ(made->turn_policy_snapshot(both).max_steps, 2u);

  auto first = std::make_shared<FakeHooks>();
  EXPECT_FALSE(made->hooks());
  EXPECT_TRUE(made->set_hooks(first));
  // The slot takes the first value only. A second call returns false and leaves `first` in place.
  EXPECT_FALSE(made->set_hooks(std::make_shared<FakeHooks>()));
  EXPECT_EQ(made->hooks(), first);
}

struct LoopCase {
  const char* name;
  // Counts model calls of one turn: with 2, the loop ends after the second reply and its tool
  // calls.
  std::uint64_t max_steps;
  std::vector<agent::ModelOutcome> replies;
  int cancel_at_call;  // 0: never; -1: before the turn; n: while the n-th model call runs
  std::vector<std::string> queued;
  std::vector<std::string> expected;
  // Checked apart from the events, since a model call that fails leaves no event of its own.
  int model_calls;
  std::optional<std::string> final_text;
  std::optional<std::string> error;  // the display of a returned failure
};

agent::ModelReply reasoning_reply(std::string reasoning, std::string text) {
  agent::ModelReply reply = text_reply(std::move(text));
  reply.reasoning = std::move(reasoning);
  return reply;
}

// Only the input count varies; it is the number after `usage:` in the `turn_ended` line.
agent::ModelReply usage_reply(agent::ModelReply reply, std::uint64_t input) {
  reply.usage = agent::ModelUsage{input, 1, std::nullopt};
  return reply;
}

TEST(StepLoop, EndReasonsStepsAndEventsOfEachCase) {
  // Stops are looked at between stages: a token set during the model call still lets the reply be
  // recorded, but its tool call isn't invoked. At limit 2 the second reply's call does run before
  // the turn ends, and usage stays at 10 because that reply reported none. With the token set, a
  // failing model counts as a stop and not as an error.
  const std::vector<LoopCase> cases = {
      {"step limit 0",
       0,
       {},
       0,
       {},
       {"turn_started 1 hi", "user_message hi", "turn_ended 1 max_steps 0"},
       0,
       std::nullopt,
       std::nullopt},
      {"token set before the turn",
       500,
       {},
       -1,
       {},
       {"turn_started 1 hi", "user_message hi", "turn_ended 1 stopped 0"},
       0,
       std::nullopt,
       std::nullopt},
      {"token set during a tool-call reply",
       500,
       {calls_reply({tool_call("a", "echo")})},
       1,
       {},
       {"turn_started 1 hi", "user_message hi", "model_message - a", "turn_ended 1 stopped 1"},
       1,
       std::nullopt,
       std::nullopt},
      {"limit 2 reached",
       2,
       {usage_reply(calls_reply({tool_call("a", "echo")}), 10), calls_reply({tool_call("b", "echo")})},
       0,
       {},
       {"turn_started 1 hi", "user_message hi", "model_message - a", "tool_invoked a",
        R"(tool_result a ok {"echo":{}})", "model_message - b", "tool_invoked b",
        R"(tool_result b ok {"echo":{}})", "turn_ended 1 max_steps 2 usage:10"},
       2,
       std::nullopt,
       std::nullopt},
      {"queued input, then blank and padded reasoning",
       500,
       {reasoning_reply(" \n\t ", "first"), reasoning_reply("  think ", "second")},
       0,
       {"more"},
       {"turn_started 1 hi", "user_message hi", "model_message first", "user_message more",
        "reasoning [  think ]", "model_message second", "turn_ended 1 completed 2"},
       2,
       "second",
       std::nullopt},
      {"failing model",
       500,
       {std::unexpected(std::string("HTTP 500"))},
       0,
       {},
       {"turn_started 1 hi", "user_message hi"},
       1,
       std::nullopt,
       "model error: HTTP 500"},
      {"failing model, token set",
       500,
       {std::unexpected(std::string("HTTP 500"))},
       1,
       {},
       {"turn_started 1 hi", "user_message hi", "turn_ended 1 stopped 1"},
       1,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tools.register_tool(std::make_shared<FakeTool>("echo"));
    agent::AgentPolicy policy;
    policy.max_steps = c.max_steps;
    auto made = rig.build({}, policy);
    auto hooks = std::make_shared<FakeHooks>();
    made->set_hooks(hooks);
    rig.model->replies.assign(c.replies.begin(), c.replies.end());
    agent::CancelToken token;
    // `args.cancel` below gets a copy of the token, and cancelling the original from `on_call`
    // still reaches the turn: copies share one state.
    if (c.cancel_at_call < 0) token.cancel();
    rig.model->on_call = [&](int n) {
      if (n == c.cancel_at_call) token.cancel();
    };
    std::deque<std::string> queue(c.queued.begin(), c.queued.end());
    agent::TurnLoopArgs args;
    args.input = "hi";
    args.cancel = token;
    // Asked when a reply without tool calls would end the turn. A text becomes the next user
    // message and leads to another step, as `more` does after `first`; nothing lets the turn
    // complete.
    args.next_input = [&]() -> std::optional<std::string> {
      if (queue.empty()) return std::nullopt;
      std::string next = queue.front();
      queue.pop_front();
      return next;
    };
    auto convo = conversation();
    const agent::TurnResult result = run(turn(made, convo, std::move(args)));
    EXPECT_EQ(lines(convo), c.expected);
    EXPECT_EQ(rig.model->calls, c.model_calls);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), *c.error);
      // A returned failure leaves the turn without `turn_ended`, and the turn-end hook isn't
      // called either.
      EXPECT_TRUE(hooks->seen.empty());
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->final_text, c.final_text);
      // Only the last entry is compared, because cases with tool calls put entries of their own
      // before it.
      EXPECT_EQ(hooks->seen.back(), "end - " + std::string(agent::turn_end_reason_word(result->reason)));
    }
  }
}

// Blank is judged by Unicode white space, the ideographic space and the no-break space
// included; reasoning with text is recorded as received.
TEST(StepLoop, ReasoningOfUnicodeWhiteSpaceOnlyLeavesNoEvent) {
  struct Case {
    const char* name;
    std::string reasoning;
    std::vector<std::string> recorded;
  };
  // The third case mixes ASCII white space with wide and narrow Unicode spaces. The last shows
  // that blankness is only a test: the spaces around the text are still recorded.
  const std::vector<Case> cases = {
      {"ideographic space", "\u3000", {}},
      {"no-break spaces", "\u00a0\u00a0", {}},
      {"mixed white space", "\u3000 \u00a0\n\u2003\u202f", {}},
      {"text between them", "\u3000想\u00a0", {"reasoning [\u3000想\u00a0]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto made = rig.build();
    rig.model->replies = {reasoning_reply(c.reasoning, "done")};
    auto convo = conversation();
    agent::TurnLoopArgs args;
    args.input = "hi";
    ASSERT_TRUE(run(turn(made, convo, args)));
    std::vector<std::string> recorded;
    for (const auto& line : lines(convo))
      if (line.starts_with("reasoning")) recorded.push_back(line);
    // An empty list here means that the event is left out, not that it is recorded with empty
    // text.
    EXPECT_EQ(recorded, c.recorded);
  }
}

TEST(StepLoop, UsageIsTheLastReportedAndTheTurnNumberCountsEndedTurns) {
  Rig rig;
  rig.tools.register_tool(std::make_shared<FakeTool>("echo"));
  auto made = rig.build();
  // The second reply reports no usage, so the first turn keeps the 5 of its first step. Its empty
  // text still counts as a final text, `""` and not a missing value.
  rig.model->replies = {usage_reply(calls_reply({tool_call("a", "echo")}), 5), text_reply(""),
                        usage_reply(text_reply("again"), 9)};
  auto convo = conversation();
  agent::TurnLoopArgs args;
  args.input = "one";
  const agent::TurnResult first = run(turn(made, convo, args));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->usage, (agent::ModelUsage{5, 1, std::nullopt}));
  EXPECT_EQ(first->final_text, "");
  EXPECT_EQ(first->steps, 2u);
  args.input = "two";
  const agent::TurnResult second = run(turn(made, convo, args));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->turn, 2u);
  // The one ended turn in the log makes this turn 2. Steps and usage start afresh: 1 step and 9,
  // with nothing added from the first turn.
  EXPECT_EQ(lines(convo).back(), "turn_ended 2 completed 1 usage:9");
}

TEST(StepLoop, OverridesFilterOfferedToolsAndAttachmentsReachTheUserMessage) {
  Rig rig;
  rig.tools.register_tool(std::make_shared<FakeTool>("echo"));
  rig.tools.register_tool(std::make_shared<FakeTool>("other"));
  auto made = rig.build();
  auto convo = conversation();
  agent::TurnLoopArgs args;
  args.input = "hi";
  agent::TurnOverrides overrides;
  overrides.tools = agent::make_name_list({"other"});
  agent::TurnAttachments attachments;
  attachments.files.push_back(agent::FileRef{"a.txt", "attachments/a.txt", 3, "text"});
  const agent::CallerIdentity user{"t", "u", {}};
  // The scope is built from the outside in: the attachment scope hands its scope to this function,
  // which adds overrides and identity and runs the turn. The captures are references, so these
  // locals must live until `run` returns.
  agent::ScopedTurn inner = [&](agent::TurnScope scope) {
    return agent::enter_turn_scope(overrides, &user, made, convo, args, std::move(scope));
  };
  const auto result = run(agent::enter_attachment_scope(attachments, inner, {}));
  ASSERT_TRUE(result);
  ASSERT_EQ(rig.model->requests.size(), 1u);
  // Both tools are registered, but the request to the model lists only the one named by the
  // override.
  ASSERT_EQ(rig.model->requests[0].tools.size(), 1u);
  EXPECT_EQ(rig.model->requests[0].tools[0].name, "other");
  // Event 0 is `turn_started`, so the user message is at 1. `std::get` throws if another kind
  // stands there.
  const auto& message = std::get<agent::EventKind::UserMessage>(convo.log.events[1].kind);
  EXPECT_EQ(message.files, attachments.files);
}

}  // namespace
}  // namespace turn_test
