// Small trees for the search tools' tests, written under a temporary directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/core/tool.hpp"
#include "support/temp_dir.hpp"

namespace agent::tools::search_test {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline ToolContext context_at(const std::filesystem::path& root) {
  ToolContext ctx;
  ctx.roots = {root};
  return ctx;
}

}  // namespace agent::tools::search_test
