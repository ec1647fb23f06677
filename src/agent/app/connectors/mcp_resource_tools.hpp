// The tools mcp_resource_list and mcp_resource_read: the model lists the resources of the
// connected connectors (documents, schemas, data sets, each named by a uri) and reads one of them.
// They only use connectors that hold a live session at the moment of the call: they never
// connect, log in or reconnect one. A call checks its arguments itself (the schema is not
// enforced) and answers {"error": …} for every failure.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"

namespace agent::app {

class McpHub;

// A read resource's text is cut to this many bytes, at a character boundary.
inline constexpr std::size_t kResourceTextCap = 204800;

ToolSpec mcp_resource_list_schema();
ToolSpec mcp_resource_read_schema();

// {"count", "resources": [{"server", "uri", "name", "description", "mime_type"}], "errors"}: the
// connectors asked one after another; one that is not connected or fails adds an "errors" line.
boost::asio::awaitable<ToolOutput> execute_mcp_resource_list(const McpHub& hub, Json args);
// {"server", "uri", "mime_type", "text", "truncated"}.
boost::asio::awaitable<ToolOutput> execute_mcp_resource_read(const McpHub& hub, Json args);

// What a read answer gives the model: the first content's media type, the texts joined by "\n"
// with a one-line note for each binary content (never decoded), and whether the cap cut it.
struct ResourceText {
  std::string mime_type;
  std::string text;
  bool truncated = false;
};
ResourceText resource_read_text(const Json& answer);

}  // namespace agent::app
