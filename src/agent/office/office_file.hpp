// Storing the files that the office writing tools produce: the bytes go to a temporary file
// beside the target, reach the disk, and a rename puts them in the target's place, so the target
// holds its old content or the whole new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/core/tool_definition.hpp"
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

// A writing tool's parameters: "path" (the output file, `extension` such as ".xlsx") and the array
// `list_key` of `item`s, both required, in that order.
nlohmann::ordered_json office_writer_parameters(std::string_view extension, std::string_view list_key,
                                                nlohmann::ordered_json item);

// A writing tool's descriptor: its name, description and parameters, writing the file its "path" names.
ToolSpec office_writer_spec(std::string name, std::string description, nlohmann::ordered_json parameters);

// What a writing tool's arguments name: the target resolved against the work roots, and the member
// `content_key` holding what to write. Else the tool's refusal, its texts prefixed "{tool}: ".
struct OfficeWriterArgs {
  std::filesystem::path target;
  const nlohmann::ordered_json* content = nullptr;
};
std::expected<OfficeWriterArgs, ToolOutput> office_writer_args(
    std::string_view tool, std::string_view content_key, const nlohmann::ordered_json& args,
    const std::vector<std::filesystem::path>& roots);

}  // namespace agent::office
