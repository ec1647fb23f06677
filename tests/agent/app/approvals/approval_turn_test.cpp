// The approval registry as the agent's gate, through whole turns: the user's answer, the standing
// permissions that later calls pass under, and a turn cancelled before its call was filed.
#include <boost/asio/post.hpp>

#include <algorithm>

#include "agent/app/approvals/approval_registry.hpp"
#include "agent/turn/turn_fixture.hpp"

namespace agent::app::approval_turn_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using turn_test::calls_reply;
using turn_test::text_reply;
using turn_test::tool_call;

// Acts on each announced approval once the tool step has filed it (the request is filed right
// after the announcement, before the turn first waits).
class OnRequested final : public EventListener {
 public:
  OnRequested(asio::any_io_executor executor, std::function<void(const std::string& call_id)> act)
      : executor_(std::move(executor)), act_(std::move(act)) {}
  void on_event(const SessionEvent& event) override {
    if (const auto* requested = std::get_if<EventKind::ApprovalRequested>(&event.kind))
      asio::post(executor_, [act = act_, id = requested->call_id] { act(id); });
  }

 private:
  asio::any_io_executor executor_;
  std::function<void(const std::string&)> act_;
};

// An agent under policy on-request whose guard sends every call to the approval gate, with the
// registry as that gate. The tools "fs_write" (group "fs") and "FS_write" (group "FS").
struct TurnBench {
  asio::io_context io;
  std::shared_ptr<ApprovalRegistry> registry = std::make_shared<ApprovalRegistry>(50ms);
  std::shared_ptr<turn_test::ScriptedModel> model = std::make_shared<turn_test::ScriptedModel>();
  std::shared_ptr<turn_test::FakeHooks> hooks = std::make_shared<turn_test::FakeHooks>();
  std::shared_ptr<Agent> agent;

  TurnBench() {
    ToolRegistry tools;
    for (const auto& [name, group] : {std::pair{"fs_write", "fs"}, std::pair{"FS_write", "FS"}}) {
      ToolTraits traits;
      traits.group = group;
      tools.register_tool(std::make_shared<turn_test::FakeTool>(name, traits));
    }
    GuardList guards;
    guards.add(std::make_shared<turn_test::FakeGuard>(
        "ask", [](const GuardContext&) { return GuardDecision::need_approval("写文件"); }));
    AgentPolicy policy;
    policy.approval = ApprovalPolicy::OnRequest;
    agent = *AgentBuilder{}
                 .with_model(model)
                 .with_tools(std::move(tools))
                 .with_guards(std::move(guards))
                 .with_approvals(registry)
                 .with_policy(std::move(policy))
                 .build();
    agent->set_hooks(hooks);
  }

  // Runs one turn whose model calls `calls` once and then answers "done"; the approval lines it logged.
  std::vector<std::string> turn(Conversation& convo, std::vector<ToolCall> calls,
                                std::optional<CancelToken> cancel = std::nullopt) {
    model->replies = {calls_reply(std::move(calls)), text_reply("done")};
    const std::size_t before = convo.log.events.size();
    TurnLoopArgs args;
    args.input = "go";
    args.cancel = std::move(cancel);
    std::exception_ptr failure;
    asio::co_spawn(io, turn_test::turn(agent, convo, std::move(args)),
                   [&](std::exception_ptr e, TurnResult) { failure = e; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    std::vector<std::string> out;
    for (std::size_t i = before; i < convo.log.events.size(); ++i) {
      std::string line = turn_test::brief(convo.log.events[i]);
      if (line.starts_with("approval_")) out.push_back(std::move(line));
    }
    return out;
  }

  void answer_with(Conversation& convo, std::function<void(const std::string&)> act) {
    add_event_listener(convo.log, std::make_shared<OnRequested>(io.get_executor(), std::move(act)));
  }
};

TEST(ApprovalTurn, TheUsersAnswerThenTheStandingPermissionsOfEachSession) {
  TurnBench bench;
  auto s1 = turn_test::conversation("s1");
  bench.answer_with(s1, [&](const std::string& call_id) {
    EXPECT_TRUE(bench.registry->resolve_pending_approval("s1", call_id, true, "好"));
    bench.registry->allow_all_set("s1");
  });
  EXPECT_EQ(
      bench.turn(s1, {tool_call("c1", "fs_write", Json{{"path", "a.txt"}})}),
      (std::vector<std::string>{"approval_requested c1 写文件 | a.txt", "approval_resolved c1 true user"}));
  EXPECT_EQ(bench.turn(s1, {tool_call("c2", "FS_write")}),
            (std::vector<std::string>{"approval_resolved c2 true auto:approve-all"}));

  auto s2 = turn_test::conversation("s2");
  bench.registry->allow_group_add("s2", "fs");
  bench.answer_with(s2, [&](const std::string& call_id) {
    EXPECT_TRUE(bench.registry->resolve_pending_approval("s2", call_id, false, " 不要 "));
  });
  EXPECT_EQ(bench.turn(s2, {tool_call("c3", "fs_write"), tool_call("c4", "FS_write")}),
            (std::vector<std::string>{"approval_resolved c3 true auto:approve-group",
                                      "approval_requested c4 写文件 | ", "approval_resolved c4 false user"}));
  const auto logged = turn_test::lines(s2);
  EXPECT_NE(
      std::ranges::find(
          logged,
          R"(tool_result c4 err {"error":"denied: 用户拒绝了这次操作，附言指示：「不要」。附言优先：按附言执行；)"
          R"(若附言未另行安排，请勿换用其它工具或变通手段达成被拒的原目的，也不要原样重试。"})"),
      logged.end());
  EXPECT_TRUE(bench.registry->pending_approvals_for_session("s2").empty());
}

TEST(ApprovalTurn, ATurnCancelledWhileItsPermissionHookRunsEndsAtOnce) {
  TurnBench bench;
  CancelToken token;
  bench.hooks->during_permission = [&] { token.cancel(); };
  auto s1 = turn_test::conversation("s1");
  // Left waiting, the call would end by the time-out; the token ends it first.
  EXPECT_EQ(
      bench.turn(s1, {tool_call("c1", "fs_write")}, token),
      (std::vector<std::string>{"approval_requested c1 写文件 | ", "approval_resolved c1 false canceled"}));
  EXPECT_TRUE(bench.registry->pending_approvals_for_session("s1").empty());
  EXPECT_FALSE(bench.registry->resolve_pending_approval("s1", "c1", true, ""));
}

}  // namespace
}  // namespace agent::app::approval_turn_test
