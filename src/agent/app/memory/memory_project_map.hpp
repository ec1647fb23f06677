// The memory projects on disk by key, for the listing that looks the registered workspaces up.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "agent/app/memory/memory_store.hpp"

namespace agent::app {

// Each summary under its key; a later summary with the same key replaces the earlier one. Callers
// only look keys up: the map's order means nothing.
std::unordered_map<std::string, MemoryProjectSummary> memory_summaries_by_key(
    std::vector<MemoryProjectSummary> summaries);

}  // namespace agent::app
