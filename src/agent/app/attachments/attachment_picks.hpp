// The files chosen in the workbench's attachment picker, as records the page can send back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace agent::app {

struct PickedFile {
  std::string path;  // invalid Unicode replaced
  std::string name;  // the path's last component, likewise
  std::uint64_t size = 0;
};

// One record per chosen path that names a file; directories, links (to a file or a folder), paths
// without a last component and paths whose metadata cannot be read are left out.
std::vector<PickedFile> picked_file_infos(const std::vector<std::filesystem::path>& paths);

}  // namespace agent::app
