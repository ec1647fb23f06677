// The connector hub's built-in tools, each holding the hub alive while the registry holds it.
#pragma once

#include <memory>
#include <vector>

#include "agent/core/tool.hpp"

namespace agent::app {

class McpHub;

// mcp_resource_list, mcp_resource_read, mcp_prompt_list, mcp_prompt_get and http_upload, in the
// order the builder registers them.
std::vector<std::shared_ptr<Tool>> make_connector_tools(std::shared_ptr<McpHub> hub);

}  // namespace agent::app
