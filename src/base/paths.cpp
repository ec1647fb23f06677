#include "base/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "base/os_error.hpp"

namespace base {

Result<std::filesystem::path> app_data_dir_path() {
  namespace fs = std::filesystem;
  // The XDG rules say a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return fail("无法定位应用数据目录：HOME 未设置", ErrorKind::NotFound);
  }
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> ensure_app_data_dir() {
  auto dir = app_data_dir_path();
  if (!dir) return dir;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    return fail(os_error(ec));
  }
  // Only the user may enter it: it holds keys, tokens and conversations. A directory made by an
  // earlier version with wider rights is narrowed too.
  std::filesystem::permissions(*dir, kPrivateDirMode, ec);
  return dir;
}

}  // namespace base
