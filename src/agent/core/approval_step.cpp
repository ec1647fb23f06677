// How a call that needs approval is decided: the policy, the session's standing permissions, the
// permission hooks and the user, each answer recorded as the call's approval events with the card's
// texts drawn once.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/approval_text.hpp"
#include "agent/core/tool_step.hpp"
#include "base/shown_text.hpp"
#include "base/text_filters.hpp"

namespace agent {

namespace approval_step_detail {

void push_requested(Conversation& conversation, const ToolCall& call, const ToolSpec& spec,
                    const std::string& reason, const ApprovalTexts& texts) {
  push_event(conversation.log,
             EventKind::ApprovalRequested{call.id, spec.name, reason, texts.summary, spec.traits.group,
                                          texts.full, base::marks_value(texts.summary_marks),
                                          base::marks_value(texts.full_marks),
                                          base::marks_value(texts.reason_marks)});
}

// The call's card texts, drawn on the first need (with the marks of the reason drawn beside them).
ApprovalTexts& card_texts(std::optional<ApprovalTexts>& drawn, const ToolCall& call,
                          std::vector<base::TextMark>& reason_marks, const std::filesystem::path& root) {
  if (!drawn) {
    drawn = approval_texts(call, root);
    drawn->reason_marks = std::move(reason_marks);
  }
  return *drawn;
}

void push_resolved(Conversation& conversation, const ToolCall& call, bool approved, std::string by) {
  push_event(conversation.log, EventKind::ApprovalResolved{call.id, approved, std::move(by)});
}

// Puts the call to the user through the gate and records the answer.
boost::asio::awaitable<ApprovalDecision> ask_user_approval(ApprovalGate& gate, Conversation& conversation,
                                                           const ToolCall& call, const ToolSpec& spec,
                                                           const std::string& reason, ApprovalTexts& texts,
                                                           std::optional<CancelToken> cancel) {
  push_requested(conversation, call, spec, reason, texts);
  const ApprovalAnswer answer = co_await gate.request_drawn_approval(
      conversation.id, call, spec.traits.group, reason, std::move(texts), std::move(cancel));
  push_resolved(conversation, call, answer.approved, answer.by);
  if (answer.approved) co_return ApprovalDecision{true, std::nullopt};
  co_return ApprovalDecision{false, answer.note};
}

}  // namespace approval_step_detail

boost::asio::awaitable<ApprovalDecision> decide_approval(const std::optional<RootList>& hook_roots,
                                                         std::string reason, const Agent& agent,
                                                         Conversation& conversation, const ToolCall& call,
                                                         const ToolSpec& spec, ApprovalPolicy policy,
                                                         std::optional<CancelToken> cancel, bool user_only,
                                                         const RootList* card_roots) {
  using namespace approval_step_detail;
  const RootList* roots = card_roots != nullptr ? card_roots : (hook_roots ? &*hook_roots : nullptr);
  const std::filesystem::path card_root =
      roots != nullptr && !roots->empty() ? roots->front() : std::filesystem::path();
  // The guards' reason names what the call reaches (a path as the model wrote it): drawn by the
  // summary's rule, on the card and in the pending entry alike.
  base::MarkedText drawn_reason = base::show_unseen_marked(reason);
  // A reason quoting a path of megabytes is bounded as the card's whole text is.
  bound_card_text(drawn_reason);
  reason = std::move(drawn_reason.text);
  // The card's texts, made once for the event and the pending entry alike, and only for a call
  // whose request is recorded (a call the session allows, or a hook decides, has no card).
  std::optional<ApprovalTexts> drawn;
  ApprovalGate& gate = agent.approvals();
  if (user_only && policy != ApprovalPolicy::Never) {
    // What this call changes decides what runs later without a card (a trusted entry's script):
    // the user answers it, whatever the policy lets through unasked.
    co_return co_await ask_user_approval(gate, conversation, call, spec, reason,
                                         card_texts(drawn, call, drawn_reason.marks, card_root),
                                         std::move(cancel));
  }
  switch (policy) {
    case ApprovalPolicy::Full:
      push_requested(conversation, call, spec, reason,
                     card_texts(drawn, call, drawn_reason.marks, card_root));
      push_resolved(conversation, call, true, "policy:full");
      co_return ApprovalDecision{true, std::nullopt};
    case ApprovalPolicy::Never:
      push_requested(conversation, call, spec, reason,
                     card_texts(drawn, call, drawn_reason.marks, card_root));
      push_resolved(conversation, call, false, "policy:never");
      co_return ApprovalDecision{false, std::nullopt};
    case ApprovalPolicy::Auto: {
      const bool approved = spec.traits.approval == ApprovalMode::OnRequest && !spec.traits.high_risk;
      push_requested(conversation, call, spec, reason,
                     card_texts(drawn, call, drawn_reason.marks, card_root));
      push_resolved(conversation, call, approved, "policy:auto");
      co_return ApprovalDecision{approved, std::nullopt};
    }
    case ApprovalPolicy::OnRequest:
    case ApprovalPolicy::UnlessTrusted:
      break;
  }
  if (spec.traits.approval != ApprovalMode::Always && !spec.traits.high_risk &&
      gate.allows_all(conversation.id)) {
    push_resolved(conversation, call, true, "auto:approve-all");
    co_return ApprovalDecision{true, std::nullopt};
  }
  if (spec.traits.group && gate.allows_group(conversation.id, *spec.traits.group)) {
    push_resolved(conversation, call, true, "auto:approve-group");
    co_return ApprovalDecision{true, std::nullopt};
  }
  if (const auto hooks = agent.hooks()) {
    std::optional<std::string> cwd = hook_working_dir(hook_roots);
    const HookPermission permission =
        co_await hooks->on_permission_request(std::move(cwd), spec.name, call.input);
    if (permission.kind == HookPermission::Kind::Allow) {
      push_resolved(conversation, call, true, "auto:hook-allow");
      co_return ApprovalDecision{true, std::nullopt};
    }
    if (permission.kind == HookPermission::Kind::Deny) {
      push_resolved(conversation, call, false, "auto:hook-deny");
      co_return ApprovalDecision{false, permission.reason, permission.hook};
    }
  }
  co_return co_await ask_user_approval(gate, conversation, call, spec, reason,
                                       card_texts(drawn, call, drawn_reason.marks, card_root),
                                       std::move(cancel));
}

}  // namespace agent
