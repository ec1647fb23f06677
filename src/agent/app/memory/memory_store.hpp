// The project memory on disk, below the agent's data root: `data/memories/projects/<project key>/
// memory/` holds one `<entry id>.md` per fact and the index `MEMORY.md`. The key and id rules, the
// listing of a project's facts and of the projects, one fact or the index read for display, and
// the index text. Nothing here writes.
//
// Every operation blocks on the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/memory/memory_entry.hpp"

namespace agent::app {

// A fact or the index larger than this is not read for display.
inline constexpr std::uintmax_t kMemoryPreviewLimit = 5 * 1024 * 1024;

// `<data root>/data/memories`.
std::filesystem::path memories_root(const std::filesystem::path& data_root);

// Not empty, not "." or "/", no "/", "\", NUL or "..", not ending in a space or ".", and not, in any
// ASCII case, one of the device names CON, PRN, AUX, NUL, COM1-9, LPT1-9 (as the whole key, so keys
// stay the same on every system).
bool is_valid_project_key(std::string_view key);

// The project's memory directory, neither created nor required to exist; BadRequest
// "非法的工作区 id '<key>'".
AppResult<std::filesystem::path> project_memory_dir(const std::filesystem::path& data_root,
                                                    std::string_view key);

// `<memory dir>/<id>.md`: the id is checked first (BadRequest "非法的记忆条目 id '<id>'"), then the key.
AppResult<std::filesystem::path> memory_entry_path(const std::filesystem::path& data_root,
                                                   std::string_view key, std::string_view id);

// A regular file (links followed) named `<valid entry id>.md`; MEMORY.md never is one.
bool is_memory_entry_file(const std::filesystem::path& path);

// The modification time as RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits; empty when
// it cannot be read.
std::string memory_entry_timestamp(const std::filesystem::path& path);

// The project's facts, content included, newest first (texts compared byte by byte); equal times
// keep file-name order, so unreadable times come last. A missing or unreadable directory gives an
// empty list; unreadable, non-UTF-8 and non-fact files are left out. Only a rejected key fails.
AppResult<std::vector<MemoryEntry>> scan_memory_entries(const std::filesystem::path& data_root,
                                                        std::string_view key);

// One fact, or with kMemoryIndexId the index, with its content for display (see the method texts:
// "记忆内容超过 5 MiB 预览上限，无法展示", "记忆索引 MEMORY.md", "记忆条目 '<id>'",
// "记忆条目 '<id>' 文件损坏").
AppResult<MemoryEntry> load_memory_entry(const std::filesystem::path& data_root, std::string_view key,
                                         std::string_view id);

struct MemoryProjectSummary {
  std::string key;
  std::string updated_at;  // of the newest fact, else of the memory directory, else empty
  std::size_t count = 0;   // facts, plus one when MEMORY.md exists as a regular file

  bool operator==(const MemoryProjectSummary&) const = default;
};

// Nothing for a project without facts.
std::optional<MemoryProjectSummary> memory_project_summary(const std::filesystem::path& data_root,
                                                           std::string_view key);

// The projects with at least one fact, by key in byte order; directories only, names valid UTF-8
// and valid keys.
std::vector<MemoryProjectSummary> list_memory_projects_on_disk(const std::filesystem::path& data_root);

// The whole MEMORY.md of the project, or empty when the key is rejected or the file is missing or
// not UTF-8.
std::string read_memory_index_text(const std::filesystem::path& data_root, std::string_view key);

// The part of `path` at or below `root`, compared component by component (empty for the root
// itself), or nothing when it lies elsewhere. Lexical: the caller resolves links first.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& root);

// The whole file when it is a regular file that can be read and is UTF-8.
std::optional<std::string> read_memory_text_file(const std::filesystem::path& path);

}  // namespace agent::app
