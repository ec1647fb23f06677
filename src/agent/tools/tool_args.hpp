// Reading a tool call's arguments leniently: a member of the wrong JSON type counts as absent.
// Non-negative integers are read by plain_unsigned (shell.hpp), which refuses 5.0 and 1e3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace agent {

using base::Json;

// The member's text when `args` is an object and the member is a JSON string; else null.
const std::string* text_arg(const Json& args, std::string_view name);
// The member when `args` is an object holding it; else null.
const Json* member_arg(const Json& args, std::string_view name);
// True only when the member is the JSON value true.
bool flag_arg(const Json& args, std::string_view name);
// The member's string items when it is an array, each trimmed of Unicode white space, in order; items
// that are blank after trimming and items of other types are dropped. Empty when it is no array.
std::vector<std::string> trimmed_text_list_arg(const Json& args, std::string_view name);
// The member read by plain_unsigned; nothing when it is absent or no such number.
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view name);

}  // namespace agent
