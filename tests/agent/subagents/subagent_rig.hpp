// Shared set-up of the sub-agent tests: a main agent over fake tools, the task hub, fakes of the
// profile registry, model resolver, event sink and completion injector, and scripted sub-agent models.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/core/ask_user.hpp"
#include "agent/core/form_card.hpp"
#include "agent/tools/escalate_tool.hpp"
#include "agent/tools/task_tool.hpp"
#include "agent/turn/turn_fixture.hpp"

namespace subagent_rig {

using agent::Json;
using turn_test::ScriptedModel;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sets up a main agent whose tools include the task tool, and lets a test run sub-agents without
// real models. A call goes from `call` to the task tool, which reads profiles_, takes a model from
// resolver_ and runs the sub-agent; its events come back through the hub into sink_events_.
// Receipts of background runs reach receipts_ once install_injector has been called. Tests steer a
// run by changing the public fields of the fakes and the replies of sub_ before the call.
class FakeProfiles final : public agent::SubagentRegistry {
 public:
  std::vector<agent::AgentSpec> profiles = agent::builtin_subagent_profiles();
  // When set, read gives nullopt, an unreadable registry, which the tool tells apart from a
  // readable list that is empty.
  bool poisoned = false;
  std::optional<std::vector<agent::AgentSpec>> read() const override {
    if (poisoned) return std::nullopt;
    return profiles;
  }
};

// Hands out the scripted models in order (the last one again when they run out); a failure text
// when `failure` is set.
class FakeResolver final : public agent::SubagentModelResolver {
 public:
  std::vector<std::shared_ptr<ScriptedModel>> models;
  std::optional<std::string> failure;
  // Mutable, like `asked`, because resolve is const in the interface yet has to count and record.
  mutable std::size_t next = 0;
  mutable std::vector<std::optional<std::string>> asked;

  std::expected<std::shared_ptr<agent::ChatModel>, std::string> resolve(
      const std::optional<std::string>& name) const override {
    // Recorded before the failure check, so refused requests are listed too.
    asked.push_back(name);
    if (failure) return std::unexpected(*failure);
    // With two models, calls 0, 1 and 2 get models 0, 1 and 1. The list must not be empty: at()
    // would throw.
    const auto& model = models.at(std::min(next, models.size() - 1));
    ++next;
    return model;
  }
};

// One event relayed from a sub-agent: task_id is its own id, parent the session or outer sub-task
// that started it.
struct SinkEvent {
  std::string task_id;
  std::string parent;
  std::string line;  // turn_test::brief of the event
};

// An escalation sink that keeps every event with its session id.
class RecordingSessionSink final : public agent::SessionEventSink {
 public:
  std::vector<std::pair<std::string, agent::EventKind>> events;
  void emit(const std::string& session_id, agent::EventKind event) override {
    events.emplace_back(session_id, std::move(event));
  }
};

inline agent::ToolTraits read_only() {
  agent::ToolTraits traits;
  traits.read_only = true;
  return traits;
}

class SubagentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.tools.register_tool(std::make_shared<agent::AskUserTool>());
    rig_.tools.register_tool(std::make_shared<agent::FormCardTool>());
    rig_.tools.register_tool(std::make_shared<turn_test::FakeTool>("fs_read", read_only()));
    // The 2 s outlast the 50 and 100 ms after which the cancelling tests look at a run that has
    // called this tool.
    rig_.tools.register_tool(std::make_shared<turn_test::FakeTool>("slow", read_only(), 2s));
    escalate_ = std::make_shared<agent::EscalateTool>(rig_.questions);
    escalate_->escalate_set_sink(parent_events_);
    rig_.tools.register_tool(escalate_);
    task_ = std::make_shared<agent::TaskTool>(hub_, profiles_, resolver_);
    rig_.tools.register_tool(task_);
    main_ = rig_.build();
    // The hub gets the agent last because the two depend on each other: the task tool needs the
    // hub, and the agent is built from the tools.
    hub_->set_agent(main_);
    hub_->set_event_sink(
        [this](const std::string& task, const std::string& parent, const agent::SessionEvent& e) {
          sink_events_.push_back(SinkEvent{task, parent, turn_test::brief(e)});
        });
    sub_ = add_model();
  }

  // The resolver and the test share the model, so replies set later still reach it.
  std::shared_ptr<ScriptedModel> add_model() {
    auto model = std::make_shared<ScriptedModel>();
    resolver_->models.push_back(model);
    return model;
  }

  // Left to the tests because background calls are refused without an injector, and because the
  // hub keeps the first one it is given: a test with its own injector must not call this.
  void install_injector() {
    hub_->set_completion_injector([this](std::string parent, std::string receipt) -> asio::awaitable<void> {
      receipts_.push_back(parent + " " + receipt);
      co_return;
    });
  }

  agent::ToolContext context(std::string session = "s1", agent::TurnScope scope = {}) const {
    agent::ToolContext ctx;
    ctx.roots = {"/work/root"};
    ctx.session_id = std::move(session);
    ctx.scope = std::move(scope);
    return ctx;
  }

  // Calls the task tool and runs the runtime until every task it started has ended.
  agent::ToolOutput call(Json args, agent::ToolContext ctx) {
    auto shared = std::make_shared<agent::ToolContext>(std::move(ctx));
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine frame; captures would live in the lambda object instead.
    return turn_test::run([](std::shared_ptr<agent::TaskTool> tool, Json args,
                             std::shared_ptr<agent::ToolContext> ctx) -> asio::awaitable<agent::ToolOutput> {
      auto result = co_await tool->call(std::move(args), *ctx);
      co_return result ? *result : agent::json_error(result.error());
    }(task_, std::move(args), shared));
  }
  agent::ToolOutput call(Json args) { return call(std::move(args), context()); }

  // Empty for a successful call, so a call that wrongly succeeds fails the comparison with an
  // expected text.
  std::string error_of(const agent::ToolOutput& out) const {
    return out.ok ? "" : out.value.at("error").get<std::string>();
  }

  turn_test::Rig rig_;
  std::shared_ptr<agent::TaskHub> hub_ = agent::TaskHub::create(agent::kMaxSubagentDepth);
  std::shared_ptr<FakeProfiles> profiles_ = std::make_shared<FakeProfiles>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<RecordingSessionSink> parent_events_ = std::make_shared<RecordingSessionSink>();
  std::shared_ptr<agent::EscalateTool> escalate_;
  std::shared_ptr<agent::TaskTool> task_;
  std::shared_ptr<agent::Agent> main_;
  std::shared_ptr<ScriptedModel> sub_;
  std::vector<SinkEvent> sink_events_;
  std::vector<std::string> receipts_;
};

}  // namespace subagent_rig
