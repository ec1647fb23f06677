#include "agent/tools/tool_args.hpp"

#include <nlohmann/json.hpp>

namespace agent::tools::tool_args_detail {

const base::Json* member(const base::Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace agent::tools::tool_args_detail

namespace agent::tools {

std::optional<std::string> string_arg(const base::Json& args, std::string_view name) {
  const base::Json* value = tool_args_detail::member(args, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool flag_arg(const base::Json& args, std::string_view name) {
  const base::Json* value = tool_args_detail::member(args, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> count_arg(const base::Json& args, std::string_view name) {
  const base::Json* value = tool_args_detail::member(args, name);
  if (value == nullptr) return std::nullopt;
  // The reader keeps numbers written with a fraction or an exponent as floats.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace agent::tools
