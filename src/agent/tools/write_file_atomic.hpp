// Replacing a whole file for the file-writing tools: readers of the path see the old content or
// the new, never a part.
#pragma once

#include <filesystem>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace agent {

// Writes `bytes` to ".zel-tmp-<pid>-<n>-<name>" beside `target` (n from a process-wide counter) and
// renames it onto the target. Creates no directories. On any failure the temporary file is gone
// and the error is the system's (ErrorKind::Io).
base::Status write_file_atomic(const std::filesystem::path& target, base::ByteView bytes);

}  // namespace agent
