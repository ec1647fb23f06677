// The xlsx_write tool's work: sheets of JSON cell values become an XLSX workbook (typed cells, no
// formatting), built in memory and stored through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool_definition.hpp"
#include "base/json_fwd.hpp"

namespace agent::office {

inline constexpr std::uint32_t kXlsxMaxRows = 1'048'576;
inline constexpr std::uint32_t kXlsxMaxCols = 16'384;
inline constexpr std::size_t kXlsxMaxTextChars = 32'767;
inline constexpr std::size_t kXlsxMaxSheetNameChars = 31;

inline constexpr const char* kXlsxWriteName = "xlsx_write";
inline constexpr const char* kXlsxWriteDescription =
    "生成 Excel(.xlsx)：给 sheets=[{name, rows:[[单元格,...],...]}]，纯数字字符串写成数字。";

// The tool's definition: parameters, "path" as the written path, capability "fs:write".
ToolSpec xlsx_write_schema();

// One call with the model's arguments; relative paths resolve against the first root.
ToolOutput xlsx_write_run(const base::Json& args, const std::vector<std::filesystem::path>& workspace_roots);

// The call's arguments as read before anything is written (the path and the shape of "sheets"), or
// the tool's refusal.
std::optional<ToolOutput> xlsx_write_refusal(const base::Json& args,
                                             const std::vector<std::filesystem::path>& workspace_roots);

// Builds the workbook from the "sheets" value and stores it at `path`; the failure is the text
// that follows "xlsx_write: ".
std::expected<void, std::string> xlsx_write_sheets(const std::filesystem::path& path,
                                                   const base::Json& sheets);

// The value of a text that is, whole, an optional sign and a decimal number (digits with an
// optional point, then an optional exponent) whose nearest double is finite.
std::optional<double> xlsx_number_text(std::string_view text);

// Whether the writer accepts a sheet name: 1 to 31 characters, none of []:*?/\, no apostrophe
// at either end.
bool xlsx_sheet_name_ok(std::string_view name);

}  // namespace agent::office
