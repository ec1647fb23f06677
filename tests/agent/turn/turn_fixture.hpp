// Shared pieces of the turn tests: a scripted chat model, fake tools, guards, approval gate and
// hooks, a fixed event clock, a one-thread runner and a short form of each logged event.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/step_loop.hpp"

namespace turn_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Json;

// A constant clock makes written logs comparable as text: 1,700,000,000 s after the Unix epoch is
// 2023-11-14T22:13:20Z, the stamp in the golden log.
inline base::SystemTime fixed_time() { return base::SystemTime{} + std::chrono::seconds(1'700'000'000); }

inline agent::Conversation conversation(std::string id = "s1") {
  return agent::Conversation(std::move(id), [] { return fixed_time(); });
}

// Runs the task to its end on one thread and gives back its result.
template <class T>
T run(asio::awaitable<T> task) {
  // A fresh context for each call, so no pending work passes from one test to the next.
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    // When `e` is set the value carries no result, so it is kept only on success.
    if (!e) out = std::move(value);
  });
  // Returns once the context has no work left, which includes coroutines the task spawned
  // detached, not just the task itself. A timer left pending on it would hold the test up until it
  // fired.
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// A separate overload because a void task's completion handler gets only the exception, and there
// is no value to store.
inline void run(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline std::string compact(const Json& value) { return value.dump(); }

// One line per event: its kind and the fields a case looks at; request ids read "R".
inline std::string brief(const agent::SessionEvent& event) {
  using K = agent::EventKind;
  // A kind without a branch below still gives its bare name, so no event drops out of lines().
  std::string out(event.kind.name());
  // The kind is cast to its variant base for the visit. The branches need `if constexpr` because
  // each reads fields that only its own event type has; a plain `if` would not compile.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, K::TurnStarted>) {
          out += " " + std::to_string(e.turn) + " " + e.user_input;
        } else if constexpr (std::is_same_v<E, K::UserMessage>) {
          out += " " + e.text;
        } else if constexpr (std::is_same_v<E, K::Reasoning>) {
          out += " [" + e.text + "]";
        } else if constexpr (std::is_same_v<E, K::ModelMessage>) {
          // Missing text reads "-", so a reply with only the calls s and p gives "model_message -
          // s p".
          out += " " + e.text.value_or("-");
          for (const auto& call : e.tool_calls) out += " " + call.id;
        } else if constexpr (std::is_same_v<E, K::ToolInvoked>) {
          out += " " + e.call.id;
        } else if constexpr (std::is_same_v<E, K::GuardDecision>) {
          // Names the phase and the guard but not what the guard decided.
          out += " " + e.call_id + " " + std::string(agent::guard_phase_word(e.phase)) + " " + e.guard;
        } else if constexpr (std::is_same_v<E, K::ApprovalRequested>) {
          out += " " + e.call_id + " " + e.reason + " | " + e.summary;
        } else if constexpr (std::is_same_v<E, K::ApprovalResolved>) {
          out += " " + e.call_id + " " + (e.approved ? "true " : "false ") + e.by;
        } else if constexpr (std::is_same_v<E, K::ToolResult>) {
          out += " " + e.call_id + " " + (e.ok ? "ok " : "err ") + compact(e.output);
        } else if constexpr (std::is_same_v<E, K::QuestionResolved>) {
          out += std::string(e.answered ? " true " : " false ") + e.by + " " + compact(e.answers);
        } else if constexpr (std::is_same_v<E, K::FormResolved>) {
          out += std::string(e.answered ? " true " : " false ") + e.by + " " + compact(e.values);
        } else if constexpr (std::is_same_v<E, K::TurnEnded>) {
          // Usage is added only when the event has it, and then only the input count: 12 input
          // tokens add " usage:12", while a turn without usage ends as "turn_ended 1 stopped 1".
          out += " " + std::to_string(e.turn) + " " + std::string(agent::turn_end_reason_word(e.reason)) +
                 " " + std::to_string(e.steps) + (e.usage ? " usage:" + std::to_string(e.usage->input) : "");
        }
      },
      static_cast<const K::variant&>(event.kind));
  return out;
}

// Keeps the log's order, so comparing the whole vector checks the sequence of events as well as
// their content.
inline std::vector<std::string> lines(const agent::Conversation& conversation) {
  std::vector<std::string> out;
  for (const auto& event : conversation.log.events) out.push_back(brief(event));
  return out;
}

// A model that answers from a script; each call first runs `on_call` (if set) with its number.
class ScriptedModel final : public agent::ChatModel {
 public:
  // Used from the front, one per call, whichever of the three entries is called. Tests may fill it
  // after the agent is built, since the rig shares this model with the agent.
  std::deque<agent::ModelOutcome> replies;
  std::function<void(int)> on_call;
  int calls = 0;
  // Copies, so a test can look at what was asked after the turn has ended.
  std::vector<agent::ModelRequest> requests;

  asio::awaitable<agent::ModelOutcome> complete(const agent::ModelRequest& request) override {
    requests.push_back(request);
    ++calls;
    // The count is raised first, so the first call gets 1. The hook runs before the script is read
    // and can still add the reply for this very call.
    if (on_call) on_call(calls);
    // An empty script gives plain text without tool calls, so a turn that asks once more gets a
    // final answer rather than another round of tools.
    if (replies.empty()) co_return agent::ModelReply{std::nullopt, {}, "done", std::nullopt};
    agent::ModelOutcome next = std::move(replies.front());
    // The reply was moved out first because pop_front destroys the element.
    replies.pop_front();
    co_return next;
  }
  // Ignores the token limit and shares the script, the count and the request list with complete().
  asio::awaitable<agent::ModelOutcome> complete_with_max_tokens(const agent::ModelRequest& request,
                                                                std::uint64_t) override {
    co_return co_await complete(request);
  }
  // Writes nothing to the sink; the reply arrives only as the returned outcome.
  asio::awaitable<agent::ModelOutcome> stream(const agent::ModelRequest& request,
                                              agent::StreamSink&) override {
    co_return co_await complete(request);
  }
};

inline agent::ModelReply text_reply(std::string text) {
  return agent::ModelReply{std::nullopt, {}, std::move(text), std::nullopt};
}

// The default input is an empty object, as a default-constructed Json would be null.
inline agent::ToolCall tool_call(std::string id, std::string name, Json input = Json::object()) {
  return agent::ToolCall{std::move(id), std::move(name), std::move(input)};
}

// Leaves the text unset rather than empty, which brief() shows as "-".
inline agent::ModelReply calls_reply(std::vector<agent::ToolCall> calls) {
  return agent::ModelReply{std::nullopt, std::move(calls), std::nullopt, std::nullopt};
}

// Answers {"echo": args} after `delay`. With `ignore_cancel` it never looks at the turn's token;
// otherwise it stops early with {"error":"stopped"} once the token is set.
class FakeTool final : public agent::Tool {
 public:
  // With the default delay of 0 ms the loop in call() is skipped, so the tool answers without
  // waiting or looking at the token.
  explicit FakeTool(std::string name, agent::ToolTraits traits = {}, std::chrono::milliseconds delay = 0ms)
      : spec_(agent::tool_spec_with_traits(agent::tool_spec_new(std::move(name), "fake"), std::move(traits))),
        delay_(delay) {}
  bool ignore_cancel = false;
  // Not owned: the vector must outlive the call. Several tools may point to the same one, which
  // then shows the order in which they finished.
  std::vector<std::string>* finished = nullptr;  // names, in finishing order
  std::atomic<int>* done = nullptr;              // counts finished calls

  agent::ToolSpec spec() const override { return spec_; }
  asio::awaitable<agent::ToolCallResult> call(Json args, const agent::ToolContext& ctx) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The end is fixed once, so the time lost on each short wake-up does not add to the delay.
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (std::chrono::steady_clock::now() < until) {
      // The context may carry no token, hence the check before use. Stopping here skips `finished`
      // and `done`, so these record only calls that ran to their end.
      if (!ignore_cancel && ctx.cancel && ctx.cancel->is_cancelled()) co_return agent::json_error("stopped");
      // Short waits let a polite tool notice a cancel within about 5 ms. Waiting on a timer
      // instead of blocking the thread lets other tools and the cancelling coroutine run meanwhile
      // on the single thread.
      timer.expires_after(ignore_cancel ? delay_ : 5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (finished) finished->push_back(spec_.name);
    if (done) ++*done;
    // The inner braces form one key and value, giving an object: the arguments {"q":"天气"} come
    // back as {"echo":{"q":"天气"}}, marked as ok.
    co_return agent::ToolOutput{Json{{"echo", args}}, true};
  }

 private:
  agent::ToolSpec spec_;
  std::chrono::milliseconds delay_;
};

// Decides every call of its phases by `decide`.
class FakeGuard final : public agent::Guard {
 public:
  // Without a phase list the guard is asked only before a tool runs.
  FakeGuard(std::string name, std::function<agent::GuardDecision(const agent::GuardContext&)> decide,
            std::vector<agent::GuardPhase> phases = {agent::GuardPhase::PreExecute})
      : name_(std::move(name)), decide_(std::move(decide)), phases_(std::move(phases)) {}
  std::string name() const override { return name_; }
  std::vector<agent::GuardPhase> phases() const override { return phases_; }
  // The callback gets the context unchanged. To record what it saw, a test can let it capture a
  // variable by reference, though this method is const.
  agent::GuardDecision check(const agent::GuardContext& ctx) const override { return decide_(ctx); }

 private:
  std::string name_;
  std::function<agent::GuardDecision(const agent::GuardContext&)> decide_;
  std::vector<agent::GuardPhase> phases_;
};

// `all` and `groups` act as permissions already given, while the two request methods return the
// preset `answer` at once, approved by "user" unless a test changes it.
class FakeGate final : public agent::ApprovalGate {
 public:
  bool all = false;
  std::vector<std::string> groups;
  agent::ApprovalAnswer answer{"user", true, std::nullopt};
  // Counts single and group requests together, so 0 shows that nobody was asked.
  int requests = 0;
  std::optional<agent::CancelToken> token;  // the last request's

  bool allows_all(std::string_view) const override { return all; }
  // Looks only at the group name; the first argument makes no difference.
  bool allows_group(std::string_view, std::string_view group) const override {
    return std::ranges::find(groups, group) != groups.end();
  }
  asio::awaitable<agent::ApprovalAnswer> request_approval(std::string, agent::ToolCall, std::string,
                                                          std::optional<agent::CancelToken> cancel) override {
    ++requests;
    // Each request overwrites the token, also with an empty one if it came without.
    token = std::move(cancel);
    co_return answer;
  }
  asio::awaitable<agent::ApprovalAnswer> request_group_approval(
      std::string, agent::ToolCall, std::string, std::string,
      std::optional<agent::CancelToken> cancel) override {
    ++requests;
    token = std::move(cancel);
    co_return answer;
  }
};

// The four hooks write to one list, `seen`, so a test can check their order relative to each other
// as well as their arguments.
class FakeHooks final : public agent::AgentHooks {
 public:
  std::optional<std::string> pre_refusal;  // a PreToolUse refusal's reason, from the hook "检查脚本"
  agent::HookPermission permission;
  std::vector<std::string> seen;
  std::function<void()> during_permission;  // runs inside the permission hook, before it answers

  asio::awaitable<agent::HookPermission> on_pre_tool_use(std::optional<std::string> cwd, std::string tool,
                                                         Json) override {
    // A missing working directory reads "-", as in "pre echo -".
    seen.push_back("pre " + tool + " " + cwd.value_or("-"));
    // Without a refusal the hook gives no decision, which is not the same as allowing the call.
    co_return pre_refusal ? agent::HookPermission::deny(*pre_refusal, "检查脚本")
                          : agent::HookPermission::no_decision();
  }
  asio::awaitable<void> on_post_tool_use(std::optional<std::string>, std::string tool, bool ok,
                                         std::string head) override {
    seen.push_back("post " + tool + (ok ? " ok " : " err ") + head);
    co_return;
  }
  asio::awaitable<agent::HookPermission> on_permission_request(std::optional<std::string>, std::string tool,
                                                               Json) override {
    seen.push_back("permission " + tool);
    // `permission` is read only after this callback, so the callback can still change the answer.
    if (during_permission) during_permission();
    co_return permission;
  }
  asio::awaitable<void> on_turn_end(std::optional<std::string> cwd, std::string reason) override {
    seen.push_back("end " + cwd.value_or("-") + " " + reason);
    co_return;
  }
};

// An agent over the scripted model with the given tools, guards, gate and policy; the registries
// are attended with 50 ms time-outs.
struct Rig {
  // Model and gate are shared pointers, so a test can script replies or read the request count
  // after build(). The cancel test sets its replies that way.
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  agent::ToolRegistry tools;
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  agent::PendingQuestions questions = agent::PendingQuestions::with_timeout(50ms);
  agent::PendingForms forms = agent::PendingForms::with_timeout(50ms);

  // Guards and policy are arguments rather than members, so a test that needs neither can call
  // build() with nothing.
  std::shared_ptr<agent::Agent> build(agent::GuardList guards = {}, agent::AgentPolicy policy = {}) {
    auto built = agent::AgentBuilder{}
                     .with_model(model)
                     .with_tools(tools)
                     .with_approvals(gate)
                     .with_questions(questions)
                     .with_forms(forms)
                     .with_guards(std::move(guards))
                     .with_policy(std::move(policy))
                     .build();
    return *built;
  }
};

// Runs one turn through the main-session entries.
inline asio::awaitable<agent::TurnResult> turn(std::shared_ptr<agent::Agent> agent,
                                               agent::Conversation& conversation, agent::TurnLoopArgs args,
                                               agent::TurnScope scope = {}) {
  // The agent, arguments and scope live in this coroutine's frame until the turn ends, so callers
  // may pass temporaries. The conversation is held by reference and must outlive the turn; the
  // tests read its log afterwards.
  co_return co_await agent::enter_turn_scope(std::nullopt, nullptr, std::move(agent), conversation,
                                             std::move(args), std::move(scope));
}

}  // namespace turn_test
