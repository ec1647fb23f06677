// Where a tool call works: the work root of the call, and path arguments resolved against it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/core/tool.hpp"

namespace agent::tools {

// The first work root of the context, unchanged (it need not exist); with no work roots the
// process's current directory, or "无法解析当前工作目录: " and the system's text.
std::expected<std::filesystem::path, std::string> work_root(const ToolContext& ctx);

// An absolute path unchanged; a relative one joined to the work root. No normalisation, no
// confinement: "." and ".." stay, links are not resolved.
std::expected<std::filesystem::path, std::string> resolve_work_path(std::string_view path,
                                                                    const ToolContext& ctx);

}  // namespace agent::tools
