// Reading a whole file in one go, keeping the system's reason when it cannot be read.
#pragma once

#include <filesystem>
#include <string>

namespace agent::app {

struct FileText {
  std::string text;
  int error = 0;  // errno of a failed open or read (ENOENT for a missing file)
};

FileText read_whole_file(const std::filesystem::path& path);

}  // namespace agent::app
