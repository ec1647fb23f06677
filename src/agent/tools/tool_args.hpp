// Reading a tool call's arguments leniently: a member of the wrong JSON type counts as absent.
// Non-negative integers are read by plain_unsigned (shell.hpp), which refuses 5.0 and 1e3.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// What a call takes for one of its members: a text, a count (read by plain_unsigned), a flag (a
// JSON boolean) or a list (a JSON array).
enum class ArgType { Text, Count, Flag, List };
struct ArgRead {
  std::string_view name;
  ArgType type;
};
// True when `args` holds the member as a value of another type: a value the call reads as absent.
bool passed_over(const Json& args, const ArgRead& read);
// The arguments as the call reads them, for its approval card (Tool::approval_arguments): a copy of
// `args` without the listed members it holds as values of another type. Nothing when it holds none
// such.
std::optional<Json> without_passed_over(const Json& args, std::initializer_list<ArgRead> reads);

}  // namespace agent
