// The stored description of an expert: a persona prompt with skills, connectors and plug-ins
// mounted on it. Decoding checks shapes and types only; the expert registry checks the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/records.hpp"
#include "base/json_error.hpp"

namespace agent::app {

enum class MemoryScope : std::uint8_t { User, Project, Local };

// The scope of an expert's memory, read leniently: exactly "user", "project" or "local" gives that
// scope, every other value (null included) none, and reading never fails. Written as the word or null.
struct ExpertMemory {
  std::optional<MemoryScope> scope;
  bool operator==(const ExpertMemory&) const = default;
};

// Fourteen keys in this order; `id`, `name` and `prompt` are required, and the array form needs the
// first eight. `tools` may be null (none).
struct ExpertProfile {
  std::string id;
  std::string name;
  std::string avatar;
  std::string description;
  std::vector<std::string> tags;
  std::string author;
  std::string version;
  std::string prompt;
  std::vector<std::string> skills;
  std::vector<std::string> connectors;
  std::vector<std::string> plugins;
  std::optional<ToolSelection> tools;
  ExpertMemory memory;
  std::vector<std::string> welcome_prompts;
  bool operator==(const ExpertProfile&) const = default;
};

const base::json::ValueOps& json_spec(std::type_identity<ExpertMemory>);
const base::json::RecordSpec& json_spec(std::type_identity<ExpertProfile>);

base::JsonResult<ExpertProfile> decode_expert_profile_value(const Json& value);

// Exactly "user", "project" or "local" gives that scope; any other value, null included, none.
std::optional<MemoryScope> memory_scope_from_json(const Json& value);

// All fourteen keys in order; `tools` and `memory` null when none.
Json serialize_expert_profile(const ExpertProfile& profile);

}  // namespace agent::app
