// One fact of the project memory: its file text (a strict line-based front matter, then the body),
// the canonical form the system writes, the entry-id rule and the JSON forms the workbench reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace agent::app {

// The entry id that names a project's MEMORY.md when an entry is read or opened.
inline constexpr std::string_view kMemoryIndexId = "__index__";
inline constexpr std::string_view kMemoryIndexFile = "MEMORY.md";
inline constexpr std::size_t kMaxMemoryEntryIdLength = 80;

// 1 to 80 characters, each a-z, 0-9 or "-".
bool is_valid_memory_entry_id(std::string_view id);

// "user", "feedback", "project" or "reference"; anything else (exact comparison) becomes "reference".
std::string memory_entry_type(std::string_view written);

struct MemoryEntry {
  std::string id;
  std::string name;
  std::string description;
  std::string entry_type = "reference";
  std::string updated_at;                        // RFC 3339 UTC with "+00:00", or empty
  std::optional<std::string> origin_session_id;  // never empty when present
  std::string content;                           // the trimmed body

  bool operator==(const MemoryEntry&) const = default;
};

// Reads a fact file; nothing when the text is not one. The text must begin with "---\n" (a CR LF
// first line is no front matter) and hold a later "\n---"; the body follows that closing line (less
// one LF), trimmed. Top-level "key: value" lines give `name` and `description`; "metadata:" opens a
// block whose indented lines give `type` and `origin_session_id`. A later line of a key wins; a
// fact needs a non-empty name. `id` and `updated_at` are left empty.
std::optional<MemoryEntry> parse_memory_entry_file(std::string_view text);

// CR and LF become spaces, then the value is trimmed.
std::string flatten_front_matter_value(std::string_view value);

// The canonical text: the front matter with `node_type: memory`, the entry type and the origin
// session id when it has one, an empty line, the trimmed content and one LF.
std::string render_memory_entry_file(const MemoryEntry& entry, std::string_view content);

// {"id","name","description","entry_type","updated_at","origin_session_id"}; with `with_content`
// followed by "content".
base::Json memory_entry_json(const MemoryEntry& entry, bool with_content);

}  // namespace agent::app
