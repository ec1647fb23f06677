/*
 * Builds the hub's built-in tools around one shared hub pointer.
 */
#include "agent/app/connector_tools.hpp"

#include "agent/app/http_upload_tool.hpp"
#include "agent/app/mcp_prompt_tools.hpp"
#include "agent/app/mcp_resource_tools.hpp"

namespace agent::app {

std::vector<std::shared_ptr<Tool>> make_connector_tools(std::shared_ptr<McpHub> hub) {
  // Braced elements are evaluated left to right, so only the last may move `hub`; an earlier move
  // would leave later tools a null pointer.
  return {
      std::make_shared<McpResourceListTool>(hub),       std::make_shared<McpResourceReadTool>(hub),
      std::make_shared<McpPromptListTool>(hub),         std::make_shared<McpPromptGetTool>(hub),
      std::make_shared<HttpUploadTool>(std::move(hub)),
  };
}

}  // namespace agent::app
