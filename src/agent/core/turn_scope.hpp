// The values a turn carries beside its arguments: the cancel token, the caller's identity and the
// ambient values that the code starting a turn binds around it.
//
// The runtime has no task-local storage, so the ambient values travel in one immutable TurnScope
// that is handed through the turn loop, the tool step, the guards and the tools' contexts. Binding
// a value makes a new scope (an inner binding hides the outer one only in the scope it makes); a
// task started apart sees exactly the scope it is handed, and nothing when it is handed none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/policy_enums.hpp"
#include "agent/core/records.hpp"

namespace agent {

class ChatModel;  // the model client's handle

// A shared cancel flag: every copy sees the same flag; cancelling is permanent.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }
  bool operator==(const CancelToken&) const = default;  // the same flag

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// On whose behalf tools act.
struct CallerIdentity {
  std::string tenant = "default";
  std::string user = "anon";
  std::vector<std::string> roles;

  bool operator==(const CallerIdentity&) const = default;
};

// An optional shared list of names: absent (null) admits every name, present admits the names it holds.
using NameList = std::shared_ptr<const std::vector<std::string>>;

NameList make_name_list(std::vector<std::string> names);

struct TurnOverrides {
  NameList tools;   // the tools offered and run in the turn
  NameList agents;  // the agent profiles the sub-agent task tool may start
  std::shared_ptr<ChatModel> model;
};

struct TurnAttachments {
  std::vector<ImageRef> images;
  std::vector<FileRef> files;
  // Remarks for the user on what became of them (a document whose text could not be read),
  // recorded as notes right after the user's message; the model never sees them.
  std::vector<std::string> notes;
};

// Where a turn came from; the tool step reads only `mode`.
struct TurnOrigin {
  static constexpr std::int64_t kUnattended = 4;  // nobody can answer the user-interactive tools
  std::int64_t mode = 0;
};

// A per-turn replacement of the agent's step limit and approval policy.
struct PolicyOverride {
  std::optional<std::uint64_t> max_steps;
  ApprovalPolicy approval = ApprovalPolicy::OnRequest;
};

// A session's plan-mode switch, shared between the session and its turns.
using PlanModeFlag = std::shared_ptr<std::atomic<bool>>;

class TurnScope {
 public:
  TurnScope() = default;  // nothing bound

  // Reads: a copy of the bound value, or absent. List values copy the shared handle.
  std::optional<TurnAttachments> turn_attachments() const;
  std::optional<TurnOverrides> turn_overrides() const;
  std::optional<CallerIdentity> caller_identity() const;
  bool in_subtask() const;  // false when not bound
  std::optional<TurnOrigin> turn_origin() const;
  PlanModeFlag plan_mode() const;  // null when not bound
  std::optional<PolicyOverride> policy_override() const;
  // Sub-agent runs: the nesting depth (0 for the main agent), the profile names from the outermost
  // sub-agent inwards, and the session whose turn started the current sub-agent.
  std::uint64_t subagent_depth() const;
  std::vector<std::string> subagent_lineage() const;
  std::optional<std::string> subagent_parent_session() const;

  // Bindings: a new scope with the value bound and everything else as in this one.
  TurnScope with_turn_attachments(TurnAttachments value) const;
  TurnScope with_turn_overrides(TurnOverrides value) const;
  TurnScope with_caller_identity(std::optional<CallerIdentity> value) const;
  TurnScope with_in_subtask(bool value) const;
  TurnScope with_turn_origin(TurnOrigin value) const;
  TurnScope with_plan_mode(PlanModeFlag value) const;
  TurnScope with_policy_override(PolicyOverride value) const;
  TurnScope with_subagent_depth(std::uint64_t value) const;
  TurnScope with_subagent_lineage(std::vector<std::string> value) const;
  TurnScope with_subagent_parent_session(std::string value) const;

 private:
  struct Values;
  explicit TurnScope(std::shared_ptr<const Values> values) : values_(std::move(values)) {}
  template <class Change>
  TurnScope with(Change&& change) const;

  std::shared_ptr<const Values> values_;
};

// True when the scope binds a plan-mode flag and it is set.
bool in_plan_mode(const TurnScope& scope);
// Clears the bound plan-mode flag and answers true; false (and nothing done) when none is bound.
bool leave_plan_mode(const TurnScope& scope);

}  // namespace agent
