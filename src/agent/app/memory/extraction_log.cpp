#include "agent/app/memory/extraction_log.hpp"

#include <algorithm>
#include <chrono>

#include "agent/app/memory/memory_store.hpp"
#include "agent/core/event_time.hpp"
#include "agent/core/text_measure.hpp"
#include "base/log_append.hpp"

namespace agent::app {

namespace extraction_log_detail {

std::string joined_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out.push_back(',');
    out += id;
  }
  return out;
}

}  // namespace extraction_log_detail

namespace eld = extraction_log_detail;

std::vector<std::string> memory_entry_ids(std::vector<MemoryEntry> entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (MemoryEntry& entry : entries) ids.push_back(std::move(entry.id));
  return ids;
}

std::set<std::string> memory_entry_id_set(std::vector<MemoryEntry> entries) {
  std::vector<std::string> ids = memory_entry_ids(std::move(entries));
  return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

std::string extraction_outcome(const ExtractionEnd& end) {
  if (end.error) return "error: " + *end.error;
  if (end.cancelled) return std::string(kExtractionCanceled);
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::ranges::set_difference(end.after, end.before, std::back_inserter(added));
  std::ranges::set_difference(end.before, end.after, std::back_inserter(removed));
  if (added.empty() && removed.empty()) return std::string(kNothingToSave);
  std::string out;
  if (!added.empty()) out = "+" + eld::joined_ids(added);
  if (!removed.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += "-" + eld::joined_ids(removed);
  }
  return out;
}

std::string log_preview(std::string_view text) {
  std::string out(first_chars(text, kLogPreviewChars));
  std::ranges::replace(out, '\n', ' ');
  std::ranges::replace(out, '\r', ' ');
  return out;
}

std::string extraction_log_line(base::SystemTime time, std::string_view session_id, std::uint64_t from,
                                std::uint64_t to, std::string_view outcome,
                                const std::optional<std::string>& final_text) {
  std::string line = format_event_time(std::chrono::floor<std::chrono::seconds>(time));
  line.append(" | ").append(session_id);
  line.append(" | seq ").append(std::to_string(from)).append("..").append(std::to_string(to));
  line.append(" | ").append(outcome).append(" | ");
  if (final_text) line += log_preview(*final_text);
  line.push_back('\n');
  return line;
}

void append_extraction_log(const std::filesystem::path& data_root, std::string_view session_id,
                           std::uint64_t from, std::uint64_t to, std::string_view outcome,
                           const std::optional<std::string>& final_text) {
  const std::string line =
      extraction_log_line(std::chrono::system_clock::now(), session_id, from, to, outcome, final_text);
  (void)base::append_lines(memories_root(data_root) / kExtractionLogFile, line, std::filesystem::perms(0666));
}

}  // namespace agent::app
