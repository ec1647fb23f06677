// The document reader child's confinement. The child parses documents that may be hostile, so it
// gives up what a parser never needs, in two steps:
//   - at its start, between fork and exec (process.hpp), where it is still one thread: no new
//     privileges and, where the kernel has Landlock, a file system shrunk to reading the document
//     and the system's libraries, fonts and locale data, and to running only this executable and its
//     loader; nothing can be written, made or removed, no TCP port bound or reached, no signal sent
//     outside the child. Threads that libraries start before main() are under it too;
//   - once it holds what the read needs (the PDF readers loaded, its answer pipe open) and before
//     it opens the document: a system-call filter (seccomp, for every thread) that allows what
//     reading needs and refuses the rest with EPERM: no socket, no program started (exec, or a
//     process rather than a thread), nothing opened for writing, no write but to the answer
//     pipe, no shared anonymous memory (its data limit does not count it), and of fcntl only
//     copies and flags, never a signal on a descriptor's events.
// Its environment is set by the parent: reader_environment() and nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace agent::office {

// The Landlock rule set (base/landlock.hpp) of a child that reads `document`
// (SpawnOptions::landlock_ruleset); an empty descriptor when the kernel has no Landlock (or it is
// switched off).
base::Result<base::UniqueFd> reader_ruleset(const std::filesystem::path& document);

// In the child: no new privileges and the system-call filter, `answer_fd` the one descriptor that
// may be written. A failure is an error (the read must not go on unfiltered).
base::Status confine_reader(int answer_fd);

// The reader child's stack limit (soft and hard): this process's soft limit, or 8 MiB when that is
// unlimited or larger.
std::uint64_t reader_stack_limit();

// The reader child's whole environment: of this process's, only what the readers need to find
// their libraries (ZEL_AGENT_PDFIUM_DIR, LD_LIBRARY_PATH), and only when set.
std::vector<std::pair<std::string, std::string>> reader_environment();

}  // namespace agent::office
