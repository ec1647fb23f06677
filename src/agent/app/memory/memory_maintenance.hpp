// Keeping the project memory safe and tidy while the agent writes it with its ordinary file tools:
// the test that lets a file tool write a fact without approval (installed as the core's memory
// write gate), the pass that rewrites every fact in canonical form after an extraction run, and
// the rebuild of MEMORY.md from the facts.
//
// Every operation blocks on the file system; none takes a lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/app_reply.hpp"
#include "agent/core/guards.hpp"

namespace agent::app {

// True only while the memory is in use, for a path (relative ones taken from the data root) that
// lies below data/memories both lexically and once symbolic links are followed, passes through no
// protected name (.git, node_modules, hooks, config … in any case, with trailing dots or spaces or
// invisible characters) and names `<entry id>.md`. Any doubt gives false.
bool is_memory_entry_path(const std::filesystem::path& data_root, std::string_view path);

// is_memory_entry_path bound to the data root, for agent::set_memory_write_gate.
std::shared_ptr<MemoryWriteGate> memory_write_gate(std::filesystem::path data_root);

// The key of the project whose memory a call running in the work roots `roots` may write without
// approval (with no roots given, the current workspace's), or nothing (no project).
using CurrentMemoryKey =
    std::function<std::optional<std::string>(const std::vector<std::filesystem::path>& roots)>;

// The same gate admitting only the entries of the project `current` names for the call (below
// data/memories/projects/<key>/memory): another project's entries, and entries while there is no
// current project, go through the write guards as any other file.
std::shared_ptr<MemoryWriteGate> memory_write_gate(std::filesystem::path data_root, CurrentMemoryKey current);

// Rewrites every fact of the project that is not in canonical form, giving those without an origin
// the session id when it is not empty; files already canonical keep their time. Unreadable and
// unparsable files and failed writes are skipped; only a rejected key fails.
AppResult<void> normalize_memory_entry_files(const std::filesystem::path& data_root, std::string_view key,
                                             std::string_view origin_session_id);

// The project's memory directory, created when missing; BadRequest "记忆路径越权" when it resolves
// outside data/memories, Io when it cannot be made or resolved.
AppResult<std::filesystem::path> ensure_memory_dir(const std::filesystem::path& data_root,
                                                   std::string_view key);

// Replaces MEMORY.md with one line "- [name](id.md) — description" per fact, newest first; an
// empty file without facts.
AppResult<void> rebuild_memory_index(const std::filesystem::path& data_root, std::string_view key);

}  // namespace agent::app
