// The connector hub's built-in tools, each holding the hub alive while the registry holds it.
#pragma once

#include <memory>
#include <vector>

#include "agent/core/tool.hpp"

namespace agent::app {

class AgentHttpClients;
class McpHub;

// mcp_resource_list, mcp_resource_read, mcp_prompt_list, mcp_prompt_get and http_upload, in the
// order the builder registers them; http_upload sends through the application's upload client.
std::vector<std::shared_ptr<Tool>> make_connector_tools(std::shared_ptr<McpHub> hub,
                                                        std::shared_ptr<AgentHttpClients> clients);

}  // namespace agent::app
