// Shared helpers of the expert tests: file texts in and out, whole directory trees, JSON values.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "support/test_files.hpp"

namespace agent::app::expert_rig {

using test_support::read_file;
using test_support::write_file;

// Every file below `dir` with its bytes, by relative path; empty when `dir` does not exist.
inline std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), dir).string()] = read_file(entry.path());
  return files;
}

inline base::Json parse(std::string_view text) {
  return *base::parse_json_text(text, base::decode_json_value);
}

}  // namespace agent::app::expert_rig
