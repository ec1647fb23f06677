/*
 * Indexes project summaries by key, moving each one into the map.
 */
#include "agent/app/memory/memory_project_map.hpp"

namespace agent::app {

std::unordered_map<std::string, MemoryProjectSummary> memory_summaries_by_key(
    std::vector<MemoryProjectSummary> summaries) {
  std::unordered_map<std::string, MemoryProjectSummary> out;
  for (MemoryProjectSummary& summary : summaries) {
    // Copied first, because the move below takes summary.key with it.
    std::string key = summary.key;
    out.insert_or_assign(std::move(key), std::move(summary));
  }
  return out;
}

}  // namespace agent::app
