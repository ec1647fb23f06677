// The sub-agent task tool: hands one self-contained sub-task to a sub-agent of a chosen profile, in
// the foreground (the call waits for its final answer) or in the background (the answer arrives
// later in the calling session as a <task_result> message).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/agent_profiles.hpp"
#include "agent/core/tool.hpp"
#include "agent/tools/task_hub.hpp"

namespace agent {

inline constexpr std::uint64_t kMaxSubagentDepth = 2;

// The application's effective sub-agent profiles.
class SubagentRegistry {
 public:
  virtual ~SubagentRegistry() = default;
  // The profiles in registry order; nothing when the registry cannot be read (a writer failed
  // while holding its lock).
  virtual std::optional<std::vector<AgentSpec>> read() const = 0;
};

// Turns a profile's optional model name into a model, or the reason it cannot.
class SubagentModelResolver {
 public:
  virtual ~SubagentModelResolver() = default;
  virtual std::expected<std::shared_ptr<ChatModel>, std::string> resolve(
      const std::optional<std::string>& name) const = 0;
};

// The project-rules section for a working directory, nothing when there is nothing to add.
class ProjectRulesProvider {
 public:
  virtual ~ProjectRulesProvider() = default;
  virtual std::optional<std::string> rules_for(const std::optional<std::filesystem::path>& dir) const = 0;
};

// The system text of a sub-agent whose profile has none.
extern const std::string_view kDefaultSubagentSystem;

// What a task call starts: its arguments, the caller's depth and the main agent, and the profile
// (nothing when it was not judged: see TaskTool::task_call_arguments).
struct TaskCall {
  std::string prompt;
  std::string description;
  bool background = false;
  TurnOverrides overrides;
  std::string type;
  std::uint64_t depth = 0;
  std::shared_ptr<Agent> main;
  std::optional<AgentSpec> profile;
};

class TaskTool final : public Tool {
 public:
  TaskTool(std::shared_ptr<TaskHub> hub, std::shared_ptr<SubagentRegistry> registry,
           std::shared_ptr<SubagentModelResolver> resolver)
      : hub_(std::move(hub)), registry_(std::move(registry)), resolver_(std::move(resolver)) {}

  // Replaces the rules provider (task_tool_with_rules).
  void set_rules(std::shared_ptr<ProjectRulesProvider> rules);
  // What each call awaits before it looks its profile up: with `refresh`, brings the registry's
  // profiles up to date where they may have gone stale; without, changes nothing. Answers whether the
  // profiles are up to date now (none set: the registry as it is, always up to date).
  void set_scope_check(std::function<boost::asio::awaitable<bool>(bool refresh)> check);

  ToolSpec spec() const override { return spec_for(TurnScope{}); }
  ToolSpec spec_for(const TurnScope& scope) const override;
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // A call refused by the checks of task_call_arguments, without a refresh: nothing is started,
  // reserved or disconnected before the card.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;

  // The call's arguments, depth and main agent and, when the registry's profiles are up to date
  // (after a refresh when `refresh`), its profile; or the tool's refusal.
  boost::asio::awaitable<std::expected<TaskCall, ToolOutput>> task_call_arguments(const Json& args,
                                                                                  const ToolContext& ctx,
                                                                                  bool refresh) const;

 private:
  std::shared_ptr<ProjectRulesProvider> rules() const;

  std::shared_ptr<TaskHub> hub_;
  std::shared_ptr<SubagentRegistry> registry_;
  std::shared_ptr<SubagentModelResolver> resolver_;
  mutable std::mutex rules_lock_;
  std::shared_ptr<ProjectRulesProvider> rules_;
  std::function<boost::asio::awaitable<bool>(bool)> scope_check_;  // under rules_lock_
};

std::shared_ptr<TaskTool> task_tool_with_rules(std::shared_ptr<TaskTool> tool,
                                               std::shared_ptr<ProjectRulesProvider> rules);

// "subtask-<pid>-<nanoseconds since the epoch>".
std::string new_subtask_id();

}  // namespace agent
