// Lenient reading of a tool call's JSON arguments: a member of the wrong JSON type counts as
// absent. Arguments that are not an object have no members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace agent::tools {

// The member's text when it is a JSON string.
std::optional<std::string> string_arg(const base::Json& args, std::string_view name);

// True only for the JSON value true.
bool flag_arg(const base::Json& args, std::string_view name);

// A non-negative JSON integer written without fraction or exponent (5.0 and 1e2 do not count).
std::optional<std::uint64_t> count_arg(const base::Json& args, std::string_view name);

}  // namespace agent::tools
