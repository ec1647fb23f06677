// Agent profiles (the records of the agents file) and the two built-in sub-agent profiles.
#pragma once

#include <optional>
#include <string>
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

// A fresh list: the general worker ("general-purpose") first, then the read-only explorer ("explore").
std::vector<AgentSpec> builtin_subagent_profiles();

}  // namespace agent
