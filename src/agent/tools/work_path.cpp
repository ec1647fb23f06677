/*
 * Finds a call's base directory and joins relative path arguments to it, purely on the path text
 * except for reading the current directory.
 */
#include "agent/tools/work_path.hpp"

#include <system_error>

#include "base/os_error.hpp"

namespace agent::tools {

std::expected<std::filesystem::path, std::string> work_root(const ToolContext& ctx) {
  if (!ctx.roots.empty()) return ctx.roots.front();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("无法解析当前工作目录: " + base::os_error_text(ec.value()));
  return cwd;
}

std::expected<std::filesystem::path, std::string> resolve_work_path(std::string_view path,
                                                                    const ToolContext& ctx) {
  std::filesystem::path given(path);
  // Returned before the root is looked up, so an absolute path works even when the current
  // directory cannot be read.
  if (given.is_absolute()) return given;
  auto root = work_root(ctx);
  if (!root) return std::unexpected(root.error());
  return *root / given;
}

}  // namespace agent::tools
