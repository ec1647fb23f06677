// Reading a tool call's arguments leniently: a member of the wrong JSON type counts as absent.
// Non-negative integers are read by plain_unsigned (shell.hpp), which refuses 5.0 and 1e3.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace agent {

// The member's text when `args` is an object and the member is a JSON string; else null.
const std::string* text_arg(const Json& args, std::string_view name);
// The member when `args` is an object holding it; else null.
const Json* member_arg(const Json& args, std::string_view name);

}  // namespace agent
