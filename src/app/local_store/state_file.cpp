/*
 * Reads a state file through the shared stored-file reader and renames a damaged one within its
 * own directory.
 */
#include "app/local_store/state_file.hpp"

#include <system_error>

#include "base/clock.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"

namespace app::local_store {

base::Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path) {
  return base::read_stored_file(path);
}

base::Result<std::filesystem::path> set_state_file_aside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  // Appends to the name without a separator: ui-state.json becomes
  // ui-state.json.corrupt-1700000000000 at that millisecond.
  aside += ".corrupt-" + std::to_string(base::now_unix_millis());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return base::fail(base::os_error(ec));
  return aside;
}

}  // namespace app::local_store
