// The installed plug-ins as the market's plug-in list shows them: each record of type "plugin" with
// what the catalogue says about it, whether it has a log-in page, its component counts and the
// components themselves (skills, connectors, commands, sub-agents). Read-only; nothing fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market_index.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

// {"skills","mcp","commands","agents"} of the installed plug-in `name`: skills and commands from
// its directories, connectors from the hub's views of its connectors (each list in name order),
// the manifest's inline agents in array order.
base::Json plugin_components_view(const Market& market, std::string_view name);

// One view per plug-in record, in name order (stable): {"name","version","market","enabled",
// "installed_at","display_name","description","icon","author","retired","plugin_auth","summary",
// "components"}.
base::Json plugin_views_json(const Market& market, const std::vector<InstalledRecord>& records,
                             const std::vector<MarketEntry>& catalogue);

// Stable sort by the member "name": items without a text name first, then byte order.
void sort_by_name_member(base::Json& items);

}  // namespace agent::app
