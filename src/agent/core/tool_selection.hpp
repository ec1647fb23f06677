// Which tools and agent profiles a turn admits, from the lists of its overrides.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/core/agent_profiles.hpp"
#include "agent/core/tool_definition.hpp"
#include "agent/core/turn_scope.hpp"

namespace agent {

// No list admits every name; a list admits exactly the names it holds (byte for byte).
bool tool_allow_list_admits(const NameList& list, std::string_view name);
bool agent_allow_list_admits(const TurnOverrides& overrides, std::string_view name);

std::vector<ToolSpec> filter_tool_specs(const NameList& list, std::vector<ToolSpec> specs);
std::vector<std::string> admitted_tool_names(const std::vector<ToolSpec>& specs, const NameList& list);
// "mcp:" + each name: the approval group of a connector's tools.
std::vector<std::string> connector_group_keys(const std::vector<std::string>& names);

// The enabled profiles that the overrides' agent list admits, in order.
std::vector<std::string> admitted_agent_names(const std::vector<AgentSpec>& profiles,
                                              const TurnOverrides& overrides);
std::vector<AgentSpec> admitted_agent_profiles(const std::vector<AgentSpec>& profiles,
                                               const TurnOverrides& overrides);
// "- name: description", the title when the description is empty.
std::string agent_catalogue_line(const AgentSpec& profile);
std::vector<Json> agent_name_values(const std::vector<AgentSpec>& profiles);

}  // namespace agent
