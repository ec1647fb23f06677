// The JSON view of one connector that the connector settings read: its stored configuration joined
// with its live record, secrets masked; and the reading of a connector's source text (market and
// plug-in connectors are read-only, a plug-in connector names its plug-in).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/app/connectors/connector_state.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// The source begins "market:" or "plugin:" (byte-wise, case-sensitive).
bool connector_source_readonly(const std::optional<std::string>& source);

// "plugin:<p>:<c>" and "plugin:<p>" give <p>; an empty <p>, another prefix or no source give none.
std::optional<std::string> plugin_of_source(const std::optional<std::string>& source);

// The entry's stored form with "headers" and "env" masked; null when the entry does not convert.
base::Json connector_config_masked(const mcp::McpServerEntry& entry);

// {"name","transport","detail","description","enabled","approval","timeout_secs","tools","oauth",
//  "source","readonly","browser_auth","status","error","tools_count","warnings","config"}; without
// a live record the connector shows "disabled", null, 0 and [].
base::Json connector_view(std::string_view name, const mcp::McpServerEntry& entry,
                          const ConnectorState* state);

}  // namespace agent::app
