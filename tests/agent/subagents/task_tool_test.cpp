// The task tool: its descriptor per session, the checks of a call with their texts, the foreground run
// with its reply and relayed events, what a sub-agent may call, and the background run's receipt.
#include "agent/subagents/subagent_rig.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>

namespace subagent_rig {
namespace {

using turn_test::calls_reply;
using turn_test::text_reply;
using turn_test::tool_call;

// Runs the task tool against the rig's fakes, with sub-agents that follow scripted replies. A
// foreground call answers with the sub-agent's final text; a background call answers at once with
// an id, and its outcome arrives later as a receipt through the hub's injector. Most tests end by
// checking that the hub lists nothing and counts no slot for the parent, because a leftover slot
// would use up the session's limit of four. Replies have to be set before the call that uses them.
agent::TurnScope only_agents(std::vector<std::string> names) {
  // The three overrides are the admitted tools, the admitted agent types and the model; a null
  // leaves that one unrestricted.
  return agent::TurnScope{}.with_turn_overrides(
      agent::TurnOverrides{nullptr, agent::make_name_list(std::move(names)), nullptr});
}

using TaskToolTest = SubagentTest;

TEST_F(TaskToolTest, SpecListsTheProfilesTheSessionAdmits) {
  // Without a turn scope the description names both built-in types.
  const agent::ToolSpec spec = task_->spec();
  EXPECT_EQ(spec.name, "task");
  const std::string lines =
      "可选类型：\n- general-purpose: "
      "全能子任务执行者，可用与主代理相同的全部工具，适合独立完成一个子任务。\n- explore: "
      "只读调研型子智能体：读代码、搜内容、查网页、列计划，不做任何修改。调研/摸底/"
      "信息收集任务优先派给它。\n缺省 "
      "general-purpose。";
  EXPECT_NE(spec.description.find(lines), std::string::npos) << spec.description;
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"prompt":{"type":"string","description":"交给子智能体的完整子任务描述（自包含）"},)"
      R"("description":{"type":"string","description":"可选：子任务 3-5 词短描述（便于展示）"},)"
      R"("subagent_type":{"type":"string","enum":["general-purpose","explore"],"description":"子智能体类型；缺省 general-purpose"},)"
      R"("background":{"type":"boolean","description":"true = 后台执行（立即返回，完成后自动通知）；缺省 false 前台等待结果"}},)"
      R"("required":["prompt"]})");
  EXPECT_FALSE(spec.traits.read_only);

  // A session admitting only "explore" sees only it, in the description and the enum.
  const agent::ToolSpec narrowed = task_->spec_for(only_agents({"explore"}));
  // Searched with its colon, the form a line of the type list has.
  EXPECT_EQ(narrowed.description.find("general-purpose:"), std::string::npos);
  // The default follows the restriction: general-purpose is not admitted here, so the first
  // admitted type takes its place.
  EXPECT_NE(narrowed.description.find("\n缺省 explore。"), std::string::npos);
  EXPECT_EQ(narrowed.parameters["properties"]["subagent_type"]["enum"].dump(), R"(["explore"])");
  // The step loop offers the tool as the session sees it.
  const auto offered = main_->tools().list_tool_specs(only_agents({"explore"}));
  const auto it = std::ranges::find(offered, std::string("task"), &agent::ToolSpec::name);
  ASSERT_NE(it, offered.end());
  EXPECT_EQ(it->parameters["properties"]["subagent_type"]["enum"].dump(), R"(["explore"])");

  // An unreadable registry lists nothing and defaults to general-purpose.
  profiles_->poisoned = true;
  const agent::ToolSpec empty = task_->spec();
  EXPECT_NE(empty.description.find("可选类型：\n\n缺省 general-purpose。"), std::string::npos);
  // The enum stays in the schema as an empty array.
  EXPECT_EQ(empty.parameters["properties"]["subagent_type"]["enum"].dump(), "[]");
}

TEST_F(TaskToolTest, RefusalsComeInOrderWithTheirTexts) {
  // One refused call: `before` changes the fakes just ahead of it, `expected` is the full error
  // text.
  struct Case {
    const char* name;
    Json args;
    agent::TurnScope scope;
    std::function<void()> before;
    std::string expected;
  };
  // Gives back a step that switches off one profile when it is run, not when the table is built,
  // since the loop restores the profiles before each case. The name is a literal, so keeping its
  // pointer is enough.
  const auto disable = [this](const char* name) {
    return [this, name] {
      for (auto& p : profiles_->profiles)
        if (p.name == name) p.enabled = false;
    };
  };
  // Some cases also settle which check wins. In "disabled" the type explore is both switched off
  // and outside the admitted types, and the text speaks of the first. "case differs" shows that
  // type names must match exactly. The types offered in a refusal are those that are enabled and
  // admitted, so "not admitted" offers explore alone. "no injector" works because this test does
  // not install one.
  const std::vector<Case> cases = {
      {"no prompt", Json{{"description", "d"}}, {}, {}, "task: 'prompt' is required"},
      {"prompt not text", Json{{"prompt", 5}}, {}, {}, "task: 'prompt' is required"},
      {"depth 2",
       Json{{"prompt", "p"}},
       agent::TurnScope{}.with_subagent_depth(2),
       {},
       "task: 子智能体递归深度已达上限 2（拒绝继续 fan-out）"},
      {"case differs",
       Json{{"prompt", "p"}, {"subagent_type", "Explore"}},
       {},
       {},
       "task: 未知子智能体类型 'Explore'。可用：general-purpose、explore"},
      {"disabled", Json{{"prompt", "p"}, {"subagent_type", "explore"}}, only_agents({"general-purpose"}),
       disable("explore"), "task: 子智能体类型 'explore' 已停用。可用：general-purpose"},
      {"not admitted",
       Json{{"prompt", "p"}, {"subagent_type", "general-purpose"}},
       only_agents({"explore"}),
       {},
       "task: 子智能体类型 'general-purpose' 不在当前会话的可用范围（本会话限定的类型除外）。可用：explore"},
      {"none enabled",
       Json{{"prompt", "p"}},
       {},
       [this] { profiles_->profiles.clear(); },
       "task: 未知子智能体类型 'general-purpose'。可用：（无已启用类型）"},
      {"poisoned", Json{{"prompt", "p"}}, {}, [this] { profiles_->poisoned = true; }, "子智能体注册表不可用"},
      {"model",
       Json{{"prompt", "p"}},
       {},
       [this] { resolver_->failure = "模型配置目录不可用"; },
       "task: 子智能体类型 'general-purpose' 的模型不可用：模型配置目录不可用"},
      {"no injector",
       Json{{"prompt", "p"}, {"background", true}},
       {},
       {},
       "task: 后台执行不可用（当前环境未装配完成注入器）。请去掉 background 参数前台执行"},
  };
  for (const auto& c : cases) {
    // The cases share the fakes, so what the previous one changed is put back first; otherwise a
    // cleared list or a failing resolver would decide the later cases.
    profiles_->profiles = agent::builtin_subagent_profiles();
    profiles_->poisoned = false;
    resolver_->failure.reset();
    if (c.before) c.before();
    const agent::ToolOutput out = call(c.args, context("s1", c.scope));
    EXPECT_EQ(error_of(out), c.expected) << c.name;
    // Nothing stays registered or counted after a refusal.
    EXPECT_TRUE(hub_->list("s1").empty()) << c.name;
    EXPECT_EQ(hub_->children("s1"), 0u) << c.name;
  }
  // Covers all the cases above: each refusal came before a model was called.
  EXPECT_EQ(sub_->calls, 0);

  // Without the main agent nothing can start.
  auto orphan = agent::TaskHub::create(2);
  // This hub has had no set_agent call, while profiles and resolver are the working ones.
  agent::TaskTool lonely(orphan, profiles_, resolver_);
  auto out = turn_test::run([&]() -> asio::awaitable<agent::ToolCallResult> {
    Json args = Json::parse(R"({"prompt":"p"})");
    const agent::ToolContext ctx = context();
    co_return co_await lonely.call(std::move(args), ctx);
  }());
  // The refusal is an ordinary result that holds an error text, not a failed call.
  EXPECT_EQ(out->value["error"], "task: 子智能体不可用（agent 句柄未注入或已释放）");
}

TEST_F(TaskToolTest, FifthRunOfASessionIsRefusedOthersAreNot) {
  std::vector<agent::ChildSlot> held;
  // Slots held by the test stand for four running sub-agents, so none has to be kept running.
  for (int i = 0; i < 4; ++i) held.push_back(*hub_->acquire_child_slot("s1"));
  EXPECT_EQ(error_of(call(Json{{"prompt", "p"}})), "task: 子智能体并发已达上限 4（等已有子任务完成后再派）");
  // The refused call has not taken a slot of its own.
  EXPECT_EQ(hub_->children("s1"), 4u);
  sub_->replies = {text_reply("other session")};
  // The limit is counted per parent, so a full "s1" does not hold up "s2".
  EXPECT_TRUE(call(Json{{"prompt", "p"}}, context("s2")).ok);
  // Dropping one slot leaves three. The next call takes the fourth and gives it back when it ends,
  // hence the 3 at the end.
  held.pop_back();
  sub_->replies = {text_reply("after one ended")};
  const auto out = call(Json{{"prompt", "p"}});
  EXPECT_EQ(out.value["final"], "after one ended");
  EXPECT_EQ(hub_->children("s1"), 3u);
}

TEST_F(TaskToolTest, ForegroundRunAnswersTheFinalTextAndRelaysEveryEvent) {
  sub_->replies = {text_reply("结论")};
  const agent::ToolOutput out = call(Json{{"prompt", "p"}});
  ASSERT_TRUE(out.ok) << out.value.dump();
  // The id differs from run to run, so it is read from the answer and put into the expected texts.
  const std::string id = out.value["task_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("subtask-" + std::to_string(::getpid()) + "-[0-9]+"))) << id;
  // The event count in the answer must equal what the sink received, 4 for a run of a single model
  // step.
  EXPECT_EQ(out.value.dump(), R"({"task_id":")" + id +
                                  R"(","final":"结论","steps":1,"reason":"Completed","events":)" +
                                  std::to_string(sink_events_.size()) + "}");
  ASSERT_EQ(sink_events_.size(), 4u);  // turn_started, user_message, model_message, turn_ended
  for (const auto& e : sink_events_) {
    EXPECT_EQ(e.task_id, id);
    EXPECT_EQ(e.parent, "s1");
  }
  EXPECT_EQ(sink_events_[0].line, "turn_started 1 p");
  // The sub-agent got the default system text, its own registry and the resolver's model.
  ASSERT_EQ(sub_->requests.size(), 1u);
  // The built-in general-purpose profile names no model, so the resolver is asked with an empty
  // name.
  EXPECT_EQ(resolver_->asked, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(hub_->list("s1").empty());
  EXPECT_EQ(hub_->children("s1"), 0u);

  // A model chosen for the caller's turn does not replace the one the profile resolves to.
  auto callers_model = std::make_shared<ScriptedModel>();
  // Puts a model in the third override, the one for the caller's own turn.
  const agent::TurnScope chosen =
      agent::TurnScope{}.with_turn_overrides(agent::TurnOverrides{nullptr, nullptr, callers_model});
  sub_->replies = {text_reply("own model")};
  EXPECT_EQ(call(Json{{"prompt", "p"}}, context("s1", chosen)).value["final"], "own model");
  EXPECT_EQ(callers_model->calls, 0);

  // A final text of 20001 characters is cut after 20000.
  sub_->replies = {text_reply(std::string(20001, 'x'))};
  EXPECT_EQ(call(Json{{"prompt", "p"}}).value["final"], std::string(20000, 'x') + "（已截断）");
  // A failing model fails the call.
  sub_->replies = {std::unexpected(std::string("boom"))};
  // The text is built up in layers: the scripted "boom", the "model error" prefix and the tool's
  // own prefix.
  EXPECT_EQ(error_of(call(Json{{"prompt", "p"}})), "task: 子智能体执行失败：model error: boom");
}

TEST_F(TaskToolTest, SystemTextIsTheProfilesOrTheDefaultWithProjectRules) {
  // Notes the directory it is asked about, "-" for none, and gives the same rules for each.
  struct Rules final : agent::ProjectRulesProvider {
    mutable std::vector<std::string> dirs;
    std::optional<std::string> rules_for(const std::optional<std::filesystem::path>& dir) const override {
      dirs.push_back(dir ? dir->string() : "-");
      return std::string("\n# rules");
    }
  };
  auto rules = std::make_shared<Rules>();
  agent::task_tool_with_rules(task_, rules);
  // Profile 0 is general-purpose. A prompt of nothing but white space counts as none, so the
  // default text is used.
  profiles_->profiles[0].system_prompt = " \n\t";
  // The answers of these two calls are dropped; the test looks at the requests the model received.
  call(Json{{"prompt", "p"}});
  call(Json{{"prompt", "p"}, {"subagent_type", "explore"}});
  const auto system_of = [](const agent::ModelRequest& request) { return request.system.value_or(""); };
  ASSERT_EQ(sub_->requests.size(), 2u);
  // The rules are added after the default text, and below after the profile's own prompt as well.
  EXPECT_EQ(system_of(sub_->requests[0]), std::string(agent::kDefaultSubagentSystem) + "\n# rules");
  EXPECT_TRUE(system_of(sub_->requests[1]).starts_with("你是只读探索型子智能体"));
  EXPECT_TRUE(system_of(sub_->requests[1]).ends_with("\n# rules"));
  // Asked once per call, each time with the root from the caller's context.
  EXPECT_EQ(rules->dirs, (std::vector<std::string>{"/work/root", "/work/root"}));
}

TEST_F(TaskToolTest, SubagentTurnIsNonInteractiveAndLacksQuestionTools) {
  // Both calls come in one reply: c1 goes to a tool the sub-agent has, c2 to one that only the
  // main agent has.
  sub_->replies = {
      calls_reply({tool_call("c1", "form_card", Json{{"title", "T"}}), tool_call("c2", "ask_user")}),
      text_reply("好")};
  const agent::ToolOutput out = call(Json{{"prompt", "p"}});
  ASSERT_TRUE(out.ok);
  std::vector<std::string> results;
  for (const auto& e : sink_events_)
    if (e.line.starts_with("tool_result")) results.push_back(e.line);
  // The form is dismissed at once with an ok result, so the sub-agent can go on, while ask_user is
  // unknown to it although SetUp registered it.
  EXPECT_EQ(
      results,
      (std::vector<std::string>{
          R"(tool_result c1 ok {"answers":{},"dismissed":true,"note":"非交互回合，表单确认不可用（已自动忽略）。请改为文字说明请用户核对，或按当前数据继续"})",
          R"(tool_result c2 err {"error":"unknown tool 'ask_user'"})"}));
  // No form is left waiting for a user who will not see it.
  EXPECT_TRUE(rig_.forms.list().empty());
  // The tools offered to the sub-agent: no task, no ask_user; escalate since the main agent has it.
  std::vector<std::string> offered;
  for (const auto& t : sub_->requests[0].tools) offered.push_back(t.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"escalate", "form_card", "fs_read", "slow"}));
}

// Three levels are tried: the call from "s1" starts the outer sub-agent, that one starts the
// inner, and the inner one's own attempt is refused.
TEST_F(TaskToolTest, NestedSubagentsStopAtDepthTwo) {
  // Without this grant a sub-agent is not offered the task tool at all, and the depth check would
  // not be reached.
  profiles_->profiles[0].task_grant = true;
  // The resolver hands out its models in order, so the outer run gets sub_ and the run it starts
  // gets this one.
  auto inner = add_model();
  sub_->replies = {calls_reply({tool_call("c1", "task", Json{{"prompt", "inner"}})}),
                   text_reply("outer done")};
  inner->replies = {calls_reply({tool_call("c2", "task", Json{{"prompt", "deepest"}})}),
                    text_reply("inner done")};
  const agent::ToolOutput out = call(Json{{"prompt", "p"}});
  // The refusal reaches the inner sub-agent as a tool error it can answer, so both runs still end
  // normally.
  EXPECT_EQ(out.value["final"], "outer done");
  // The inner sub-agent (depth 2) was refused its own sub-agent; its events reached the sink under
  // its own id, with the outer sub-agent's id as parent.
  const auto refused = std::ranges::find_if(sink_events_, [](const SinkEvent& e) {
    return e.line.starts_with("tool_result c2 err") &&
           e.line.find("子智能体递归深度已达上限 2") != std::string::npos;
  });
  ASSERT_NE(refused, sink_events_.end());
  // The parent is the outer sub-agent's id and not "s1": each level reports to the one directly
  // above it.
  EXPECT_TRUE(refused->parent.starts_with("subtask-"));
  EXPECT_NE(refused->task_id, refused->parent);
  // Slots are counted under the direct parent, so both the session and the outer sub-agent must be
  // back at 0.
  EXPECT_EQ(hub_->children("s1"), 0u);
  EXPECT_EQ(hub_->children(refused->parent), 0u);
}

TEST_F(TaskToolTest, AbandonedForegroundCallLeavesNoListingOrSlot) {
  // The first reply goes to the slow tool, so the run is in the middle of a tool call when it is
  // stopped, and the second reply should not be reached.
  sub_->replies = {calls_reply({tool_call("c1", "slow")}), text_reply("never")};
  // The test runs its own io_context because it has to look at the hub halfway through, which a
  // helper that runs to the end does not allow.
  asio::io_context io;
  asio::cancellation_signal stop;
  bool ended = false;
  const auto ctx = std::make_shared<agent::ToolContext>(context());
  // The slot is bound to the completion handler, which is how the signal reaches the coroutine
  // started here.
  asio::co_spawn(io, task_->call(Json{{"prompt", "p"}, {"description", "长任务"}}, *ctx),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&](std::exception_ptr, agent::ToolCallResult) { ended = true; }));
  io.run_for(100ms);
  // The run must still be going at this point; otherwise the empty listing at the end would prove
  // nothing.
  ASSERT_EQ(hub_->list("s1").size(), 1u);
  EXPECT_EQ(hub_->list("s1")[0].description, "长任务");
  EXPECT_EQ(hub_->children("s1"), 1u);
  // Coroutines started with co_spawn heed terminal cancellation by default, so the pending wait
  // inside the call is broken off.
  stop.emit(asio::cancellation_type::terminal);
  // Together with the first 100 ms this stays under the slow tool's 2 s, so an end within it comes
  // from the signal and not from the tool finishing.
  io.run_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(hub_->list("s1").empty());
  EXPECT_EQ(hub_->children("s1"), 0u);
}

TEST_F(TaskToolTest, BackgroundRunAnswersAtOnceAndDeliversItsReceipt) {
  install_injector();
  sub_->replies = {text_reply("背景结论")};
  // Starts at a value no real count here would have, so the 0 checked later must have been written
  // after the call returned.
  std::size_t receipts_at_reply = 99;
  std::vector<agent::SubtaskInfo> listed_at_reply;
  const auto ctx = std::make_shared<agent::ToolContext>(context());
  const auto out = turn_test::run([&]() -> asio::awaitable<agent::ToolCallResult> {
    Json args = Json::parse(R"({"prompt":"p","background":true,"subagent_type":"explore"})");
    auto result = co_await task_->call(std::move(args), *ctx);
    // Read as soon as the call has answered, with no further suspension in between: the run is
    // listed but has delivered nothing yet.
    receipts_at_reply = receipts_.size();
    listed_at_reply = hub_->list("s1");
    co_return result;
  }());
  ASSERT_TRUE(out && out->ok);
  const std::string id = out->value["task_id"];
  // No description was given, so the answer carries the default one.
  EXPECT_EQ(
      out->value.dump(),
      R"({"task_id":")" + id +
          R"(","subagent_type":"explore","description":"子任务","background":true,"note":"已在后台启动，完成后自动通知（<task_result> 消息送达本会话），勿轮询"})");
  EXPECT_EQ(receipts_at_reply, 0u);
  ASSERT_EQ(listed_at_reply.size(), 1u);
  EXPECT_TRUE(listed_at_reply[0].background);
  // turn_test::run comes back after the background task has ended, so its receipt is already here.
  EXPECT_EQ(receipts_, (std::vector<std::string>{"s1 <task_result id=\"" + id +
                                                 "\" state=\"completed\">背景结论</task_result>"}));
  EXPECT_TRUE(hub_->list("s1").empty());
  EXPECT_EQ(hub_->children("s1"), 0u);
  EXPECT_FALSE(sink_events_.empty());
  EXPECT_EQ(sink_events_.front().task_id, id);

  // A failing model gives a failed receipt.
  receipts_.clear();
  sub_->replies = {std::unexpected(std::string("boom"))};
  // The call itself still answers with an id, since the run had merely been started; the failure
  // shows in the receipt.
  const auto failed = call(Json{{"prompt", "p"}, {"background", true}});
  EXPECT_EQ(
      receipts_,
      (std::vector<std::string>{"s1 <task_result id=\"" + failed.value["task_id"].get<std::string>() +
                                "\" state=\"failed\">子任务执行失败：model error: boom</task_result>"}));

  // A fault inside the run ends its task abnormally; the receipt says so, uncut.
  receipts_.clear();
  // One character longer than the 20000 at which a sub-agent's final text is cut, so a cut would
  // show.
  sub_->on_call = [](int) { throw std::runtime_error(std::string(20001, 'z')); };
  const auto faulted = call(Json{{"prompt", "p"}, {"background", true}});
  ASSERT_EQ(receipts_.size(), 1u);
  EXPECT_EQ(receipts_[0], "s1 <task_result id=\"" + faulted.value["task_id"].get<std::string>() +
                              "\" state=\"failed\">子任务异常终止：" + std::string(20001, 'z') +
                              "</task_result>");
  // The entry and the slot are given back after an exception as well.
  EXPECT_TRUE(hub_->list("s1").empty());
  EXPECT_EQ(hub_->children("s1"), 0u);
}

TEST_F(TaskToolTest, BackgroundRunKeepsTheCallersRestrictionsAndSlotUntilDelivered) {
  std::size_t slots_during_delivery = 0;
  // Set in place of install_injector, because the hub keeps the first injector. It reads the slot
  // count while the receipt is being delivered.
  hub_->set_completion_injector([&](std::string, std::string receipt) -> asio::awaitable<void> {
    slots_during_delivery = hub_->children("s1");
    receipts_.push_back(std::move(receipt));
    co_return;
  });
  sub_->replies = {text_reply("ok")};
  // The caller's turn may use just fs_read and task.
  const agent::TurnScope restricted = agent::TurnScope{}.with_turn_overrides(
      agent::TurnOverrides{agent::make_name_list({"fs_read", "task"}), nullptr, nullptr});
  call(Json{{"prompt", "p"}, {"background", true}}, context("s1", restricted));
  // The slot is still taken during delivery, so a run whose receipt is on its way counts towards
  // the limit.
  EXPECT_EQ(slots_during_delivery, 1u);
  ASSERT_EQ(sub_->requests.size(), 1u);
  std::vector<std::string> offered;
  for (const auto& t : sub_->requests[0].tools) offered.push_back(t.name);
  // The sub-agent gets the tools left by both limits: the caller's list removes escalate,
  // form_card and slow, and the profile without a grant removes task.
  EXPECT_EQ(offered, (std::vector<std::string>{"fs_read"}));
}

TEST_F(TaskToolTest, CancelAllEmptiesTheListingAndTheStoppedRunStillReports) {
  install_injector();
  // This reply holds both a text and a tool call, so there is a partial text to report when the
  // run is stopped inside the tool.
  sub_->replies = {agent::ModelReply{std::nullopt, {tool_call("c1", "slow")}, "部分结论", std::nullopt}};
  std::vector<std::string> cancelled;
  std::size_t listed_before = 0;
  const auto ctx = std::make_shared<agent::ToolContext>(context());
  turn_test::run([&]() -> asio::awaitable<void> {
    Json args = Json::parse(R"({"prompt":"a","background":true})");
    auto first = co_await task_->call(std::move(args), *ctx);
    // Gives the background run 50 ms to get its reply and enter the slow tool before it is
    // cancelled.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(50ms);
    co_await pause.async_wait(asio::use_awaitable);
    listed_before = hub_->list("s1").size();
    // Cancelling empties the listing at once, without waiting for the run to wind down; a second
    // call therefore finds nothing to cancel.
    cancelled = hub_->cancel_all("s1");
    EXPECT_TRUE(hub_->list("s1").empty());
    EXPECT_TRUE(hub_->cancel_all("s1").empty());
    EXPECT_EQ(cancelled, std::vector<std::string>{(*first).value["task_id"].get<std::string>()});
  }());
  EXPECT_EQ(listed_before, 1u);
  ASSERT_EQ(receipts_.size(), 1u);
  // A cancelled run reports as completed, with the text it had so far.
  EXPECT_EQ(receipts_[0],
            "s1 <task_result id=\"" + cancelled.at(0) + "\" state=\"completed\">部分结论</task_result>");
  // The slot is checked after the run has really ended, since cancelling clears the listing and
  // the slot is given back separately.
  EXPECT_EQ(hub_->children("s1"), 0u);
}

}  // namespace
}  // namespace subagent_rig
