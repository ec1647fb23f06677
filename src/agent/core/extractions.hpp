// Small list extractions that application services run on their own data.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool_definition.hpp"

namespace agent {

// The "path" string of each applied patch operation's record, "?" where there is none.
std::vector<std::string> patch_result_paths(const std::vector<Json>& records);

// The keys of the entries of a manifest's "userConfig" array whose "sensitive" is true.
std::vector<std::string> sensitive_config_keys(const Json& entries);

// The items of a bracketed front-matter list, split at ",": trimmed, empty ones skipped, one pair
// of matching quotes removed.
std::vector<std::string> front_matter_list_items(const std::vector<std::string_view>& pieces);

// The connector hub's test whether a tool is hidden for a workspace.
using WsToolExcluded =
    std::function<bool(std::string_view tool_name, const std::optional<std::string>& workspace)>;

// The names of the tools that stay visible for the workspace, in order.
std::vector<std::string> workspace_visible_tool_names(const std::vector<ToolSpec>& specs,
                                                      const std::optional<std::string>& workspace,
                                                      const WsToolExcluded& ws_tool_excluded);

}  // namespace agent
