// The closed sets that the agent's records name by words: the approval policy, the phase and
// decision of a tool guard, the kind of a workspace, and why a turn ended or a context was compacted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_fwd.hpp"

namespace agent {

enum class ApprovalPolicy : std::uint8_t { Never, OnRequest, UnlessTrusted, Auto, Full };

// When a guard ran: "pre-execute" or "post-execute".
enum class GuardPhase : std::uint8_t { PreExecute, PostExecute };

enum class TurnEndReason : std::uint8_t { Completed, MaxSteps, Stopped, Error };

enum class CompactReason : std::uint8_t { AutoThreshold, Manual, Overflow };

// A guard's decision: allow, deny with a reason, or need_approval with a reason. Written as the
// members `decision` and `reason` of the object that holds it.
namespace guard_decision {
struct Allow {
  bool operator==(const Allow&) const = default;
};
struct Deny {
  std::string reason;
  bool operator==(const Deny&) const = default;
};
struct NeedApproval {
  std::string reason;
  // Only the user may answer: no policy, standing permission or permission hook decides it, and
  // only `never` refuses it unasked. Not written with the decision.
  bool user_only = false;
  bool operator==(const NeedApproval&) const = default;
};
}  // namespace guard_decision

struct GuardDecision
    : std::variant<guard_decision::Allow, guard_decision::Deny, guard_decision::NeedApproval> {
  using Allow = guard_decision::Allow;
  using Deny = guard_decision::Deny;
  using NeedApproval = guard_decision::NeedApproval;
  using variant::variant;

  static GuardDecision allow() { return Allow{}; }
  static GuardDecision deny(std::string reason) { return Deny{std::move(reason)}; }
  static GuardDecision need_approval(std::string reason) { return NeedApproval{std::move(reason)}; }
  static GuardDecision need_user_approval(std::string reason) {
    return NeedApproval{std::move(reason), true};
  }
  bool user_only() const {
    const auto* need = std::get_if<NeedApproval>(this);
    return need && need->user_only;
  }
  bool is_allow() const { return index() == 0; }
  // The reason of deny and need_approval; empty for allow.
  const std::string& reason() const;
};

// The kind of a workspace entry: "managed" or "local", written as its member `kind`.
namespace workspace_kind {
struct Managed {
  bool operator==(const Managed&) const = default;
};
struct Local {
  bool operator==(const Local&) const = default;
};
}  // namespace workspace_kind

struct WorkspaceKind : std::variant<workspace_kind::Managed, workspace_kind::Local> {
  using Managed = workspace_kind::Managed;
  using Local = workspace_kind::Local;
  using variant::variant;
};

const base::json::UnitEnumSpec& json_spec(std::type_identity<ApprovalPolicy>);
const base::json::UnitEnumSpec& json_spec(std::type_identity<GuardPhase>);
const base::json::UnitEnumSpec& json_spec(std::type_identity<TurnEndReason>);
const base::json::UnitEnumSpec& json_spec(std::type_identity<CompactReason>);
const base::json::TaggedEnumSpec& json_spec(std::type_identity<GuardDecision>);
const base::json::TaggedEnumSpec& json_spec(std::type_identity<WorkspaceKind>);

// The words, in declaration order.
std::string_view approval_policy_word(ApprovalPolicy policy);
std::string_view guard_phase_word(GuardPhase phase);
std::string_view turn_end_reason_word(TurnEndReason reason);
std::string_view compact_reason_word(CompactReason reason);

// The two reasons as JSON values: their words.
base::Json turn_end_reason_value(TurnEndReason reason);
base::Json compact_reason_value(CompactReason reason);

// A policy from a parsed value: "word", or {"word": null}; nothing else.
base::JsonResult<ApprovalPolicy> decode_approval_policy_value(const base::Json& value);

// The plain enumerations from buffered content: "word", or {"word": null} or {"word": {}}.
base::JsonResult<GuardPhase> decode_hook_phase_content(const base::Json& content);
base::JsonResult<TurnEndReason> decode_turn_end_reason_content(const base::Json& content);
base::JsonResult<CompactReason> decode_compaction_reason_content(const base::Json& content);

// The phase as a JSON string.
void write_hook_phase(base::JsonWriter& writer, GuardPhase phase);

// The members `decision` and, for deny and need_approval, `reason`, added to an object being written.
void write_guard_decision_entries(base::JsonWriter& writer, const GuardDecision& decision);
void write_guard_decision_entries(base::Json& object, const GuardDecision& decision);

// The variant number of a word, or the unknown-variant error that lists the enumeration's words.
base::JsonResult<std::size_t> approval_policy_variant(std::string_view word);
base::JsonResult<std::size_t> hook_phase_variant(std::string_view word);
base::JsonResult<std::size_t> turn_end_reason_variant(std::string_view word);
base::JsonResult<std::size_t> compaction_reason_variant(std::string_view word);
base::JsonResult<std::size_t> guard_decision_variant(std::string_view word);
base::JsonResult<std::size_t> workspace_kind_variant(std::string_view word);

// The variant number named by a buffered tag value: its word, or its number in declaration order.
base::JsonResult<std::size_t> guard_decision_tag_from_content(const base::Json& tag);
base::JsonResult<std::size_t> workspace_kind_tag_from_content(const base::Json& tag);

}  // namespace agent
