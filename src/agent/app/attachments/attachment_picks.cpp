#include "agent/app/attachments/attachment_picks.hpp"

#include <system_error>

#include "base/lossy_utf8.hpp"

namespace agent::app {

std::vector<PickedFile> picked_file_infos(const std::vector<std::filesystem::path>& paths) {
  std::vector<PickedFile> picked;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || std::filesystem::is_directory(status) || !std::filesystem::exists(status)) continue;
    // A link is left out even when it leads to a file: the picker hands over only what was chosen.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) || ec) continue;
    if (!path.has_filename()) continue;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) continue;
    picked.push_back(PickedFile{base::lossy_utf8(base::as_bytes(std::string_view(path.native()))),
                                base::lossy_utf8(base::as_bytes(std::string_view(path.filename().native()))),
                                size});
  }
  return picked;
}

}  // namespace agent::app
