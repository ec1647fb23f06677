/*
 * Filters tool names, descriptors and agent profiles by the optional name lists of a turn. Each
 * admission check goes through tool_allow_list_admits, so tools and agents follow one matching
 * rule; profiles must also be enabled. The results keep the input's order, and no state is held
 * between calls.
 */
#include "agent/core/tool_selection.hpp"

#include <algorithm>

namespace agent {

bool tool_allow_list_admits(const NameList& list, std::string_view name) {
  // A missing list and an empty one differ: without a list every name passes, while a list holding
  // no names admits none.
  if (!list) return true;
  return std::ranges::find(*list, name) != list->end();
}

bool agent_allow_list_admits(const TurnOverrides& overrides, std::string_view name) {
  return tool_allow_list_admits(overrides.agents, name);
}

std::vector<ToolSpec> filter_tool_specs(const NameList& list, std::vector<ToolSpec> specs) {
  if (!list) return specs;
  // Works on the by-value copy, so a caller that did not move its descriptors in keeps them whole.
  std::erase_if(specs, [&](const ToolSpec& s) { return !tool_allow_list_admits(list, s.name); });
  return specs;
}

std::vector<std::string> admitted_tool_names(const std::vector<ToolSpec>& specs, const NameList& list) {
  std::vector<std::string> names;
  for (const auto& s : specs) {
    if (tool_allow_list_admits(list, s.name)) names.push_back(s.name);
  }
  return names;
}

std::vector<std::string> connector_group_keys(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& n : names) keys.push_back("mcp:" + n);
  return keys;
}

std::vector<AgentSpec> admitted_agent_profiles(const std::vector<AgentSpec>& profiles,
                                               const TurnOverrides& overrides) {
  std::vector<AgentSpec> out;
  for (const auto& p : profiles) {
    // A disabled profile stays out even when the list names it.
    if (p.enabled && agent_allow_list_admits(overrides, p.name)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> admitted_agent_names(const std::vector<AgentSpec>& profiles,
                                              const TurnOverrides& overrides) {
  std::vector<std::string> out;
  for (const auto& p : profiles) {
    if (p.enabled && agent_allow_list_admits(overrides, p.name)) out.push_back(p.name);
  }
  return out;
}

std::string agent_catalogue_line(const AgentSpec& profile) {
  return "- " + profile.name + ": " + (profile.description.empty() ? profile.title : profile.description);
}

std::vector<Json> agent_name_values(const std::vector<AgentSpec>& profiles) {
  std::vector<Json> out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) out.emplace_back(p.name);
  return out;
}

}  // namespace agent
