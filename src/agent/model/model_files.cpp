#include "agent/model/model_files.hpp"

#include <cstdio>
#include <string_view>

#include "agent/model/model_config.hpp"
#include "base/settings_name.hpp"

#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent {

ModelFileText read_model_file(const std::filesystem::path& path) {
  ModelFileText out;
  // What cannot be the file (not a regular one, or too long) is damaged; a file that cannot be
  // read (no access) reads as missing and stays where it is.
  auto read = base::read_settings_file(path);
  if (!read) return out;
  out.refused = std::move(read->refused);
  if (!read->text) return out;
  if (!base::is_valid_utf8(std::string_view(*read->text))) {
    out.not_utf8 = true;
    return out;
  }
  base::drop_byte_order_mark(*read->text);
  out.text = std::move(read->text);
  return out;
}

std::optional<std::string> read_legacy_model_text(const std::filesystem::path& dir) {
  const auto path = dir / kModelFileName;
  ModelFileText read = read_model_file(path);
  if (read.refused) {
    const base::FreedName freed =
        base::free_settings_name(path, model_file_aside_path(path), base::SettingsDamage::Refused);
    const std::string line =
        "[model] model.json 无法读取（" + *read.refused + "）——" + freed.description() + "，本次不用它\n";
    std::fputs(line.c_str(), stderr);
  }
  return std::move(read.text);
}

}  // namespace agent
