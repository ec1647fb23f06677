// The document reader child's confinement. The child parses documents that may be hostile, so once
// it holds what the read needs (its libraries loaded, its answer pipe open) and before it opens the
// document, it gives up what a parser never needs:
//   - no new privileges (PR_SET_NO_NEW_PRIVS), for itself and anything it could start;
//   - where the kernel has Landlock, the file system shrinks to reading the document and the
//     system's libraries, fonts and locale data; nothing can be written, made, removed or run,
//     no TCP port bound or reached, no signal sent outside the child;
//   - a system-call filter (seccomp) that allows what reading needs and refuses the rest with
//     EPERM: no socket, no program started (exec, or a process rather than a thread), nothing
//     opened for writing, and no write but to the answer pipe.
// Its environment is set by the parent: reader_environment() and nothing else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace agent::office {

struct ReaderConfinement {
  int answer_fd = -1;                             // the one descriptor that may be written
  std::optional<std::filesystem::path> document;  // the one file outside the system's that may be read
  // Directories that may be read besides the system's (the PDFium library's, the loader's path).
  std::vector<std::filesystem::path> library_dirs;
};

// Confines the calling process, which must not have started threads. A kernel without Landlock
// leaves that part out; a failure of the rest is an error (the read must not go on unconfined).
base::Status confine_reader(const ReaderConfinement& confinement);

// The Landlock ABI version of the running kernel; 0 when it has none (or it is switched off).
int landlock_abi();

// The reader child's whole environment: of this process's, only what the readers need to find
// their libraries (ZEL_AGENT_PDFIUM_DIR, LD_LIBRARY_PATH), and only when set.
std::vector<std::pair<std::string, std::string>> reader_environment();

}  // namespace agent::office
