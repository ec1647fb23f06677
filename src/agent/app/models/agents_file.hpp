// The records of agents.json: the user's own agents and the user's changes to agents that cannot be
// edited directly (the built-in ones and those that plug-ins bring).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/agent_profiles.hpp"
#include "base/bytes.hpp"
#include "base/json_error.hpp"

namespace agent::app {

// {"model","enabled"}, or the array of these two; no model and enabled when absent.
struct BuiltinOverride {
  std::optional<std::string> model;
  bool enabled = true;

  bool operator==(const BuiltinOverride&) const = default;
};

// {"custom","builtin_overrides","plugin_overrides"}, or the array of these three; every key may be
// absent (empty), none may be null. In the maps a name given twice keeps its later value.
struct AgentsFile {
  std::vector<AgentSpec> custom;
  std::map<std::string, BuiltinOverride> builtin_overrides;
  std::map<std::string, std::optional<std::string>> plugin_overrides;  // agent name to its model

  bool operator==(const AgentsFile&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<BuiltinOverride>);
const base::json::RecordSpec& json_spec(std::type_identity<AgentsFile>);

// The complete bytes of the agents file: one value, only space, tab, LF and CR around it.
base::JsonResult<AgentsFile> decode_agents_file(base::ByteView bytes);

// The file's text: all three keys, two-space indentation.
std::string write_agents_file(const AgentsFile& file);

}  // namespace agent::app
