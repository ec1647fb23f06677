// Small JSON state files of the page (ui-state.json, activitybar.json): reading them whole, and
// moving a damaged one aside so that a rewrite never destroys what could still be recovered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace app::local_store {

// The whole file as bytes; nothing when it does not exist. Only a regular file is read (a FIFO in
// its place neither hangs nor feeds the reader); other failures carry the system's text.
base::Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);

// Renames the file to "<name>.corrupt-<unix ms>" beside it and answers the new path.
base::Result<std::filesystem::path> set_state_file_aside(const std::filesystem::path& path);

}  // namespace app::local_store
