// Assembling a sub-agent from the agent that starts it: its tool set, chosen from the parent's
// registry by the turn's tool list and the profile, and the agent itself, which borrows the
// parent's guards, approval gate, question registry, policy and form templates.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/agent.hpp"
#include "agent/core/agent_profiles.hpp"

namespace agent {

// The names a sub-agent gets, in choosing order: the parent's tools that `admitted` lets through,
// narrowed by the profile's selection; the tools of the profile's connector groups; without
// "ask_user" and "exit_plan", and without "task" unless the profile grants it; "escalate" added when
// the turn admits it and the profile does not deny it.
std::vector<std::string> subagent_tool_names(const std::vector<ToolSpec>& parent_specs,
                                             const NameList& admitted, const AgentSpec& profile);

// A new registry holding the parent's own tool objects of subagent_tool_names.
ToolRegistry subagent_tool_set(const ToolRegistry& parent, const NameList& admitted,
                               const AgentSpec& profile);

// The sub-agent over `model` and `tools`; no forms registry, so it gets an empty one.
std::expected<std::shared_ptr<Agent>, AgentError> build_subagent(const Agent& parent,
                                                                 std::shared_ptr<ChatModel> model,
                                                                 ToolRegistry tools);

}  // namespace agent
