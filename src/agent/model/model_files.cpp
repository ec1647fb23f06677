#include "agent/model/model_files.hpp"

#include <cstdio>

#include "agent/core/settings_name.hpp"
#include "agent/model/model_config.hpp"

#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent {

ModelFileText read_model_file(const std::filesystem::path& path) {
  ModelFileText out;
  auto read = base::read_stored_file(path);
  if (!read) {
    // A refused file (not a regular one, or too long) is damaged; an unreadable one (no access)
    // reads as missing and stays where it is.
    if (read.error().kind != base::ErrorKind::Io) out.refused = read.error().message;
    return out;
  }
  if (*read && base::is_valid_utf8(std::string_view(**read))) out.text = std::move(**read);
  return out;
}

std::optional<std::string> read_legacy_model_text(const std::filesystem::path& dir) {
  const auto path = dir / kModelFileName;
  ModelFileText read = read_model_file(path);
  if (read.refused) {
    const FreedName freed = free_settings_name(path, model_file_aside_path(path), SettingsDamage::Refused);
    const std::string line =
        "[model] model.json 无法读取（" + *read.refused + "）——" + freed.description() + "，本次不用它\n";
    std::fputs(line.c_str(), stderr);
  }
  return std::move(read.text);
}

}  // namespace agent
