// The tools mcp_prompt_list and mcp_prompt_get: the model lists the prompt templates of the
// connected connectors and gets one rendered with its arguments. Like the resource tools they only
// use connectors that hold a live session at the moment of the call, check their arguments
// themselves and answer {"error": …} for every failure. A connector whose listing fails is left out
// of a prompt listing without a word.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"

namespace agent::app {

class McpHub;

ToolSpec mcp_prompt_list_schema();
ToolSpec mcp_prompt_get_schema();

// {"count", "prompts": [{"server", "name", "description"}], "errors"}.
boost::asio::awaitable<ToolOutput> execute_mcp_prompt_list(const McpHub& hub, Json args);
// {"server", "prompt", "text"}; "arguments" goes to the server when it is an object, else {}.
boost::asio::awaitable<ToolOutput> execute_mcp_prompt_get(const McpHub& hub, Json args);

// The texts of a rendered template's messages, joined by "\n"; other contents and roles are left out.
std::string prompt_messages_text(const Json& answer);

}  // namespace agent::app
