/*
 * Holds the ambient values of a turn as a copy-on-write record behind a shared pointer. A scope
 * with nothing bound has a null pointer, and each reader turns that into its absent value. The
 * with_ methods all pass through one helper that copies the record, changes a single field and
 * wraps the copy in a new scope. The plan-mode flag is the exception to this isolation: scopes
 * copy its handle, so a change to the flag shows in every scope that holds it.
 */
#include "agent/core/turn_scope.hpp"

namespace agent {

// The defaults here must agree with what the readers answer for a null record (false, 0, empty,
// null); otherwise binding an unrelated value would change what the other readers return.
struct TurnScope::Values {
  std::optional<TurnAttachments> turn_attachments;
  std::optional<TurnOverrides> turn_overrides;
  std::optional<CallerIdentity> caller_identity;
  bool in_subtask = false;
  std::optional<TurnOrigin> turn_origin;
  PlanModeFlag plan_mode;
  std::optional<PolicyOverride> policy_override;
  std::uint64_t subagent_depth = 0;
  std::vector<std::string> subagent_lineage;
  std::optional<std::string> subagent_parent_session;
};

NameList make_name_list(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

template <class Change>
TurnScope TurnScope::with(Change&& change) const {
  // The copy is made before the change, so scopes already handed to other tasks keep reading their
  // own record without a lock. The new record becomes const once it is wrapped. Binding depth 1
  // and then a lineage makes two records, and the second still carries depth 1.
  auto next = values_ ? std::make_shared<Values>(*values_) : std::make_shared<Values>();
  change(*next);
  return TurnScope(std::move(next));
}

std::optional<TurnAttachments> TurnScope::turn_attachments() const {
  return values_ ? values_->turn_attachments : std::nullopt;
}
std::optional<TurnOverrides> TurnScope::turn_overrides() const {
  return values_ ? values_->turn_overrides : std::nullopt;
}
std::optional<CallerIdentity> TurnScope::caller_identity() const {
  return values_ ? values_->caller_identity : std::nullopt;
}
bool TurnScope::in_subtask() const { return values_ && values_->in_subtask; }
std::optional<TurnOrigin> TurnScope::turn_origin() const {
  return values_ ? values_->turn_origin : std::nullopt;
}
PlanModeFlag TurnScope::plan_mode() const { return values_ ? values_->plan_mode : nullptr; }
std::optional<PolicyOverride> TurnScope::policy_override() const {
  return values_ ? values_->policy_override : std::nullopt;
}

std::uint64_t TurnScope::subagent_depth() const { return values_ ? values_->subagent_depth : 0; }
std::vector<std::string> TurnScope::subagent_lineage() const {
  return values_ ? values_->subagent_lineage : std::vector<std::string>{};
}
std::optional<std::string> TurnScope::subagent_parent_session() const {
  return values_ ? values_->subagent_parent_session : std::nullopt;
}

TurnScope TurnScope::with_turn_attachments(TurnAttachments value) const {
  return with([&](Values& v) { v.turn_attachments = std::move(value); });
}
TurnScope TurnScope::with_turn_overrides(TurnOverrides value) const {
  return with([&](Values& v) { v.turn_overrides = std::move(value); });
}
// Passing nullopt hides an outer identity: the new scope reads as having none, while the scope it
// was made from keeps its own.
TurnScope TurnScope::with_caller_identity(std::optional<CallerIdentity> value) const {
  return with([&](Values& v) { v.caller_identity = std::move(value); });
}
TurnScope TurnScope::with_in_subtask(bool value) const {
  return with([&](Values& v) { v.in_subtask = value; });
}
TurnScope TurnScope::with_turn_origin(TurnOrigin value) const {
  return with([&](Values& v) { v.turn_origin = value; });
}
TurnScope TurnScope::with_plan_mode(PlanModeFlag value) const {
  return with([&](Values& v) { v.plan_mode = std::move(value); });
}
TurnScope TurnScope::with_policy_override(PolicyOverride value) const {
  return with([&](Values& v) { v.policy_override = value; });
}

TurnScope TurnScope::with_subagent_depth(std::uint64_t value) const {
  return with([&](Values& v) { v.subagent_depth = value; });
}
TurnScope TurnScope::with_subagent_lineage(std::vector<std::string> value) const {
  return with([&](Values& v) { v.subagent_lineage = std::move(value); });
}
TurnScope TurnScope::with_subagent_parent_session(std::string value) const {
  return with([&](Values& v) { v.subagent_parent_session = std::move(value); });
}

bool in_plan_mode(const TurnScope& scope) {
  // The local copy of the handle keeps the flag alive between the null check and the load.
  const PlanModeFlag flag = scope.plan_mode();
  return flag && flag->load(std::memory_order_acquire);
}

bool leave_plan_mode(const TurnScope& scope) {
  const PlanModeFlag flag = scope.plan_mode();
  if (!flag) return false;
  // This writes through the shared flag although the scope is const, so the session and other
  // scopes bound to the same flag see it too. The release store pairs with the acquire load in
  // in_plan_mode. The answer is true even if the flag was already clear.
  flag->store(false, std::memory_order_release);
  return true;
}

}  // namespace agent
