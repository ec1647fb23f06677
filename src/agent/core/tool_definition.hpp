// What the agent knows of a tool: its definition with the traits that the guards and the
// approval decision read, and the result record of a call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/core/records.hpp"

namespace agent {

enum class ApprovalMode : std::uint8_t { Never, OnRequest, Always };

struct ToolTraits {
  std::vector<std::string> path_params;   // arguments holding paths the tool writes
  std::optional<std::string> capability;  // "fs:write", "net:fetch", "exec", ...
  std::optional<std::string> write_mode_param;
  std::vector<std::string> write_modes;  // values of write_mode_param that make a call a write
  std::optional<std::string> group;      // approval group; "mcp:<connector>" for a connector's tools
  bool read_only = false;
  bool high_risk = false;
  bool open_world = false;
  bool memory_gate = false;
  ApprovalMode approval = ApprovalMode::Never;

  bool operator==(const ToolTraits&) const = default;
};

struct ToolSpec {
  std::string name;
  std::string description;
  ToolTraits traits;
  Json parameters;  // a JSON Schema, passed to the model unchanged
  bool user_interactive = false;

  bool operator==(const ToolSpec&) const = default;
};

struct ToolOutput {
  Json value;
  bool ok = true;

  bool operator==(const ToolOutput&) const = default;
};

// parameters {"type":"object"}, default traits, not user-interactive.
ToolSpec tool_spec_new(std::string name, std::string description);
ToolSpec tool_spec_with_params(ToolSpec spec, Json schema);
ToolSpec tool_spec_with_traits(ToolSpec spec, ToolTraits traits);

// Pieces of a parameter schema: {"type": type}, {"type": type, "description": description} and
// {"type": "array", "items": items, "description": description}, keys in that order.
Json schema_type(std::string_view type);
Json schema_property(std::string_view type, std::string_view description);
Json schema_array(Json items, std::string_view description);

// {"error": message}, not ok.
ToolOutput json_error(std::string message);

// An interactive call that nobody can answer in this turn: {"answers":{},"dismissed":true,"note":note},
// ok.
ToolOutput question_dismissed_outcome(std::string note);

ToolCall tool_call_new(std::string id, std::string name, Json input);

}  // namespace agent
