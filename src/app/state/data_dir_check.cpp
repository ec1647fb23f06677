/*
 * Proves that the data directory can be resolved, created and written, stopping at the first step
 * that fails. The path is resolved separately beforehand because the later failure text needs it
 * when creation fails. Each failure keeps the error kind of the step beneath it.
 */
#include "app/state/data_dir_check.hpp"

#include <string_view>
#include <system_error>

#include "app/state/app_state.hpp"
#include "base/atomic_file.hpp"
#include "base/paths.hpp"

namespace app::state {

base::Result<std::filesystem::path> check_app_data_dir() {
  constexpr std::string_view kUnusable = "应用数据目录不可用：";
  auto resolved = base::app_data_dir_path();
  if (!resolved) return base::fail(std::string(kUnusable) + resolved.error().message, resolved.error().kind);
  auto dir = app_data_dir();
  if (!dir)
    return base::fail(std::string(kUnusable) + resolved->string() + "：" + dir.error().message,
                      dir.error().kind);
  // A directory that exists but refuses writes (read-only, full, another owner) shows only here.
  const std::filesystem::path probe = *dir / kDataDirProbeFile;
  constexpr std::string_view kProbeText = "TILVARON\n";
  if (auto written = base::write_atomic(probe, base::as_bytes(kProbeText)); !written)
    return base::fail(std::string(kUnusable) + dir->string() + "：" + written.error().message,
                      written.error().kind);
  std::error_code ec;
  // With an error code this overload reports instead of throwing; a probe that cannot be removed
  // does not fail the check.
  std::filesystem::remove(probe, ec);
  return dir;
}

}  // namespace app::state
