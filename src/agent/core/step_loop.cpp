/*
 * Drives a turn as a loop over the conversation's log: each round renders the log into a request,
 * calls the model, pushes the reply as events and, when the reply holds tool calls, runs them
 * before the next round. Cancellation, the step limit or a reply without calls breaks out of the
 * loop to one shared ending, which logs the end of the turn and tells the hooks. The entry
 * coroutines below only prepare the scope and arguments and then await the loop or a given inner
 * turn.
 */
#include "agent/core/step_loop.hpp"

#include "agent/core/call_ids.hpp"
#include "agent/core/text_measure.hpp"
#include "agent/core/tool_selection.hpp"
#include "base/utf8.hpp"

#include <string>
#include <vector>

namespace agent {

namespace step_loop_detail {

// How many calls of one reply whose arguments could not be read are said each in a note of its own.
constexpr std::size_t kDroppedCallsSaid = 5;

// An absent token means the turn cannot be cancelled this way, so it reads as not cancelled.
bool cancelled(const std::optional<CancelToken>& cancel) { return cancel && cancel->is_cancelled(); }

// The turn's sink as the model client sees it: it reports the turn cancelled as soon as the turn's
// token is set, so a streamed answer ends at the client's next check instead of running to its end.
class CancellableSink final : public StreamSink {
 public:
  CancellableSink(StreamSink& inner, const std::optional<CancelToken>& cancel)
      : inner_(inner), cancel_(cancel) {}
  void text_delta(std::string_view text) override { inner_.text_delta(text); }
  void text_reset() override { inner_.text_reset(); }
  void reasoning_delta(std::string_view text) override { inner_.reasoning_delta(text); }
  void reasoning_reset() override { inner_.reasoning_reset(); }
  void stream_retry(std::uint64_t attempt, std::uint64_t max) override { inner_.stream_retry(attempt, max); }
  bool is_cancelled() override { return cancelled(cancel_) || inner_.is_cancelled(); }

 private:
  // Both members are references: the sink and the optional token must outlive this object. In
  // run_turn_loop they belong to `args`, which lives in the coroutine's frame.
  StreamSink& inner_;
  const std::optional<CancelToken>& cancel_;
};

// The first root as text, absent without roots.
std::optional<std::string> working_dir(const std::optional<RootList>& roots) {
  if (!roots || roots->empty()) return std::nullopt;
  return roots->front().string();
}

}  // namespace step_loop_detail

// The log carries the state from one round to the next, so whatever the next model call should see
// has to be pushed before the loop continues. `conversation` is held by reference across
// suspensions and must outlive the coroutine.
boost::asio::awaitable<TurnResult> run_turn_loop(std::shared_ptr<Agent> agent, Conversation& conversation,
                                                 TurnLoopArgs args, TurnScope scope) {
  using namespace step_loop_detail;
  const std::uint64_t turn = next_turn_number(conversation);
  push_event(conversation.log, EventKind::TurnStarted{turn, args.input});
  TurnAttachments attachments = scope.turn_attachments().value_or(TurnAttachments{});
  push_event(conversation.log,
             EventKind::UserMessage{args.input, std::move(attachments.images), std::move(attachments.files)});
  for (std::string& note : attachments.notes) push_event(conversation.log, EventKind::Note{std::move(note)});

  TurnOutcome outcome;
  outcome.turn = turn;
  const std::optional<TurnOverrides> overrides = scope.turn_overrides();
  // The model and the tool list are chosen once and stay the same for the whole turn, while the
  // tool specs and the step limit are read again each round.
  const std::shared_ptr<ChatModel> model = overrides && overrides->model ? overrides->model : agent->model();
  const NameList tool_list = overrides ? overrides->tools : NameList{};
  // Declared outside the loop so that every tool step of this turn is handed the same variable.
  bool denial_notice = false;
  const ToolStepArgs step_args{args.identity, args.cancel, args.roots, scope};

  for (;;) {
    if (cancelled(args.cancel)) {
      outcome.reason = TurnEndReason::Stopped;
      break;
    }
    // Checked before the count goes up: with max_steps 2, rounds start at steps 0 and 1, and the
    // third check ends the turn with steps at 2. A limit of 0 ends it before any model call.
    if (outcome.steps >= agent->turn_policy_snapshot(scope).max_steps) {
      outcome.reason = TurnEndReason::MaxSteps;
      break;
    }
    // Counted before the call, so a step cancelled during its model call is still included in the
    // turn's total.
    ++outcome.steps;
    ModelRequest request =
        event_log_render(conversation, filter_tool_specs(tool_list, agent->tools().list_tool_specs(scope)));
    // The preparer works on the finished request, so it must be awaited before either way of
    // calling the model.
    if (const auto preparer = agent->request_preparer()) co_await preparer->prepare(conversation.id, request);
    ModelOutcome reply;
    if (args.sink) {
      CancellableSink sink(*args.sink, args.cancel);
      reply = co_await model->stream(request, sink);
    } else {
      reply = co_await model->complete(request);
    }
    if (!reply) {
      // A failure while the token is set counts as the user's stop and takes the normal ending.
      // Any other failure leaves the coroutine here, so neither TurnEnded nor the hook below is
      // reached.
      if (cancelled(args.cancel)) {
        outcome.reason = TurnEndReason::Stopped;
        break;
      }
      co_return std::unexpected(AgentError::model(std::move(reply.error())));
    }
    // The latest reported usage replaces the earlier one; usage is not summed over the steps.
    if (reply->usage) outcome.usage = reply->usage;
    if (reply->reasoning && !base::trim_unicode_space(*reply->reasoning).empty())
      push_event(conversation.log, EventKind::Reasoning{*reply->reasoning});
    // Must run before the message is logged, so that the ModelMessage and the tool step below
    // carry the same ids.
    give_calls_their_own_ids(conversation.log, reply->tool_calls);
    push_event(conversation.log, EventKind::ModelMessage{reply->text, reply->tool_calls});
    // A call left out because its arguments could not be read is said, so that a reply that held
    // nothing else does not end the turn as if the model had asked for nothing. The first few are
    // said one by one, the rest in one note: a reply of thousands is not thousands of lines.
    const std::vector<DroppedToolCall>& dropped = reply->dropped_calls;
    // With 7 dropped calls, five notes name a call each and the note after them reports the other
    // 2.
    for (std::size_t i = 0; i < dropped.size() && i < kDroppedCallsSaid; ++i)
      push_event(conversation.log, EventKind::Note{"模型调用工具 " + dropped[i].name + " 的" +
                                                   dropped[i].cause + "，这次调用没有执行"});
    if (dropped.size() > kDroppedCallsSaid)
      push_event(conversation.log,
                 EventKind::Note{"另有 " + std::to_string(dropped.size() - kDroppedCallsSaid) +
                                 " 个工具调用的参数无法读取，这些调用都没有执行"});
    // Text sent beside tool calls is kept too, so it remains the final text if no later reply has
    // text.
    if (reply->text) outcome.final_text = reply->text;
    if (!reply->tool_calls.empty()) {
      if (cancelled(args.cancel)) {
        outcome.reason = TurnEndReason::Stopped;
        break;
      }
      co_await run_tool_step(agent, conversation, std::move(reply->tool_calls), step_args, denial_notice);
      if (cancelled(args.cancel)) {
        outcome.reason = TurnEndReason::Stopped;
        break;
      }
      continue;
    }
    // Queued input is asked for only once the model has no calls left. It continues the same turn,
    // so the step count goes on and the limit still applies.
    if (args.next_input) {
      if (auto queued = args.next_input()) {
        push_event(conversation.log, EventKind::UserMessage{std::move(*queued), {}, {}});
        continue;
      }
    }
    outcome.reason = TurnEndReason::Completed;
    break;
  }

  push_event(conversation.log, EventKind::TurnEnded{turn, outcome.reason, outcome.steps, outcome.usage});
  if (const auto hooks = agent->hooks()) {
    std::optional<std::string> cwd = working_dir(args.roots);
    std::string reason(turn_end_reason_word(outcome.reason));
    co_await hooks->on_turn_end(std::move(cwd), std::move(reason));
  }
  co_return outcome;
}

boost::asio::awaitable<TurnResult> run_subagent_turn(std::shared_ptr<Agent> agent, Conversation& conversation,
                                                     std::string input, std::shared_ptr<StreamSink> sink,
                                                     std::optional<CallerIdentity> identity,
                                                     std::optional<CancelToken> cancel,
                                                     std::optional<RootList> roots, TurnScope scope) {
  // Copies the identity into the scope before the same value is moved into the arguments below;
  // the two steps cannot be swapped.
  TurnScope inner = scope.with_caller_identity(identity);
  // The values follow the field order of TurnLoopArgs; the bare {} is an empty `next_input`, which
  // the loop tests before calling.
  TurnLoopArgs args{std::move(input),    std::move(sink),  std::move(roots), {},
                    std::move(identity), std::move(cancel)};
  co_return co_await run_turn_loop(std::move(agent), conversation, std::move(args), std::move(inner));
}

boost::asio::awaitable<TurnResult> enter_turn_scope(std::optional<TurnOverrides> context,
                                                    const CallerIdentity* user, std::shared_ptr<Agent> agent,
                                                    Conversation& conversation, TurnLoopArgs args,
                                                    TurnScope scope) {
  // Copied when the coroutine first runs, so `user` must stay valid until then; afterwards the
  // pointer is no longer used.
  std::optional<CallerIdentity> identity = user ? std::optional(*user) : std::nullopt;
  // Without a context, the overrides already in the scope stay in force.
  if (context) scope = scope.with_turn_overrides(std::move(*context));
  scope = scope.with_caller_identity(identity);
  args.identity = std::move(identity);
  co_return co_await run_turn_loop(std::move(agent), conversation, std::move(args), std::move(scope));
}

boost::asio::awaitable<TurnResult> enter_attachment_scope(std::optional<TurnAttachments> attachments,
                                                          ScopedTurn inner, TurnScope scope) {
  if (attachments) scope = scope.with_turn_attachments(std::move(*attachments));
  co_return co_await inner(std::move(scope));
}

}  // namespace agent
