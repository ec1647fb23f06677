/*
 * Turns an agent's tool selection from JSON into a ToolSelection by trying the accepted forms in a
 * fixed order, the first match winning, and returns an error text when none fits.
 */
#include "agent/app/core/tool_selection_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace agent::app::tool_selection_json_detail {

std::vector<std::string> text_items(const base::Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace agent::app::tool_selection_json_detail

namespace agent::app {

std::expected<ToolSelection, std::string> tool_selection_from_json(const base::Json& value) {
  namespace d = tool_selection_json_detail;
  // Null has to be settled first, since the object check below would refuse it.
  if (value.is_null()) return ToolSelection{ToolSelection::All{}};
  // The stored form first: {"mode":"all","deny":[…]} is every tool, not a deny list.
  if (auto stored = base::json::decode_value<ToolSelection>(value)) return std::move(*stored);
  if (!value.is_object()) return std::unexpected(std::string("必须是对象"));
  const auto all = value.find("all");
  // Only a true "all" decides: {"all":false,"deny":["x"]} goes on to the deny list.
  if (all != value.end() && all->is_boolean() && all->get<bool>()) return ToolSelection{ToolSelection::All{}};
  const auto allow = value.find("allow");
  // An array without any text still matches, giving an empty allow list rather than an error.
  if (allow != value.end() && allow->is_array())
    return ToolSelection{ToolSelection::Allow{d::text_items(*allow)}};
  const auto deny = value.find("deny");
  if (deny != value.end() && deny->is_array())
    return ToolSelection{ToolSelection::Deny{d::text_items(*deny)}};
  return std::unexpected(
      std::string(R"(只支持 {"all":true} / {"allow":[…]} / {"deny":[…]} 或原生 {"mode":…})"));
}

}  // namespace agent::app
