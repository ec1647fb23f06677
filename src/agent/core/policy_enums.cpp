// The codecs of the policy and decision words, on the record codec's enumerations.
#include "agent/core/policy_enums.hpp"

#include "base/json_enum.hpp"
#include "base/json_writer.hpp"

namespace agent {

namespace json = base::json;

// The list follows the declaration order of the enumeration, because word_of() uses the
// enumerator's number as an index into the names. A new policy must take the same position in both
// places, or words and values drift apart.
const json::UnitEnumSpec& json_spec(std::type_identity<ApprovalPolicy>) {
  static const json::UnitEnumSpec spec =
      json::unit_enum<ApprovalPolicy>("ApprovalPolicy", {
                                                            {ApprovalPolicy::Never, "never"},
                                                            {ApprovalPolicy::OnRequest, "on-request"},
                                                            {ApprovalPolicy::UnlessTrusted, "unless-trusted"},
                                                            {ApprovalPolicy::Auto, "auto"},
                                                            {ApprovalPolicy::Full, "full"},
                                                        });
  return spec;
}

// The name given to the codec is HookPhase although the C++ type is GuardPhase; the functions with
// hook_phase in their names use this same spec.
const json::UnitEnumSpec& json_spec(std::type_identity<GuardPhase>) {
  static const json::UnitEnumSpec spec = json::unit_enum<GuardPhase>(
      "HookPhase", {{GuardPhase::PreExecute, "pre-execute"}, {GuardPhase::PostExecute, "post-execute"}});
  return spec;
}

// These words are spelled with underscores, while the policies and phases use hyphens. Matching is
// exact, so the two styles are not interchangeable.
const json::UnitEnumSpec& json_spec(std::type_identity<TurnEndReason>) {
  static const json::UnitEnumSpec spec =
      json::unit_enum<TurnEndReason>("TurnEndReason", {
                                                          {TurnEndReason::Completed, "completed"},
                                                          {TurnEndReason::MaxSteps, "max_steps"},
                                                          {TurnEndReason::Stopped, "stopped"},
                                                          {TurnEndReason::Error, "error"},
                                                      });
  return spec;
}

// Reaches the codec as CompactionReason, not under its C++ name. The order matters here as well:
// Overflow has number 2 and its word must stay third.
const json::UnitEnumSpec& json_spec(std::type_identity<CompactReason>) {
  static const json::UnitEnumSpec spec =
      json::unit_enum<CompactReason>("CompactionReason", {
                                                             {CompactReason::AutoThreshold, "auto_threshold"},
                                                             {CompactReason::Manual, "manual"},
                                                             {CompactReason::Overflow, "overflow"},
                                                         });
  return spec;
}

// The variant is chosen by the member `decision`. Only `reason` is listed as a field of
// need_approval, so the user_only flag is not carried through this spec. The tags must stay in the
// order of the variant's alternatives and agree with the word tables in both
// write_guard_decision_entries() overloads.
const json::TaggedEnumSpec& json_spec(std::type_identity<GuardDecision>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<GuardDecision>(
      "GuardDecision", "decision", json::unit_variant<GuardDecision::Allow>("allow"),
      json::struct_variant<GuardDecision::Deny>("deny", "Deny",
                                                {json::field("reason", &GuardDecision::Deny::reason)}),
      json::struct_variant<GuardDecision::NeedApproval>(
          "need_approval", "NeedApproval", {json::field("reason", &GuardDecision::NeedApproval::reason)}));
  return spec;
}

// Neither kind has fields, so the tag in `kind` is all that tells them apart.
const json::TaggedEnumSpec& json_spec(std::type_identity<WorkspaceKind>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<WorkspaceKind>(
      "WorkspaceKind", "kind", json::unit_variant<WorkspaceKind::Managed>("managed"),
      json::unit_variant<WorkspaceKind::Local>("local"));
  return spec;
}

// Returns a reference into the decision, valid while the decision lives and keeps its alternative.
// Allow has no text of its own, so it shares one static empty string instead of returning a
// reference to a temporary.
const std::string& GuardDecision::reason() const {
  static const std::string kNone;
  if (const auto* d = std::get_if<Deny>(this)) return d->reason;
  if (const auto* n = std::get_if<NeedApproval>(this)) return n->reason;
  return kNone;
}

namespace {

// Turns an enumerator into its word by position: MaxSteps is 1, so names[1] gives "max_steps".
// There is no range check, so the value must be a declared enumerator. The view points into a
// static spec and stays valid after the call.
template <class E>
std::string_view word_of(E value) {
  const auto& spec = json_spec(std::type_identity<E>{});
  return spec.names[static_cast<std::size_t>(value)];
}

// Compares exactly, with no folding of case or punctuation. Among the policies "on-request" gives
// 1, while "on_request" gives the error that carries the whole word list.
base::JsonResult<std::size_t> match_word(const std::vector<std::string>& words, std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return std::unexpected(base::JsonError::unknown_variant(word, words));
}

// The variant number of a buffered tag value, as the record codec reads an internally tagged enum:
// a word, or in buffered content the number in declaration order.
template <class E>
base::JsonResult<std::size_t> tag_from_content(const base::Json& tag) {
  const auto& spec = json_spec(std::type_identity<E>{});
  if (tag.is_string()) {
    return match_word(spec.tag_values, tag.get_ref<const std::string&>());
  }
  // A non-negative number may be stored as signed or unsigned, depending on how the value was
  // built, and both are accepted. A negative one such as -1 falls through to the type error at the
  // end, as do fractions, null and objects.
  if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
    const auto n = tag.get<std::uint64_t>();
    // The bound is checked on the 64-bit value before it is narrowed. For the three guard
    // decisions 2 means need_approval, and 3 fails with "variant index 0 <= i < 3".
    if (n < spec.variants.size()) return static_cast<std::size_t>(n);
    return std::unexpected(base::JsonError::invalid_value(
        base::JsonFound::integer(n), "variant index 0 <= i < " + std::to_string(spec.variants.size())));
  }
  return std::unexpected(base::JsonError::invalid_type(json::found_text(tag), "variant identifier"));
}

}  // namespace

// The views returned by these four functions point into the static specs, so callers need not copy
// them.
std::string_view approval_policy_word(ApprovalPolicy policy) { return word_of(policy); }
std::string_view guard_phase_word(GuardPhase phase) { return word_of(phase); }
std::string_view turn_end_reason_word(TurnEndReason reason) { return word_of(reason); }
std::string_view compact_reason_word(CompactReason reason) { return word_of(reason); }

base::Json turn_end_reason_value(TurnEndReason reason) { return json::to_value(reason); }
base::Json compact_reason_value(CompactReason reason) { return json::to_value(reason); }

// The number equals the enumerator's value because the names are in declaration order: "auto"
// gives 3, which is ApprovalPolicy::Auto. The three functions that follow work the same way.
base::JsonResult<std::size_t> approval_policy_variant(std::string_view word) {
  return match_word(json_spec(std::type_identity<ApprovalPolicy>{}).names, word);
}
base::JsonResult<std::size_t> hook_phase_variant(std::string_view word) {
  return match_word(json_spec(std::type_identity<GuardPhase>{}).names, word);
}
base::JsonResult<std::size_t> turn_end_reason_variant(std::string_view word) {
  return match_word(json_spec(std::type_identity<TurnEndReason>{}).names, word);
}
base::JsonResult<std::size_t> compaction_reason_variant(std::string_view word) {
  return match_word(json_spec(std::type_identity<CompactReason>{}).names, word);
}
// Tagged enumerations keep their words in tag_values instead of names. The result matches the
// variant's index(), so "deny" gives 1.
base::JsonResult<std::size_t> guard_decision_variant(std::string_view word) {
  return match_word(json_spec(std::type_identity<GuardDecision>{}).tag_values, word);
}
base::JsonResult<std::size_t> workspace_kind_variant(std::string_view word) {
  return match_word(json_spec(std::type_identity<WorkspaceKind>{}).tag_values, word);
}

// Goes through the codec's entry point for parsed values. The three decoders below use the one for
// buffered content, which also takes an empty object beside the word, so the two are not
// interchangeable.
base::JsonResult<ApprovalPolicy> decode_approval_policy_value(const base::Json& value) {
  return json::decode_value<ApprovalPolicy>(value);
}

base::JsonResult<GuardPhase> decode_hook_phase_content(const base::Json& content) {
  return json::decode_content<GuardPhase>(content);
}

base::JsonResult<TurnEndReason> decode_turn_end_reason_content(const base::Json& content) {
  return json::decode_content<TurnEndReason>(content);
}

base::JsonResult<CompactReason> decode_compaction_reason_content(const base::Json& content) {
  return json::decode_content<CompactReason>(content);
}

void write_hook_phase(base::JsonWriter& writer, GuardPhase phase) { writer.string(guard_phase_word(phase)); }

// Adds members to an object that the caller has already opened, and leaves it open for the caller
// to close.
void write_guard_decision_entries(base::JsonWriter& writer, const GuardDecision& decision) {
  // Indexed by the variant's alternative, so the order must be Allow, Deny, NeedApproval. The
  // overload below has its own copy of the table, and a changed word has to be changed in both and
  // in the spec.
  static constexpr std::string_view kWords[] = {"allow", "deny", "need_approval"};
  writer.key("decision");
  writer.string(kWords[decision.index()]);
  // The test is on the alternative, not on the text: a deny with an empty reason still writes
  // `reason` as an empty string, and an allow writes no such key.
  if (!decision.is_allow()) {
    writer.key("reason");
    writer.string(decision.reason());
  }
}

// Sets the same members on a value in memory. Existing members of those names are overwritten,
// except that an allow does not touch a `reason` that is already there.
void write_guard_decision_entries(base::Json& object, const GuardDecision& decision) {
  static constexpr const char* kWords[] = {"allow", "deny", "need_approval"};
  object["decision"] = kWords[decision.index()];
  if (!decision.is_allow()) object["reason"] = decision.reason();
}

// Accepts "deny" and the number 1 alike, and gives 1 for both.
base::JsonResult<std::size_t> guard_decision_tag_from_content(const base::Json& tag) {
  return tag_from_content<GuardDecision>(tag);
}

// Managed is 0 and Local is 1, so the number 2 is already out of range.
base::JsonResult<std::size_t> workspace_kind_tag_from_content(const base::Json& tag) {
  return tag_from_content<WorkspaceKind>(tag);
}

}  // namespace agent
