// What an extraction run reports: the outcome of the run, worked out from the ids of the facts
// before and after it, and the one line per run in data/memories/extraction.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/memory/memory_entry.hpp"
#include "base/clock.hpp"

namespace agent::app {

inline constexpr std::string_view kExtractionLogFile = "extraction.log";
inline constexpr std::string_view kNothingToSave = "nothing-to-save";
inline constexpr std::string_view kExtractionCanceled = "canceled";
// Characters of the final text kept in a log line.
inline constexpr std::size_t kLogPreviewChars = 120;

// The ids of a listing, in listing order.
std::vector<std::string> memory_entry_ids(std::vector<MemoryEntry> entries);

// The ids of a listing, once each, in byte order.
std::set<std::string> memory_entry_id_set(std::vector<MemoryEntry> entries);

// How a run ended, as the log words it.
struct ExtractionEnd {
  std::optional<std::string> error;  // the agent turn failed with this text
  bool cancelled = false;
  std::set<std::string> before;  // fact ids before the run
  std::set<std::string> after;   // and after it
};

// "error: <text>", else "canceled", else "+<added ids>" and/or "-<removed ids>" (ids joined with ",",
// the two parts with one space), else "nothing-to-save".
std::string extraction_outcome(const ExtractionEnd& end);

// The first 120 characters with every CR and LF turned into a space.
std::string log_preview(std::string_view text);

// "<time> | <session> | seq <from>..<to> | <outcome> | <preview of the final text>\n", the time in
// UTC with whole seconds and "Z".
std::string extraction_log_line(base::SystemTime time, std::string_view session_id, std::uint64_t from,
                                std::uint64_t to, std::string_view outcome,
                                const std::optional<std::string>& final_text);

// Appends the line for now to `<data root>/data/memories/extraction.log` with one write; the file is
// created when missing, the directory is not. Every failure is ignored.
void append_extraction_log(const std::filesystem::path& data_root, std::string_view session_id,
                           std::uint64_t from, std::uint64_t to, std::string_view outcome,
                           const std::optional<std::string>& final_text);

}  // namespace agent::app
