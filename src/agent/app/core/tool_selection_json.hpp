// The tool selection of an agent definition as package authors write it: null or {"all":true}
// (every tool), {"allow":[names]}, {"deny":[names]}, or the stored form with "mode".
#pragma once

#include <expected>
#include <string>

#include "agent/core/records.hpp"

namespace agent::app {

// The selection: null is every tool; a value that reads as the stored form is that; else "必须是对象"
// for a value that is not an object, the short forms in the order all, allow, deny, and
// "只支持 {"all":true} / {"allow":[…]} / {"deny":[…]} 或原生 {"mode":…}" for any other object.
// Items of "allow" and "deny" that are not texts are left out.
std::expected<ToolSelection, std::string> tool_selection_from_json(const base::Json& value);

}  // namespace agent::app
