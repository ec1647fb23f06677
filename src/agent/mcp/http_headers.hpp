// The edges of the streamable HTTP transport: the configured headers of a server turned into the
// transport's header map, and the transport's failures turned into the MCP client's error.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/mcp/http_adapter.hpp"
#include "agent/mcp/mcp_error.hpp"

namespace agent::mcp {

// A connector's configured headers as (name, value) pairs in byte order of the names.
std::vector<std::pair<std::string, std::string>> string_map_pairs(
    const std::map<std::string, std::string>& map);

// Trimmed names; blank names skipped; the transport's own headers skipped with a warning; a later
// name replaces an earlier one whatever its case. A bad name or value fails the whole build.
std::expected<HeaderMap, McpError> build_custom_headers(
    const std::vector<std::pair<std::string, std::string>>& configured);

McpError http_error_to_mcp_error(const StreamableHttpError& error);

// The failure as a transport error whose one link carries its conversion.
TransportError http_transport_error(const StreamableHttpError& error);

}  // namespace agent::mcp
