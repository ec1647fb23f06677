/*
 * Looks members up in a tool call's JSON arguments without raising errors for a missing or
 * mistyped one. The typed readers go through one lookup, and a companion pair finds mistyped
 * members and strips them from a copy, so that what is shown matches what is read.
 */
#include "agent/tools/tool_args.hpp"

#include <nlohmann/json.hpp>

#include "agent/tools/shell.hpp"
#include "base/utf8.hpp"

namespace agent {

// The pointer refers to the string inside `args`, so it must not outlive that object or a change
// to it.
const std::string* text_arg(const Json& args, std::string_view name) {
  const Json* value = member_arg(args, name);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

const Json* member_arg(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

bool flag_arg(const Json& args, std::string_view name) {
  const Json* value = member_arg(args, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::vector<std::string> trimmed_text_list_arg(const Json& args, std::string_view name) {
  std::vector<std::string> out;
  const Json* value = member_arg(args, name);
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    // For [" a ", 3, "  "] the result is just "a".
    if (!item.is_string()) continue;
    const std::string_view text = base::trim_unicode_space(item.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view name) {
  const Json* value = member_arg(args, name);
  return value != nullptr ? plain_unsigned(*value) : std::nullopt;
}

bool passed_over(const Json& args, const ArgRead& read) {
  const Json* value = member_arg(args, read.name);
  // An absent member is not passed over, but a JSON null is, since it matches none of the four
  // types.
  if (value == nullptr) return false;
  switch (read.type) {
    case ArgType::Text:
      return !value->is_string();
    case ArgType::Count:
      return !plain_unsigned(*value).has_value();
    case ArgType::Flag:
      return !value->is_boolean();
    case ArgType::List:
      return !value->is_array();
  }
  return false;
}

std::optional<Json> without_passed_over(const Json& args, std::initializer_list<ArgRead> reads) {
  std::optional<Json> used;
  for (const ArgRead& read : reads) {
    if (!passed_over(args, read)) continue;
    // The copy is made at the first mistyped member only, so well-formed arguments cost no copy.
    if (!used) used = args;
    used->erase(std::string(read.name));
  }
  return used;
}

}  // namespace agent
