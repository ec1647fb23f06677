// The admission check of each kind of market entry, run by the index reader on the entry's name
// and payload object. Each answers the first failure's message, or nothing when the entry passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace agent::app {

// Not a reserved skill name, a non-empty "files" with a text SKILL.md, safe file keys, and a
// front-matter name equal to the entry name.
std::optional<std::string> check_skill_entry(std::string_view name, const base::Json& payload);

// Non-empty "files" with safe keys, a manifest named like the entry that declares at least one
// component, and each declared skill, command, connector, agent and setting well formed.
std::optional<std::string> check_plugin_entry(std::string_view name, const base::Json& payload);

// A "zel-expert-bundle/1" manifest of type "expert" or "team" whose profile has the entry's id and
// the persona (or leader and members) it needs.
std::optional<std::string> check_expert_entry(std::string_view name, const base::Json& payload);

// A "transport" that decodes as a connector transport.
std::optional<std::string> check_connector_entry(const base::Json& payload);

}  // namespace agent::app
