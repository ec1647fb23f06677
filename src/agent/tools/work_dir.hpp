// Where a tool call works: the working directory of its context, and paths resolved against it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "agent/core/tool.hpp"

namespace agent {

inline constexpr const char* kNulPathError = "路径中含有 NUL 字符，已拒绝";

// The context's first root, else the process's current directory; when that cannot be read,
// "无法解析当前工作目录: " and the system's error text. The directory need not exist.
std::expected<std::filesystem::path, std::string> tool_work_dir(const ToolContext& ctx);

// An absolute path unchanged; a relative one joined to tool_work_dir (with its error). A path
// holding a NUL is refused with kNulPathError: the system would see only the part before it, while
// the guards judged the whole; and one of the application's secret stores (app_places.hpp), with
// its refusal. Nothing else is checked: the path need not exist nor lie under the working directory.
std::expected<std::filesystem::path, std::string> resolve_work_path(const std::string& path,
                                                                    const ToolContext& ctx);

}  // namespace agent
