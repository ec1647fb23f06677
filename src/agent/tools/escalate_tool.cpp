/*
 * Carries questions from a sub-agent's turn to the user of the parent session and suspends the
 * turn until there is an outcome. The call checks the sub-agent context first, then whether the
 * parent turn is attended, then the questions themselves. It registers them under the parent
 * session's id, emits the asked event, waits, and emits the resolved event with the same request
 * id. The event sink is set separately under a lock; without one the questions are still
 * registered and awaited, with no events.
 */
#include "agent/tools/escalate_tool.hpp"

#include "agent/core/ask_user.hpp"
#include "agent/core/pending_interactions.hpp"

namespace agent {

namespace escalate_detail {

ToolOutput unattended() {
  Json out = Json::object();
  out["unattended"] = true;
  out["dismissed"] = true;
  out["note"] =
      "无人值守环境，问题未升级（不挂起）。请基于合理假设继续完成任务，并在最终回复中列明所做假设，供用户事后"
      "核对。";
  return ToolOutput{std::move(out), true};
}

// Nobody answers in the parent turn: its policy never asks, or the registry is not attended.
bool parent_unattended(const TurnScope& scope, const PendingQuestions& registry) {
  // An override of OnRequest or UnlessTrusted does not settle the matter: as with no override at
  // all, the registry then decides.
  if (const auto override = scope.policy_override(); override &&
                                                     override->approval != ApprovalPolicy::OnRequest &&
                                                     override->approval != ApprovalPolicy::UnlessTrusted)
    return true;
  return !registry.attended();
}

}  // namespace escalate_detail

Json escalate_schema() {
  return question_list_schema({
      .label = "选项展示文本，1~5 词；推荐项放首位并加 (Recommended)",
      .id = "snake_case 短 id，答案映射键",
      .header = "UI 短标签，不超过 12 个字",
      .multiple = "true = 多选；缺省单选",
      .questions = "要升级的问题列表，1~3 个；只在真正需要用户拍板的分歧点使用",
  });
}

ToolSpec escalate_descriptor() {
  ToolSpec spec =
      tool_spec_new("escalate",
                    "把需要用户拍板的问题升级到主会话，等用户作答后继续（仅子代理可用；答案以 tool result "
                    "回灌）。当且仅当遇到真正影响任务走向、无法用合理假设兜底的分歧点时使用；父会话处于无人值"
                    "守时不会挂起，会提示你"
                    "按合理假设继续并列明假设。");
  spec = tool_spec_with_params(std::move(spec), escalate_schema());
  ToolTraits traits;
  traits.read_only = true;
  return tool_spec_with_traits(std::move(spec), std::move(traits));
}

void EscalateTool::escalate_set_sink(std::shared_ptr<SessionEventSink> sink) {
  std::lock_guard hold(sink_lock_);
  if (!sink_) sink_ = std::move(sink);
}

// Hands out its own reference, so the caller emits without holding the lock and the sink lives as
// long as that reference.
std::shared_ptr<SessionEventSink> EscalateTool::sink() const {
  std::lock_guard hold(sink_lock_);
  return sink_;
}

boost::asio::awaitable<ToolCallResult> EscalateTool::call(Json args, const ToolContext& ctx) {
  using namespace escalate_detail;
  const std::optional<std::string> target = ctx.scope.subagent_parent_session();
  if (!target || target->empty())
    co_return json_error("escalate: 仅子代理可用（当前不在子任务上下文）——主会话请直接用 ask_user");
  std::string origin;
  // A lineage of "a", "b" becomes "a/b"; an empty one leaves `from` of the questions untouched.
  for (const std::string& name : ctx.scope.subagent_lineage()) {
    if (!origin.empty()) origin += "/";
    origin += name;
  }
  // Comes before the parsing, so malformed questions to an unattended parent get this note, not a
  // parse error.
  if (parent_unattended(ctx.scope, registry_)) co_return unattended();

  auto questions = parse_ask_questions(args);
  if (!questions) co_return json_error("escalate: " + questions.error());
  if (!origin.empty())
    for (AskQuestion& question : *questions) question.from = origin;

  constexpr std::string_view kBusy =
      "escalate: 主会话已有待答提问在途，请等待用户处理后再升级（或先用合理假设继续）";
  if (registry_.has_pending(*target)) co_return json_error(std::string(kBusy));
  // A registration that yields nothing is answered as busy too, so the check above is not relied
  // on alone.
  auto wait = register_questions_if_idle(registry_, nullptr, *target, *questions);
  if (!wait) co_return json_error(std::string(kBusy));
  const auto events = sink();
  // The questions are moved away here, so this must follow the registration, which still reads
  // them.
  if (events) events->emit(*target, EventKind::QuestionAsked{wait->request_id, std::move(*questions)});

  InteractionOutcome outcome = co_await await_question(*wait, registry_);
  // Copied out because the reset below ends `wait`, while the resolved event still needs the id.
  const std::string request_id = wait->request_id;
  wait.reset();  // the entry leaves the registry if it is still there

  Json result = Json::object();
  if (outcome.answered) {
    result["dismissed"] = false;
    result["answers"] = outcome.value;
  } else {
    result["dismissed"] = true;
    result["by"] = outcome.by;
    // Any `by` other than "timeout" is worded as the user ignoring the questions.
    result["note"] = std::string(outcome.by == "timeout" ? "用户未在等待窗口内作答" : "用户忽略了这次提问") +
                     "。不要反复追问，基于合理假设继续，并在最终回复中列明所做假设";
  }
  if (events)
    events->emit(*target, EventKind::QuestionResolved{request_id, outcome.answered,
                                                      outcome.answered ? std::string("user") : outcome.by,
                                                      outcome.answered ? outcome.value : Json::object()});
  co_return ToolOutput{std::move(result), true};
}

}  // namespace agent
