/*
 * Resolves a path through the file system and falls back to the unresolved input when that reports
 * an error.
 */
#include "agent/app/core/canonical_path.hpp"

#include <system_error>

#include "base/lossy_utf8.hpp"

namespace agent::app {

std::string canonical_path_string(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  return base::lossy_path_text(ec ? path : canonical);
}

}  // namespace agent::app
