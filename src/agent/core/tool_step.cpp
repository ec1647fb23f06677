/*
 * Carries a batch of tool calls from request to logged result. run_tool_step first takes the calls
 * one after another through the allow list, hooks, guards, approval and, for interactive tools,
 * the filing of a question or form. The calls that pass are handed together to join_tool_calls,
 * which runs them at the same time through run_tool_call and gives outcomes by index. Back in
 * run_tool_step, post hooks and post guards see each outcome before its result is logged. A call
 * stopped on the way has its result pushed at once instead.
 */
#include "agent/core/tool_step.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "agent/core/approval_text.hpp"
#include "agent/core/ask_user.hpp"
#include "agent/core/exit_plan.hpp"
#include "agent/core/form_card.hpp"
#include "agent/core/pending_interactions.hpp"
#include "agent/core/session_writes.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/core/tool_selection.hpp"
#include "base/exception_text.hpp"
#include "base/text_filters.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace tool_step_detail {

namespace asio = boost::asio;

constexpr std::string_view kLongDenialNote =
    "请勿换用其它工具或变通手段达成同一目的，也不要原样重试；请简要说明情况后停下，等待用户的进一步指示。";
constexpr std::string_view kShortDenialNote = "重申前述要求：勿绕道、勿重试，停下等待用户指示。";
constexpr std::size_t kOutputHeadChars = 300;
// The CancelToken is only read here, not waited on, so the join wakes at this interval to look at
// it.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

bool cancelled(const std::optional<CancelToken>& cancel) { return cancel && cancel->is_cancelled(); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The arguments with the members the tool takes first, in the order its parameters name them, then
// the others as given: a member the tool never reads cannot push one it does read past the card's
// cut. Nothing when the order is already so.
std::optional<Json> read_members_first(const Json& input, const ToolSpec& spec) {
  // Takes properties as the wanted order and appends the rest. With properties path, content and
  // an input of note, content, path the result is path, content, note. Without an object of
  // properties there is no order to follow and the input stays as it is.
  if (!input.is_object() || !spec.parameters.is_object()) return std::nullopt;
  const auto props = spec.parameters.find("properties");
  if (props == spec.parameters.end() || !props->is_object()) return std::nullopt;
  Json ordered = Json::object();
  for (const auto& [name, schema] : props->items()) {
    (void)schema;
    if (const auto found = input.find(name); found != input.end()) ordered[name] = *found;
  }
  for (const auto& [name, value] : input.items())
    if (!ordered.contains(name)) ordered[name] = value;
  if (std::equal(ordered.items().begin(), ordered.items().end(), input.items().begin(),
                 [](const auto& a, const auto& b) { return a.key() == b.key(); }))
    return std::nullopt;
  return ordered;
}

// The note of a guard refusal: the long one once per turn, then the short one.
std::string take_denial_note(bool& denial_notice) {
  // The flag belongs to the caller and is shared by hook refusals, guard denials before and after
  // the call, and approvals denied by a hook: whichever comes first takes the long note.
  const std::string_view note = denial_notice ? kShortDenialNote : kLongDenialNote;
  denial_notice = true;
  return std::string(note);
}

std::string_view non_interactive_note(std::string_view tool) {
  if (tool == "exit_plan") return "非交互回合，计划审批不可用（已自动忽略）。请继续调整计划并等待用户指示";
  if (tool == "form_card")
    return "非交互回合，表单确认不可用（已自动忽略）。请改为文字说明请用户核对，或按当前数据继续";
  return "非交互回合，提问不可用（已自动忽略）";
}

// Nobody can answer a user-interactive call in this turn.
bool non_interactive(bool attended, const AgentPolicy& policy, const TurnScope& scope) {
  if (!attended) return true;
  if (policy.approval == ApprovalPolicy::Never || policy.approval == ApprovalPolicy::Auto) return true;
  if (scope.in_subtask()) return true;
  if (const auto origin = scope.turn_origin(); origin && origin->mode == TurnOrigin::kUnattended) return true;
  if (const auto override = scope.policy_override(); override && override->approval == ApprovalPolicy::Full)
    return true;
  return false;
}

// A user-interactive call filed for the user, or the result that ends it at once.
using Interactive = std::variant<PendingInteraction, ToolOutput>;

// Checks, files, then logs. The request is registered before its event is pushed, because the
// event carries the request_id, and a request that could not be filed leaves no event behind. A
// ToolOutput in the result means nothing was filed; a PendingInteraction owns the registration's
// guard and the reply to wait on.
Interactive prepare_interactive(const Agent& agent, Conversation& conversation, const ToolCall& call,
                                const RootList& roots, const TurnScope& scope) {
  const std::string& session = conversation.id;
  // Both registries count: a session waits on one question, plan or form at a time. This look
  // gives a quick answer; the *_if_idle calls below judge again as they file, since another
  // request may have come in between.
  const auto busy = [&] {
    return agent.questions().has_pending(session) || agent.forms().has_pending(session);
  };
  if (call.name == "exit_plan") {
    constexpr std::string_view kBusy =
        "已有待答提问/计划审批/待确认表单在途，请等待用户处理后再次调用 exit_plan";
    if (!in_plan_mode(scope)) return json_error("当前不在计划模式：exit_plan 仅在计划模式可用");
    auto plan = exit_plan_store(call.input);
    if (!plan) return json_error("exit_plan 参数无效：" + plan.error());
    if (busy()) return json_error(std::string(kBusy));
    auto wait =
        register_questions_if_idle(agent.questions(), &agent.forms(), session, plan_approval_question());
    if (!wait) return json_error(std::string(kBusy));
    push_event(conversation.log,
               EventKind::QuestionAsked{wait->request_id, plan_approval_question(), call.id});
    // The plan and the roots travel with the wait: run_tool_call hands both to save_plan_file once
    // the user approves. The other two kinds leave them empty.
    return PendingInteraction{
        std::move(wait->guard), wait->request_id, PendingInteraction::Kind::Plan, std::move(*plan), roots,
        std::move(wait->reply)};
  }
  if (call.name == "form_card") {
    constexpr std::string_view kBusy = "已有待答提问/计划审批/待确认表单在途，请等待用户处理后再发起新表单";
    if (busy()) return json_error(std::string(kBusy));
    const auto templates = agent.form_templates();
    auto expanded = expand_form_template(call.input, templates.get());
    if (!expanded) return json_error("form_card 参数无效：" + expanded.error());
    auto form = parse_form_card(*expanded);
    if (!form) return json_error("form_card 参数无效：" + form.error());
    auto wait = register_form_if_idle(agent.questions(), agent.forms(), session, *form);
    if (!wait) return json_error(std::string(kBusy));
    push_event(conversation.log, EventKind::FormAsked{wait->request_id, std::move(*form), call.id});
    return PendingInteraction{
        std::move(wait->guard), wait->request_id, PendingInteraction::Kind::Form, {}, {},
        std::move(wait->reply)};
  }
  // Reached for every name other than exit_plan and form_card, so the input is read as ask_user's
  // whatever the tool is called.
  constexpr std::string_view kBusy = "已有待答提问/待确认表单在途，请等待用户处理后再发起新提问";
  if (busy()) return json_error(std::string(kBusy));
  auto questions = parse_ask_questions(call.input);
  if (!questions) return json_error("ask_user 参数无效：" + questions.error());
  auto wait = register_questions_if_idle(agent.questions(), &agent.forms(), session, *questions);
  if (!wait) return json_error(std::string(kBusy));
  push_event(conversation.log, EventKind::QuestionAsked{wait->request_id, std::move(*questions), call.id});
  return PendingInteraction{
      std::move(wait->guard), wait->request_id, PendingInteraction::Kind::Question, {}, {},
      std::move(wait->reply)};
}

void push_error(Conversation& conversation, const ToolCall& call, std::string text) {
  push_tool_result(conversation, call.id, json_error(std::move(text)));
}

// A call that ran, as the recording after the join needs it.
struct Recorded {
  ToolCall call;
  ToolSpec spec;
  // Taken before the join, while the tool handle is still there to ask; the post guards read them.
  std::vector<std::string> write_paths;
};

// The calls of one join; outlives the join while an abandoned call is still unwinding.
struct JoinState {
  explicit JoinState(const asio::any_io_executor& executor, std::size_t count)
      : outcomes(count), wake(executor), remaining(count) {
    for (std::size_t i = 0; i < count; ++i) signals.push_back(std::make_unique<asio::cancellation_signal>());
  }
  // An empty slot is a call still running; position i belongs to calls[i].
  std::vector<std::optional<ToolCallOutcome>> outcomes;
  // Behind pointers because a cancellation_signal cannot be copied or moved, and a slot handed to
  // co_spawn refers to its signal.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<bool> interactive;
  asio::steady_timer wake;
  std::size_t remaining;

  void finish(std::size_t i, ToolCallOutcome outcome) {
    // The first outcome wins. An abandoned call is finished by the join and reports again when it
    // has unwound; counting it twice would take remaining below zero, which wraps for a size_t.
    if (outcomes[i]) return;
    outcomes[i] = std::move(outcome);
    --remaining;
    wake.cancel();
  }
  // Stops the unfinished calls that `which` names; they unwind and release what they hold.
  template <class Which>
  void stop(Which which) {
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      if (!outcomes[i] && which(i)) signals[i]->emit(asio::cancellation_type::terminal);
  }
};

// Stops every unfinished call when the join is left early (its task dropped or cancelled).
struct StopOnExit {
  std::shared_ptr<JoinState> state;
  // After a normal end each outcome is still engaged, even though its value was moved out, so this
  // stops nothing.
  ~StopOnExit() {
    if (state) state->stop([](std::size_t) { return true; });
  }
};

}  // namespace tool_step_detail

std::optional<std::string> hook_working_dir(const std::optional<RootList>& roots) {
  if (!roots || roots->empty()) return std::nullopt;
  return roots->front().string();
}

std::string value_display_text(const ToolCall& call) { return approval_texts(call).summary; }

std::string tool_denied_text(const std::optional<std::string>& note) {
  if (note) {
    // A note of nothing but spaces counts as no note, so the refusal falls back to the general
    // wording below.
    const std::string_view trimmed = base::trim_unicode_space(*note);
    if (!trimmed.empty())
      return "denied: 用户拒绝了这次操作，附言指示：「" + std::string(trimmed) +
             "」。附言优先：按附言执行；若附言未另行安排，请勿换用其它工具或变通手段达成被拒的原目的，也不要"
             "原样重试。";
  }
  return "denied: "
         "用户拒绝了这次操作。拒绝针对的是这件事本身，不是只针对当前工具：请勿换用其它工具或变通手段达成同一"
         "目的，也不要原样重试；请简要说明情况，然后停下等待用户的进一步指示。";
}

// With hook "lint" and reason " too big " the text is 权限钩子「lint」拒绝了这次操作：too big; without a hook
// name the quoted part goes, and a blank reason drops the colon with it.
std::string hook_denied_cause(const std::string& hook, const std::optional<std::string>& reason) {
  std::string text = hook.empty() ? std::string("权限钩子") : "权限钩子「" + hook + "」";
  text += "拒绝了这次操作";
  const std::string_view trimmed = reason ? base::trim_unicode_space(*reason) : std::string_view();
  if (!trimmed.empty()) text += "：" + std::string(trimmed);
  return text;
}

void push_tool_result(Conversation& conversation, const std::string& call_id, const ToolOutput& output) {
  push_event(conversation.log, EventKind::ToolResult{call_id, output.ok, output.value});
}

GuardVerdict run_guards(const Agent& agent, const GuardContext& ctx) {
  // The first guard that does not allow ends the round, whether it denies or asks for approval, so
  // the order of the list decides whose verdict is returned. Guards whose phases() lack ctx.phase
  // are passed over, and an allow carries no guard name.
  for (const auto& guard : agent.guards().guards) {
    const auto phases = guard->phases();
    if (std::ranges::find(phases, ctx.phase) == phases.end()) continue;
    GuardDecision decision = guard->check(ctx);
    if (!decision.is_allow()) return GuardVerdict{guard->name(), std::move(decision)};
  }
  return GuardVerdict{{}, GuardDecision::allow()};
}

// Runs one prepared call to its outcome. An ordinary call goes to the tool, and its failure
// message or std::exception becomes a json_error output. An interactive one waits on the
// registration made by prepare_interactive and gives, besides the output, the resolution that
// run_tool_step logs. Agent and context come as shared handles because the join may return while
// this coroutine is still unwinding.
boost::asio::awaitable<ToolCallOutcome> run_tool_call(PreparedCall call, std::shared_ptr<Agent> agent,
                                                      std::shared_ptr<const ToolContext> ctx) {
  if (!call.pending) {
    // The call runs under what its card showed.
    std::optional<ToolContext> approved;
    // The context is shared by all calls of the step, so the approved arguments go into a copy for
    // this one call; the tool still receives call.input as its arguments.
    if (call.approved) {
      approved.emplace(*ctx);
      approved->approved_arguments = std::move(call.approved);
    }
    ToolOutput output;
    try {
      ToolCallResult result =
          co_await call.tool->call(std::move(call.call.input), approved ? *approved : *ctx);
      output = result ? std::move(*result) : json_error(std::move(result.error()));
    } catch (const std::exception& failure) {
      output = json_error(base::exception_text(failure));
    }
    call.tool.reset();
    co_return ToolCallOutcome{std::nullopt, std::move(output)};
  }

  PendingInteraction& pending = *call.pending;
  InteractionResolution resolution;
  resolution.request_id = pending.request_id;
  InteractionOutcome outcome;
  if (pending.kind == PendingInteraction::Kind::Form) {
    PendingFormWait wait{pending.request_id, std::move(pending.answer), std::move(pending.entry)};
    outcome = co_await await_form(wait, agent->questions().timeout());
  } else {
    PendingQuestionWait wait{pending.request_id, std::move(pending.answer), std::move(pending.entry)};
    outcome = co_await await_question(wait, agent->questions());
  }
  resolution.by = outcome.by;
  resolution.answered = outcome.answered;
  ToolOutput output;
  switch (pending.kind) {
    case PendingInteraction::Kind::Question:
      output = ask_user_output(outcome);
      if (outcome.answered) resolution.answers = outcome.value;
      break;
    case PendingInteraction::Kind::Form:
      output = form_card_output(outcome);
      // Set even when the form went unanswered, then as an empty object: run_tool_step tells a
      // form from a question by whether values is present.
      resolution.values = outcome.answered ? outcome.value : Json::object();
      break;
    case PendingInteraction::Kind::Plan: {
      std::optional<std::filesystem::path> saved;
      // An answer alone is not approval. Only an approved plan ends plan mode and is saved;
      // otherwise saved stays empty and handle_plan_approval works from the outcome.
      if (outcome.answered && is_plan_approved(outcome.value)) {
        leave_plan_mode(ctx->scope);
        saved = save_plan_file(pending.plan, pending.roots);
      }
      output = handle_plan_approval(outcome, saved);
      if (outcome.answered) resolution.answers = outcome.value;
      break;
    }
  }
  co_return ToolCallOutcome{std::move(resolution), std::move(output)};
}

// Runs the calls at the same time and returns when each slot has an outcome, in the order of the
// calls. The loop sleeps on a timer that finish() cancels. Once the turn's token is cancelled,
// ordinary calls get kCancelGrace to end by themselves, then are stopped and answered for;
// interactive ones are waited for until their own wait ends.
boost::asio::awaitable<std::vector<ToolCallOutcome>> join_tool_calls(std::vector<PreparedCall> calls,
                                                                     std::shared_ptr<Agent> agent,
                                                                     std::shared_ptr<const ToolContext> ctx) {
  using namespace tool_step_detail;
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<JoinState>(executor, calls.size());
  StopOnExit stop_on_exit{state};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    state->interactive.push_back(calls[i].pending.has_value());
    // The handler holds the state by shared_ptr, so a call that ends after the join has returned
    // still finds it. A std::exception from a tool was already turned into output by
    // run_tool_call; an exception that gets this far is answered as a cancelled call.
    asio::co_spawn(
        executor, run_tool_call(std::move(calls[i]), agent, ctx),
        asio::bind_cancellation_slot(
            state->signals[i]->slot(), [state, i](std::exception_ptr failure, ToolCallOutcome outcome) {
              if (failure) outcome = ToolCallOutcome{std::nullopt, json_error("cancelled by user")};
              state->finish(i, std::move(outcome));
            }));
  }
  std::optional<std::chrono::steady_clock::time_point> cancel_seen;
  while (state->remaining > 0) {
    if (ctx->cancel)
      state->wake.expires_after(kCancelPoll);
    else
      state->wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // redirect_error hides why the wait ended, and finish() aborts the timer the same way a
    // cancellation of this coroutine does, so the cancellation state has to be asked. Throwing
    // leaves through StopOnExit, which stops the calls.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (state->remaining == 0 || !cancelled(ctx->cancel)) continue;
    const auto now = std::chrono::steady_clock::now();
    // The grace runs from the first wake that saw the cancellation; later polls look again at the
    // calls still running until it has passed.
    if (!cancel_seen) cancel_seen = now;
    if (now - *cancel_seen < kCancelGrace) continue;
    // The turn was cancelled and these calls ignore it: give up on them.
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (!state->outcomes[i] && !state->interactive[i]) {
        // Stopped and answered in one go: a tool that is slow to unwind cannot hold the turn, and
        // its late outcome is ignored by finish().
        state->signals[i]->emit(asio::cancellation_type::terminal);
        state->finish(i, ToolCallOutcome{std::nullopt, json_error("cancelled by user")});
      }
  }
  std::vector<ToolCallOutcome> outcomes;
  outcomes.reserve(calls.size());
  for (auto& outcome : state->outcomes) outcomes.push_back(std::move(*outcome));
  co_return outcomes;
}

// A call that needs approval (`approval_reason`, a guard's or the policy's): refused before any card
// when the tool's own checks refuse it, else put to the card with its arguments as the call will use
// them. Answers whether it runs, and the arguments the card showed.
struct Approval {
  // False means that a result for the call has already been pushed, so the caller just moves on.
  bool runs = false;
  std::optional<Json> shown;
};

boost::asio::awaitable<Approval> approve_call(const Agent& agent, Conversation& conversation,
                                              const ToolCall& call, const ToolSpec& spec, Tool& tool,
                                              const ToolContext& ctx, const RootList& roots,
                                              const GuardContext& guard_ctx, const GuardVerdict& verdict,
                                              ApprovalPolicy approval, const ToolStepArgs& args,
                                              std::string approval_reason, bool user_only,
                                              bool& denial_notice) {
  using namespace tool_step_detail;
  // A call that the tool's own checks refuse is answered with the refusal, not put to the user.
  std::optional<ToolOutput> refused;
  try {
    refused = co_await tool.refusal_before_approval(call.input, ctx);
  } catch (const std::exception& failure) {
    // A check that throws counts as a refusal, so no card is shown for a call whose own checks
    // failed.
    refused = json_error(base::exception_text(failure));
  }
  if (refused) {
    push_tool_result(conversation, call.id, *refused);
    co_return Approval{};
  }
  // The card shows the arguments as the call will use them, not values it would pass over; a
  // guard's reason that quotes them quotes them so too.
  ToolCall shown = call;
  ToolContext card_ctx = ctx;
  card_ctx.session_writes = session_written_paths(conversation.log, agent.tools(),
                                                  roots.empty() ? std::filesystem::path() : roots.front());
  if (auto used = tool.approval_arguments(call.input, card_ctx)) {
    shown.input = std::move(*used);
    // A guard's reason may quote arguments, so the guards are asked again with the shown ones. The
    // new reason is taken only if it does not loosen user_only: if the first verdict was user_only
    // and the second is not, the first reason and flag stand. A reason from the policy quotes
    // nothing and is kept.
    if (std::holds_alternative<GuardDecision::NeedApproval>(verdict.decision)) {
      GuardContext shown_ctx = guard_ctx;
      shown_ctx.call = shown;
      const GuardVerdict again = run_guards(agent, shown_ctx);
      if (std::holds_alternative<GuardDecision::NeedApproval>(again.decision) &&
          (again.decision.user_only() || !user_only)) {
        approval_reason = again.decision.reason();
        user_only = again.decision.user_only();
      }
    }
  }
  if (auto ordered = read_members_first(shown.input, spec)) shown.input = std::move(*ordered);
  const ApprovalDecision decision =
      co_await decide_approval(args.roots, approval_reason, agent, conversation, shown, spec,
                               app_place_policy(approval, guard_ctx), args.cancel, user_only, &roots);
  // A hook's denial takes the per-turn note; the text for the user's own refusal already holds its
  // instructions and leaves denial_notice alone.
  if (!decision.approved) {
    push_error(conversation, call,
               decision.hook ? "denied: " + hook_denied_cause(*decision.hook, decision.note) + "；" +
                                   take_denial_note(denial_notice)
                             : tool_denied_text(decision.note));
    co_return Approval{};
  }
  // These become PreparedCall::approved and reach the tool as the context's approved_arguments.
  co_return Approval{true, std::move(shown.input)};
}

// Each path that drops a call has its result pushed before moving on, and each prepared call gets
// one after the join, so a step that runs to its end leaves no call unanswered. The conversation,
// the arguments and the notice flag are held by reference across suspensions, so the caller must
// keep them alive until the coroutine is done.
boost::asio::awaitable<void> run_tool_step(std::shared_ptr<Agent> agent, Conversation& conversation,
                                           std::vector<ToolCall> calls, const ToolStepArgs& args,
                                           bool& denial_notice) {
  using namespace tool_step_detail;
  // One snapshot serves the whole step, so a policy changed during an approval does not split the
  // batch.
  const AgentPolicy policy = agent->turn_policy_snapshot(args.scope);
  const RootList roots = args.roots ? *args.roots : policy.roots;
  const CallerIdentity identity = args.identity ? *args.identity : policy.identity;
  const std::optional<std::string> hook_dir = hook_working_dir(args.roots);
  const auto overrides = args.scope.turn_overrides();
  const NameList allowed = overrides ? overrides->tools : NameList{};
  auto ctx =
      std::make_shared<const ToolContext>(ToolContext{roots, conversation.id, args.cancel, args.scope});
  const auto hooks = agent->hooks();
  std::vector<PreparedCall> prepared;
  for (ToolCall& call : calls) {
    // Checked for each call, since the approval of an earlier one may have lasted long enough for
    // the turn to be cancelled.
    if (cancelled(args.cancel)) {
      push_error(conversation, call, "cancelled by user");
      continue;
    }
    push_event(conversation.log, EventKind::ToolInvoked{call});
    if (!tool_allow_list_admits(allowed, call.name)) {
      push_error(
          conversation, call,
          "工具 '" + call.name +
              "' 不在本会话的可用工具清单内（本会话由专家限定可用工具），请改用清单内工具或如实说明无法完成");
      continue;
    }
    std::shared_ptr<Tool> tool = agent->tools().get_tool(call.name);
    if (!tool) {
      push_error(conversation, call, "unknown tool '" + call.name + "'");
      continue;
    }
    ToolSpec spec = tool->spec();
    if (hooks) {
      // Hooks speak before the guards, so a call refused here is not put to a guard or shown on a
      // card.
      const HookPermission refusal = co_await hooks->on_pre_tool_use(hook_dir, call.name, call.input);
      if (refusal.kind == HookPermission::Kind::Deny) {
        // Said as a permission hook's refusal is: the hook named, in the words the user reads.
        const std::string cause = hook_denied_cause(refusal.hook, refusal.reason);
        push_event(conversation.log, EventKind::GuardDecision{call.id, GuardPhase::PreExecute, "hook",
                                                              GuardDecision::deny(cause)});
        push_error(conversation, call, "denied: " + cause + "；" + take_denial_note(denial_notice));
        continue;
      }
    }
    const GuardContext guard_ctx{call,         spec,
                                 identity,     roots,
                                 std::nullopt, GuardPhase::PreExecute,
                                 args.scope,   tool->write_paths(call.input)};
    GuardVerdict verdict = run_guards(*agent, guard_ctx);
    std::optional<std::string> approval_reason;
    std::optional<Json> approved;  // the arguments as the card showed them
    if (std::holds_alternative<GuardDecision::Deny>(verdict.decision)) {
      push_event(conversation.log,
                 EventKind::GuardDecision{call.id, GuardPhase::PreExecute, verdict.guard, verdict.decision});
      push_error(conversation, call,
                 "denied: " + verdict.decision.reason() + "；" + take_denial_note(denial_notice));
      continue;
    }
    bool user_only = verdict.decision.user_only();
    // A guard's request comes first. Failing that, UnlessTrusted asks for a tool that is not
    // read_only although its own trait says Never; with read_only set the same tool goes straight
    // on.
    if (std::holds_alternative<GuardDecision::NeedApproval>(verdict.decision)) {
      approval_reason = verdict.decision.reason();
    } else if (policy.approval == ApprovalPolicy::UnlessTrusted &&
               spec.traits.approval == ApprovalMode::Never && !spec.traits.read_only) {
      approval_reason = "policy UnlessTrusted: non-idempotent tool";
    }
    if (approval_reason) {
      const Approval approval =
          co_await approve_call(*agent, conversation, call, spec, *tool, *ctx, roots, guard_ctx, verdict,
                                policy.approval, args, std::move(*approval_reason), user_only, denial_notice);
      if (!approval.runs) continue;
      approved = std::move(approval.shown);
    }
    if (!spec.user_interactive) {
      prepared.push_back(
          PreparedCall{std::nullopt, std::move(spec), std::move(call), std::move(tool), std::move(approved)});
      continue;
    }
    const bool attended =
        call.name == "form_card" ? agent->forms().attended() : agent->questions().attended();
    if (non_interactive(attended, policy, args.scope)) {
      push_tool_result(conversation, call.id,
                       question_dismissed_outcome(std::string(non_interactive_note(call.name))));
      continue;
    }
    // Filed now, not in the join, so an interactive call later in the batch meets this one as
    // pending and is answered as busy.
    Interactive filed = prepare_interactive(*agent, conversation, call, roots, args.scope);
    if (auto* refusal = std::get_if<ToolOutput>(&filed)) {
      push_tool_result(conversation, call.id, *refusal);
      continue;
    }
    prepared.push_back(PreparedCall{std::move(std::get<PendingInteraction>(filed)), std::move(spec),
                                    std::move(call), std::move(tool)});
  }
  if (prepared.empty()) co_return;

  // The join takes the calls; the recording needs their calls and descriptors.
  std::vector<Recorded> recorded;
  recorded.reserve(prepared.size());
  for (const PreparedCall& item : prepared)
    recorded.push_back(Recorded{item.call, item.spec, item.tool->write_paths(item.call.input)});
  std::vector<ToolCallOutcome> outcomes = co_await join_tool_calls(std::move(prepared), agent, ctx);

  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const Recorded& item = recorded[i];
    ToolCallOutcome& outcome = outcomes[i];
    if (hooks) {
      // The view from first_chars points into the temporary string of output_text, so it is copied
      // into head within the same statement, before that string is gone.
      std::string head(first_chars(output_text(outcome.output.value), kOutputHeadChars));
      co_await hooks->on_post_tool_use(hook_dir, item.spec.name, outcome.output.ok, std::move(head));
    }
    const GuardContext post{
        item.call,  item.spec,       identity, roots, outcome.output.value, GuardPhase::PostExecute,
        args.scope, item.write_paths};
    GuardVerdict verdict = run_guards(*agent, post);
    // The call has already run, so a denial cannot undo it and only replaces the output; a
    // NeedApproval verdict has no effect in this phase. The post-use hook was told the original ok
    // and text.
    if (std::holds_alternative<GuardDecision::Deny>(verdict.decision)) {
      push_event(conversation.log, EventKind::GuardDecision{item.call.id, GuardPhase::PostExecute,
                                                            verdict.guard, verdict.decision});
      outcome.output = json_error("post-guard denied: " + verdict.decision.reason() + "；" +
                                  take_denial_note(denial_notice));
    }
    // Logged in the order of the calls, not in the order they finished, and after the post guards,
    // so that a denied output is not what this result holds.
    push_tool_result(conversation, item.call.id, outcome.output);
    if (auto& resolution = outcome.resolution) {
      if (resolution->values)
        push_event(conversation.log, EventKind::FormResolved{resolution->request_id, resolution->answered,
                                                             resolution->by, std::move(*resolution->values)});
      else
        push_event(conversation.log,
                   EventKind::QuestionResolved{resolution->request_id, resolution->answered, resolution->by,
                                               std::move(resolution->answers)});
    }
  }
}

}  // namespace agent
