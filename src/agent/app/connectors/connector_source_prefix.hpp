// The connectors that an installed plug-in or expert bundle brought: those whose deciding entry's
// source tag begins with "plugin:<name>:" or "expert:<name>:". The closing colon keeps "demo" from
// claiming the connectors of "demo2".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace agent::app {

class McpHub;

// "plugin:<name>:" and "expert:<name>:".
std::string plugin_source_prefix(std::string_view plugin);
std::string expert_source_prefix(std::string_view bundle);

// The hub's connector views, in the hub's order, whose "name" is a text naming a connector whose
// entry (looked up through every layer) has a source beginning with `prefix`.
std::vector<base::Json> connector_views_with_source_prefix(const McpHub& hub, std::string_view prefix);

// The names of the hub's connector views, in the hub's order, whose entry (looked up through every
// layer) has a source beginning with `prefix`. Views without a text name are skipped.
std::vector<std::string> connectors_with_source_prefix(const McpHub& hub, std::string_view prefix);

}  // namespace agent::app
