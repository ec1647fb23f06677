// Where the application keeps its data on this machine.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace base {

// Identifier of the application; names the data directory.
inline constexpr const char* kAppIdentifier = "quorvel-app";

// $XDG_DATA_HOME/quorvel-app, or ~/.local/share/quorvel-app when XDG_DATA_HOME is
// unset or not absolute. Does not create anything.
Result<std::filesystem::path> app_data_dir_path();

// The rights of the data directory: the user's alone.
inline constexpr std::filesystem::perms kPrivateDirMode = std::filesystem::perms::owner_all;

// Same as app_data_dir_path, and creates the directory (with parents) when missing; the directory
// itself is left with kPrivateDirMode.
Result<std::filesystem::path> ensure_app_data_dir();

}  // namespace base
