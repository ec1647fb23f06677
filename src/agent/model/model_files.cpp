#include "agent/model/model_files.hpp"

#include <cstdio>
#include <system_error>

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

bool set_model_file_aside(const std::filesystem::path& path, AsideKind kind) {
  const auto bad = model_file_aside_path(path);
  std::error_code ec;
  if (kind == AsideKind::NoFile) {
    if (std::filesystem::exists(std::filesystem::symlink_status(bad, ec))) return false;
  } else {
    std::filesystem::remove(bad, ec);
  }
  std::filesystem::rename(path, bad, ec);
  return !ec;
}

std::optional<std::string> read_legacy_model_text(const std::filesystem::path& dir) {
  const auto path = dir / kModelFileName;
  ModelFileText read = read_model_file(path);
  if (read.refused) {
    const bool moved = set_model_file_aside(path, AsideKind::NoFile);
    const std::string line = "[model] model.json 无法读取（" + *read.refused + "）——" +
                             (moved ? "已改名留档 " + model_file_aside_path(path).string()
                                    : std::string("改名留档失败（原文件保留在原位）")) +
                             "，本次不用它\n";
    std::fputs(line.c_str(), stderr);
  }
  return std::move(read.text);
}

}  // namespace agent
