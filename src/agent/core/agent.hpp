// The agent: the long-lived object that runs turns. Its builder, its policy behind a read-write lock,
// the interfaces through which the application approves calls, prepares requests and sees the
// agent's work (hooks), and the failures of building and of a turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/core/approval_text.hpp"
#include "agent/core/form_template.hpp"
#include "agent/core/guards.hpp"
#include "agent/core/pending_forms.hpp"
#include "agent/core/pending_questions.hpp"
#include "agent/core/render.hpp"
#include "agent/core/tool_registry.hpp"
#include "agent/core/turn_scope.hpp"

namespace agent {

class ChatModel;

struct AgentPolicy {
  std::vector<std::filesystem::path> roots;  // the first is the tools' working directory
  CallerIdentity identity;                   // whom tools act for when a turn brings no identity
  std::uint64_t max_steps = 500;
  ApprovalPolicy approval = ApprovalPolicy::OnRequest;

  bool operator==(const AgentPolicy&) const = default;
};

// The answer of an approval request: by "user", "timeout", "canceled" or "auto".
struct ApprovalAnswer {
  std::string by;
  bool approved = false;
  std::optional<std::string> note;

  bool operator==(const ApprovalAnswer&) const = default;
};

// The application's approval service, as far as the tool step uses it. The requests take the turn's
// cancel token: a request whose token is or becomes set ends "canceled", approved false.
class ApprovalGate {
 public:
  virtual ~ApprovalGate() = default;
  virtual bool allows_all(std::string_view session_id) const = 0;
  virtual bool allows_group(std::string_view session_id, std::string_view group) const = 0;
  // For a call whose tool has no approval group.
  virtual boost::asio::awaitable<ApprovalAnswer> request_approval(std::string session_id, ToolCall call,
                                                                  std::string reason,
                                                                  std::optional<CancelToken> cancel) = 0;
  virtual boost::asio::awaitable<ApprovalAnswer> request_group_approval(
      std::string session_id, ToolCall call, std::string group, std::string reason,
      std::optional<CancelToken> cancel) = 0;
  // Either of them, with the card's texts the tool step drew for its event (approval_texts), so
  // that a gate that lists them need not draw them again. By default the texts are not used.
  virtual boost::asio::awaitable<ApprovalAnswer> request_drawn_approval(std::string session_id, ToolCall call,
                                                                        std::optional<std::string> group,
                                                                        std::string reason,
                                                                        ApprovalTexts texts,
                                                                        std::optional<CancelToken> cancel);
};

// Refuses every request at once, by "auto"; allows nothing for a whole session or group.
std::shared_ptr<ApprovalGate> default_approval_gate();

// Turns what the session staged into model input; may change the request in place.
class RequestPreparer {
 public:
  virtual ~RequestPreparer() = default;
  virtual boost::asio::awaitable<void> prepare(std::string session_id, ModelRequest& request) = 0;
};

struct HookPermission {
  enum class Kind : std::uint8_t { Allow, Deny, NoDecision };
  Kind kind = Kind::NoDecision;
  std::string reason;  // of a denial
  std::string hook;    // of a denial: the hook that refused, as the user knows it

  static HookPermission allow() { return {Kind::Allow, {}, {}}; }
  static HookPermission deny(std::string reason, std::string hook = {}) {
    return {Kind::Deny, std::move(reason), std::move(hook)};
  }
  static HookPermission no_decision() { return {}; }
};

// How the application's hooks see the agent's work. `cwd` is the turn's working directory, absent
// when the turn has no roots.
class AgentHooks {
 public:
  virtual ~AgentHooks() = default;
  // A denial refuses the call (its reason and the hook that refused); anything else lets it go on.
  virtual boost::asio::awaitable<HookPermission> on_pre_tool_use(std::optional<std::string> cwd,
                                                                 std::string tool, Json input) = 0;
  virtual boost::asio::awaitable<void> on_post_tool_use(std::optional<std::string> cwd, std::string tool,
                                                        bool ok, std::string output_head) = 0;
  virtual boost::asio::awaitable<HookPermission> on_permission_request(std::optional<std::string> cwd,
                                                                       std::string tool, Json input) = 0;
  virtual boost::asio::awaitable<void> on_turn_end(std::optional<std::string> cwd, std::string reason) = 0;
};

// The failure of building an agent or of a turn.
struct AgentError {
  enum class Kind : std::uint8_t { Model, NotConfigured, Other };
  Kind kind = Kind::Other;
  std::string text;

  static AgentError model(std::string text) { return {Kind::Model, std::move(text)}; }
  static AgentError not_configured(std::string text) { return {Kind::NotConfigured, std::move(text)}; }
  static AgentError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // "model error: …", "agent not configured: …", or the text itself.
  std::string display() const;
  bool operator==(const AgentError&) const = default;
};

// Empty until the first set; later sets keep the first value. Safe from any thread.
template <class T>
class SetOnce {
 public:
  bool set(std::shared_ptr<T> value) {
    std::lock_guard hold(lock_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard hold(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

class Agent;

struct AgentBuilder {
  GuardList guards;
  AgentPolicy policy;
  ToolRegistry tools;
  std::shared_ptr<ChatModel> model;
  std::shared_ptr<ApprovalGate> approvals;
  std::optional<PendingQuestions> questions;
  std::optional<PendingForms> forms;

  AgentBuilder with_guards(GuardList list) &&;
  AgentBuilder with_policy(AgentPolicy value) &&;
  AgentBuilder with_tools(ToolRegistry registry) &&;
  AgentBuilder with_model(std::shared_ptr<ChatModel> value) &&;
  AgentBuilder with_approvals(std::shared_ptr<ApprovalGate> gate) &&;
  AgentBuilder with_questions(PendingQuestions registry) &&;
  AgentBuilder with_forms(PendingForms registry) &&;

  // NotConfigured "model seam is required" without a model.
  std::expected<std::shared_ptr<Agent>, AgentError> build() &&;
};

class Agent {
 public:
  Agent(GuardList guards, std::shared_ptr<ChatModel> model, ToolRegistry tools,
        std::shared_ptr<ApprovalGate> approvals, PendingQuestions questions, PendingForms forms,
        AgentPolicy policy);

  const GuardList& guards() const { return guards_; }
  const std::shared_ptr<ChatModel>& model() const { return model_; }
  const ToolRegistry& tools() const { return tools_; }
  ApprovalGate& approvals() const { return *approvals_; }
  const std::shared_ptr<ApprovalGate>& approval_gate() const { return approvals_; }
  const PendingQuestions& questions() const { return questions_; }
  const PendingForms& forms() const { return forms_; }

  AgentPolicy policy_snapshot() const;
  void policy_update(AgentPolicy policy);
  // Changes fields of the policy in place under one hold of its write lock, so a change another
  // caller makes to other fields at the same time is kept. `change` must not reach the agent.
  void policy_edit(const std::function<void(AgentPolicy&)>& change);
  // The snapshot with the scope's policy override applied.
  AgentPolicy turn_policy_snapshot(const TurnScope& scope) const;

  bool set_request_preparer(std::shared_ptr<RequestPreparer> preparer) {
    return preparer_.set(std::move(preparer));
  }
  bool set_hooks(std::shared_ptr<AgentHooks> hooks) { return hooks_.set(std::move(hooks)); }
  bool set_form_templates(std::shared_ptr<FormTemplateSource> source) {
    return form_templates_.set(std::move(source));
  }
  std::shared_ptr<RequestPreparer> request_preparer() const { return preparer_.get(); }
  std::shared_ptr<AgentHooks> hooks() const { return hooks_.get(); }
  std::shared_ptr<FormTemplateSource> form_templates() const { return form_templates_.get(); }

 private:
  GuardList guards_;
  std::shared_ptr<ChatModel> model_;
  ToolRegistry tools_;
  std::shared_ptr<ApprovalGate> approvals_;
  PendingQuestions questions_;
  PendingForms forms_;
  mutable std::shared_mutex policy_lock_;
  AgentPolicy policy_;
  SetOnce<RequestPreparer> preparer_;
  SetOnce<AgentHooks> hooks_;
  SetOnce<FormTemplateSource> form_templates_;
};

inline std::shared_ptr<AgentHooks> agent_hooks(const Agent& agent) { return agent.hooks(); }

}  // namespace agent
