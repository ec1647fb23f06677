// The tool step: the gating order and the event order, the join's call order, the approval decision
// with each of its answers, the denial notes of a turn, post-execute guards and hooks, and the call
// summary.
#include <boost/asio/redirect_error.hpp>

#include <tuple>

#include "turn_fixture.hpp"

namespace turn_test {
namespace {

// Closes the first guard denial of a turn in full; the short note below only recalls it in later
// ones.
const std::string kLongNote =
    "请勿换用其它工具或变通手段达成同一目的，也不要原样重试；请简要说明情况后停下，等待用户的进一步指示。";
const std::string kShortNote = "重申前述要求：勿绕道、勿重试，停下等待用户指示。";

// The lambda copies both strings, as the guard is kept and called after this function has
// returned.
std::shared_ptr<agent::Guard> deny_named(std::string tool, std::string reason) {
  return std::make_shared<FakeGuard>("fake", [tool, reason](const agent::GuardContext& ctx) {
    return ctx.call.name == tool ? agent::GuardDecision::deny(reason) : agent::GuardDecision::allow();
  });
}

// The flag goes in and out: set on entry, it makes a denial use the short note, and a denial with
// the long note sets it. It is a reference and must outlive the coroutine.
asio::awaitable<void> step(std::shared_ptr<agent::Agent> made, agent::Conversation& convo,
                           std::vector<agent::ToolCall> calls, agent::ToolStepArgs args, bool& notice) {
  co_await agent::run_tool_step(std::move(made), convo, std::move(calls), args, notice);
}

// Calls are gated one after another. The results of `a` and `c` are known during gating and
// recorded there; `b` runs for 20 ms, and its result waits for the join, behind that of the later
// `c`.
TEST(ToolStep, RefusedCallsAreRecordedAtOnceAndRunCallsAfterTheJoin) {
  Rig rig;
  rig.tools.register_tool(std::make_shared<FakeTool>("B", agent::ToolTraits{}, 20ms));
  rig.tools.register_tool(std::make_shared<FakeTool>("C"));
  agent::GuardList guards;
  guards.add(deny_named("C", "no C"));
  auto made = rig.build(std::move(guards));
  auto convo = conversation();
  bool notice = false;
  run(step(made, convo, {tool_call("a", "A"), tool_call("b", "B", Json{{"x", 1}}), tool_call("c", "C")}, {},
           notice));
  // The unknown tool gets no note and doesn't use up the long one: the denial of `c`, which comes
  // after it, still carries it in full.
  EXPECT_EQ(lines(convo), (std::vector<std::string>{
                              "tool_invoked a",
                              R"(tool_result a err {"error":"unknown tool 'A'"})",
                              "tool_invoked b",
                              "tool_invoked c",
                              "guard_decision c pre-execute fake",
                              R"(tool_result c err {"error":"denied: no C；)" + kLongNote + R"("})",
                              R"(tool_result b ok {"echo":{"x":1}})",
                          }));
  EXPECT_TRUE(notice);
}

TEST(ToolStep, CancelledStepTurnListHookRefusalAndPostExecuteGuards) {
  Rig rig;
  rig.tools.register_tool(std::make_shared<FakeTool>("echo"));
  rig.tools.register_tool(std::make_shared<FakeTool>("secret"));
  agent::GuardList guards;
  // Registered for the phase after the call only, so this guard has no say in whether a tool runs.
  guards.add(std::make_shared<FakeGuard>(
      "post",
      [](const agent::GuardContext& ctx) {
        if (ctx.call.id == "p") return agent::GuardDecision::deny("leak");
        // By then the call has run and there is nothing left to approve. The output of `q` passes
        // unchanged and no approval event appears.
        return agent::GuardDecision::need_approval("ignored after the call");
      },
      std::vector{agent::GuardPhase::PostExecute}));
  auto made = rig.build(std::move(guards));

  {  // token set before the step: only results
    auto convo = conversation();
    agent::ToolStepArgs args;
    args.cancel = agent::CancelToken();
    args.cancel->cancel();
    bool notice = false;
    // The unknown `nope` gets the same text as `echo`: the token is looked at before the tool is,
    // and no `tool_invoked` is recorded.
    run(step(made, convo, {tool_call("a", "echo"), tool_call("b", "nope")}, args, notice));
    EXPECT_EQ(lines(convo), (std::vector<std::string>{R"(tool_result a err {"error":"cancelled by user"})",
                                                      R"(tool_result b err {"error":"cancelled by user"})"}));
  }
  {  // an empty turn list refuses even unknown names; post guards deny one output and leave the other
    auto convo = conversation();
    agent::ToolStepArgs args;
    agent::TurnOverrides overrides;
    overrides.tools = agent::make_name_list({"echo"});
    args.scope = agent::TurnScope().with_turn_overrides(overrides);
    args.roots = agent::RootList{"/work/r"};
    auto hooks = std::make_shared<FakeHooks>();
    made->set_hooks(hooks);
    // Starts as if a denial had already been noted in this turn, so the refusals below carry the
    // short note.
    bool notice = true;
    run(step(made, convo,
             {tool_call("n", "secret"), tool_call("p", "echo"), tool_call("q", "echo", Json{{"v", 2}})}, args,
             notice));
    EXPECT_EQ(
        lines(convo),
        (std::vector<std::string>{
            "tool_invoked n",
            R"(tool_result n err {"error":"工具 'secret' 不在本会话的可用工具清单内（本会话由专家限定可用工具），请改用清单内工具或如实说明无法完成"})",
            "tool_invoked p", "tool_invoked q", "guard_decision p post-execute post",
            R"(tool_result p err {"error":"post-guard denied: leak；)" + kShortNote + R"("})",
            R"(tool_result q ok {"echo":{"v":2}})"}));
    // The call outside the list doesn't reach the hooks. For `p` the hook after the call sees the
    // tool's own result, not the refusal that the guard puts in its place.
    EXPECT_EQ(hooks->seen,
              (std::vector<std::string>{"pre echo /work/r", "pre echo /work/r", R"(post echo ok {"echo":{}})",
                                        R"(post echo ok {"echo":{"v":2}})"}));
    // Changed on the same object, since the agent takes hooks only once.
    hooks->pre_refusal = "blocked";
    auto refused = conversation();
    // A hook's refusal is logged like a guard's, under the name `hook`. The flag is still true
    // from the calls before, hence the short note again.
    run(step(made, refused, {tool_call("h", "echo")}, {}, notice));
    EXPECT_EQ(lines(refused),
              (std::vector<std::string>{
                  "tool_invoked h", "guard_decision h pre-execute hook",
                  R"(tool_result h err {"error":"denied: 权限钩子「检查脚本」拒绝了这次操作：blocked；)" +
                      kShortNote + R"("})"}));
  }
}

// Opens once; a call that waits on it goes on when it opens.
struct Latch {
  // Made by the first `wait()`, because it needs the executor of the coroutine that waits. If the
  // latch opens earlier, no timer is needed at all.
  std::optional<asio::steady_timer> timer;
  bool open = false;

  asio::awaitable<void> wait() {
    // Ending the wait isn't taken as proof that the latch is open: the flag decides. There is no
    // lock, so `wait` and `release` must run on the same thread.
    while (!open) {
      if (!timer) timer.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      // Cancelling the timer is the normal way to wake up. It arrives as an error code, which
      // would be thrown without `redirect_error`.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  void release() {
    // Set before the cancel, so that a woken waiter finds the latch open and leaves its loop.
    open = true;
    if (timer) timer->cancel();
  }
};

// Echoes its arguments once `after` (if any) has opened, then opens `done`.
class ChainTool final : public agent::Tool {
 public:
  // The pointers are borrowed. The latches and the list must outlive the tool; the test declares
  // them before its rig, which is destroyed first.
  ChainTool(std::string name, Latch* after, Latch* done, std::vector<std::string>* finished)
      : spec_(agent::tool_spec_new(std::move(name), "chain")),
        after_(after),
        done_(done),
        finished_(finished) {}
  agent::ToolSpec spec() const override { return spec_; }
  asio::awaitable<agent::ToolCallResult> call(Json args, const agent::ToolContext&) override {
    if (after_) co_await after_->wait();
    // Noted before `done_` opens, so the tool that waits on it can only be noted later.
    finished_->push_back(spec_.name);
    done_->release();
    co_return agent::ToolOutput{Json{{"echo", args}}, true};
  }

 private:
  agent::ToolSpec spec_;
  Latch* after_;
  Latch* done_;
  std::vector<std::string>* finished_;
};

// A waits for B and B for C, so they finish as C, B, A. This works only if all three are under way
// together: run one after another, A would wait for a latch that nobody opens.
TEST(ToolStep, JoinOfCallsThatFinishInReverseKeepsCallOrderAndArgumentKeyOrder) {
  Latch a_done, b_done, c_done;
  std::vector<std::string> finished;
  Rig rig;
  rig.tools.register_tool(std::make_shared<ChainTool>("A", &b_done, &a_done, &finished));
  rig.tools.register_tool(std::make_shared<ChainTool>("B", &c_done, &b_done, &finished));
  rig.tools.register_tool(std::make_shared<ChainTool>("C", nullptr, &c_done, &finished));
  auto made = rig.build();
  auto convo = conversation();
  bool notice = false;
  // The keys are given as `z` before `a`, and `y` before `b`. The echo must show the same order,
  // not a sorted one. A call without arguments gives an empty object, and an array stays an array.
  run(step(made, convo,
           {tool_call("a", "A", Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}}), tool_call("b", "B"),
            tool_call("c", "C", Json::array({2, 1}))},
           {}, notice));
  EXPECT_EQ(finished, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(lines(convo), (std::vector<std::string>{
                              "tool_invoked a",
                              "tool_invoked b",
                              "tool_invoked c",
                              R"(tool_result a ok {"echo":{"z":1,"a":{"y":2,"b":3}}})",
                              R"(tool_result b ok {"echo":{}})",
                              R"(tool_result c ok {"echo":[2,1]})",
                          }));

  auto single = conversation();
  // C depends on no latch, so it can run alone, now that the others are already open. A single
  // call must give the same form of result as one in a join.
  run(step(made, single, {tool_call("c1", "C", Json{{"only", true}})}, {}, notice));
  EXPECT_EQ(lines(single),
            (std::vector<std::string>{"tool_invoked c1", R"(tool_result c1 ok {"echo":{"only":true}})"}));
}

// Runs a whole turn rather than single steps, because it is the turn that carries the flag from
// one step to the next.
TEST(ToolStep, TwoGuardDenialsInTwoStepsGiveTheLongThenTheShortNote) {
  Rig rig;
  rig.tools.register_tool(std::make_shared<FakeTool>("rm"));
  agent::GuardList guards;
  guards.add(deny_named("rm", "no"));
  auto made = rig.build(std::move(guards));
  rig.model->replies = {calls_reply({tool_call("a", "rm")}), calls_reply({tool_call("b", "rm")}),
                        text_reply("ok")};
  auto convo = conversation();
  agent::TurnLoopArgs args;
  args.input = "go";
  ASSERT_TRUE(run(turn(made, convo, args)));
  const auto all = lines(convo);
  // Two events open the turn and each denied call adds four: message, invocation, guard decision,
  // result. The results are therefore at 5 and 9.
  EXPECT_EQ(all[5], R"(tool_result a err {"error":"denied: no；)" + kLongNote + R"("})");
  EXPECT_EQ(all[9], R"(tool_result b err {"error":"denied: no；)" + kShortNote + R"("})");
}

const std::string kPlainDenial =
    "denied: "
    "用户拒绝了这次操作。拒绝针对的是这件事本身，不是只针对当前工具：请勿换用其它工具或变通手段达成同一目的，"
    "也不要原"
    "样重试；请简要说明情况，然后停下等待用户的进一步指示。";

// One row of the table below: the first fields set up tool, session, hook and gate, the last two
// are what must come out.
struct ApprovalCase {
  const char* name;
  agent::ApprovalPolicy policy;
  agent::ToolTraits traits;
  bool allow_all;
  std::vector<std::string> groups;
  std::optional<agent::HookPermission> hook;
  std::optional<agent::ApprovalAnswer> answer;  // the gate's; none: the default gate
  std::vector<std::string> events;
  agent::ApprovalDecision decision;
};

agent::ToolTraits traits(agent::ApprovalMode mode, bool high_risk = false,
                         std::optional<std::string> group = std::nullopt) {
  agent::ToolTraits out;
  out.approval = mode;
  out.high_risk = high_risk;
  out.group = std::move(group);
  return out;
}

TEST(DecideApproval, EachWayOfDeciding) {
  using P = agent::ApprovalPolicy;
  using M = agent::ApprovalMode;
  const std::string requested = "approval_requested a why | x";
  // Approves with a note, so that the table also shows that a note given with an approval doesn't
  // reach the decision.
  const agent::ApprovalAnswer yes{"user", true, "ignored note"};
  // The policies come first: Full approves even a high-risk tool, Never refuses although the
  // session allows all, and Auto approves only on-request tools without high risk. Each logs a
  // request but doesn't ask the gate. A standing permission or a hook's decision logs the outcome
  // alone. What is left goes to the gate, whose answer gives the word at the end of the line.
  const std::vector<ApprovalCase> cases = {
      {"full",
       P::Full,
       traits(M::Always, true),
       false,
       {},
       {},
       yes,
       {requested, "approval_resolved a true policy:full"},
       {true, {}}},
      {"never",
       P::Never,
       traits(M::OnRequest),
       true,
       {},
       {},
       yes,
       {requested, "approval_resolved a false policy:never"},
       {false, {}}},
      {"auto, on-request tool",
       P::Auto,
       traits(M::OnRequest),
       false,
       {},
       {},
       yes,
       {requested, "approval_resolved a true policy:auto"},
       {true, {}}},
      {"auto, high-risk tool",
       P::Auto,
       traits(M::OnRequest, true),
       false,
       {},
       {},
       yes,
       {requested, "approval_resolved a false policy:auto"},
       {false, {}}},
      {"auto, always tool",
       P::Auto,
       traits(M::Always),
       false,
       {},
       {},
       yes,
       {requested, "approval_resolved a false policy:auto"},
       {false, {}}},
      {"session allows all",
       P::OnRequest,
       traits(M::OnRequest),
       true,
       {},
       {},
       yes,
       {"approval_resolved a true auto:approve-all"},
       {true, {}}},
      {"allow-all skips a high-risk tool",
       P::OnRequest,
       traits(M::OnRequest, true),
       true,
       {},
       {},
       yes,
       {requested, "approval_resolved a true user"},
       {true, {}}},
      {"group allowed, even for always",
       P::UnlessTrusted,
       traits(M::Always, true, "mcp:x"),
       false,
       {"mcp:x"},
       {},
       yes,
       {"approval_resolved a true auto:approve-group"},
       {true, {}}},
      {"hook allows",
       P::OnRequest,
       traits(M::Always),
       false,
       {},
       agent::HookPermission::allow(),
       yes,
       {"approval_resolved a true auto:hook-allow"},
       {true, {}}},
      {"hook denies",
       P::OnRequest,
       traits(M::Always),
       false,
       {},
       agent::HookPermission::deny("R", "guard.sh（用户级）"),
       yes,
       {"approval_resolved a false auto:hook-deny"},
       {false, "R", "guard.sh（用户级）"}},
      {"no hook decision, user refuses with a note",
       P::OnRequest,
       traits(M::Always),
       false,
       {},
       agent::HookPermission::no_decision(),
       agent::ApprovalAnswer{"user", false, "  先备份  "},
       {requested, "approval_resolved a false user"},
       {false, "  先备份  "}},
      {"timeout",
       P::OnRequest,
       traits(M::Always),
       false,
       {},
       {},
       agent::ApprovalAnswer{"timeout", false, {}},
       {requested, "approval_resolved a false timeout"},
       {false, {}}},
      {"default gate",
       P::OnRequest,
       traits(M::Always),
       false,
       {},
       {},
       std::nullopt,
       {requested, "approval_resolved a false auto"},
       {false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.gate->all = c.allow_all;
    rig.gate->groups = c.groups;
    // A row without an answer leaves the rig's gate out altogether, so that the refusing default
    // of the builder is what gets tested.
    if (c.answer) rig.gate->answer = *c.answer;
    auto builder = agent::AgentBuilder{}.with_model(rig.model);
    // The builder's steps are called on an rvalue, so it is moved through each of them and
    // assigned back.
    if (c.answer) builder = std::move(builder).with_approvals(rig.gate);
    auto made = *std::move(builder).build();
    if (c.hook) {
      auto hooks = std::make_shared<FakeHooks>();
      hooks->permission = *c.hook;
      made->set_hooks(hooks);
    }
    auto convo = conversation();
    const auto call = tool_call("a", "T", Json{{"cmd", "x"}});
    auto spec = agent::tool_spec_with_traits(agent::tool_spec_new("T", ""), c.traits);
    // The reason `why` and the summary of the input `x` make up the `why | x` of the request
    // event.
    const auto decision =
        run(agent::decide_approval(std::nullopt, "why", *made, convo, call, spec, c.policy, std::nullopt));
    EXPECT_EQ(lines(convo), c.events);
    EXPECT_EQ(decision, c.decision);
  }
}

TEST(DecideApproval, DeniedTextsAndUnlessTrustedThroughTheStep) {
  EXPECT_EQ(agent::tool_denied_text(std::nullopt), kPlainDenial);
  // The size is in bytes: 8 for `denied: ` and 83 characters of 3 bytes each, 8 + 249 = 257. It
  // catches a character lost where the literal is split over lines.
  EXPECT_EQ(kPlainDenial.size(), 257u);
  // A blank note counts as none. One with text is trimmed and changes the advice: the model is
  // told to follow it.
  EXPECT_EQ(agent::tool_denied_text(" \t "), kPlainDenial);
  EXPECT_EQ(
      agent::tool_denied_text("  先备份  "),
      "denied: "
      "用户拒绝了这次操作，附言指示：「先备份」。附言优先：按附言执行；若附言未另行安排，请勿换用其它工具或变"
      "通手段达成被拒的原目的，也不要原样重试。");

  Rig rig;
  rig.gate->answer = agent::ApprovalAnswer{"user", false, " 别动 "};
  rig.tools.register_tool(std::make_shared<FakeTool>("write"));
  agent::ToolTraits read_only;
  // Under UnlessTrusted this is what spares `read` the question; `write`, without the trait, must
  // be approved.
  read_only.read_only = true;
  rig.tools.register_tool(std::make_shared<FakeTool>("read", read_only));
  agent::AgentPolicy policy;
  policy.approval = agent::ApprovalPolicy::UnlessTrusted;
  auto made = rig.build({}, policy);
  auto convo = conversation();
  bool notice = false;
  agent::ToolStepArgs args;
  // Not cancelled here. It is set only so that the gate can be checked for having received the
  // same token.
  args.cancel = agent::CancelToken();
  run(step(made, convo, {tool_call("w", "write"), tool_call("r", "read")}, args, notice));
  EXPECT_EQ(rig.gate->token, args.cancel) << "the gate's request carries the turn's token";
  // Nothing follows the bar because the call has no arguments to sum up. The note is trimmed in
  // the text for the model.
  EXPECT_EQ(
      lines(convo),
      (std::vector<std::string>{
          "tool_invoked w", "approval_requested w policy UnlessTrusted: non-idempotent tool | ",
          "approval_resolved w false user",
          R"(tool_result w err {"error":"denied: 用户拒绝了这次操作，附言指示：「别动」。附言优先：按附言执行；若附言未另行安排，请勿换用其它工具或变通手段达成被拒的原目的，也不要原样重试。"})",
          "tool_invoked r", R"(tool_result r ok {"echo":{}})"}));
  // A user's refusal brings its own instructions and leaves the flag alone, so a later guard
  // denial would still get the long note.
  EXPECT_FALSE(notice);
}

// The parts of the text appear only when there is something to say: a missing or blank reason
// drops the colon, an empty hook name drops the brackets around it. The reason is trimmed.
TEST(DecideApproval, APermissionHooksRefusalIsSaidToBeTheHooks) {
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"guard.sh（用户级）", " 生产目录只读 ", "权限钩子「guard.sh（用户级）」拒绝了这次操作：生产目录只读"},
      {"guard.sh（用户级）", std::nullopt, "权限钩子「guard.sh（用户级）」拒绝了这次操作"},
      {"guard.sh（用户级）", " \t ", "权限钩子「guard.sh（用户级）」拒绝了这次操作"},
      {"", "R", "权限钩子拒绝了这次操作：R"},
  };
  for (const auto& [hook, reason, text] : cases) EXPECT_EQ(agent::hook_denied_cause(hook, reason), text);
}

TEST(ValueDisplayText, SummariesOfCallInputs) {
  // Just at the limit: 240 characters are shown whole, and one more brings the cut.
  const std::string s240(240, 'x');
  // A cut summary says so and how long the whole text is.
  const std::string cut = "…（已截断：全文共 241 字符，请展开“显示全部”查看）";
  // An object with a single key is shown as its bare value, `ls -l` or `5`; with two keys it
  // becomes compact JSON. An empty object gives nothing. A plain string that isn't in an object
  // keeps its JSON quotes.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), ""},           {Json{{"cmd", "ls -l"}}, "ls -l"},
      {Json{{"n", 5}}, "5"},          {Json{{"a", 1}, {"b", "两"}}, R"({"a":1,"b":"两"})"},
      {Json{{"s", s240}}, s240},      {Json{{"s", s240 + "y"}}, s240 + cut},
      {Json::array({1, 2}), "[1,2]"}, {Json("plain"), R"("plain")"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(agent::value_display_text(tool_call("a", "T", input)), expected) << input.dump();
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "字";
  // The limit counts characters, not bytes: 241 characters take 723 bytes here, and the cut falls
  // after 720, the end of the 240th. Cutting at byte 240 would keep only 80. The total in the
  // suffix is 241 as well.
  EXPECT_EQ(agent::value_display_text(tool_call("a", "T", Json{{"s", wide}})), wide.substr(0, 240 * 3) + cut);
}

}  // namespace
}  // namespace turn_test

namespace turn_test {
namespace {

// Throws what it was made with, as a tool whose work ran out of memory or failed inside would.
class ThrowingTool final : public agent::Tool {
 public:
  ThrowingTool(std::string name, std::function<void()> fail)
      : spec_(agent::tool_spec_new(std::move(name), "throws")), fail_(std::move(fail)) {}
  agent::ToolSpec spec() const override { return spec_; }
  asio::awaitable<agent::ToolCallResult> call(Json, const agent::ToolContext&) override {
    // Runs inside the coroutine, so the exception reaches whoever awaits the call and not the code
    // that creates it.
    fail_();
    // Reached only if `fail_` returns; the `co_return` also makes this function a coroutine.
    co_return agent::ToolOutput{Json(), true};
  }

 private:
  agent::ToolSpec spec_;
  std::function<void()> fail_;
};

// Running out of memory gets a fixed text, while another exception's own message is passed on.
// Each failure stays with its call: the step itself doesn't throw, and both results are recorded
// in call order.
TEST(ToolStep, AToolThatRunsOutOfMemoryFailsWithAChineseCause) {
  Rig rig;
  rig.tools.register_tool(std::make_shared<ThrowingTool>("oom", [] { throw std::bad_alloc(); }));
  rig.tools.register_tool(std::make_shared<ThrowingTool>("bad", [] { throw std::runtime_error("坏了"); }));
  auto made = rig.build();
  auto convo = conversation();
  bool notice = false;
  run(step(made, convo, {tool_call("a", "oom"), tool_call("b", "bad")}, {}, notice));
  EXPECT_EQ(lines(convo), (std::vector<std::string>{
                              "tool_invoked a",
                              "tool_invoked b",
                              R"(tool_result a err {"error":"内存不足，操作未能完成"})",
                              R"(tool_result b err {"error":"坏了"})",
                          }));
}

}  // namespace
}  // namespace turn_test
