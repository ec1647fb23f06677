/*
 * Assembles an Agent from its parts and gives out its policy as copies, so a running turn is not
 * disturbed by later changes. The builder's with_ methods pass the builder along by move until
 * build() consumes it, filling in a refusing approval gate and default registries where none were
 * given. The policy is the part guarded here by a read-write lock: readers copy it under a shared
 * hold, writers replace or edit it under an exclusive one.
 */
#include "agent/core/agent.hpp"

namespace agent {

namespace agent_detail {

// Holds no state and waits for nothing, so one instance can serve any number of sessions.
class DefaultGate final : public ApprovalGate {
 public:
  bool allows_all(std::string_view) const override { return false; }
  bool allows_group(std::string_view, std::string_view) const override { return false; }
  boost::asio::awaitable<ApprovalAnswer> request_approval(std::string, ToolCall, std::string,
                                                          std::optional<CancelToken>) override {
    co_return ApprovalAnswer{"auto", false, std::nullopt};
  }
  boost::asio::awaitable<ApprovalAnswer> request_group_approval(std::string, ToolCall, std::string,
                                                                std::string,
                                                                std::optional<CancelToken>) override {
    co_return ApprovalAnswer{"auto", false, std::nullopt};
  }
};

}  // namespace agent_detail

// A gate that implements just the two plain requests gets this version, which picks between them
// by whether the tool has a group and drops the drawn texts.
boost::asio::awaitable<ApprovalAnswer> ApprovalGate::request_drawn_approval(
    std::string session_id, ToolCall call, std::optional<std::string> group, std::string reason,
    ApprovalTexts, std::optional<CancelToken> cancel) {
  if (group)
    co_return co_await request_group_approval(std::move(session_id), std::move(call), std::move(*group),
                                              std::move(reason), std::move(cancel));
  co_return co_await request_approval(std::move(session_id), std::move(call), std::move(reason),
                                      std::move(cancel));
}

std::shared_ptr<ApprovalGate> default_approval_gate() {
  return std::make_shared<agent_detail::DefaultGate>();
}

std::string AgentError::display() const {
  switch (kind) {
    case Kind::Model:
      return "model error: " + text;
    case Kind::NotConfigured:
      return "agent not configured: " + text;
    case Kind::Other:
      break;
  }
  // Only Other gets here; its text goes out without a prefix.
  return text;
}

// Like the other with_ methods, this works only on an expiring builder: a chain starts from a
// temporary or from std::move(builder). The builder's contents move into the returned one, so the
// old object must not be built from afterwards.
AgentBuilder AgentBuilder::with_guards(GuardList list) && {
  guards = std::move(list);
  return std::move(*this);
}
AgentBuilder AgentBuilder::with_policy(AgentPolicy value) && {
  policy = std::move(value);
  return std::move(*this);
}
AgentBuilder AgentBuilder::with_tools(ToolRegistry registry) && {
  tools = std::move(registry);
  return std::move(*this);
}
AgentBuilder AgentBuilder::with_model(std::shared_ptr<ChatModel> value) && {
  model = std::move(value);
  return std::move(*this);
}
AgentBuilder AgentBuilder::with_approvals(std::shared_ptr<ApprovalGate> gate) && {
  approvals = std::move(gate);
  return std::move(*this);
}
AgentBuilder AgentBuilder::with_questions(PendingQuestions registry) && {
  questions = std::move(registry);
  return std::move(*this);
}
AgentBuilder AgentBuilder::with_forms(PendingForms registry) && {
  forms = std::move(registry);
  return std::move(*this);
}

std::expected<std::shared_ptr<Agent>, AgentError> AgentBuilder::build() && {
  // Tested before anything is moved out, so a failed build leaves the builder's parts in place.
  if (!model) return std::unexpected(AgentError::not_configured("model seam is required"));
  // Agent::approvals() dereferences this pointer, so an absent gate has to be replaced here.
  auto gate = approvals ? std::move(approvals) : default_approval_gate();
  return std::make_shared<Agent>(std::move(guards), std::move(model), std::move(tools), std::move(gate),
                                 questions ? std::move(*questions) : PendingQuestions(),
                                 forms ? std::move(*forms) : PendingForms(), std::move(policy));
}

// Takes the parts as given, without checks; build() is what ensures a model and a gate are
// present.
Agent::Agent(GuardList guards, std::shared_ptr<ChatModel> model, ToolRegistry tools,
             std::shared_ptr<ApprovalGate> approvals, PendingQuestions questions, PendingForms forms,
             AgentPolicy policy)
    : guards_(std::move(guards)),
      model_(std::move(model)),
      tools_(std::move(tools)),
      approvals_(std::move(approvals)),
      questions_(std::move(questions)),
      forms_(std::move(forms)),
      policy_(std::move(policy)) {}

AgentPolicy Agent::policy_snapshot() const {
  // The returned copy is complete before the hold is released, so a reader cannot see a
  // half-written policy.
  std::shared_lock hold(policy_lock_);
  return policy_;
}

void Agent::policy_update(AgentPolicy policy) {
  // Declared outside the locked block so that the old roots and strings are freed after the lock
  // is released, which keeps the exclusive hold short.
  AgentPolicy old;
  {
    std::unique_lock hold(policy_lock_);
    old = std::exchange(policy_, std::move(policy));
  }
}

void Agent::policy_edit(const std::function<void(AgentPolicy&)>& change) {
  // The lock is not recursive, so a `change` that called policy_snapshot() would block on its own
  // hold. If it throws, the lock is released but the fields already changed stay changed.
  std::unique_lock hold(policy_lock_);
  change(policy_);
}

AgentPolicy Agent::turn_policy_snapshot(const TurnScope& scope) const {
  AgentPolicy snapshot = policy_snapshot();
  // Only the copy is altered; the agent's own policy stays as it is. An override always sets the
  // approval, but the step limit only if it carries one: with 500 in the policy, an override
  // without max_steps keeps 500 and one with 20 gives 20.
  if (const auto override = scope.policy_override()) {
    snapshot.approval = override->approval;
    if (override->max_steps) snapshot.max_steps = *override->max_steps;
  }
  return snapshot;
}

}  // namespace agent
