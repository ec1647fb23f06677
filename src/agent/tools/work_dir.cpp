/*
 * Picks the directory a tool call works in and turns its path argument into the path to use, or
 * into an error text.
 */
#include "agent/tools/work_dir.hpp"

#include <system_error>

#include "agent/core/app_places.hpp"
#include "base/os_error.hpp"

namespace agent {

std::expected<std::filesystem::path, std::string> tool_work_dir(const ToolContext& ctx) {
  if (!ctx.roots.empty()) return ctx.roots.front();
  // The error_code overload reports a removed or unreadable current directory as a value instead
  // of throwing.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("无法解析当前工作目录: " + base::os_error_text(ec.value()));
  return cwd;
}

std::expected<std::filesystem::path, std::string> resolve_work_path(const std::string& path,
                                                                    const ToolContext& ctx) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string(kNulPathError));
  std::filesystem::path p(path);
  if (!p.is_absolute()) {
    auto dir = tool_work_dir(ctx);
    if (!dir) return std::unexpected(std::move(dir.error()));
    p = *dir / p;
  }
  // Judged after joining, so a relative path is checked as the full path that will be used.
  if (auto refusal = app_secret_refusal(p)) return std::unexpected(std::move(*refusal));
  return p;
}

}  // namespace agent
