// Storing the files that the office writing tools produce: the bytes go to a temporary file
// beside the target, reach the disk, and a rename puts them in the target's place, so the target
// holds its old content or the whole new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/core/tool_spec.hpp"
#include "base/atomic_file.hpp"
#include "base/bytes.hpp"

namespace agent::office {

// ".zel-tmp-{pid}-{n}-{name}" in the target's directory ("." when the path has none); the name is
// "file" when the path has no file name. `n` comes from one process-wide counter shared by every
// writing tool, raised by one for each name made.
std::filesystem::path office_temp_path(const std::filesystem::path& target);

// Creates the temporary file exclusively (an existing file or link of that name is never followed
// or truncated; the next name is taken instead), writes the bytes, flushes them to the disk and
// renames the file onto the target (base::replace_file). Creates no directories. After a failure
// the temporary file is gone and the target is unchanged; the failure names the step and carries
// the system's error code.
std::expected<void, base::ReplaceFailure> write_office_file_atomic(const std::filesystem::path& target,
                                                                   base::ByteView bytes);

// The tool failure answer {"error": message}, not ok.
ToolOutput office_error_result(std::string message);

// The path as UTF-8 text for an answer (bytes that are no UTF-8 become U+FFFD).
std::string office_path_text(const std::filesystem::path& path);

}  // namespace agent::office
