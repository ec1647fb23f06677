// The text that names a workspace root wherever roots are compared or hashed (hook fingerprints,
// workspace plug-ins, skill and expert roots).
#pragma once

#include <filesystem>
#include <string>

namespace agent::app {

// The canonical absolute path (links and relative parts resolved) when the file system gives one,
// else the path as given; as text, invalid UTF-8 replaced by U+FFFD. Never fails.
std::string canonical_path_string(const std::filesystem::path& path);

}  // namespace agent::app
