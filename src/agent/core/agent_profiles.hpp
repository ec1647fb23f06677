// Agent profiles (the records of the agents file) and the two built-in sub-agent profiles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.hpp"

namespace agent {

struct AgentSpec {
  std::string name;
  std::string title;
  std::string description;
  ToolSelection tools;
  std::optional<std::string> model;
  std::string system_prompt;
  std::vector<std::string> mcp_groups;
  bool enabled = true;
  bool task_grant = false;
  bool builtin = false;
  std::optional<std::string> ws;

  bool operator==(const AgentSpec&) const = default;
};

// The record of the agents file: `name` required, the rest defaulted; `mcp_groups`, `task_grant`
// and `ws` are written only when they hold something, `model` always (null when none).
const base::json::RecordSpec& json_spec(std::type_identity<AgentSpec>);

// Which field a key of the object form names: 0 to 10 in declaration order, compared byte for
// byte; 11 for a key the reader skips.
int agent_spec_field_id(std::string_view key);

// A fresh list: the general worker ("general-purpose") first, then the read-only explorer ("explore").
std::vector<AgentSpec> builtin_subagent_profiles();

}  // namespace agent
